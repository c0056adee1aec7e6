/*
 * Writes a file's offset, header and sample identifier blocks as little-endian fields, each
 * integer going through a small byte array so the output does not depend on the host's byte order.
 */
#include "genio/bgen/blocks.h"

namespace genio {
namespace bgen {
namespace {

template <typename IntegerType>
void write_integer(std::ostream& aStream, const IntegerType value) {
    byte_t bytes[sizeof(IntegerType)];
    write_little_endian_integer(bytes, bytes + sizeof(IntegerType), value);
    aStream.write(reinterpret_cast<const char*>(bytes), sizeof(IntegerType));
}

} // namespace

void write_offset(std::ostream& aStream, const uint32_t offset) {
    write_integer(aStream, offset);
}

void write_header_block(std::ostream& aStream, const Context& context) {
    write_integer(aStream, context.header_size());
    write_integer(aStream, context.number_of_variants);
    write_integer(aStream, context.number_of_samples);
    // Always exactly four magic bytes, so the block keeps the size header_size() announces.
    char magic[4] = {0, 0, 0, 0};
    // copy() takes at most four characters and leaves the rest zero, so a shorter magic is padded.
    context.magic.copy(magic, sizeof(magic));
    aStream.write(magic, sizeof(magic));
    aStream.write(context.free_data.data(), static_cast<std::streamsize>(context.free_data.size()));
    write_integer(aStream, context.flags);
}

std::size_t write_sample_identifier_block(std::ostream& aStream, const Context& context,
                                          const std::vector<std::string>& sample_ids) {
    GENIO_CHECK(sample_ids.size() == context.number_of_samples);
    // 8 bytes cover the length and count fields; each identifier adds its 2-byte length. Example:
    // "a" and "bc" give 8 + 3 + 4 = 15.
    uint32_t block_length = 8;
    for (const std::string& id : sample_ids) {
        block_length += static_cast<uint32_t>(2 + id.size());
    }
    write_integer(aStream, block_length);
    write_integer(aStream, context.number_of_samples);
    for (const std::string& id : sample_ids) {
        if (id.size() > max_id_length) {
            // The index comes from the identifier's position in the vector.
            throw BGenError("Sample identifier " + std::to_string(&id - sample_ids.data()) + " is "
                            + std::to_string(id.size()) + " bytes long, more than the "
                            + std::to_string(max_id_length) + " bytes a BGEN file allows");
        }
        write_integer(aStream, static_cast<uint16_t>(id.size()));
        aStream.write(id.data(), static_cast<std::streamsize>(id.size()));
    }
    // Returns the same length as written in the block's first field.
    return block_length;
}

} // namespace bgen
} // namespace genio
