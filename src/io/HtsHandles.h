#pragma once

// Owners for htslib handles. Every reader and writer of the program keeps its htslib objects
// in these, so that an exception thrown half way through a pass or an output run still
// releases the files, their thread pools and their buffers.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/tbx.h>
#include <htslib/thread_pool.h>
#include <htslib/vcf.h>

struct BcfSrsDeleter {
    void operator()(bcf_srs_t* reader) const noexcept { bcf_sr_destroy(reader); }
};
struct HtsFileCloser {
    // Only reached on paths that already fail: a file whose close status matters is closed
    // through close_hts_file(), which reports it.
    void operator()(htsFile* file) const noexcept { (void)hts_close(file); }
};
struct BcfHdrDeleter {
    void operator()(bcf_hdr_t* header) const noexcept { bcf_hdr_destroy(header); }
};
struct Bcf1Deleter {
    void operator()(bcf1_t* record) const noexcept { bcf_destroy(record); }
};
struct HtsTpoolDeleter {
    void operator()(hts_tpool* pool) const noexcept { hts_tpool_destroy(pool); }
};
struct HtsIdxDeleter {
    void operator()(hts_idx_t* index) const noexcept { hts_idx_destroy(index); }
};
struct TbxDeleter {
    void operator()(tbx_t* index) const noexcept { tbx_destroy(index); }
};
struct HtsItrDeleter {
    void operator()(hts_itr_t* itr) const noexcept { hts_itr_destroy(itr); }
};

/// bcf_sr_init() / bcf_sr_destroy(); destroying the reader also closes its files and pool.
using BcfSrsPtr = std::unique_ptr<bcf_srs_t, BcfSrsDeleter>;
/// hts_open() / hts_close().
using HtsFilePtr = std::unique_ptr<htsFile, HtsFileCloser>;
/// bcf_hdr_init() or bcf_hdr_read() / bcf_hdr_destroy().
using BcfHdrPtr = std::unique_ptr<bcf_hdr_t, BcfHdrDeleter>;
/// bcf_init() / bcf_destroy().
using Bcf1Ptr = std::unique_ptr<bcf1_t, Bcf1Deleter>;
/// hts_tpool_init() / hts_tpool_destroy(). A file given such a pool must be closed before it.
using HtsTpoolPtr = std::unique_ptr<hts_tpool, HtsTpoolDeleter>;
/// bcf_index_load() / hts_idx_destroy().
using HtsIdxPtr = std::unique_ptr<hts_idx_t, HtsIdxDeleter>;
/// tbx_index_load() / tbx_destroy().
using TbxPtr = std::unique_ptr<tbx_t, TbxDeleter>;
/// bcf_itr_queryi() or tbx_itr_queryi() / hts_itr_destroy().
using HtsItrPtr = std::unique_ptr<hts_itr_t, HtsItrDeleter>;

/// Closes the file now and returns hts_close()'s status (0 on success; 0 for no file), so
/// that a failure to flush the last block is seen instead of being swallowed by the deleter.
inline int close_hts_file(HtsFilePtr& file) {
    if (!file) return 0;
    return hts_close(file.release());
}

/// An owned kstring_t, htslib's growable text: freed with free(), as htslib allocates it.
class KString {
public:
    kstring_t text = {0, 0, nullptr};

    KString() = default;
    KString(const KString&) = delete;
    KString& operator=(const KString&) = delete;
    KString(KString&& other) noexcept : text(std::exchange(other.text, kstring_t{0, 0, nullptr})) {}
    KString& operator=(KString&& other) noexcept {
        if (this != &other) {
            std::free(text.s);
            text = std::exchange(other.text, kstring_t{0, 0, nullptr});
        }
        return *this;
    }
    ~KString() { std::free(text.s); }
};

/// A growable buffer of int32 values as the bcf_get_format_*() / bcf_get_info_*() calls
/// want it: they realloc() `data` to at least the values they return and store the new size
/// in `capacity`. One buffer is reused for every record of a pass and freed once.
class Int32Buffer {
public:
    int32_t* data = nullptr;
    int capacity = 0;  ///< allocated size in values

    Int32Buffer() = default;
    Int32Buffer(const Int32Buffer&) = delete;
    Int32Buffer& operator=(const Int32Buffer&) = delete;
    Int32Buffer(Int32Buffer&& other) noexcept
        : data(std::exchange(other.data, nullptr)), capacity(std::exchange(other.capacity, 0)) {}
    Int32Buffer& operator=(Int32Buffer&& other) noexcept {
        if (this != &other) {
            reset();
            data = std::exchange(other.data, nullptr);
            capacity = std::exchange(other.capacity, 0);
        }
        return *this;
    }
    ~Int32Buffer() { reset(); }

    /// Frees the values; the next read allocates again.
    void reset() noexcept {
        std::free(data);
        data = nullptr;
        capacity = 0;
    }

    /// Reads the GT values of every sample of record (bcf_get_genotypes): the value count on
    /// success, a negative htslib status when the record has no usable GT field.
    int readGenotypes(const bcf_hdr_t* header, bcf1_t* record) {
        // htslib ends the process when a field holds a type it does not expect, and a malformed
        // record can give GT one (a FORMAT column with an empty key, for one): such a GT field
        // is one without usable values.
        const bcf_fmt_t* gt = bcf_get_fmt(header, record, "GT");
        if (gt != nullptr && gt->type != BCF_BT_INT8 && gt->type != BCF_BT_INT16 && gt->type != BCF_BT_INT32)
            return -2;
        return bcf_get_format_values(header, record, "GT", reinterpret_cast<void**>(&data), &capacity, BCF_HT_INT);
    }
    /// Reads the integer FORMAT field tag of every sample; same result convention.
    int readFormat(const bcf_hdr_t* header, bcf1_t* record, const char* tag) {
        return bcf_get_format_values(header, record, tag, reinterpret_cast<void**>(&data), &capacity, BCF_HT_INT);
    }

    int32_t operator[](std::size_t i) const { return data[i]; }
};

