#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <htslib/vcf.h>

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/GenotypeDecoding.h"
#include "io/HtsHandles.h"
#include "io/VcfReaders.h"

class ArgumentsParser;
class WindowData;

/// Re-reads the VCF/BCF reference panel over the imputed region, in step with the output
/// stage's walk over the window's marker list, and loads the reference alleles of each
/// reference-only marker into ref_bits. The typed markers (shared and target-only) are in the
/// window's bit matrices already, so only the panel is read: through its own handle and index,
/// moved to any marker of the region. Every panel record used is checked against the marker the
/// caller expects.
class genotype_stream {
public:
    const WindowData* window;
    const ArgumentsParser* params;
    int n_ref_samples;
    bool is_open = false;
    Bitset ref_bits;            ///< one bit per reference haplotype, at the last reference-only marker
    std::unique_ptr<vcf_input::RegionReader> reader;  ///< the panel
    Int32Buffer gt;                                   ///< GT values converted by htslib, where needed; reused
    bcf1_t* line = nullptr;                           ///< the panel record last found (owned by the stream)

    explicit genotype_stream(const WindowData& window);
    genotype_stream(const genotype_stream&) = delete;
    genotype_stream& operator=(const genotype_stream&) = delete;
    virtual ~genotype_stream();

    /// Opens the panel over the imputed region (from its first marker to its last) and
    /// allocates ref_bits. The reader gets `threads` decompression threads; by default one
    /// fewer than the run's threads.
    void openStream(const std::string& ref_file);
    void openStream(const std::string& ref_file, int threads);
    /// Moves the stream, through the index, to the records of `marker` (one of the imputed
    /// region), as if every marker of the region before it had been read: records that start
    /// before its position are passed over unread.
    void seekTo(const MarkerInfo& marker);
    /// Advances to the record of marker: true when found (ref_bits then holds its alleles when
    /// it is reference-only), false when the stream is closed or the panel is exhausted.
    bool readMarker(const MarkerInfo& marker);
    /// The same without decoding anything: after a true result for a reference-only marker,
    /// decodeReference() gives its alleles. A target-only marker is found without reading.
    bool findMarker(const MarkerInfo& marker);
    /// Decodes the GT values of the panel record last found into `row`, a zero-filled row of
    /// one bit per reference haplotype, straight from the record's own values where htslib
    /// allows it. Throws the errors of the panel's genotype layout, naming marker.
    void decodeReference(const MarkerInfo& marker, unsigned char* row);
    /// Releases the reader, the records and the GT buffer; ref_bits stays.
    void closeStream();

private:
    uint32_t lastMarkerPos() const;  ///< position of the imputed region's last marker; 0 without any
    bool take(std::size_t k);  ///< record k of the group becomes the one found

    std::unique_ptr<vcf_input::GenotypeLayout> panel;  ///< the panel's ploidies, as the window fixed them
    /// The biallelic panel records read at one position (`group_pos`), in file order, and which
    /// of them a marker has taken. The window lists the records of one position in the order
    /// in which the synchronised reader paired them with the target's, not always the file's.
    std::vector<Bcf1Ptr> group;
    std::vector<bool> taken;
    std::size_t group_size = 0;
    uint32_t group_pos = 0;
};
