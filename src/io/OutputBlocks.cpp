#include "io/OutputBlocks.h"

namespace output_stage {

int markers_per_block(int n_ref_haps, int n_markers, std::size_t n_threads) {
    const std::size_t fit = kBlockBytes / static_cast<std::size_t>(std::max(n_ref_haps, 1));
    const std::size_t share = static_cast<std::size_t>(std::max(n_markers, 0)) / (kBlocksPerThread * n_threads);
    return static_cast<int>(std::clamp<std::size_t>(std::min(fit, share), 1, kMaxMarkersPerBlock));
}

}  // namespace output_stage
