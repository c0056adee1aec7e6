#pragma once

#include <cstdint>
#include <string>
#include <vector>

class InputFile;

/// One entry of the map: positions begin_pos..end_pos, genetic position gen_pos (cM) at begin_pos.
class RecombinationRate {
public:
    uint32_t begin_pos = 0;
    uint32_t end_pos = 0;
    double gen_pos = 0.0;

    RecombinationRate() = default;
    RecombinationRate(uint32_t begin, uint32_t end, double gen) : begin_pos(begin), end_pos(end), gen_pos(gen) {}

    uint32_t getBeginPos() const { return begin_pos; }
    void setBeginPos(uint32_t p) { begin_pos = p; }
    uint32_t getEndPos() const { return end_pos; }
    void setEndPos(uint32_t p) { end_pos = p; }
    double getGenPos() const { return gen_pos; }
    void setGenPos(double g) { gen_pos = g; }
};

/// Base-pair position to genetic position (cM): a fine-scale map read from a file, or a
/// constant 1 cM per Mb. Lookups interpolate linearly between map points.
class GeneticMap {
public:
    std::vector<RecombinationRate> rec_list;

    /// A non-empty path reads the map file; an empty one gives the constant map.
    explicit GeneticMap(const std::string& map_file);
    virtual ~GeneticMap() = default;

    void buildFromConst();
    void buildFromFile(const std::string& path);
    double getGenPosFromPhys(uint32_t pos) const;
    double getGenDistCM(uint32_t a, uint32_t b) const;
    uint32_t findIndex(uint32_t pos) const;
    const std::vector<RecombinationRate>& getRecList() const { return rec_list; }

    void readDorvexMap(InputFile& file);
    void readPlinkMap(InputFile& file, const std::vector<std::string>& first_line);

private:
    /// Appends the map point of file line `line` (1-based); throws Exception when the map
    /// would stop rising or the genetic position is not a finite number.
    void addPoint(uint32_t pos, const std::string& cm_text, uint32_t line);

    std::string m_path;  ///< the map file being read, for messages
};
