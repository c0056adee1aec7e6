#pragma once

#include <cstddef>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "genio/bgen/BGenError.h"
#include "genio/bgen/Context.h"
#include "genio/bgen/byte_io.h"
#include "genio/bgen/check.h"
#include "genio/bgen/types.h"

namespace genio {
namespace bgen {

// ---------------------------------------------------------------------------------------------
// Writing. None of these operations looks at the state of the output stream.
// ---------------------------------------------------------------------------------------------

/// Writes the offset word: the number of bytes between its end and the first variant.
void write_offset(std::ostream& aStream, uint32_t offset);

/// Writes the header block of `context`: header size, number of variants, number of samples,
/// four magic bytes, the free data and the flags word. It takes exactly context.header_size()
/// bytes, so it can be written again over an earlier copy. A magic shorter than four bytes is
/// padded with zero bytes.
void write_header_block(std::ostream& aStream, const Context& context);

/// Writes the sample identifier block and returns its length in bytes (all bytes written).
/// There must be exactly context.number_of_samples identifiers. Raises BGenError when an
/// identifier is longer than 65535 bytes.
std::size_t write_sample_identifier_block(std::ostream& aStream, const Context& context,
                                          const std::vector<std::string>& sample_ids);

/// Builds the identifying data of one variant in `buffer` (layout 1 or 2 of the context's flags).
///
/// `get_allele` is any callable taking an allele index (std::size_t, from 0) and returning that
/// allele as a string; it is called twice per index and must give the same answer both times.
/// The vector is resized to the record's exact size and the record's end is returned; write
/// the bytes from buffer->data() to that end. Raises BGenError for a SNPID, RSID or chromosome
/// longer than 65535 bytes (before anything is stored) and for an allele longer than
/// 4294967295 bytes.
template <typename AlleleGetter>
byte_t* write_snp_identifying_data(std::vector<byte_t>* buffer, const Context& context,
                                   const std::string& SNPID, const std::string& RSID,
                                   const std::string& chromosome, const uint32_t position,
                                   const uint16_t number_of_alleles, AlleleGetter get_allele) {
    const uint32_t layout = context.flags & e_LayoutMask;
    GENIO_CHECK(layout == e_Layout1 || layout == e_Layout2);

    std::size_t size = (layout == e_Layout1 ? 4 : 0) + 2 + SNPID.size() + 2 + RSID.size() + 2
                       + chromosome.size() + 4 + (layout == e_Layout2 ? 2 : 0);
    for (std::size_t i = 0; i < number_of_alleles; ++i) {
        size += 4 + std::string(get_allele(i)).size();
    }
    buffer->resize(size);

    const std::string* const ids[3] = {&SNPID, &RSID, &chromosome};
    const char* const id_names[3] = {"SNPID", "RSID", "chromosome name"};
    for (int i = 0; i < 3; ++i) {
        if (ids[i]->size() > max_id_length) {
            throw BGenError("The " + std::string(id_names[i]) + " is " + std::to_string(ids[i]->size())
                            + " bytes long, more than the " + std::to_string(max_id_length)
                            + " bytes a BGEN file allows");
        }
    }

    byte_t* p = buffer->data();
    byte_t* const end = p + buffer->size();
    if (layout == e_Layout1) {
        p = write_little_endian_integer(p, end, context.number_of_samples);
    }
    p = write_length_followed_by_data(p, end, static_cast<uint16_t>(SNPID.size()), SNPID);
    p = write_length_followed_by_data(p, end, static_cast<uint16_t>(RSID.size()), RSID);
    p = write_length_followed_by_data(p, end, static_cast<uint16_t>(chromosome.size()), chromosome);
    p = write_little_endian_integer(p, end, position);
    if (layout == e_Layout2) {
        p = write_little_endian_integer(p, end, number_of_alleles);
    }
    for (std::size_t i = 0; i < number_of_alleles; ++i) {
        const std::string allele(get_allele(i));
        if (allele.size() > std::numeric_limits<uint32_t>::max()) {
            throw BGenError("Allele " + std::to_string(i) + " is " + std::to_string(allele.size())
                            + " bytes long, more than the "
                            + std::to_string(std::numeric_limits<uint32_t>::max())
                            + " bytes a BGEN file allows");
        }
        p = write_length_followed_by_data(p, end, static_cast<uint32_t>(allele.size()), allele);
    }
    GENIO_CHECK(p == end);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Reading. Every malformed or truncated field raises BGenError.
// ---------------------------------------------------------------------------------------------

/// Reads the offset word.
void read_offset(std::istream& aStream, uint32_t* offset);

/// Reads the header block into `context` and returns the header length read. Raises BGenError
/// for a header length below 20, a failed read or a magic that is neither "bgen" nor four
/// zero bytes.
std::size_t read_header_block(std::istream& aStream, Context* context);

/// Reads the identifying data of one biallelic variant in the context's layout (0, 1 or 2).
/// Returns false when the stream has ended before the variant's first field, true otherwise.
/// Raises BGenError for malformed or truncated data, for a layout other than 0, 1 and 2 and
/// for a variant without exactly two alleles.
bool read_snp_identifying_data(std::istream& aStream, const Context& context, std::string* SNPID,
                               std::string* RSID, std::string* chromosome, uint32_t* SNP_position,
                               std::string* first_allele, std::string* second_allele);

/// Reads the bytes of one genotype data block (after its length field, if it has one). Raises
/// BGenError when the stream ends before the block does.
void read_genotype_data_block(std::istream& aStream, const Context& context,
                              std::vector<byte_t>* buffer);

/// Moves the stream past one genotype data block.
void ignore_genotype_data_block(std::istream& aStream, const Context& context);

/// Turns a block read by read_genotype_data_block into its uncompressed probability data,
/// decompressing with zlib or zstd as the context's flags say. Raises BGenError when the block
/// cannot be decompressed to its declared size, and before any room is made for a declared size
/// that no block of this length can hold.
void uncompress_probability_data(const Context& context, const std::vector<byte_t>& compressed_data,
                                 std::vector<byte_t>* buffer);

namespace v10 {

/// Reads the layout-0 identifying data of one variant; the chromosome code is turned into text
/// ("01".."22", "0X", "0Y", "XY", "MT", otherwise "NA"). Returns true without reading when the
/// stream is already failed on entry, and true at once when the stream fails while the padding
/// after an identifier is skipped.
bool read_snp_identifying_data(std::istream& aStream, const Context& context, std::string* SNPID,
                               std::string* RSID, std::string* chromosome, uint32_t* SNP_position,
                               std::string* first_allele, std::string* second_allele);

} // namespace v10

namespace impl {

/// Accepts 2 alleles; any other count writes a line to standard error and raises BGenError.
void check_for_two_alleles(uint16_t number_of_alleles);

/// Stores allele 0 in the first string and allele 1 in the second.
struct TwoAlleleSetter {
    TwoAlleleSetter(std::string* first_allele, std::string* second_allele);
    void operator()(std::size_t i, const std::string& value);

private:
    std::string* m_first_allele;
    std::string* m_second_allele;
};

} // namespace impl
} // namespace bgen
} // namespace genio
