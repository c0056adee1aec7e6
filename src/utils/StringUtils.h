#pragma once

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "utils/GenomicRange.h"

/// Stateless string helpers; one global instance, stb.
class StringUtils {
public:
    StringUtils() = default;
    ~StringUtils() = default;

    /// Splits text at any character of delimiters into at most max_tokens tokens; empty
    /// tokens are skipped, an empty text gives one empty token, and a carriage return that
    /// ends the last token is dropped. Returns the number of tokens.
    int split(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              uint32_t max_tokens = std::numeric_limits<uint32_t>::max()) const;

    /// The text after the last "."; empty when there is no "." or when that text holds
    /// anything but A-Z, a-z and 0-9.
    std::string findExtension(const std::string& text) const;

    /// The text before the last "."; the whole text when there is none.
    std::string findAllButExtension(const std::string& text) const;

    /// Region text (chr, chr:start-end, chr:-end, chr:start-, chr:-) to a range.
    /// Every position is read whole: a number followed by anything else is refused. Throws
    /// std::invalid_argument ("spec=\"...\"", "stoi", "Region [...] ends before it starts: ...",
    /// "Position [...] ... is not a whole number.") or std::out_of_range ("Position [...] ... is
    /// out of range ...").
    GenomicRange parse_range(const std::string& text) const;

    /// A number as text: fixed notation with the given decimals, or the stream's default form.
    template <typename T>
    std::string str(T value, int decimals = -1) const {
        std::ostringstream out;
        if (decimals != -1) {
            out.setf(std::ios::fixed, std::ios::floatfield);
            out.precision(decimals);
        }
        out << value;
        return out.str();
    }
};

extern StringUtils stb;
