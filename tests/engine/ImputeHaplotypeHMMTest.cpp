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
#include "engine/HaplotypeSet.h"
#include "engine/store/probability_set.h"
#include "utils/Exception.h"

namespace {

using enginetest::HandWindow;
using enginetest::values;

constexpr float kMatch = 0.9999f;
constexpr float kMismatch = 0.0001f;

/// One cell of a sample's posterior store.
struct Cell {
    std::vector<int> states;
    std::vector<float> probs;
    std::vector<float> probs_next;
};

Cell cellAt(const WindowData& w, int sample, int hap, int marker) {
    const probability_set& set = *w.prob_sets[sample];
    return {values(set.states[hap][marker]), values(set.probs[hap][marker]), values(set.probs_next[hap][marker])};
}

TEST(ImputeHaplotypeHMM, TwoMarkers_ForwardPosteriorsAndKeptStates) {
    // State 0 matches the target at both markers, state 1 only at marker 0.
    HandWindow hw({"00", "01"}, {"00"}, 1);
    hw.window->recomb = {0.0f, 0.001f};
    hw.setStates({{0, 1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.setHaplotype(0, 0);

    hmm.forwardAlpha();
    // No 1/K prior on the first column; each later column scales the previous one by its sum.
    const float S0 = kMatch + kMatch;
    const float f1 = (1.0f - 0.001f) / S0;
    const float q1 = 0.001f / 2.0f;
    const float a10 = (kMatch * f1 + q1) * kMatch;
    const float a11 = (kMatch * f1 + q1) * kMismatch;
    EXPECT_EQ(hmm.value(0, 0), kMatch);
    EXPECT_EQ(hmm.value(0, 1), kMatch);
    EXPECT_EQ(hmm.markerSum(0), S0);
    EXPECT_EQ(hmm.value(1, 0), a10);
    EXPECT_EQ(hmm.value(1, 1), a11);
    EXPECT_EQ(hmm.markerSum(1), a10 + a11);
    EXPECT_NEAR(hmm.value(1, 0), 0.49995f, 1e-6f);
    EXPECT_NEAR(hmm.markerSum(1), 0.5f, 1e-6f);

    hmm.backwardAlpha();
    const float b = 0.5f;  // 1/K
    const float post10 = a10 * (b * 1.0f + 0.0f);
    const float post11 = a11 * (b * 1.0f + 0.0f);
    const float G = b * kMatch + b * kMismatch;
    const float f0 = (1.0f - 0.001f) / G;
    const float post00 = kMatch * ((b * kMatch) * f0 + q1);
    const float post01 = kMatch * ((b * kMismatch) * f0 + q1);
    EXPECT_EQ(hmm.value(1, 0), post10);
    EXPECT_EQ(hmm.value(1, 1), post11);
    EXPECT_EQ(hmm.markerSum(1), post10 + post11);
    EXPECT_EQ(hmm.value(0, 0), post00);
    EXPECT_EQ(hmm.value(0, 1), post01);
    EXPECT_EQ(hmm.markerSum(0), post00 + post01);
    EXPECT_NEAR(hmm.value(0, 0) / hmm.markerSum(0), 0.9994f, 1e-4f);
    EXPECT_NEAR(hmm.value(0, 1) / hmm.markerSum(0), 0.0006f, 1e-4f);
    EXPECT_NEAR(hmm.value(1, 0) / hmm.markerSum(1), 0.9999f, 1e-5f);
    EXPECT_NEAR(hmm.value(1, 1) / hmm.markerSum(1), 0.0001f, 1e-5f);

    hmm.applyThreshold();
    for (int marker = 0; marker < 2; ++marker) {
        SCOPED_TRACE("marker " + std::to_string(marker));
        const Cell c = cellAt(*hw.window, 0, 0, marker);
        EXPECT_EQ(c.states, std::vector<int>{0});
        EXPECT_EQ(c.probs, std::vector<float>{1.0f});
        EXPECT_EQ(c.probs_next, std::vector<float>{1.0f});
    }
}

TEST(ImputeHaplotypeHMM, SingleState_AlwaysKeptWithProbabilityOne) {
    HandWindow hw({"00110", "10101"}, {"01010"}, 1);
    hw.setStates({{1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.run(0);
    EXPECT_EQ(hmm.getThreshold(true), 0.005f);
    for (int marker = 0; marker < 5; ++marker) {
        SCOPED_TRACE("marker " + std::to_string(marker));
        const Cell c = cellAt(*hw.window, 0, 0, marker);
        EXPECT_EQ(c.states, std::vector<int>{1});
        EXPECT_EQ(c.probs, std::vector<float>{1.0f});
        EXPECT_EQ(c.probs_next, std::vector<float>{1.0f});
    }
}

struct ThresholdCase {
    int states;
    bool apply;
    float expected;
};

TEST(ImputeHaplotypeHMM, ThresholdDependsOnStateCount) {
    const std::vector<ThresholdCase> cases = {
        {1, true, 0.005f},
        {199, true, 0.005f},
        {200, true, 0.9999f / 200.0f},
        {1000, true, 0.9999f / 1000.0f},
        {200, false, 0.0f},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE("K " + std::to_string(c.states) + (c.apply ? "" : ", no threshold"));
        HandWindow hw(std::vector<std::string>(c.states, "00"), {"00"}, 1);
        hw.params.apply_threshold = c.apply;
        std::vector<int> all(c.states);
        for (int j = 0; j < c.states; ++j) all[j] = j;
        hw.setStates({all});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.setHaplotype(0, 0);
        EXPECT_EQ(hmm.stateCount(), c.states);
        EXPECT_EQ(hmm.getThreshold(c.apply), c.expected);
    }
    EXPECT_LT(0.9999f / 200.0f, 0.005f);
}

TEST(ImputeHaplotypeHMM, NoThreshold_KeepsEveryStateWithPositivePosterior) {
    // States 1 and 2 mismatch the target at every or at half the markers: the threshold drops
    // them, while without it their small positive posteriors are kept.
    for (const bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "threshold" : "no threshold");
        HandWindow hw({"0000", "1111", "0011"}, {"0000"}, 1);
        hw.params.apply_threshold = apply;
        hw.setStates({{0, 1, 2}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(0);
        for (int marker = 0; marker < 4; ++marker) {
            SCOPED_TRACE("marker " + std::to_string(marker));
            const Cell c = cellAt(*hw.window, 0, 0, marker);
            if (apply) {
                EXPECT_EQ(c.states, std::vector<int>{0});
            } else {
                EXPECT_EQ(c.states, (std::vector<int>{0, 1, 2}));
                EXPECT_GT(c.probs[1], 0.0f);
                EXPECT_LT(c.probs[1], 0.005f);
            }
        }
    }
}

TEST(ImputeHaplotypeHMM, StatePassingOnlyAtNextMarker_IsKeptWithItsSmallValue) {
    // Heavy switching at marker 1 lets state 1 take over there although it mismatches at 0.
    HandWindow hw({"00", "11"}, {"01"}, 1);
    hw.window->recomb = {0.0f, 0.5f};
    hw.window->imp_n_common = 1;  // only marker 0 is kept; its successor is marker 1
    hw.setStates({{0, 1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.run(0);

    const Cell c = cellAt(*hw.window, 0, 0, 0);
    ASSERT_EQ(c.states, (std::vector<int>{0, 1}));
    EXPECT_LT(c.probs[1], 0.005f);
    EXPECT_GT(c.probs_next[1], 0.99f);
    EXPECT_NEAR(c.probs[0] + c.probs[1], 1.0f, 1e-6f);
    EXPECT_NEAR(c.probs_next[0] + c.probs_next[1], 1.0f, 1e-6f);
    EXPECT_TRUE(cellAt(*hw.window, 0, 0, 1).states.empty());
}

struct RangeCase {
    int first;  ///< first shared marker of the imputed region
    int count;  ///< shared markers in the region
    int kept_first;
    int kept_last;
};

TEST(ImputeHaplotypeHMM, KeptRangeIsRegionAndMarkerBeforeIt) {
    const std::vector<RangeCase> cases = {
        {0, 3, 0, 2},  // the region starts at the window's first shared marker
        {2, 2, 1, 3},  // one shared marker before the region
        {3, 3, 2, 5},  // the region ends at the window's last shared marker
    };
    for (const RangeCase& r : cases) {
        SCOPED_TRACE("region " + std::to_string(r.first) + "+" + std::to_string(r.count));
        HandWindow hw({"000000", "000111"}, {"000011"}, 1);
        hw.params.apply_threshold = false;
        hw.window->imp_first_common = r.first;
        hw.window->imp_n_common = r.count;
        hw.setStates({{0, 1}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(0);
        for (int marker = 0; marker < 6; ++marker) {
            SCOPED_TRACE("marker " + std::to_string(marker));
            const Cell c = cellAt(*hw.window, 0, 0, marker);
            const bool inside = marker >= r.kept_first && marker <= r.kept_last;
            const std::vector<int> expected = inside ? std::vector<int>{0, 1} : std::vector<int>{};
            EXPECT_EQ(c.states, expected);
            if (inside && marker == 5) {
                EXPECT_EQ(c.probs, c.probs_next);  // the last marker is its own successor
            }
            if (inside && marker == 3) {
                EXPECT_NE(c.probs, c.probs_next);
            }
        }
    }
}

struct PloidyCase {
    int ploidy;
    int sample;
    std::vector<std::vector<int>> kept;  ///< per haplotype of the sample
};

TEST(ImputeHaplotypeHMM, ReadsEachHaplotypeOfTheSampleFromItsColumn) {
    // Target haplotypes 0 and 1 copy reference haplotypes 0 and 1 respectively.
    const std::vector<PloidyCase> cases = {
        {1, 0, {{0}}},
        {1, 1, {{1}}},
        {2, 0, {{0}, {1}}},
    };
    for (const PloidyCase& c : cases) {
        SCOPED_TRACE("ploidy " + std::to_string(c.ploidy) + ", sample " + std::to_string(c.sample));
        HandWindow hw({"0000", "1111"}, {"0000", "1111"}, c.ploidy);
        hw.setStates({{0, 1}, {0, 1}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(c.sample);
        const probability_set& set = *hw.window->prob_sets[c.sample];
        ASSERT_EQ(set.states.size(), c.kept.size());
        for (std::size_t h = 0; h < c.kept.size(); ++h)
            for (int marker = 0; marker < 4; ++marker) EXPECT_EQ(values(set.states[h][marker]), c.kept[h]);
    }
}

TEST(ImputeHaplotypeHMM, CopyingLengthsAddHalfTheDistanceToEachNeighbour) {
    // Region = shared markers 1..3 of 4; weights (1 + 2) / 2, (2 + 4) / 2 and (4 + 0) / 2.
    HandWindow hw({"0000", "0000"}, {"0000", "0000"}, 2);
    hw.window->dist_cm = {0.0f, 1.0f, 2.0f, 4.0f};
    hw.window->imp_first_common = 1;
    hw.window->imp_n_common = 3;
    hw.setStates({{0}, {0, 1}});  // identical states share the posterior equally
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);

    std::vector<std::vector<float>> table = {{1.0f}, {0.0f, 0.0f}};
    hmm.run_with_hapcopy(0, table);
    EXPECT_EQ(table[0], std::vector<float>{7.5f});  // added to what the row held
    EXPECT_EQ(table[1], (std::vector<float>{3.25f, 3.25f}));

    // The report changes nothing of the kept posteriors.
    HandWindow plain({"0000", "0000"}, {"0000", "0000"}, 2);
    plain.window->imp_first_common = 1;
    plain.window->imp_n_common = 3;
    plain.setStates({{0}, {0, 1}});
    plain.resetProbabilitySets();
    ImputeHaplotypeHMM plain_hmm(*plain.window);
    plain_hmm.run(0);
    for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(hw.window->prob_sets[0]->states[h], plain.window->prob_sets[0]->states[h]);
        EXPECT_EQ(hw.window->prob_sets[0]->probs[h], plain.window->prob_sets[0]->probs[h]);
        EXPECT_EQ(hw.window->prob_sets[0]->probs_next[h], plain.window->prob_sets[0]->probs_next[h]);
    }
}

struct EmptyCase {
    int ploidy;
    int sample;
    std::vector<std::vector<int>> states;
    std::string message;
};

TEST(ImputeHaplotypeHMM, NoStateLeft_ErrorNamesSampleHaplotypeAndMarker) {
    // A haplotype without copying states fails at the first marker of the kept range.
    const std::vector<EmptyCase> cases = {
        {2, 1, {{0}, {0}, {0}, {}},
         "Number of states after HMM threshold for target 1 (haplotype + 1), marker 2 equals to zero. Abort."},
        {1, 2, {{0}, {0}, {}, {0}},
         "Number of states after HMM threshold for target 2 (haplotype + 0), marker 2 equals to zero. Abort."},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.message);
        HandWindow hw({"000000", "111111"}, {"000000", "000000", "000000", "000000"}, c.ploidy);
        hw.window->imp_first_common = 3;
        hw.window->imp_n_common = 2;
        hw.setStates(c.states);
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        try {
            hmm.run(c.sample);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ImputeHaplotypeHMM, MatrixOffsetsAreTakenIn64Bits) {
    // Markers x states past 2^31 and 2^32 must not wrap.
    struct OffsetCase {
        std::size_t marker, states, state, expected;
    };
    const std::vector<OffsetCase> cases = {
        {3, 7, 2, 23},
        {70000, 40000, 123, 2800000123ull},
        {std::size_t{1} << 20, std::size_t{1} << 13, 5, (std::uint64_t{1} << 33) + 5},
    };
    for (const OffsetCase& c : cases) EXPECT_EQ(ImputeHaplotypeHMM::cell(c.marker, c.states, c.state), c.expected);
    static_assert(sizeof(ImputeHaplotypeHMM::cell(0, 0, 0)) == 8, "offsets must be 64-bit");
}

// ---------------------------------------------------------------------------------------
// Determinism on a window whose states come from the selection.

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
