/*
 * Builds an inclusive chromosome range, rejecting one whose end comes before its start, and prints
 * it as chr:start-end.
 */
#include "utils/GenomicRange.h"

#include <stdexcept>
#include <string>
#include <utility>

GenomicRange::GenomicRange(std::string chr_, uint32_t start_, uint32_t end_)
    : chr(std::move(chr_)), start(start_), end(end_) {
    // chr1, 500, 100 gives "Region [chr1:500-100] ends before it starts: its end 100 lies before
    // its start 500."
    if (end < start) throw std::invalid_argument(endsBeforeStartMessage(to_string(), start, end));
}

std::string endsBeforeStartMessage(const std::string& region, long long start, long long end) {
    return "Region [" + region + "] ends before it starts: its end " + std::to_string(end) + " lies before its start " +
           std::to_string(start) + ".";
}

std::string GenomicRange::to_string() const {
    return chr + ":" + std::to_string(start) + "-" + std::to_string(end);
}
