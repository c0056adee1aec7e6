#include "io/VcfReadChecks.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>

#include "io/HtsHandles.h"
#include "io/HtsInternals.h"
#include "utils/Exception.h"

namespace vcf_input {

namespace {

// True when the text line is a record of contig `name`: its first column is the name and its
// second a position.
bool isRecordOf(const kstring_t& line, const char* name) {
    const std::string text(line.s != nullptr ? line.s : "", line.l);
    const std::string::size_type tab = text.find('\t');
    if (tab == std::string::npos || text.compare(0, tab, name) != 0) return false;
    std::string::size_type at = tab + 1;
    const std::string::size_type digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > digits && at < text.size() && text[at] == '\t';
}

// Whatever can be told of a record that broke the order: its key when its strings decode.
std::string recordKey(bcf1_t* record) {
    if (bcf_unpack(record, BCF_UN_STR) != 0 || record->n_allele < 1) return std::to_string(record->pos + 1);
    return std::to_string(record->pos + 1) + "_" + record->d.allele[0] + "_" +
           (record->n_allele > 1 ? record->d.allele[1] : ".");
}

}  // namespace

void checkStreamOf(htsFile* file, const std::string& path) {
    const BGZF* stream = hts_get_bgzfp(file);
    if (stream != nullptr && stream->errcode != 0)
        throw Exception("Problem reading [" + path + "]: the compressed data is damaged or cannot be read");
}

void checkReadErrors(const bcf_srs_t* reader) {
    if (reader->errnum != 0) {
        std::string files;
        for (int i = 0; i < reader->nreaders; ++i)
            files += std::string(i == 0 ? "[" : " and [") + reader->readers[i].fname + "]";
        throw Exception("Problem reading " + files + ": " + bcf_sr_strerror(reader->errnum));
    }
    for (int i = 0; i < reader->nreaders; ++i) checkStreamOf(reader->readers[i].file, reader->readers[i].fname);
}

// The synchronised reader ends a region quietly when a line read through a text file's index
// cannot be parsed, so an index made for another version of the file would pass for a region
// without records; and records added to a file after it was indexed lie where no read through
// the index goes. Both are looked for here, through a handle of our own so that the reader's
// stream is never moved or marked by a failed probe: every chunk of the region must start
// with a record of the region's contig, and nothing but the end of the file may follow the
// last record the index knows.
void checkIndexFits(const bcf_sr_t& file, const std::string& region) {
    const std::string problem = "Problem reading [" + std::string(file.fname) + "]: ";
    const std::string misfit =
        problem + "its index does not fit the file (an indexed offset holds no record of the region); index the file "
                  "again";
    HtsFilePtr own(hts_open(file.fname, "r"));
    BGZF* stream = own ? hts_get_bgzfp(own.get()) : nullptr;
    if (stream == nullptr) return;  // the reader opened it: nothing to look at that it does not
    const bool text = file.tbx_idx != nullptr;
    const hts_idx_t* index = text ? file.tbx_idx->idx : file.bcf_idx;
    KString line_owner;
    kstring_t& line = line_owner.text;
    Bcf1Ptr record(bcf_init());
    if (!record) throw Exception(problem + "out of memory");

    const HtsItrPtr itr(
        text ? tbx_itr_querys(file.tbx_idx, region.c_str()) : bcf_itr_querys(file.bcf_idx, file.header, region.c_str()));
    const hts_internals::QueryChunks chunks = hts_internals::queryChunks(itr.get());
    const char* name = nullptr;
    if (text) {
        int n_names = 0;
        const char** names = tbx_seqnames(file.tbx_idx, &n_names);
        if (names != nullptr && chunks.tid >= 0 && chunks.tid < n_names) name = names[chunks.tid];
        free(names);
    }
    for (std::size_t k = 0; k < chunks.starts.size(); ++k) {
        if (k > 0 && chunks.starts[k] == chunks.starts[k - 1]) continue;
        if (bgzf_seek(stream, static_cast<int64_t>(chunks.starts[k]), SEEK_SET) < 0) throw Exception(misfit);
        const bool fits = text ? bgzf_getline(stream, '\n', &line) >= 0 && name != nullptr && isRecordOf(line, name)
                               : bcf_read(own.get(), file.header, record.get()) == 0 && record->rid == chunks.tid;
        if (!fits) throw Exception(misfit);
    }

    // The end of the last record the index knows: where a query for the records without
    // coordinates would start, taken from the index's per-contig summaries. An index without
    // any summary (one without records) answers with no query or with offset 0.
    const HtsItrPtr rest(hts_itr_query(index, HTS_IDX_NOCOOR, 0, 0, nullptr));
    const uint64_t indexed_end = hts_internals::nextReadOffset(rest.get());
    if (indexed_end == 0) return;
    if (bgzf_seek(stream, static_cast<int64_t>(indexed_end), SEEK_SET) < 0) throw Exception(misfit);
    int status;
    if (text) {
        do {
            status = bgzf_getline(stream, '\n', &line);
        } while (status >= 0 && (line.l == 0 || line.s[0] == '#'));
    } else {
        status = bcf_read(own.get(), file.header, record.get());
    }
    if (status < -1 || stream->errcode != 0) throw Exception(misfit);
    if (status >= 0)
        throw Exception(problem +
                        "it holds records after the last one its index knows (added after indexing?); index the file "
                        "again");
}

void unpackStrings(bcf1_t* record, const std::string& file) {
    if (bcf_unpack(record, BCF_UN_STR) != 0)
        throw Exception("Cannot decode the record at position " + std::to_string(record->pos + 1) + " of [" + file +
                        "]");
}

// A record whose position lies below the one before it on the same contig.
void checkRecordOrder(bcf1_t* record, const std::string& file, int& last_rid, hts_pos_t& last_pos) {
    if (record->rid == last_rid && record->pos < last_pos)
        throw Exception("Records out of order in [" + file + "]: marker " + recordKey(record) + " comes after position " +
                        std::to_string(last_pos + 1) + ". The file must be sorted by position (and indexed again).");
    last_rid = record->rid;
    last_pos = record->pos;
}

}  // namespace vcf_input
