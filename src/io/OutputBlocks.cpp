/*
 * Chooses a block's marker count for the output phase: the smaller of the markers fitting
 * kBlockBytes and an even per-thread share of kBlocksPerThread blocks, clamped to [1, most].
 */
#include "io/OutputBlocks.h"

namespace output_stage {

int markers_per_block(std::size_t bytes_per_marker, std::size_t most, int n_markers, std::size_t n_threads) {
    const std::size_t fit = kBlockBytes / bytes_per_marker;
    const std::size_t share = static_cast<std::size_t>(std::max(n_markers, 0)) / (kBlocksPerThread * n_threads);
    return static_cast<int>(std::clamp<std::size_t>(std::min(fit, share), 1, most));
}

}  // namespace output_stage
