#pragma once

// The few places where the program reaches past htslib's functions into its structures, each
// because no public call gives the same thing, and the calls that depend on htslib's version.
// They are gathered here so that a new htslib release that changes a structure breaks one
// file, and each says which release it was checked against. Everything else goes through
// htslib's functions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <htslib/hts.h>
#include <htslib/synced_bcf_reader.h>

// The oldest htslib the program builds with: hts_pos_t, the 64-bit positions and the calls
// taking them came with 1.10, as did HTS_VERSION itself. CMakeLists.txt asks pkg-config for
// the same version.
#if !defined(HTS_VERSION) || HTS_VERSION < 101000
#error "htslib 1.10 or later is needed"
#endif

#include "io/HtsHandles.h"

namespace hts_internals {

/// Tells the synchronised reader to deliver only the records whose position lies inside its
/// region (BCF_SR_REGIONS_OVERLAP 0, from htslib 1.14 on): true when it took the option. An
/// older htslib delivers records by its own rule of overlap, which may keep a record that starts
/// before the region and drop one of the region's last position that reaches past its end; the
/// caller then asks for the region with its end opened and keeps the records inside it itself.
/// Built with VANTRAL_HTS_OWN_REGION_BOUNDS defined, it answers false on any release, so that
/// the older road can be tested.
bool keepRecordsInsideRegions(bcf_srs_t* reader);

/// What an index query over one region found: the contig it names and the file offsets at
/// which the index's chunks of the region start, in the index's order. htslib keeps them in the
/// iterator (hts_itr_t::tid, off and n_off, described in hts.h; checked against 1.16, the same
/// since 1.10) and has no call that hands them out; reading every record of the region instead
/// would cost a pass over it.
struct QueryChunks {
    int tid = -1;
    std::vector<uint64_t> starts;
};
QueryChunks queryChunks(const hts_itr_t* itr);

/// Where the records of an index query without coordinates (HTS_IDX_NOCOOR) start: the end of
/// the last record the index places. hts_itr_t::curr_off (checked against 1.16, the same since
/// 1.10) is the only place htslib keeps it.
uint64_t nextReadOffset(const hts_itr_t* itr);

/// Writes bytes to an uncompressed output file as they are. htslib hands out the compressed
/// stream of a file (hts_get_bgzfp) but not the plain one (htsFile::fp.hfile, checked against
/// 1.16), and its own writers use that one for uncompressed text. Returns what hwrite() returns.
ssize_t writePlain(htsFile* file, const char* bytes, std::size_t n);

/// Writes out what an output file still holds in its buffers (compressed or not): 0 on
/// success. From htslib 1.14 on through its own call, hts_flush(); before it, the file's stream
/// is reached through htsFile::fp as for writePlain().
int flushOutput(htsFile* file);

/// The errno of the last write that an output file's stream refused, also one met by a
/// compression thread; 0 when none failed. Only the stream remembers it (hFILE::has_errno,
/// reached through htsFile::fp and BGZF::fp; checked against 1.16, the same since 1.10), and it
/// is gone once the file is closed.
int lastWriteError(htsFile* file);

/// Makes sure that the next thread this process starts can start, or throws std::bad_alloc.
/// htslib starts the reading or writing thread of a compressed file (bgzf_thread_pool(), from
/// hts_set_threads(), hts_set_thread_pool() and bcf_sr_add_reader() on a reader with threads;
/// checked against 1.16, the same since 1.10) without looking at what pthread_create()
/// answers, and a file whose thread never started waits for it for ever: near an
/// address-space limit a run would hang instead of failing. A thread started and joined here
/// leaves its stack in the C library's cache, from where the next thread takes it; called
/// right before htslib starts such a thread, with no other thread of the program starting one
/// in between, it turns that hang into an error the run reports.
void ensureThreadCanStart();

/// What hts_set_threads() does for a BGZF-compressed file, with the file's own thread started
/// after ensureThreadCanStart(): a pool of `threads` threads (none for an uncompressed file)
/// given to the file. The pool is returned to the caller, who must close the file before
/// releasing it. Throws std::bad_alloc when the file's thread could not start; a null pool
/// with `ok` false when the pool could not be made.
HtsTpoolPtr setFileThreads(htsFile* file, int threads, bool& ok);

}  // namespace hts_internals
