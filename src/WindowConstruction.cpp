// The input phase of a run: the WindowData constructor reads both files, derives the
// genetic data, reports the window, selects the copying states and creates the stores.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "caller.h"
#include "data/GeneticMap.h"
#include "data/WindowData.h"
#include "engine/HaplotypeSet.h"
#include "engine/store/probability_set.h"
#include "io/HaplotypeReader.h"
#include "utils/Exception.h"
#include "utils/RunOutputs.h"
#include "utils/StringUtils.h"
#include "utils/TextFile.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

namespace {
// The rule line printed above each section of the report.
const char* const underscores = "________________________________";

// Formats a span as "[first-last] [x.xxMb, y.yycM]". The base-pair difference is taken in 32 bits
// and read as signed, so a last below first shows as a negative length rather than a huge one. For
// example, 1000000 to 1500000 gives 0.50Mb, and the cM figure is the difference of the map's
// genetic positions at the two ends.
std::string span_text(const GeneticMap& map, uint32_t first, uint32_t last) {
    const double mb = static_cast<double>(static_cast<int32_t>(last - first)) / 1000000;
    const double cm = map.getGenPosFromPhys(last) - map.getGenPosFromPhys(first);
    return "[" + std::to_string(static_cast<int>(first)) + "-" + std::to_string(static_cast<int>(last)) + "] [" +
           stb.str(mb, 2) + "Mb, " + stb.str(cm, 2) + "cM]";
}
}  // namespace

// The steps run in a fixed order. The reader fills the marker counts and ranges that everything
// below uses, and the selection fills copy_states before the stores are sized from n_common. The
// lap of tac is reset at each step so the report gives the input and the selection their own
// times.
WindowData::WindowData(const ArgumentsParser& params_) : params(params_) {
    tac.resetLap();
    target_ploidy = params.target_ploidy;

    HaplotypeReader reader(*this);
    reader.readHaps();

    // The markers of the panel alone are what is left of all markers after the shared and the
    // target-only ones: 1000 - 800 - 20 = 180.
    n_ref_only = n_markers - n_common - n_targ_only;
    imp_first_marker = markers.imp_first;
    // The imp_ ranges include both ends: imp_first 10 and imp_last 19 give 10 markers.
    imp_n_markers = markers.imp_last - markers.imp_first + 1;
    imp_first_common = common.imp_first;
    imp_n_common = common.imp_last - common.imp_first + 1;
    imp_first_targ_only = targ_only.imp_first;
    imp_n_targ_only = targ_only.imp_last - targ_only.imp_first + 1;

    const GeneticMap map(params.map_file);
    // One flag per common marker, all false until computeRecombAndWeights sets them; the same
    // vector is handed to the state selection below.
    std::vector<bool> select_markers(n_common, false);
    computeRecombAndWeights(map, select_markers);
    const double input_seconds = tac.lapSeconds();

    vrb.print(underscores);
    vrb.title("Input read\t\t[" + stb.str(input_seconds) + "s]");
    // An index outside mMarkers reports position 0 instead of reading past the vector.
    const auto position = [this](int i) -> uint32_t {
        return i >= 0 && i < static_cast<int>(markers.mMarkers.size()) ? markers.mMarkers[i].pos : 0;
    };
    vrb.indent("Imputation region\t\t" + span_text(map, position(markers.imp_first), position(markers.imp_last)));
    vrb.indent("Markers\t(ref/both/targ)\t[" + std::to_string(imp_n_markers - imp_n_targ_only) + "/" +
               std::to_string(imp_n_common) + "/" + std::to_string(imp_n_targ_only) + "]");
    vrb.indent("Samples\t(ref/targ)\t[" + std::to_string(n_ref_samples) + "/" + std::to_string(n_targ_samples) + "]");
    // All target samples share one ploidy, so they are counted either all as diploid or all as
    // haploid.
    const bool diploid = target_ploidy > 1;
    vrb.indent("Ploidy\t(ref/targ)\t[N_rd=" + std::to_string(n_ref_diploid) + ", N_rh=" + std::to_string(n_ref_haploid) +
               "] [N_td=" + std::to_string(diploid ? n_targ_samples : 0) +
               ", N_th=" + std::to_string(diploid ? 0 : n_targ_samples) + "]");
    vrb.print("");
    vrb.indent("Buffer region\t\t" + span_text(map, static_cast<uint32_t>(markers.getMarkerPosFirstMarker()),
                                                 markers.mMarkers.back().pos));
    vrb.indent("Markers\t(ref/both/targ)\t[" + std::to_string(n_markers - n_targ_only) + "/" + std::to_string(n_common) +
               "/" + std::to_string(n_targ_only) + "]");

    // The list is written by every run, with its header alone when the target types no marker
    // outside the panel, so that no list of an earlier run to the same output stays beside it.
    const std::string file = stb.findAllButExtension(params.out_file) + ".targ_only_variants.gz";
    if (n_targ_only > 0)
        vrb.warning("There are [" + std::to_string(n_targ_only) + "/" + std::to_string(imp_n_targ_only) +
                    "] markers in the [buffered/imputed] region not present in the reference panel." +
                    "\nThis could indicate problems with the strand or non matching ref/alt alleles with the reference panel." +
                    "\nPlease double check that these variants are not present in the reference panel." +
                    "\nWriting file: [" + file + "]");
    // Only a regular file: a named pipe at the list's name would hold the run until something
    // reads it, and nothing does.
    OutputFile list;
    if (!list.open(file, FileWriter::Kind::RegularOnly)) {
        vrb.warning("Could not write file: " + file);
    } else {
        runOutputs().add(file);
        list << "chr rsid pos ref alt\n";
        for (const MarkerInfo& m : reader.target_only_markers) {
            // After the first failed write the remaining rows are skipped; close() below then
            // reports the failure.
            if (list.failed()) break;  // the file takes no more
            list << params.buffer_region.chr << " " << m.getMarkerHeader() << "\n";
        }
        if (!list.close())
            throw WriteError("Could not write the list of target-only markers [" + file + "]: " + list.reason() + ".");
    }

    vrb.print("");
    tac.resetLap();
    // From here a failed allocation is reported as a failure of the state selection.
    run_stage = RunStage::Selection;
    // One empty list per target haplotype, so 100 diploid samples give 200; the product is taken
    // in size_t.
    copy_states.assign(static_cast<std::size_t>(n_targ_samples) * target_ploidy, std::vector<int>());
    std::size_t avg_states = 0;
    { HaplotypeSet selection(*this, params, copy_states, select_markers, max_states, avg_states); }
    const double select_seconds = tac.lapSeconds();

    vrb.print(underscores);
    vrb.print("");
    vrb.print("PBWT select\t\t[" + stb.str(select_seconds) + "s]");
    vrb.indent("States\t(avg/max)\t[" + std::to_string(avg_states) + "/" + std::to_string(max_states) + "]");
    if (max_states > 1400)
        vrb.warning("Possible performance decrease: one or more haplotypes have a large number of copying states [" +
                    std::to_string(max_states) + " > 1400]." +
                    "\nWhile this could increase imputation accuracy, consider using smaller imputation regions to increase VANTRAL performances.");
    // printStatesAndExit ends the process, so no stores are made on that path.
    if (params.print_states) printStatesAndExit();

    // The constructor body owns the stores until it returns: a failed allocation frees those made so far.
    run_stage = RunStage::Model;
    std::vector<std::unique_ptr<probability_set>> stores;
    stores.reserve(n_targ_samples);
    for (int i = 0; i < n_targ_samples; ++i) stores.emplace_back(new probability_set(n_common, target_ploidy));
    prob_sets.reserve(n_targ_samples);
    // reserve means the push_back calls need no allocation, so no store is released from its owner
    // and then lost to a failed growth of prob_sets.
    for (auto& store : stores) prob_sets.push_back(store.release());
}

// Writes one line per target haplotype, with its copying states joined by commas, to
// <out_file>.list.txt, then ends the process with status 0. std::exit does not unwind the stack,
// so the file is closed explicitly first.
void WindowData::printStatesAndExit() {
    vrb.title("Printing states and exit (no imputation performed)");
    OutputFile out;
    out.open(params.out_file + ".list.txt");
    for (std::size_t t = 0; t < static_cast<std::size_t>(n_targ_samples) * target_ploidy; ++t) {
        for (std::size_t k = 0; k < copy_states[t].size(); ++k) out << (k ? "," : "") << copy_states[t][k];
        out << "\n";
    }
    out.close();
    vrb.title("Done.");
    std::exit(0);
}
