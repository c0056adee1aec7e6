#include "io/BgenOutput.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "io/MarkerImputer.h"
#include "utils/Exception.h"

using output_stage::append;

namespace {
// What the BGEN library says went wrong; its type name alone where it says nothing more.
std::string bgen_reason(const genio::bgen::BGenError& e) { return e.reason().empty() ? e.what() : e.reason(); }
}  // namespace

void genotype_writer::BgenOutput::encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome,
                                         std::vector<char>& out) const {
    // Nothing of a marker the library refuses reaches `out`.
    const std::size_t start = out.size();
    try {
        const genio::byte_t* end = genio::bgen::write_snp_identifying_data(
            &worker.buffer1, m_context, m_chr + ":" + marker.getMarkerID(), marker.id, m_chr, marker.pos, 2,
            [&marker](std::size_t i) -> const std::string& { return i == 0 ? marker.ref : marker.alt; });
        append(out, worker.buffer1.data(), static_cast<std::size_t>(end - worker.buffer1.data()));
        if (outcome == MarkerOutcome::Monomorphic) {
            append(out, m_monomorphic_block.data(), m_monomorphic_block.size());
            return;
        }
        const auto bytes =
            m_writer.encode_bgen_block(m_context, worker.values.gp_buf, worker.buffer1, worker.buffer2);
        append(out, bytes.first, static_cast<std::size_t>(bytes.second - bytes.first));
    } catch (const genio::bgen::BGenError& e) {
        out.resize(start);
        throw Exception("Could not encode marker " + marker.getMarkerID() + " for [" + m_path +
                        "]: " + bgen_reason(e) + ".");
    }
}

void genotype_writer::BgenOutput::write(const char* bytes, std::size_t n, const MarkerInfo& marker) const {
    errno = 0;
    m_out.write(bytes, static_cast<std::streamsize>(n));
    // A file that stopped taking data is not written to the end.
    if (!m_out) {
        const int code = errno;  // set by the write the stream made, if it made one
        throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + m_path + "]" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context) {
    context.number_of_samples = static_cast<uint32_t>(n_targ_samples);
    context.number_of_variants = static_cast<uint32_t>(window.imp_n_markers);
    context.flags = genio::bgen::e_Layout2;
    if (params.out_compression == 1) context.flags |= genio::bgen::e_ZlibCompression;
    else if (params.out_compression == 2) context.flags |= genio::bgen::e_ZstdCompression;
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context, std::string& monomorphic_block) {
    initialiseBGEN(context);
    // The block of an all-REF marker: probability 1 for no ALT allele in every sample.
    MarkerImputer values(window);
    values.encode_all_ref();
    std::vector<genio::byte_t> buffer1, buffer2;
    std::pair<const genio::byte_t*, const genio::byte_t*> bytes;
    try {
        bytes = encode_bgen_block(context, values.gp_buf, buffer1, buffer2);
    } catch (const genio::bgen::BGenError& e) {
        throw Exception("Could not encode the block of all-REF markers for [" + params.out_file + "]: " +
                        bgen_reason(e) + ".");
    }
    monomorphic_block.assign(reinterpret_cast<const char*>(bytes.first), reinterpret_cast<const char*>(bytes.second));
}

void genotype_writer::update_offset_and_header_block(genio::bgen::Context& context, std::ostream& out, uint32_t offset) {
    out.seekp(0);
    if (!out.bad()) {
        genio::bgen::write_offset(out, offset);
        genio::bgen::write_header_block(out, context);
    }
}

void genotype_writer::set_sample_names_impl(genio::bgen::Context& context, std::ostream& out) {
    uint32_t size = context.header_size();
    update_offset_and_header_block(context, out, size);
    try {
        size += static_cast<uint32_t>(genio::bgen::write_sample_identifier_block(out, context, window.targ_sample_names));
    } catch (const genio::bgen::BGenError& e) {
        throw Exception("Could not write the sample identifiers to [" + params.out_file + "]: " + bgen_reason(e) + ".");
    }
    // The offset counts the sample block too, so the start is written again once its length is known.
    update_offset_and_header_block(context, out, size);
    out.seekp(static_cast<std::streamoff>(size) + 4);
}

void genotype_writer::initialiseStream(genio::bgen::Context& context, std::ostream& out) {
    if (static_cast<std::size_t>(n_targ_samples) == window.targ_sample_names.size() &&
        static_cast<uint32_t>(n_targ_samples) == context.number_of_samples) {
        context.flags |= genio::bgen::e_SampleIdentifiers;
        set_sample_names_impl(context, out);
    } else {
        genio::bgen::write_offset(out, context.header_size());
        genio::bgen::write_header_block(out, context);
    }
}

std::pair<const genio::byte_t*, const genio::byte_t*> genotype_writer::encode_bgen_block(
    const genio::bgen::Context& context, const std::vector<float>& gp, std::vector<genio::byte_t>& buffer1,
    std::vector<genio::byte_t>& buffer2) const {
    const double tolerance = 0.0005 + std::ldexp(1.0, -52);
    const uint32_t p = static_cast<uint32_t>(ploidy);
    genio::bgen::GenotypeDataBlockWriter block(&buffer1, &buffer2, context, bgen_bits, tolerance);
    block.initialise(static_cast<uint32_t>(n_targ_samples), 2);
    for (int i = 0; i < n_targ_samples; ++i) {
        const float* values = gp.data() + static_cast<std::size_t>(p + 1) * i;
        block.m_writer->set_sample(static_cast<std::size_t>(i));
        block.m_writer->set_number_of_entries(p, p + 1, genio::ePerUnorderedGenotype, genio::eProbability);
        if (p == 1) {
            // A haploid genotype is one ALT probability, written as the dosage (three decimals)
            // and its complement. Rounded on their own, the two could sum to 1.001, which is
            // just past what the encoder takes for two values; as a pair they sum to 1, and the
            // file's dosage is the one VCF output writes.
            const double alt = static_cast<double>(values[1]);
            block.m_writer->set_value(0, 1.0 - alt);
            block.m_writer->set_value(1, alt);
            continue;
        }
        for (uint32_t k = 0; k <= p; ++k) block.m_writer->set_value(k, static_cast<double>(values[k]));
    }
    block.finalise();
    return block.repr();
}
