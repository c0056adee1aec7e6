/*
 * Implements the htslib helpers declared in the header: each reaches into an iterator, file or
 * BGZF stream, or checks the installed htslib version, so callers never touch those structures
 * themselves. The last two functions work together: setFileThreads() makes a pool, probes a thread
 * start, then hands the pool to the compressed stream.
 */
#include "io/HtsInternals.h"

#include <pthread.h>

#include <new>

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
    // A non-positive chunk count reserves nothing instead of turning into a huge size_t.
    chunks.starts.reserve(static_cast<std::size_t>(itr->n_off > 0 ? itr->n_off : 0));
    for (int k = 0; k < itr->n_off; ++k) chunks.starts.push_back(itr->off[k].u);
    return chunks;
}

uint64_t nextReadOffset(const hts_itr_t* itr) { return itr != nullptr ? itr->curr_off : 0; }

ssize_t writePlain(htsFile* file, const char* bytes, std::size_t n) { return hwrite(file->fp.hfile, bytes, n); }

int flushOutput(htsFile* file) {
#if HTS_VERSION >= 101400
    return hts_flush(file);
#else
    return file->is_bgzf ? bgzf_flush(file->fp.bgzf) : hflush(file->fp.hfile);
#endif
}

int lastWriteError(htsFile* file) {
    // A compressed file's errors are kept on the hFILE beneath its BGZF stream; a plain file's on
    // its own hFILE.
    const hFILE* stream = file->is_bgzf ? file->fp.bgzf->fp : file->fp.hfile;
    return stream != nullptr ? stream->has_errno : 0;
}

namespace {
void* doNothing(void*) { return nullptr; }
}  // namespace

void ensureThreadCanStart() {
    pthread_t probe;
    if (pthread_create(&probe, nullptr, doNothing, nullptr) != 0) throw std::bad_alloc();
    pthread_join(probe, nullptr);
}

HtsTpoolPtr setFileThreads(htsFile* file, int threads, bool& ok) {
    ok = true;
    BGZF* stream = hts_get_bgzfp(file);
    // These cases return no pool yet leave ok true, since threads would have nothing to do.
    if (threads < 1 || stream == nullptr || !stream->is_compressed || stream->is_gzip) return nullptr;
    HtsTpoolPtr pool(hts_tpool_init(threads));
    if (!pool) {
        ok = false;
        return nullptr;
    }
    // Runs after the pool's own threads exist and just before bgzf_thread_pool() starts the file's
    // thread.
    ensureThreadCanStart();
    // Straight to the compressed stream, as hts_set_threads() does: a text file opened for
    // writing has no format yet, and hts_set_thread_pool() would take it for a SAM file. Queue
    // size 0: twice the threads, as hts_set_threads() makes it.
    if (bgzf_thread_pool(stream, pool.get(), 0) != 0) {
        ok = false;
        return nullptr;
    }
    return pool;
}

}  // namespace hts_internals
