// Writes the seed corpora of the ZELK panel targets: the well-formed panels of
// ZelkFuzzSupport.h (as panels, with the control bytes each target reads first, and as index
// files), and a few damaged panels of shapes that take the fuzzer long to reach.
//
//   zelk_fuzz_seeds SEED_DIR
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelkFuzzSupport.h"
#include "zelk_writer/PanelWriter.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; if the file cannot be opened, the stream iterator stops at
// once and the result is an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes one seed to dir/target/name, creating the target's directory first. The prefix holds the
// control bytes that target reads before the panel or index bytes. Truncation lets a second run
// replace an older seed of the same name.
void writeSeed(const fs::path& dir, const std::string& target, const std::string& name, const std::string& prefix,
               const std::string& bytes) {
    fs::create_directories(dir / target);
    std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
    out << prefix << bytes;
    if (!out) throw std::runtime_error("cannot write seed " + (dir / target / name).string());
}

// Builds the control-byte prefix, one char per value. For k = 2, the value 2 << 2 | 1 gives the
// single byte 9.
std::string bytesOf(std::initializer_list<int> values) {
    std::string text;
    for (const int v : values) text += static_cast<char>(v);
    return text;
}

// Panels that break one rule each, written field by field.
std::vector<std::pair<std::string, std::string>> damagedPanels(const fs::path& work) {
    std::vector<std::pair<std::string, std::string>> panels;
    // Each damaged panel is written to a file in the work directory and read back after close, so
    // each pair holds the panel's name and its bytes.
    const auto written = [&](const std::string& name, const auto& write) {
        const std::string path = (work / name).string();
        zelkwriter::PanelWriter w(path);
        write(w);
        w.close();
        panels.emplace_back(name, readFile(path));
    };
    const std::uint8_t bits[] = {0xA0};
    written("data_code_two", [&](zelkwriter::PanelWriter& w) {
        w.header("20", 4, nullptr);
        w.identifying("rs1", 100000, "A", "G");
        w.u8(2);
        w.u32(1);
        w.u32(3);
        w.identifying("rs2", 300000, "C", "T");
        w.bitset_block(bits, 1);
    });
    written("descending", [&](zelkwriter::PanelWriter& w) {
        w.header("20", 4, nullptr);
        w.identifying("rs1", 300000, "C", "T");
        w.bitset_block(bits, 1);
        w.identifying("rs2", 100000, "A", "G");
        w.bitset_block(bits, 1);
    });
    written("index_beyond_haplotypes", [&](zelkwriter::PanelWriter& w) {
        w.header("20", 4, nullptr);
        w.identifying("rs1", 100000, "A", "G");
        const std::uint32_t indices[] = {1, 4};
        w.indices_block(indices, 2);
        w.identifying("rs2", 300000, "C", "T");
        w.bitset_block(bits, 1);
    });
    written("identifiers_cut", [&](zelkwriter::PanelWriter& w) {
        const std::vector<std::string> ids = {"only_one"};
        // One identifier is given against the header's count of 6, and no record follows the
        // header.
        w.header("20", 6, &ids);
    });
    return panels;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on a wrong argument count, apart from the 1 returned for a failure while
    // writing.
    if (argc != 2) {
        std::cerr << "usage: zelk_fuzz_seeds SEED_DIR\n";
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        const fs::path work = dir / ".work";
        // The work directory holds the written panels and their indexes. It is removed only when
        // every seed was written, since remove_all sits inside the try.
        fs::create_directories(work);
        const auto& panels = fuzzing::wellFormedPanels();
        for (std::size_t k = 0; k < panels.size(); ++k) {
            const std::string path = (work / (panels[k].name + ".zelk")).string();
            fuzzing::writeWellFormed(k, path);
            const std::string panel = readFile(path);
            const std::string index = readFile(path + ".idx");
            const std::string& name = panels[k].name;
            // k goes into the control bytes in two ways. The selection targets take it from byte 0
            // masked with 0x7f. fuzz_zelk_run takes it from bits 2-7, so kk << 2 | 1 also sets bit
            // 0 (index from the panel), and | 3 sets bit 1 too (BGEN output). For k = 1 these give
            // 5 and 7.
            const auto kk = static_cast<int>(k);
            writeSeed(dir, "fuzz_zelk_panel", name, "", panel);
            writeSeed(dir, "fuzz_zelk_view_index", name, "", panel);
            writeSeed(dir, "fuzz_zelk_selection_panel", name, bytesOf({kk, 0}), panel);
            // 0x80 | kk keeps the panel choice in the low seven bits and sets the top bit, which
            // with byte 1 shapes the selection run.
            writeSeed(dir, "fuzz_zelk_selection_panel", name + "_narrow_some", bytesOf({0x80 | kk, 0x5a}), panel);
            writeSeed(dir, "fuzz_zelk_selection_index", name, bytesOf({kk, 0}), index);
            writeSeed(dir, "fuzz_zelk_selection_index", name + "_narrow_some", bytesOf({0x80 | kk, 0x5a}), index);
            writeSeed(dir, "fuzz_zelk_run", name + "_own_index_vcf", bytesOf({kk << 2 | 1}), panel);
            writeSeed(dir, "fuzz_zelk_run", name + "_own_index_bgen", bytesOf({kk << 2 | 3}), panel);
            // With bit 0 clear, the run links to panel k's index without its Metadata table;
            // foreignIndex takes k modulo the panel count.
            writeSeed(dir, "fuzz_zelk_run", name + "_fixed_index_vcf", bytesOf({kk << 2}), panel);
        }
        // Damaged panels get {0, 0} for the selection target, which pairs them with panel 0's
        // index, and {1} for the run, which then builds an index from the damaged panel itself.
        for (const auto& [name, bytes] : damagedPanels(work)) {
            writeSeed(dir, "fuzz_zelk_panel", name, "", bytes);
            writeSeed(dir, "fuzz_zelk_view_index", name, "", bytes);
            writeSeed(dir, "fuzz_zelk_selection_panel", name, bytesOf({0, 0}), bytes);
            writeSeed(dir, "fuzz_zelk_run", name, bytesOf({1}), bytes);
        }
        fs::remove_all(work);
    } catch (const std::exception& e) {
        std::cerr << "zelk_fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
