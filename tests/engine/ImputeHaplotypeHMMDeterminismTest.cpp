// The model on windows whose states come from the selection: bit for bit the values of a
// plain state-by-state model, and the same posteriors for a sample whatever else runs.
#include "engine/ImputeHaplotypeHMM.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "ModelCells.h"
#include "engine/HaplotypeSet.h"
#include "engine/store/probability_set.h"

namespace {

using enginetest::Cell;
using enginetest::cellAt;
using enginetest::HandWindow;
using enginetest::kMatch;
using enginetest::kMismatch;

/// Reference haplotypes as mosaics of a few founders, targets as mosaics of the references
/// with a little noise, and states chosen by the selection.
struct MosaicWindow : HandWindow {
    static std::vector<std::string> refs(int markers, int haps, std::mt19937& rng) {
        std::vector<std::string> founders(8, std::string(markers, '0'));
        for (auto& f : founders)
            for (auto& a : f) a = (rng() % 3 == 0) ? '1' : '0';
        std::vector<std::string> out(haps, std::string(markers, '0'));
        for (auto& h : out) {
            std::size_t from = rng() % founders.size();
            for (int k = 0; k < markers; ++k) {
                if (rng() % 40 == 0) from = rng() % founders.size();
                h[k] = founders[from][k];
            }
        }
        return out;
    }
    static std::vector<std::string> targets(const std::vector<std::string>& ref, int haps, std::mt19937& rng) {
        std::vector<std::string> out(haps, std::string(ref.front().size(), '0'));
        for (auto& h : out) {
            std::size_t from = rng() % ref.size();
            for (std::size_t k = 0; k < h.size(); ++k) {
                if (rng() % 30 == 0) from = rng() % ref.size();
                h[k] = ref[from][k];
                if (rng() % 100 == 0) h[k] = h[k] == '0' ? '1' : '0';
            }
        }
        return out;
    }

    MosaicWindow(std::mt19937& rng, const std::vector<std::string>& ref)
        : HandWindow(ref, targets(ref, 8, rng), 2) {
        WindowData& w = *window;
        for (int k = 1; k < w.n_common; ++k) w.recomb[k] = 0.0005f + 0.0001f * static_cast<float>(rng() % 20);
        w.imp_first_common = 20;
        w.imp_n_common = w.n_common - 40;
        std::vector<bool> select(w.n_common, false);
        for (int k = 0; k < w.n_common; k += 3) select[k] = true;
        std::size_t avg = 0;
        HaplotypeSet set(w, params, w.copy_states, select, w.max_states, avg);
    }
};

using Bits = std::vector<std::uint32_t>;

/// Every kept state and the bit pattern of every stored float, cell by cell.
Bits fingerprint(const probability_set& set) {
    Bits out;
    for (std::size_t h = 0; h < set.states.size(); ++h)
        for (std::size_t m = 0; m < set.states[h].size(); ++m) {
            out.push_back(0xFFFFFFFFu);  // cell separator
            for (std::size_t k = 0; k < set.states[h][m].size(); ++k) {
                std::uint32_t p, q;
                std::memcpy(&p, &set.probs[h][m][k], sizeof p);
                std::memcpy(&q, &set.probs_next[h][m][k], sizeof q);
                out.insert(out.end(), {static_cast<std::uint32_t>(set.states[h][m][k]), p, q});
            }
        }
    return out;
}

std::vector<Bits> fingerprints(const WindowData& w) {
    std::vector<Bits> out;
    for (const probability_set* set : w.prob_sets) out.push_back(fingerprint(*set));
    return out;
}

/// The model written as plainly as it is defined, one state at a time: the oracle for the
/// blocked and vectorised loops of the implementation.
struct PlainModel {
    std::vector<float> forward;      ///< M x K forward values
    std::vector<float> forward_sums;
    std::vector<float> post;  ///< M x K unnormalised posteriors
    std::vector<float> sums;
    Cell kept(const std::vector<int>& states, int marker, float threshold) const {
        const std::size_t K = states.size();
        const int M = static_cast<int>(sums.size());
        const int nx = marker < M - 1 ? marker + 1 : marker;
        Cell c;
        float A = 0.0f, B = 0.0f;
        for (std::size_t j = 0; j < K; ++j) {
            const float p = post[marker * K + j];
            const float pn = post[nx * K + j];
            if (p > sums[marker] * threshold || pn > sums[nx] * threshold) {
                c.states.push_back(states[j]);
                c.probs.push_back(p);
                c.probs_next.push_back(pn);
                A += p;
                B += pn;
            }
        }
        for (float& v : c.probs) v /= A;
        for (float& v : c.probs_next) v /= B;
        return c;
    }

    /// The copying lengths added to row in place, one marker after the other.
    void addCopyingLengths(const WindowData& w, std::vector<float>& row) const {
        const int M = static_cast<int>(sums.size());
        const std::size_t K = row.size();
        for (int i = w.imp_first_common; i < w.imp_first_common + w.imp_n_common; ++i) {
            const float weight = (w.dist_cm[i] + (i == M - 1 ? 0.0f : w.dist_cm[i + 1])) * 0.5f;
            for (std::size_t j = 0; j < K; ++j) row[j] += (post[i * K + j] / sums[i]) * weight;
        }
    }

    PlainModel(const WindowData& w, int hap) {
        const std::vector<int>& states = w.copy_states[hap];
        const std::size_t K = states.size();
        const int M = w.n_common;
        const int column = w.n_ref_haps + hap;
        auto e = [&](int i, std::size_t j) {
            return w.common.matrix.get(i, states[j]) == w.common.matrix.get(i, column) ? kMatch : kMismatch;
        };
        post.assign(M * K, 0.0f);
        sums.assign(M, 0.0f);
        for (int i = 0; i < M; ++i) {
            for (std::size_t j = 0; j < K; ++j) {
                float a = e(i, j);
                if (i > 0) a = (post[(i - 1) * K + j] * ((1.0f - w.recomb[i]) / sums[i - 1]) + w.recomb[i] / K) * a;
                post[i * K + j] = a;
                sums[i] += a;
            }
        }
        forward = post;
        forward_sums = sums;
        std::vector<float> b(K, static_cast<float>(1.0 / K));
        float G = 1.0f;
        for (int i = M - 1; i >= 0; --i) {
            const float f = i < M - 1 ? (1.0f - w.recomb[i + 1]) / G : 1.0f / G;
            const float q = i < M - 1 ? w.recomb[i + 1] / K : 0.0f;
            float S = 0.0f, G_next = 0.0f;
            for (std::size_t j = 0; j < K; ++j) {
                b[j] = b[j] * f + q;
                post[i * K + j] = post[i * K + j] * b[j];
                S += post[i * K + j];
                b[j] = b[j] * e(i, j);
                G_next += b[j];
            }
            sums[i] = S;
            G = G_next;
        }
    }
};

std::uint32_t bitsOf(float v) {
    std::uint32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

/// Mismatching bits between a matrix of the model and the plain one, marker by marker.
int matrixMismatches(const ImputeHaplotypeHMM& hmm, const std::vector<float>& values, const std::vector<float>& sums) {
    const int K = hmm.stateCount();
    int mismatches = 0;
    for (int i = 0; i < static_cast<int>(sums.size()); ++i) {
        mismatches += bitsOf(hmm.markerSum(i)) != bitsOf(sums[i]);
        for (int j = 0; j < K; ++j) mismatches += bitsOf(hmm.value(i, j)) != bitsOf(values[i * K + j]);
    }
    return mismatches;
}

struct OracleCase {
    int markers;
    int ploidy;
    int first;  ///< first shared marker of the imputed region
    int count;  ///< shared markers in it
};

// The passes run the forward and the backward recursion side by side and the model keeps
// its posteriors from them: every value must be the one of the plain loop, to the bit, for
// every shape of window (an even or odd number of markers, very few of them, a region with
// or without markers around it), with and without threshold and copying-length report.
// Copying-state lists of every kind of length (one state, lengths that are and are not
// multiples of the vector width, the whole panel) are drawn at random: the model does not
// care how the states were chosen.
TEST(ImputeHaplotypeHMM, MatchesPlainStateByStateModelBitForBit) {
    const std::vector<OracleCase> cases = {
        {1, 2, 0, 1},   {2, 1, 0, 2},    {3, 2, 1, 1},     {4, 1, 0, 4},    {5, 2, 2, 3},
        {17, 2, 3, 10}, {64, 1, 5, 59},  {121, 2, 20, 81}, {120, 1, 0, 120},
    };
    std::mt19937 rng(777);
    const std::vector<std::size_t> lengths = {1, 2, 3, 4, 5, 7, 8, 13, 64, 99, 200, 240};
    for (const OracleCase& oc : cases) {
        const std::vector<std::string> ref = MosaicWindow::refs(oc.markers, 240, rng);
        HandWindow hw(ref, MosaicWindow::targets(ref, 8, rng), oc.ploidy);
        WindowData& w = *hw.window;
        for (int k = 1; k < w.n_common; ++k) w.recomb[k] = 0.0005f + 0.0001f * static_cast<float>(rng() % 20);
        for (int k = 1; k < w.n_common; ++k) w.dist_cm[k] = 0.001f * static_cast<float>(1 + rng() % 50);
        w.imp_first_common = oc.first;
        w.imp_n_common = oc.count;
        std::vector<std::vector<int>> lists(w.n_targ_haps);
        for (std::size_t t = 0; t < lists.size(); ++t) {
            std::vector<int> all(240);
            for (int r = 0; r < 240; ++r) all[r] = r;
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(lengths[(t + static_cast<std::size_t>(oc.markers)) % lengths.size()]);
            std::sort(all.begin(), all.end());
            lists[t] = all;
        }
        hw.setStates(lists);

        for (const bool apply : {true, false})
            for (const bool report : {false, true}) {
                SCOPED_TRACE(std::to_string(oc.markers) + " markers, ploidy " + std::to_string(oc.ploidy) +
                             (apply ? ", threshold" : ", no threshold") + (report ? ", report" : ""));
                hw.params.apply_threshold = apply;
                hw.resetProbabilitySets();
                ImputeHaplotypeHMM hmm(w);
                // Rows that already hold values, as the report's rows may.
                std::vector<std::vector<float>> table(lists.size());
                for (std::size_t t = 0; t < lists.size(); ++t)
                    for (std::size_t j = 0; j < lists[t].size(); ++j)
                        table[t].push_back(0.37f * static_cast<float>(j % 5));
                std::vector<std::vector<float>> expected_table = table;
                for (int sample = 0; sample < w.n_targ_samples; ++sample) {
                    if (report) hmm.run_with_hapcopy(sample, table);
                    else hmm.run(sample);
                }

                for (int hap = 0; hap < w.n_targ_haps; ++hap) {
                    SCOPED_TRACE("haplotype " + std::to_string(hap) + ", K " + std::to_string(lists[hap].size()));
                    const PlainModel plain(w, hap);
                    const int sample = hap / oc.ploidy;
                    const int in_sample = hap % oc.ploidy;
                    const float K = static_cast<float>(lists[hap].size());
                    const float threshold = apply ? std::min(0.9999f / K, 0.005f) : 0.0f;
                    const int kept_first = oc.first > 0 ? oc.first - 1 : 0;
                    int wrong_cells = 0;
                    for (int i = 0; i < w.n_common; ++i) {
                        const Cell got = cellAt(w, sample, in_sample, i);
                        if (i < kept_first || i >= oc.first + oc.count) {
                            wrong_cells += !got.states.empty();
                            continue;
                        }
                        const Cell expected = plain.kept(lists[hap], i, threshold);
                        ASSERT_FALSE(expected.states.empty());
                        wrong_cells += got.states != expected.states || got.probs != expected.probs ||
                                       got.probs_next != expected.probs_next;
                    }
                    EXPECT_EQ(wrong_cells, 0);
                    if (report) {
                        plain.addCopyingLengths(w, expected_table[hap]);
                        int wrong_lengths = 0;
                        for (std::size_t j = 0; j < table[hap].size(); ++j)
                            wrong_lengths += bitsOf(table[hap][j]) != bitsOf(expected_table[hap][j]);
                        EXPECT_EQ(wrong_lengths, 0);
                    }

                    // Each pass on its own, and both together, leave the plain model's matrix.
                    hmm.setHaplotype(sample, in_sample);
                    hmm.forwardAlpha();
                    EXPECT_EQ(matrixMismatches(hmm, plain.forward, plain.forward_sums), 0);
                    hmm.backwardAlpha();
                    EXPECT_EQ(matrixMismatches(hmm, plain.post, plain.sums), 0);
                    hmm.setHaplotype(sample, in_sample);
                    hmm.forwardBackward();
                    EXPECT_EQ(matrixMismatches(hmm, plain.post, plain.sums), 0);
                }
            }
    }
}

TEST(ImputeHaplotypeHMM, SameSampleGivesBitIdenticalPosteriors) {
    std::mt19937 rng(12345);
    MosaicWindow mw(rng, MosaicWindow::refs(300, 400, rng));
    WindowData& w = *mw.window;
    ASSERT_GT(w.max_states, 20u);

    // One instance, samples in order: the reference result.
    mw.resetProbabilitySets();
    ImputeHaplotypeHMM first(w);
    for (int s = 0; s < w.n_targ_samples; ++s) first.run(s);
    const std::vector<Bits> expected = fingerprints(w);

    // The same instance again in reverse order: its matrix holds another sample's values.
    mw.resetProbabilitySets();
    for (int s = w.n_targ_samples - 1; s >= 0; --s) first.run(s);
    EXPECT_EQ(fingerprints(w), expected);

    // Again on the filled stores: each cell is set anew, not appended to.
    for (int s = 0; s < w.n_targ_samples; ++s) first.run(s);
    EXPECT_EQ(fingerprints(w), expected);

    // One instance per thread, running at the same time on different samples.
    mw.resetProbabilitySets();
    std::vector<std::thread> workers;
    for (int s = 0; s < w.n_targ_samples; ++s)
        workers.emplace_back([&w, s] {
            ImputeHaplotypeHMM own(w);
            own.run(s);
        });
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(fingerprints(w), expected);

    // With the copying-length report, whose neighbouring rows belong to samples that other
    // threads run at the same time: the same posteriors and the same table to the bit.
    std::vector<std::vector<float>> one_thread;
    for (const std::vector<int>& list : w.copy_states) one_thread.emplace_back(list.size(), 0.0f);
    std::vector<std::vector<float>> threaded = one_thread;
    mw.resetProbabilitySets();
    for (int s = 0; s < w.n_targ_samples; ++s) first.run_with_hapcopy(s, one_thread);
    EXPECT_EQ(fingerprints(w), expected);
    mw.resetProbabilitySets();
    workers.clear();
    for (int s = 0; s < w.n_targ_samples; ++s)
        workers.emplace_back([&w, &threaded, s] {
            ImputeHaplotypeHMM own(w);
            own.run_with_hapcopy(s, threaded);
        });
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(fingerprints(w), expected);
    ASSERT_EQ(threaded.size(), one_thread.size());
    for (std::size_t t = 0; t < threaded.size(); ++t) {
        ASSERT_EQ(threaded[t].size(), one_thread[t].size());
        for (std::size_t j = 0; j < threaded[t].size(); ++j)
            EXPECT_EQ(bitsOf(threaded[t][j]), bitsOf(one_thread[t][j])) << "haplotype " << t << ", state " << j;
        EXPECT_GT(*std::max_element(one_thread[t].begin(), one_thread[t].end()), 0.0f);
    }
}

}  // namespace
