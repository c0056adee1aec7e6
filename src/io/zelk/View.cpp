/*
 * Opens a panel file, records its identity (write time, size, first bytes), reads the header and
 * sample identifiers, and then walks records. read_variant and ignore_genotype_data_block must
 * alternate, and m_state enforces that order. set_query jumps to the offset of the first indexed
 * marker. m_file_position is refreshed after each move of the stream.
 */
#include "io/zelk/View.h"

#include "io/zelk/PanelIO.h"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstdlib>

namespace zelk {

namespace {

// A file shorter than this keeps only the bytes it has, because the vector is resized to what
// fread returned.
constexpr std::size_t kFirstBytes = 1000;

// The cursor's turn order is the caller's duty; a wrong turn would read a data block as a
// record (or the reverse), so the process stops here, naming the broken condition, in every
// build type.
[[noreturn]] void state_check_failed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

// Unlike assert, this check stays active under NDEBUG.
#define VIEW_REQUIRE(condition) \
    ((condition) ? static_cast<void>(0) : state_check_failed(#condition, __FILE__, __LINE__))

}  // namespace

View::View(const std::string& filename) : m_filename(filename) {
    setup(filename);
    refresh_position();
}

View::~View() = default;

std::unique_ptr<View> View::create(const std::string& filename) { return std::make_unique<View>(filename); }

void View::setup(const std::string& filename) {
    m_metadata.filename = filename;
    m_metadata.last_write_time = static_cast<std::int64_t>(boost::filesystem::last_write_time(filename));
    m_file = std::make_unique<io::PanelFile>(filename);
    std::FILE* stream = m_file->get();

    const off_t start = ftello(stream);
    // The size is measured from the position right after opening; if fseeko fails, file_size keeps
    // its previous value.
    if (fseeko(stream, 0, SEEK_END) == 0) m_metadata.file_size = static_cast<std::int64_t>(ftello(stream) - start);
    rewind(stream);

    m_metadata.first_1000_bytes.assign(kFirstBytes, 0);
    // Filled with zeros and then shrunk to the count actually read: a 300-byte file leaves 300
    // bytes.
    m_metadata.first_1000_bytes.resize(std::fread(m_metadata.first_1000_bytes.data(), 1, kFirstBytes, stream));

    // If reading the header throws, the state stays e_Setup, and a later read_variant stops the
    // process.
    m_state = e_Setup;
    // Needed because fread has moved the stream past the header.
    rewind(stream);
    io::readHeader(stream, m_header);
    // Reset so that a second setup() does not keep the identifiers of the earlier file.
    m_have_sample_ids = false;
    m_sample_ids.clear();
    if (m_header.contains_ids) {
        m_sample_ids = io::read_sample_identifiers(stream, m_header);
        m_have_sample_ids = true;
    }
    m_state = e_ReadyForVariant;
}

std::size_t View::number_of_variants() const { return m_query ? m_query->number_of_variants() : m_header.n_markers; }

void View::set_query(std::shared_ptr<IndexQuery> query) {
    m_query = std::move(query);
    // With no matches there is no seek, and the stream stays at the first record.
    if (m_query->number_of_variants() != 0)
        io::seek_to(m_file->get(), m_query->get_start_variant().first, "Error moving to the first indexed marker");
    refresh_position();
}

bool View::read_variant(std::string& name, std::uint32_t& position, std::vector<std::string>& alleles) {
    VIEW_REQUIRE(m_state == e_ReadyForVariant);
    // at() throws std::out_of_range with fewer than two alleles, before anything is read or the
    // state changes.
    const bool read = io::read_snp_identifying_data(m_file->get(), m_header, name, position, alleles.at(0), alleles.at(1));
    // The state advances even when the read returns false.
    m_state = e_ReadyForData;
    return read;
}

void View::ignore_genotype_data_block() {
    VIEW_REQUIRE(m_state == e_ReadyForData);
    io::ignore_data_block(m_file->get(), m_header);
    refresh_position();
    ++m_markers_passed;
    m_state = e_ReadyForVariant;
}

void View::refresh_position() {
    const off_t position = ftello(m_file->get());
    // ftello gives -1 on failure, which is reported as offset 0.
    m_file_position = position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

}  // namespace zelk
