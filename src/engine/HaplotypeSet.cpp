#include "engine/HaplotypeSet.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "utils/Exception.h"

namespace {

/// Allele of column c in a packed row: bit 7 - (c mod 8) of byte c / 8.
inline int allele(const unsigned char* row, int c) {
    return (row[static_cast<unsigned>(c) >> 3] >> (7 - (c & 7))) & 1;
}

}  // namespace

HaplotypeSet::HaplotypeSet(const WindowData& window_, const ArgumentsParser& params_,
                           std::vector<std::vector<int>>& copy_states_, std::vector<bool>& select_markers_,
                           std::size_t& max_states_, std::size_t& avg_states_)
    : window(window_),
      params(params_),
      copy_states(copy_states_),
      select_markers(select_markers_),
      max_states(max_states_),
      avg_states(avg_states_),
      n_ref_haps(window_.n_ref_haps),
      n_targ_haps(window_.n_targ_haps),
      depth(static_cast<int>(params_.pbwt_depth)) {
    // The pass stops at the last shared marker of the imputed region; the right-hand buffer
    // cannot change which states the region needs. The count wraps like an unsigned 32-bit
    // value so that a region without shared markers (last row -1) processes nothing, and it
    // never runs past the rows of the matrix.
    const std::uint32_t through_region = static_cast<std::uint32_t>(window.common.imp_last) + 1u;
    n_markers = std::min<std::size_t>(through_region, static_cast<std::size_t>(std::max(window.n_common, 0)));

    copy_states.resize(static_cast<std::size_t>(std::max(n_targ_haps, 0)));

    if (n_ref_haps <= depth) {
        // Too few reference haplotypes to choose among: every target copies from all of them.
        for (std::vector<int>& list : copy_states) {
            list.resize(static_cast<std::size_t>(std::max(n_ref_haps, 0)));
            std::iota(list.begin(), list.end(), 0);
        }
        max_states = static_cast<std::size_t>(std::max(n_ref_haps, 0));
        avg_states = max_states;
        return;
    }
    // States are chosen at the shared markers of the imputed region only: without one every
    // list would stay empty, which says nothing of the cause.
    if (window.common.imp_last < window.common.imp_first)
        throw Exception(window.regionWithoutMarkers(window.imp_n_markers - window.imp_n_targ_only > 0));

    if (params.neigh_select)
        selectN();
    else
        selectD();
    postProcess();
}

void HaplotypeSet::selectD() { pass<true>(n_markers); }

void HaplotypeSet::selectN() { pass<false>(n_markers); }

void HaplotypeSet::runPass(std::size_t n) {
    n = std::min(n, static_cast<std::size_t>(std::max(window.n_common, 0)));
    if (params.neigh_select)
        pass<false>(n);
    else
        pass<true>(n);
}

template <bool WithDivergence>
void HaplotypeSet::pass(std::size_t n) {
    const int H = n_ref_haps;
    const int T = n_targ_haps;
    const int L = depth;
    const std::size_t slots_per_target = 2 * static_cast<std::size_t>(std::max(L, 0));

    prefix.resize(H);
    std::iota(prefix.begin(), prefix.end(), 0);
    divergence.assign(WithDivergence ? H : 0, 0);
    ones_before.assign(static_cast<std::size_t>(H) + 1, 0);
    ones_prefix.resize(H);
    ones_divergence.resize(WithDivergence ? H : 0);
    target_pos.assign(T, H - 1);
    if (WithDivergence)
        neighbour_slots.clear();
    else
        neighbour_slots.assign(slots_per_target * static_cast<std::size_t>(T), -1);
    for (std::vector<int>& list : copy_states) list.clear();

    const Bitmatrix& bits = window.common.matrix;
    const int* ob = ones_before.data();
    int* pos = target_pos.data();

    for (std::size_t m = 0; m < n; ++m) {
        const int k = static_cast<int>(m);
        const unsigned char* row = bits.row(m);
        sortMarker<WithDivergence>(row, k);

        const int u = zero_count;
        const bool select = m < select_markers.size() && select_markers[m];
        for (int t = 0; t < T; ++t) {
            const int y = allele(row, H + t);
            int p = pos[t];
            p = y ? std::min(H - 1, u + ob[p]) : p - ob[p];
            pos[t] = p;
            if (!select) continue;
            if constexpr (WithDivergence)
                takeByDivergence(copy_states[t], p, k);
            else
                takeNeighbours(copy_states[t], neighbour_slots.data() + slots_per_target * t, p, y != 0);
        }
    }
}

template <bool WithDivergence>
void HaplotypeSet::sortMarker(const unsigned char* row, int k) {
    // Stable partition, zeros first. A zero never moves down, so the zeros are compacted in
    // place; the ones go to the scratch arrays and are copied behind them. In prefix order the
    // alleles come in long runs, so the branch on the allele predicts well.
    const int H = n_ref_haps;
    int* a = prefix.data();
    int* d = divergence.data();
    int* ob = ones_before.data();
    int* oa = ones_prefix.data();
    int* od = ones_divergence.data();

    int zeros = 0;
    int ones = 0;
    int P = k;  // running divergence of the zeros group
    int Q = k;  // running divergence of the ones group
    for (int i = 0; i < H; ++i) {
        const int h = a[i];
        if constexpr (WithDivergence) {
            P = std::max(P, d[i]);
            Q = std::max(Q, d[i]);
        }
        if (allele(row, h)) {
            oa[ones] = h;
            if constexpr (WithDivergence) od[ones] = Q;
            Q = 0;
            ++ones;
        } else {
            a[zeros] = h;
            if constexpr (WithDivergence) d[zeros] = P;
            P = 0;
            ++zeros;
        }
        ob[i + 1] = ones;
    }
    std::copy(oa, oa + ones, a + zeros);
    if constexpr (WithDivergence) std::copy(od, od + ones, d + zeros);
    zero_count = zeros;
}

void HaplotypeSet::takeByDivergence(std::vector<int>& list, int p, int k) const {
    // Walk away from the target's position, each step taking the side whose running
    // divergence is smaller (the longer shared history), downward on a tie, until the better
    // side has no history left beyond the current marker.
    const int H = n_ref_haps;
    const int* a = prefix.data();
    const int* d = divergence.data();
    list.push_back(a[p]);

    const long long steps = 2LL * depth;
    int up = 1;
    int dn = 1;
    int dU = 0;
    int dD = 0;
    for (long long n = 0; n + 1 < steps; ++n) {
        dU = up <= p ? std::max(dU, d[p - up]) : k;
        dD = p + dn < H ? std::max(dD, d[p + dn]) : k;
        if (dD > dU) {
            list.push_back(a[p - up]);
            ++up;
        } else if (dD >= k) {
            break;
        } else {
            list.push_back(a[p + dn]);
            ++dn;
        }
    }
}

void HaplotypeSet::takeNeighbours(std::vector<int>& list, int* slots, int p, bool allele_one) const {
    // The target's block is the run of reference haplotypes that carry its allele here; it
    // takes up to L of them at and above its position and up to L below it. A slot remembers
    // the neighbour last taken at that distance so that a neighbour that stays the same from
    // one selection point to the next is not appended again.
    const int L = depth;
    if (L <= 0) return;
    const int H = n_ref_haps;
    const int* a = prefix.data();
    const int lo = allele_one ? zero_count : 0;
    const int hi = allele_one ? H : zero_count;

    if (p >= lo && p < hi) {
        for (int j = 0; j < L && p - j >= lo; ++j) {
            const int h = a[p - j];
            if (slots[j] != h) {
                list.push_back(h);
                slots[j] = h;
            }
        }
    }
    if (p + 1 >= lo && p + 1 < hi) {
        for (int j = 0; j < L && p + 1 + j < hi; ++j) {
            const int h = a[p + 1 + j];
            if (slots[L + j] != h) {
                list.push_back(h);
                slots[L + j] = h;
            }
        }
    }
}

void HaplotypeSet::buildFirstHaps() {
    first_hap.assign(window.ref_ploidy.size(), 0);
    int next = 0;
    for (std::size_t s = 0; s < window.ref_ploidy.size(); ++s) {
        first_hap[s] = next;
        next += window.ref_ploidy[s];
    }
}

void HaplotypeSet::postProcess() {
    const bool ban = params.ban_repeated_names;
    // The first reference sample of each name; later namesakes are deliberately ignored.
    std::unordered_map<std::string, int> first_sample_of_name;
    if (ban) {
        buildFirstHaps();
        const int n_samples = std::min<int>(window.n_ref_samples, static_cast<int>(window.ref_sample_names.size()));
        for (int s = 0; s < n_samples; ++s) first_sample_of_name.emplace(window.ref_sample_names[s], s);
    }

    // The raw lists repeat most candidates many times: drop the repeats first with one flag
    // per reference haplotype, so that only the distinct values are sorted.
    std::vector<unsigned char> seen(static_cast<std::size_t>(n_ref_haps), 0);

    std::size_t largest = 0;
    std::size_t total = 0;
    for (int t = 0; t < n_targ_haps; ++t) {
        std::vector<int>& list = copy_states[t];
        if (list.empty()) throw Exception("Copy states list for haplotype " + std::to_string(t) + " is empty.");

        std::size_t n_distinct = 0;
        for (const int h : list) {
            if (seen[h]) continue;
            seen[h] = 1;
            list[n_distinct++] = h;
        }
        list.resize(n_distinct);
        for (const int h : list) seen[h] = 0;
        std::sort(list.begin(), list.end());

        if (ban) {
            const auto found = first_sample_of_name.find(window.targ_sample_names[t / window.target_ploidy]);
            if (found != first_sample_of_name.end()) {
                const int s = found->second;
                for (int h = first_hap[s]; h < first_hap[s] + window.ref_ploidy[s]; ++h) {
                    const auto at = std::lower_bound(list.begin(), list.end(), h);
                    if (at != list.end() && *at == h) list.erase(at);
                }
            }
        }

        largest = std::max(largest, list.size());
        total += list.size();
    }

    max_states = largest;
    // A window without target haplotypes reports 0 for both sizes.
    avg_states = n_targ_haps > 0
                     ? static_cast<std::size_t>(static_cast<double>(total) / static_cast<double>(n_targ_haps))
                     : 0;
}
