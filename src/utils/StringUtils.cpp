/*
 * Splits and inspects strings and turns region text into a GenomicRange: parse_range cuts the text
 * at its first colon and at the first dash after it, and reads each position through
 * parse_position, which accepts only a whole number.
 */
#include "utils/StringUtils.h"

#include <cctype>
#include <stdexcept>

namespace {
// The largest int, so an open end stays exact both in the int used while parsing and in the
// uint32_t of the range.
constexpr uint32_t open_end = 2147483647;

// One position of a region text, read whole. htslib reads the same text again when the output
// stage re-reads the region, and accepts more (thousands separators, unit suffixes): a number
// followed by anything would be read one way here and another way there.
int parse_position(const std::string& number, const std::string& region) {
    // used counts the characters stoi consumed; stoi skips leading whitespace and reads a sign, so
    // "12k" stops at 2 of 3 and is refused below, while " 12" consumes all 3 and is refused by the
    // whitespace test.
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(number, &used);  // std::invalid_argument "stoi" when no digits lead
    } catch (const std::out_of_range&) {
        throw std::out_of_range("Position [" + number + "] of region [" + region +
                                "] is out of range: positions run from 0 to 2147483647.");
    }
    // front() runs only after stoi succeeded, which needs at least one character, so it never
    // reads an empty string.
    if (used != number.size() || std::isspace(static_cast<unsigned char>(number.front())))
        throw std::invalid_argument("Position [" + number + "] of region [" + region + "] is not a whole number.");
    return value;
}
}  // namespace

// Only runs of delimiters are skipped: "a,,b\r" with "," gives "a" and "b" (carriage return
// dropped), ",," gives no token at all unlike "", and text beyond max_tokens is dropped rather
// than joined to the last token.
int StringUtils::split(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
                       uint32_t max_tokens) const {
    tokens.clear();
    if (text.empty()) {
        tokens.emplace_back();
        return 1;
    }
    std::string::size_type from = text.find_first_not_of(delimiters);
    std::string::size_type to = text.find_first_of(delimiters, from);
    while (from != std::string::npos && tokens.size() < max_tokens) {
        tokens.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        from = text.find_first_not_of(delimiters, to);
        to = text.find_first_of(delimiters, from);
    }
    if (!tokens.empty() && !tokens.back().empty() && tokens.back().back() == '\r') tokens.back().pop_back();
    return static_cast<int>(tokens.size());
}

std::string StringUtils::findExtension(const std::string& text) const {
    const auto dot = text.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string candidate = text.substr(dot + 1);
    for (const char c : candidate) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return std::string();
    }
    return candidate;
}

std::string StringUtils::findAllButExtension(const std::string& text) const {
    const auto dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

// "20" is the whole chromosome, 0 to open_end; "20:100-" leaves the end open and "20:-" both ends;
// "20:100" without a dash is refused; a name holding a colon is cut at its first one.
GenomicRange StringUtils::parse_range(const std::string& text) const {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        if (text.empty()) throw std::invalid_argument("spec=\"\"");
        return GenomicRange(text, 0, open_end);
    }
    const std::string chr = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    const auto dash = rest.find('-');
    if (dash == std::string::npos) throw std::invalid_argument("spec=\"" + text + "\"");

    int start = 0;
    int end = static_cast<int>(open_end);
    if (dash == 0) {
        if (rest.size() > 1) end = parse_position(rest.substr(1), text);
    } else {
        start = parse_position(rest.substr(0, dash), text);
        if (dash + 1 < rest.size()) end = parse_position(rest.substr(dash + 1), text);
    }
    if (end < start) throw std::invalid_argument(endsBeforeStartMessage(text, start, end));
    return GenomicRange(chr, static_cast<uint32_t>(start), static_cast<uint32_t>(end));
}
