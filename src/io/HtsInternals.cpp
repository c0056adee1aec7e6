#include "io/HtsInternals.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

namespace hts_internals {

bool keepRecordsInsideRegions(bcf_srs_t* reader) {
#if HTS_VERSION >= 101400 && !defined(VANTRAL_HTS_OWN_REGION_BOUNDS)
    return bcf_sr_set_opt(reader, BCF_SR_REGIONS_OVERLAP, 0) == 0;
#else
    (void)reader;
    return false;
#endif
}

QueryChunks queryChunks(const hts_itr_t* itr) {
    QueryChunks chunks;
    if (itr == nullptr) return chunks;
    chunks.tid = itr->tid;
    chunks.starts.reserve(static_cast<std::size_t>(itr->n_off > 0 ? itr->n_off : 0));
    for (int k = 0; k < itr->n_off; ++k) chunks.starts.push_back(itr->off[k].u);
    return chunks;
}

uint64_t nextReadOffset(const hts_itr_t* itr) { return itr != nullptr ? itr->curr_off : 0; }

ssize_t writePlain(htsFile* file, const char* bytes, std::size_t n) { return hwrite(file->fp.hfile, bytes, n); }

int flushOutput(htsFile* file) { return file->is_bgzf ? bgzf_flush(file->fp.bgzf) : hflush(file->fp.hfile); }

int lastWriteError(htsFile* file) {
    const hFILE* stream = file->is_bgzf ? file->fp.bgzf->fp : file->fp.hfile;
    return stream != nullptr ? stream->has_errno : 0;
}

}  // namespace hts_internals
