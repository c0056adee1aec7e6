/*
 * Turns base-pair positions into genetic positions in cM. The map is held in rec_list as
 * back-to-back ranges, each carrying the cM value at its start. A map comes either from a file,
 * whose header's column count picks the three- or four-column reader, or from two constant points.
 * Each reader passes its points through addPoint, which checks their order and closes the range
 * before. Lookups binary-search the range that holds a position and then interpolate linearly
 * toward the next point's start.
 */
#include "data/GeneticMap.h"

#include <cmath>
#include <cstdlib>

#include "utils/Exception.h"
#include "utils/StringUtils.h"
#include "utils/TextFile.h"
#include "utils/Verbose.h"

namespace {
const char* const delimiters = " \t";
constexpr uint32_t max_tokens = 1000000;
// The greatest uint32_t value: the end of the final range, so every position falls inside some
// range.
constexpr uint32_t last_position = 4294967295u;

// Positions read like strtoul with base 0 (0x.. hexadecimal, 0.. octal), cut to 32 bits.
uint32_t parse_position(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 0)); }

double parse_cm(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

int count_tokens(const std::string& line, std::vector<std::string>& tokens) {
    if (line.empty()) {
        tokens.clear();
        return 0;
    }
    return stb.split(line, tokens, delimiters, max_tokens);
}

std::string column_error(uint32_t line, int observed, int expected) {
    return "Parsing line " + std::to_string(line) + " : incorrect number of columns, observed: " +
           std::to_string(observed) + " expected: " + std::to_string(expected);
}
}  // namespace

GeneticMap::GeneticMap(const std::string& map_file) {
    if (!map_file.empty()) {
        buildFromFile(map_file);
        vrb.print("\nRecombination rates given by genetic map");
    } else {
        buildFromConst();
        vrb.warning("Constant recombination rate of 1cM per Mb");
    }
}

void GeneticMap::buildFromConst() {
    rec_list.clear();
    rec_list.emplace_back(0, 0, 0.0);
    // 1e-6 cM per base pair: position 1,000,000 lies in range 0 at f = 1e6 / 4294967295, giving
    // 4294.967295 * f = 1.0 cM.
    rec_list.emplace_back(last_position, last_position, static_cast<double>(last_position) * 1e-6);
}

void GeneticMap::buildFromFile(const std::string& path) {
    m_path = path;
    InputFile file(path);
    if (!file.file.is_open() || file.file.fail()) throw Exception("problem opening " + path + ".");
    std::string line;
    std::getline(file, line);
    rec_list.reserve(120000);
    std::vector<std::string> tokens;
    // With three columns the first line is a header only; with four it is itself the first map
    // point, so its tokens are handed on.
    const int n = count_tokens(line, tokens);
    if (n == 3) readDorvexMap(file);
    else if (n == 4) readPlinkMap(file, tokens);
    else throw Exception("error reading the header line. The file should have three or four columns.");
    // A three-column file whose only line is the header leaves the list empty, and lookups need at
    // least one entry.
    if (rec_list.empty())
        throw Exception("The genetic map " + path + " has a header line but no map point.");
}

// Interpolation between two map points is only sound when positions rise and genetic
// positions never fall: anything else gives weights outside [0, 1]. The map starts with 0 cM
// at position 0 when its first point lies after it.
void GeneticMap::addPoint(uint32_t pos, const std::string& cm_text, uint32_t line) {
    const double cm = parse_cm(cm_text);
    const std::string where = "Genetic map [" + m_path + "], line " + std::to_string(line) + ": ";
    if (!std::isfinite(cm))
        throw Exception(where + "the genetic position [" + cm_text + "] is not a finite number.");
    if (!rec_list.empty()) {
        if (pos <= rec_list.back().begin_pos)
            throw Exception(where + "position " + std::to_string(pos) + " is not above the position before it (" +
                            std::to_string(rec_list.back().begin_pos) + ").");
        // A point only learns where its range ends when the next point arrives.
        rec_list.back().end_pos = pos - 1;
    } else if (pos != 0) {
        // A map starting at 5000 gets the range 0..4999 at 0 cM, so positions before the first
        // point interpolate up from 0 cM.
        rec_list.emplace_back(0, pos - 1, 0.0);
    }
    // This check also runs against the inserted 0 cM entry, so a negative first genetic position
    // throws.
    if (!rec_list.empty() && cm < rec_list.back().gen_pos)
        throw Exception(where + "genetic position " + stb.str(cm) + " cM is below the one before it (" +
                        stb.str(rec_list.back().gen_pos) + " cM).");
    rec_list.emplace_back(pos, 0, cm);
}

void GeneticMap::readDorvexMap(InputFile& file) {
    rec_list.clear();
    uint32_t accepted = 0;
    std::string line;
    std::vector<std::string> tokens;
    while (std::getline(file, line)) {
        const int n = count_tokens(line, tokens);
        if (n != 3) throw Exception(column_error(accepted, n, 3));
        addPoint(parse_position(tokens[0]), tokens[2], accepted + 2);  // the header is line 1
        ++accepted;
    }
    file.close();
    // Each point is given end 0 by addPoint, so the last one must be stretched to cover every
    // higher position.
    if (!rec_list.empty()) rec_list.back().end_pos = last_position;
}

void GeneticMap::readPlinkMap(InputFile& file, const std::vector<std::string>& first_line) {
    rec_list.clear();
    addPoint(parse_position(first_line[3]), first_line[2], 1);
    uint32_t accepted = 0;
    std::string line;
    std::vector<std::string> tokens;
    while (std::getline(file, line)) {
        const int n = count_tokens(line, tokens);
        if (n != 4) throw Exception(column_error(accepted, n, 4));
        addPoint(parse_position(tokens[3]), tokens[2], accepted + 2);
        ++accepted;
    }
    file.close();
    rec_list.back().end_pos = last_position;
}

// Requires a non-empty rec_list, which both constructors' paths provide. When pos lies in no
// range, the last probe is returned.
uint32_t GeneticMap::findIndex(uint32_t pos) const {
    const uint32_t n = static_cast<uint32_t>(rec_list.size());
    uint32_t lo = 0;
    uint32_t hi = n - 1;
    uint32_t mid = hi / 2;
    for (;;) {
        const RecombinationRate& entry = rec_list[mid];
        if (entry.begin_pos <= pos && pos <= entry.end_pos) return mid;
        // lo and hi stay on probed entries rather than moving past them, and the loop stops once
        // the midpoint no longer changes.
        if (pos > entry.end_pos) lo = mid;
        if (pos < entry.begin_pos) hi = mid;
        const uint32_t next = (lo + hi) / 2;
        if (next == mid) return mid;
        mid = next;
    }
}

double GeneticMap::getGenPosFromPhys(uint32_t pos) const {
    const uint32_t n = static_cast<uint32_t>(rec_list.size());
    const uint32_t k = findIndex(pos);
    // In the last range the cM value stays flat: there is no point after it to interpolate toward.
    if (k + 1 >= n) return rec_list[k].gen_pos;
    const RecombinationRate& left = rec_list[k];
    const RecombinationRate& right = rec_list[k + 1];
    // Example: left at 1000 with 1.0 cM, right at 3000 with 2.0 cM, pos 2000 gives f = 0.5 and 1.5
    // cM.
    const double f = static_cast<double>(static_cast<uint32_t>(pos - left.begin_pos)) /
                     static_cast<double>(static_cast<uint32_t>(right.begin_pos - left.begin_pos));
    return left.gen_pos + (right.gen_pos - left.gen_pos) * f;
}

double GeneticMap::getGenDistCM(uint32_t a, uint32_t b) const {
    // Gives the distance from a to b, so the result is negative when b lies before a.
    const double gb = getGenPosFromPhys(b);
    return gb - getGenPosFromPhys(a);
}
