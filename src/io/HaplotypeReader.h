#pragma once

#include <vector>

#include "data/MarkerInfo.h"

class WindowData;

/// Fills a window from the target file and the reference panel over the buffered region.
class HaplotypeReader {
public:
    WindowData& window;
    std::vector<MarkerInfo> common_markers;       ///< shared markers, in the order of the rows of common
    std::vector<MarkerInfo> target_only_markers;  ///< target-only markers, in the order of the rows of targ_only

    explicit HaplotypeReader(WindowData& window);
    ~HaplotypeReader() = default;

    void readHaps();
    void scanHapsBCF();
    void readHapsBCF();
    void readHapsZelk();
    void updateIndices();
};
