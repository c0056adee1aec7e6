/*
 * Builds one variant's genotype data block around the layout's probability writer. initialise()
 * sizes the first buffer and hands it to that writer, which receives the samples before
 * finalise(). finalise() then compresses or copies the encoded bytes into the second buffer,
 * behind the length fields the layout needs. repr() gives the finished block inside the second
 * buffer, valid until that buffer is next changed.
 */
#include "genio/bgen/GenotypeDataBlockWriter.h"

#include <algorithm>

#include "genio/bgen/byte_io.h"
#include "genio/bgen/check.h"
#include "genio/bgen/compression.h"

namespace genio {
namespace bgen {

GenotypeDataBlockWriter::GenotypeDataBlockWriter(std::vector<byte_t>* buffer1,
                                                 std::vector<byte_t>* buffer2,
                                                 const Context& context, const int number_of_bits,
                                                 const double tolerance)
    : m_buffer1(buffer1),
      m_buffer2(buffer2),
      m_context(context),
      m_layout(context.flags & e_LayoutMask),
      m_number_of_bits(number_of_bits),
      m_v11_writer(),
      m_v12_writer(static_cast<std::uint8_t>(number_of_bits), tolerance),
      m_writer(0),
      m_repr(0, 0) {
    // Only layouts 1 and 2 have a writer here; any other flag value stops the program.
    GENIO_CHECK(m_layout == e_Layout1 || m_layout == e_Layout2);
    if (m_layout == e_Layout1) {
        m_writer = &m_v11_writer;
    } else {
        m_writer = &m_v12_writer;
    }
}

void GenotypeDataBlockWriter::initialise(const std::uint32_t nSamples, const std::uint16_t nAlleles) {
    GENIO_CHECK(nSamples == m_context.number_of_samples);
    std::uint64_t size = 0;
    if (m_layout == e_Layout2) {
        // Example: 1000 samples at 16 bits reserve 1000 + 10 + 30000 = 31010 bytes.
        GENIO_CHECK(m_number_of_bits > 0 && m_number_of_bits <= 32);
        // Room for the fixed fields, one byte per sample and up to 15 stored values per sample.
        size = std::uint64_t(nSamples) + 10
               + ((15 * std::uint64_t(m_number_of_bits) * std::uint64_t(nSamples) + 7) / 8);
    } else {
        // Layout 1 stores three 16-bit values per sample, so 6 bytes each.
        size = 6 * std::uint64_t(nSamples);
    }
    // The writer gets the whole buffer as its bounds; finalise() uses only the part it reports
    // through repr().
    m_buffer1->resize(size);
    m_writer->initialise(nSamples, nAlleles, m_buffer1->data(), m_buffer1->data() + m_buffer1->size());
}

void GenotypeDataBlockWriter::finalise() {
    m_writer->finalise();
    const std::pair<const byte_t*, const byte_t*> range = m_writer->repr();
    // finalise() treats the writer's output as a prefix of m_buffer1; these checks stop the
    // program if it is not.
    GENIO_CHECK_TEXT(range.first == m_buffer1->data(), "m_writer->repr().first == &(*m_buffer1)[0]");
    GENIO_CHECK(range.first <= range.second && std::size_t(range.second - range.first) <= m_buffer1->size());
    const std::size_t uncompressed_size = std::size_t(range.second - range.first);

    const std::uint32_t compression = m_context.flags & e_CompressionMask;
    if (compression == e_ZlibCompression || compression == e_ZstdCompression) {
        // The compressors leave this many bytes free in front: a 4-byte length, and in layout 2
        // also the 4-byte uncompressed size.
        const std::size_t offset = (m_layout == e_Layout2) ? 8 : 4;
        if (compression == e_ZlibCompression) {
            zlib_compress(range.first, range.second, m_buffer2, offset, 9);
        } else {
            zstd_compress(range.first, range.second, m_buffer2, offset, 3);
        }
        byte_t* const begin = m_buffer2->data();
        byte_t* const end = begin + m_buffer2->size();
        // The stored length counts every byte after itself. Example: layout 2 with 100 compressed
        // bytes gives a 108-byte buffer and a stored length of 104.
        byte_t* p = write_little_endian_integer(begin, end, static_cast<std::uint32_t>(m_buffer2->size() - 4));
        if (m_layout == e_Layout2) {
            write_little_endian_integer(p, end, static_cast<std::uint32_t>(uncompressed_size));
        }
        m_repr = std::make_pair(begin, end);
    } else if (compression == e_CompressionMask) {
        // The two compression bits set together name no compression method.
        GENIO_CHECK(0);
    } else {
        // Uncompressed layout 2 keeps only the 4-byte size in front; uncompressed layout 1 has no
        // length field, as read_genotype_data_block_length then assumes 6 bytes per sample.
        const std::size_t header_length = (m_layout == e_Layout2) ? 4 : 0;
        m_buffer2->resize(m_buffer1->size() + header_length);
        byte_t* const begin = m_buffer2->data();
        byte_t* const end = begin + m_buffer2->size();
        if (m_layout == e_Layout2) {
            write_little_endian_integer(begin, end, static_cast<std::uint32_t>(uncompressed_size));
        }
        std::copy(range.first, range.second, begin + header_length);
        // The end stops after the encoded bytes; the rest of m_buffer2, sized from the whole of
        // m_buffer1, is not part of the block.
        m_repr = std::make_pair(begin, begin + header_length + uncompressed_size);
    }
}

std::pair<const byte_t*, const byte_t*> GenotypeDataBlockWriter::repr() const {
    return m_repr;
}

} // namespace bgen
} // namespace genio
