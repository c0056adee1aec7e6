#include "io/VcfInput.h"

#include <htslib/bgzf.h>
#include <htslib/hts.h>

#include "utils/Exception.h"

namespace vcf_input {

BcfSrsPtr openPair(const std::string& target_file, const std::string& ref_file, const std::string& region,
                           int threads) {
    BcfSrsPtr reader(bcf_sr_init());
    if (!reader) throw Exception("Cannot create the reader of [" + target_file + "] and [" + ref_file + "]");
    // Records of the two files are delivered together only when position, REF and ALT all
    // agree; the same position with other alleles gives separate records.
    reader->collapse = COLLAPSE_NONE;
    reader->require_index = 1;
    if (threads > 0 && bcf_sr_set_threads(reader.get(), threads) != 0)
        throw Exception("Cannot start " + std::to_string(threads) + " decompression threads for [" + target_file +
                        "] and [" + ref_file + "]");
    if (bcf_sr_set_regions(reader.get(), region.c_str(), 0) == -1)
        throw Exception("Impossible to jump to region [" + region + "] in [" + ref_file + "]");
    if (bcf_sr_add_reader(reader.get(), target_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + target_file + "]");
    if (bcf_sr_add_reader(reader.get(), ref_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + ref_file + "]");
    return reader;
}

void checkReadErrors(const bcf_srs_t* reader) {
    if (reader->errnum != 0) {
        std::string files;
        for (int i = 0; i < reader->nreaders; ++i)
            files += std::string(i == 0 ? "[" : " and [") + reader->readers[i].fname + "]";
        throw Exception("Problem reading " + files + ": " + bcf_sr_strerror(reader->errnum));
    }
    // The synchronised reader takes a failed read through a VCF index for the end of the
    // region without setting errnum; the compressed stream still remembers the failure.
    for (int i = 0; i < reader->nreaders; ++i) {
        const BGZF* stream = hts_get_bgzfp(reader->readers[i].file);
        if (stream != nullptr && stream->errcode != 0)
            throw Exception("Problem reading [" + std::string(reader->readers[i].fname) +
                            "]: the compressed data is damaged or cannot be read");
    }
}

void unpackStrings(bcf1_t* record, const std::string& file) {
    if (bcf_unpack(record, BCF_UN_STR) != 0)
        throw Exception("Cannot decode the record at position " + std::to_string(record->pos + 1) + " of [" + file +
                        "]");
}

MarkerInfo toMarker(const bcf1_t* record, int type) {
    MarkerInfo marker;
    marker.type = type;
    marker.id = record->d.id;
    marker.pos = static_cast<uint32_t>(record->pos + 1);
    marker.ref = record->d.allele[0];
    marker.alt = record->d.allele[1];
    return marker;
}

void throwGenotypeError(const char* which, int status, const MarkerInfo& marker, const std::string& sample) {
    std::string message = std::string("Error reading ") + which + " haplotypes for marker: " + marker.getMarkerID();
    if (status == kMissing)
        message += ". GT field contains missing data.";
    else
        message += ". Marker is not phased for sample " + sample + ".";
    throw Exception(message);
}

void checkReferenceCount(int n_values, int n_samples, int max_ploidy, const MarkerInfo& marker) {
    if (n_values <= 0)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() +
                        ". GT field holds no values.");
    if (n_samples <= 0 || n_values / n_samples < max_ploidy)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() + ". GT field holds " +
                        std::to_string(n_values) + " values for " + std::to_string(n_samples) +
                        " samples, fewer than the ploidy of the reference panel.");
}

}  // namespace vcf_input
