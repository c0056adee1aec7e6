/*
 * Reads the blocks of a BGEN file from a stream: the header into a Context, then for each variant
 * its identifying data and its genotype block, which can be read whole, skipped, or uncompressed
 * into a buffer. The Context's layout and compression flags decide each field's presence and
 * width, so read_header_block must fill it before any other call. Malformed input throws
 * BGenError, and the layout 1 and 2 variant reader returns false at a clean end of stream.
 */
#include <cstring>
#include <iostream>

#include "genio/bgen/blocks.h"
#include "genio/bgen/compression.h"

namespace genio {
namespace bgen {
namespace {

// Layout 1/2 reader. Only the variant's first field may meet the end of the stream: that is
// the normal end of the file, reported as false. Any later failure is a truncated record.
bool read_snp_identifying_data_v12(std::istream& aStream, const Context& context,
                                   std::string* SNPID, std::string* RSID, std::string* chromosome,
                                   uint32_t* SNP_position, std::string* first_allele,
                                   std::string* second_allele) {
    const uint32_t layout = context.flags & e_LayoutMask;
    uint16_t id_length = 0;
    uint32_t number_of_samples = 0;
    try {
        if (layout == e_Layout1) {
            // Layout 1 repeats the sample count in front of each variant; layout 2 begins with the
            // identifier.
            read_little_endian_integer(aStream, &number_of_samples);
        } else {
            read_length_followed_by_data(aStream, &id_length, SNPID);
        }
    } catch (const BGenError&) {
        if (aStream.eof()) {
            return false;
        }
        throw;
    }
    if (layout == e_Layout1) {
        // A count that differs from the header means the stream is not where a variant should
        // start.
        if (number_of_samples != context.number_of_samples) {
            throw BGenError();
        }
        read_length_followed_by_data(aStream, &id_length, SNPID);
    }

    read_length_followed_by_data(aStream, &id_length, RSID);
    read_length_followed_by_data(aStream, &id_length, chromosome);
    read_little_endian_integer(aStream, SNP_position);
    // Layout 1 has no allele count field and always stores two alleles.
    uint16_t number_of_alleles = 2;
    if (layout == e_Layout2) {
        read_little_endian_integer(aStream, &number_of_alleles);
    }
    // Throws for any count other than two, before TwoAlleleSetter would stop the program on a
    // third allele.
    impl::check_for_two_alleles(number_of_alleles);

    impl::TwoAlleleSetter set_allele(first_allele, second_allele);
    std::string allele;
    uint32_t allele_length = 0;
    for (std::size_t i = 0; i < number_of_alleles; ++i) {
        read_length_followed_by_data(aStream, &allele_length, &allele);
        set_allele(i, allele);
    }
    // Catches a stream left failed by any of the reads above.
    if (!aStream) {
        throw BGenError();
    }
    return true;
}

// Codes 1 to 22 become two zero-padded digits, 7 giving "07"; 23, 24, 253 and 254 have fixed
// names, and any other code gives "NA".
std::string chromosome_from_code(const unsigned int code) {
    if (code >= 1 && code <= 22) {
        const char digits[3] = {static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10), 0};
        return digits;
    }
    switch (code) {
    case 23:
        return "0X";
    case 24:
        return "0Y";
    case 253:
        return "XY";
    case 254:
        return "MT";
    default:
        return "NA";
    }
}

} // namespace

void read_offset(std::istream& aStream, uint32_t* offset) {
    read_little_endian_integer(aStream, offset);
}

// Reads the fixed fields first, then the magic, free data and flags. The context changes only
// after every check passes, so on a throw it keeps its old values. Returns the header length,
// which includes the free data.
std::size_t read_header_block(std::istream& aStream, Context* context) {
    GENIO_CHECK(context != 0);
    uint32_t header_length = 0;
    uint32_t number_of_variants = 0;
    uint32_t number_of_samples = 0;
    uint32_t flags = 0;
    read_little_endian_integer(aStream, &header_length);
    read_little_endian_integer(aStream, &number_of_variants);
    read_little_endian_integer(aStream, &number_of_samples);
    // The free data length is header_length - fixed_data_size, so a smaller header would make it
    // wrap around.
    if (header_length < fixed_data_size) {
        throw BGenError();
    }
    char magic[4];
    aStream.read(magic, sizeof(magic));
    std::string free_data;
    read_bytes(aStream, header_length - fixed_data_size, &free_data);
    read_little_endian_integer(aStream, &flags);

    const bool magic_is_bgen = std::memcmp(magic, "bgen", 4) == 0;
    const bool magic_is_zero = std::memcmp(magic, "\0\0\0\0", 4) == 0;
    if (!magic_is_bgen && !magic_is_zero) {
        throw BGenError();
    }

    context->number_of_samples = number_of_samples;
    context->number_of_variants = number_of_variants;
    context->magic.assign(magic, sizeof(magic));
    context->free_data = free_data;
    context->flags = flags;
    return header_length;
}

bool read_snp_identifying_data(std::istream& aStream, const Context& context, std::string* SNPID,
                               std::string* RSID, std::string* chromosome, uint32_t* SNP_position,
                               std::string* first_allele, std::string* second_allele) {
    const uint32_t layout = context.flags & e_LayoutMask;
    GENIO_CHECK(first_allele != 0 && second_allele != 0);
    // Layout 0 has its own reader with fixed-width, padded fields.
    if (layout == e_Layout0) {
        return v10::read_snp_identifying_data(aStream, context, SNPID, RSID, chromosome,
                                              SNP_position, first_allele, second_allele);
    }
    // The layout comes from the file's flags: one this library does not know is a malformed file.
    if (layout != e_Layout1 && layout != e_Layout2) {
        throw BGenError();
    }
    return read_snp_identifying_data_v12(aStream, context, SNPID, RSID, chromosome, SNP_position,
                                         first_allele, second_allele);
}

namespace {
// A block's length is stored in front of it, except in uncompressed layout 1, where it is
// 6 bytes per sample.
uint32_t read_genotype_data_block_length(std::istream& aStream, const Context& context) {
    const uint32_t layout = context.flags & e_LayoutMask;
    const uint32_t compression = context.flags & e_CompressionMask;
    // Example: 1000 samples give 6000 bytes without reading a field.
    uint32_t block_length = 6 * context.number_of_samples;
    if (layout == e_Layout2 || compression != e_NoCompression) {
        read_little_endian_integer(aStream, &block_length);
    }
    return block_length;
}
} // namespace

void read_genotype_data_block(std::istream& aStream, const Context& context,
                              std::vector<byte_t>* buffer) {
    read_bytes(aStream, read_genotype_data_block_length(aStream, context), buffer);
}

void ignore_genotype_data_block(std::istream& aStream, const Context& context) {
    const uint32_t block_length = read_genotype_data_block_length(aStream, context);
    // Skips the same bytes read_genotype_data_block would read, leaving the stream at the next
    // variant.
    aStream.ignore(static_cast<std::streamsize>(block_length));
}

// Fills buffer with the decoded block: a plain copy when uncompressed, otherwise decompressed to
// the size layout 2 stores in the block's first 4 bytes, or to 6 bytes per sample in layout 1.
void uncompress_probability_data(const Context& context, const std::vector<byte_t>& compressed_data,
                                 std::vector<byte_t>* buffer) {
    const uint32_t layout = context.flags & e_LayoutMask;
    const uint32_t compression = context.flags & e_CompressionMask;
    if (compression == e_NoCompression) {
        *buffer = compressed_data;
        return;
    }

    if (compression != e_ZlibCompression && compression != e_ZstdCompression) {
        throw BGenError();
    }
    const byte_t* begin = compressed_data.data();
    const byte_t* const end = begin + compressed_data.size();
    uint32_t uncompressed_size = 0;
    if (layout == e_Layout1) {
        uncompressed_size = 6 * context.number_of_samples;
    } else {
        if (compressed_data.size() < 4) {
            throw BGenError();
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // The 4 bytes are read little-endian, low byte first.
            uncompressed_size |= static_cast<uint32_t>(begin[i]) << (8 * i);
        }
        begin += 4;
    }

    // The declared size is the file's word: before room is made for it, it must be a size that
    // the compressed bytes can hold at all. Deflate expands by at most 1032 to 1; a zstd block
    // of at most 128 KiB takes at least 4 bytes (an RLE block).
    const std::size_t compressed_size = static_cast<std::size_t>(end - begin);
    // Example: 10 compressed bytes allow at most 11352 bytes under zlib and 393216 under zstd.
    const std::size_t most = compression == e_ZlibCompression ? (compressed_size + 1) * 1032
                                                              : (compressed_size / 4 + 1) * (std::size_t(128) << 10);
    if (uncompressed_size > most) {
        throw BGenError();
    }
    // The decompressors write into the space already in buffer, so it is sized to the declared
    // length first.
    buffer->resize(uncompressed_size);
    if (compression == e_ZlibCompression) {
        zlib_uncompress(begin, end, buffer);
    } else {
        zstd_uncompress(begin, end, buffer);
    }
    // A block that decodes to fewer bytes than declared is rejected too.
    if (buffer->size() != uncompressed_size) {
        throw BGenError();
    }
}

namespace v10 {

// Layout 0 record: the sample count, a maximum identifier size, identifiers padded to that size, a
// one-byte chromosome code, the position and two alleles with one-byte lengths.
bool read_snp_identifying_data(std::istream& aStream, const Context& context, std::string* SNPID,
                               std::string* RSID, std::string* chromosome, uint32_t* SNP_position,
                               std::string* first_allele, std::string* second_allele) {
    GENIO_CHECK(first_allele != 0 && second_allele != 0);
    if (!aStream) {
        return true;
    }
    uint32_t number_of_samples = 0;
    read_little_endian_integer(aStream, &number_of_samples);
    if (number_of_samples != context.number_of_samples) {
        throw BGenError();
    }
    std::uint8_t max_id_size = 0;
    read_little_endian_integer(aStream, &max_id_size);

    std::uint8_t id_length = 0;
    read_length_followed_by_data(aStream, &id_length, SNPID);
    // The padding after each identifier is max_id_size minus its length, so a longer identifier is
    // malformed.
    if (id_length > max_id_size) {
        throw BGenError();
    }
    aStream.ignore(max_id_size - id_length);
    if (!aStream.good()) {
        return true;
    }
    read_length_followed_by_data(aStream, &id_length, RSID);
    if (id_length > max_id_size) {
        throw BGenError();
    }
    aStream.ignore(max_id_size - id_length);
    if (!aStream.good()) {
        return true;
    }

    std::uint8_t chromosome_code = 0;
    read_little_endian_integer(aStream, &chromosome_code);
    *chromosome = chromosome_from_code(chromosome_code);
    read_little_endian_integer(aStream, SNP_position);

    std::uint8_t allele_length = 0;
    read_length_followed_by_data(aStream, &allele_length, first_allele);
    read_length_followed_by_data(aStream, &allele_length, second_allele);
    return true;
}

} // namespace v10

namespace impl {

// Called for every layout 1 and 2 variant before any allele is read.
void check_for_two_alleles(const uint16_t number_of_alleles) {
    if (number_of_alleles != 2) {
        std::cerr << "genio::bgen::impl::check_for_two_alleles: only biallelic variants are currently supported.\n";
        throw BGenError();
    }
}

TwoAlleleSetter::TwoAlleleSetter(std::string* first_allele, std::string* second_allele)
    : m_first_allele(first_allele), m_second_allele(second_allele) {}

// Allele 0 goes to the first string and allele 1 to the second; the check stops the program for
// any higher index.
void TwoAlleleSetter::operator()(const std::size_t i, const std::string& value) {
    GENIO_CHECK(i < 2);
    if (i == 0) {
        *m_first_allele = value;
    } else {
        *m_second_allele = value;
    }
}

} // namespace impl
} // namespace bgen
} // namespace genio
