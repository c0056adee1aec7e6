#pragma once

#include <cstdint>
#include <string>

/// A chromosome name with a first and a last base-pair position, both included.
class GenomicRange {
public:
    std::string chr;
    uint32_t start = 0;
    uint32_t end = 0;

    GenomicRange() = default;
    /// Throws std::invalid_argument ("Region [chr:start-end] ends before it starts: ...") when
    /// end < start.
    GenomicRange(std::string chr, uint32_t start, uint32_t end);

    /// chr:start-end, both numbers unsigned decimal.
    std::string to_string() const;
};

/// "Region [<region>] ends before it starts: its end <end> lies before its start <start>."
std::string endsBeforeStartMessage(const std::string& region, long long start, long long end);
