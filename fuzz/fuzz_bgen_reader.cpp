// The reading side of the BGEN library on arbitrary bytes: offset word, header block, then the
// variants' identifying data and genotype blocks, decompressed as the flags say.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "genio/bgen/BGenError.h"
#include "genio/bgen/blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace genio::bgen;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        uint32_t offset = 0;
        read_offset(in, &offset);
        Context context;
        read_header_block(in, &context);
        in.seekg(static_cast<std::streamoff>(offset) + 4);
        if (!in) return 0;
        std::string snpid, rsid, chromosome, first, second;
        uint32_t position = 0;
        std::vector<genio::byte_t> block, probabilities;
        for (uint32_t v = 0; v < context.number_of_variants && v < 64; ++v) {
            if (!read_snp_identifying_data(in, context, &snpid, &rsid, &chromosome, &position, &first, &second)) break;
            if (v % 2 == 0) {
                read_genotype_data_block(in, context, &block);
                uncompress_probability_data(context, block, &probabilities);
            } else {
                ignore_genotype_data_block(in, context);
            }
        }
    } catch (const BGenError&) {
    }
    return 0;
}
