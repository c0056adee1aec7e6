/*
 * Turns each output marker into VCF or BCF bytes appended to a caller's buffer, and writes those
 * bytes to the output file. writeHeader builds the header from the run's options and the target
 * sample names. prepare gives each Worker its records and, when m_zelk is set, an all-REF template
 * whose sample columns are encoded once. encode then either reuses that template, changing only
 * position, ID and alleles, or fills the worker's record from its MarkerImputer values. Every
 * htslib failure ends in failed, which throws with the marker's ID and, for file writes, the
 * file's last error.
 */
#include "io/VcfOutput.h"

#include <cstring>

#include <htslib/kstring.h>

#include "io/HtsInternals.h"
#include "utils/Exception.h"
#include "utils/Timer.h"
#include "utils/Version.h"

using output_stage::append;

// The declared tags follow the same conditions that later pick the fields to set: INFO only when
// ploidy is above 1, AP1 only with out_ap and AP2 only with out_ap and ploidy above 1, GP only
// with out_gp. If a header line is dropped, its matching update in encode or updateSamples would
// fail.
BcfHdrPtr genotype_writer::VcfOutput::writeHeader(const genotype_writer& writer, htsFile* file) {
    const ArgumentsParser& params = writer.params;
    const int ploidy = writer.ploidy;
    const std::string& path = params.out_file;
    BcfHdrPtr header(bcf_hdr_init("w"));
    if (!header) throw Exception("Could not create the VCF/BCF header of [" + path + "].");
    const std::string& chr = params.buffer_region.chr;
    std::vector<std::string> lines = {
        "##fileDate=" + Timer::date(),
        std::string("##source=Vantral v") + kVersion,
        "##contig=<ID=" + chr + ">",
        "##FPLOIDY=" + std::to_string(ploidy),
        "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">",
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Estimated allele frequency\">",
    };
    if (ploidy > 1) lines.push_back("##INFO=<ID=INFO,Number=1,Type=Float,Description=\"Dorvex info score\">");
    lines.push_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Phased genotypes\">");
    lines.push_back("##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Genotype dosage\">");
    if (params.out_ap) {
        lines.push_back("##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT allele probability of first haplotype\">");
        if (ploidy > 1)
            lines.push_back("##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT allele probability of second haplotype\">");
    }
    if (params.out_gp)
        lines.push_back("##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">");
    for (const std::string& line : lines)
        if (bcf_hdr_append(header.get(), line.c_str()) != 0)
            throw Exception("Could not add the header line " + line + " to [" + path + "].");
    for (const std::string& name : writer.window.targ_sample_names)
        if (bcf_hdr_add_sample(header.get(), name.c_str()) != 0)
            throw Exception("Could not add sample " + name + " to the header of [" + path + "].");
    // A null sample name makes htslib sync the header's sample list, so the names added above are
    // in the header that is then written.
    if (bcf_hdr_add_sample(header.get(), nullptr) != 0 || bcf_hdr_write(file, header.get()) != 0)
        throw Exception("Could not write the header of [" + path + "].");
    return header;
}

// record is cleared and refilled for each marker, and synced is passed with it to
// record_bytes::append_bcf. The all-REF template must be built here, before any Monomorphic
// outcome reaches encode.
void genotype_writer::VcfOutput::prepare(Worker& worker) const {
    worker.record.reset(bcf_init());
    worker.synced.reset(bcf_init());
    if (!worker.record || !worker.synced)
        throw Exception("Could not create the VCF/BCF records of [" + m_path + "].");
    if (m_zelk) worker.monomorphic = buildMonomorphic(worker);
}

void genotype_writer::VcfOutput::encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome,
                                        std::vector<char>& out) const {
    bcf_hdr_t* hdr = m_header;
    // A record needs both alleles (htslib reads an empty field of a VCF panel as "."); an
    // empty ID is written as VCF's missing value.
    const bool no_ref = marker.ref.empty() || marker.ref == ".";
    if (no_ref || marker.alt.empty() || marker.alt == ".")
        throw Exception("The " +
                        std::string(marker.type == eTargetOnly ? "target file [" + m_writer.params.target_file
                                                               : "reference panel [" + m_writer.params.ref_file) +
                        "] holds marker " + marker.getMarkerID() + " with an empty " + (no_ref ? "REF" : "ALT") +
                        " allele: a biallelic record needs both.");
    const char* id = marker.id.empty() ? "." : marker.id.c_str();
    // The worker's reusable buffer holds "REF,ALT", e.g. REF "A" and ALT "G" give "A,G", the form
    // bcf_update_alleles_str takes.
    worker.alleles.assign(marker.ref).append(",").append(marker.alt);
    // The template already holds IMP, AF and INFO of zero, the PASS filter and all-REF samples.
    // Only the site columns are rendered again, and in VCF the cached sample text is appended
    // after them.
    if (outcome == MarkerOutcome::Monomorphic) {
        bcf1_t* mono = worker.monomorphic.get();
        // Marker positions are 1-based and bcf1_t positions 0-based: marker.pos 100 is stored as
        // 99.
        mono->pos = static_cast<hts_pos_t>(marker.pos) - 1;
        if (bcf_update_id(hdr, mono, id) != 0 || bcf_update_alleles_str(hdr, mono, worker.alleles.c_str()) != 0)
            failed(marker);
        if (m_bcf) {
            appendBcf(worker, mono, marker, out);
        } else {
            kstring_t& line = worker.text.text;
            line.l = 0;
            if (!record_bytes::append_vcf_site(hdr, mono, &line)) failed(marker);
            kputsn(worker.monomorphic_samples.data(), worker.monomorphic_samples.size(), &line);
            append(out, line.s, line.l);
        }
        return;
    }
    const MarkerImputer& v = worker.values;
    const int ploidy = m_writer.ploidy;
    bcf1_t* rec = worker.record.get();
    // Clearing drops every field of the previous marker, so a flag such as IMP cannot carry over
    // to a marker that is not Imputed.
    bcf_clear(rec);
    // Each htslib update returns nonzero on error; OR-ing the codes lets one check after all the
    // updates catch any failure.
    int failure = 0;
    if (outcome == MarkerOutcome::Imputed) failure |= bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
    rec->rid = m_contig;
    rec->pos = static_cast<hts_pos_t>(marker.pos) - 1;
    failure |= bcf_update_id(hdr, rec, id);
    failure |= bcf_update_alleles_str(hdr, rec, worker.alleles.c_str());
    failure |= bcf_update_filter(hdr, rec, const_cast<int*>(&m_pass), 1);
    const float af = v.allele_frequency();
    // Only the written AF is rounded; the info score below is computed from the unrounded value.
    const float af_written = round4(af);
    failure |= bcf_update_info_float(hdr, rec, "AF", &af_written, 1);
    if (ploidy > 1) {
        const float info = v.info_score(af);
        failure |= bcf_update_info_float(hdr, rec, "INFO", &info, 1);
    }
    if (m_bcf) {
        // In BCF the sample fields go into the record as well, so the site updates and sample
        // updates share one failure check.
        failure |= updateSamples(rec, v);
        if (failure != 0) failed(marker);
        appendBcf(worker, rec, marker, out);
        return;
    }
    // VCF text: the site by htslib, the sample columns straight from the values.
    kstring_t& line = worker.text.text;
    line.l = 0;
    // The site updates' failure code is checked only here, together with the rendering of the site
    // text.
    if (failure != 0 || !record_bytes::append_vcf_site(hdr, rec, &line)) failed(marker);
    // The sample columns skip the record and are written straight from the imputer's buffers, with
    // m_numbers passed in for their formatting.
    record_bytes::append_vcf_samples(sampleValues(v), m_numbers, &line);
    append(out, line.s, line.l);
}

void genotype_writer::VcfOutput::write(const char* bytes, std::size_t n, const MarkerInfo& marker) const {
    if (!record_bytes::write(m_file, bytes, n)) failed(marker, true);
}

void genotype_writer::VcfOutput::failed(const MarkerInfo& marker, bool in_file) const {
    // The file keeps the cause of its last failed write, also one met by a compression thread.
    const int code = in_file ? hts_internals::lastWriteError(m_file) : 0;
    throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + m_path + "]" +
                    (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
}

void genotype_writer::VcfOutput::appendBcf(Worker& worker, bcf1_t* rec, const MarkerInfo& marker,
                                           std::vector<char>& out) const {
    if (!record_bytes::append_bcf(m_header, rec, worker.synced.get(), out)) failed(marker);
}

record_bytes::SampleValues genotype_writer::VcfOutput::sampleValues(const MarkerImputer& v) const {
    record_bytes::SampleValues values;
    values.ploidy = m_writer.ploidy;
    values.n_samples = m_writer.n_targ_samples;
    values.gt = v.gt_buf.data();
    values.ds = v.ds_buf.data();
    if (m_writer.params.out_ap) {
        values.ap1 = v.ap1_buf.data();
        if (m_writer.ploidy > 1) values.ap2 = v.ap2_buf.data();
    }
    if (m_writer.params.out_gp) values.gp = v.gp_buf.data();
    return values;
}

// Value counts per field: GT n×ploidy, DS, AP1 and AP2 one per sample, GP ploidy+1 per sample;
// e.g. ploidy 2 and 3 samples give 6 GT and 9 GP values. Fields whose pointer sampleValues left
// null are not written.
int genotype_writer::VcfOutput::updateSamples(bcf1_t* rec, const MarkerImputer& v) const {
    const record_bytes::SampleValues s = sampleValues(v);
    const int n = s.n_samples;
    int failure = bcf_update_genotypes(m_header, rec, s.gt, n * s.ploidy);
    failure |= bcf_update_format_float(m_header, rec, "DS", s.ds, n);
    if (s.ap1 != nullptr) failure |= bcf_update_format_float(m_header, rec, "AP1", s.ap1, n);
    if (s.ap2 != nullptr) failure |= bcf_update_format_float(m_header, rec, "AP2", s.ap2, n);
    if (s.gp != nullptr) failure |= bcf_update_format_float(m_header, rec, "GP", s.gp, n * (s.ploidy + 1));
    return failure;
}

// encode_all_ref overwrites worker.values with all-REF values, and those become the template's
// samples. encode replaces the template's pos, ID and "N,N" alleles for each marker.
Bcf1Ptr genotype_writer::VcfOutput::buildMonomorphic(Worker& worker) const {
    Bcf1Ptr record(bcf_init());
    if (!record) throw Exception("Could not create the VCF/BCF records of [" + m_path + "].");
    bcf_hdr_t* hdr = m_header;
    bcf1_t* rec = record.get();
    bcf_clear(rec);  // as every other record: QUAL missing
    MarkerImputer& v = worker.values;
    v.encode_all_ref();
    const float zero = 0.0f;
    int failure = bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
    rec->rid = m_contig;
    rec->pos = 0;
    failure |= bcf_update_id(hdr, rec, ".");
    failure |= bcf_update_alleles_str(hdr, rec, "N,N");
    failure |= bcf_update_filter(hdr, rec, const_cast<int*>(&m_pass), 1);
    failure |= bcf_update_info_float(hdr, rec, "AF", &zero, 1);
    if (m_writer.ploidy > 1) failure |= bcf_update_info_float(hdr, rec, "INFO", &zero, 1);
    if (m_bcf) {
        failure |= updateSamples(rec, v);
    } else {
        kstring_t& line = worker.text.text;
        line.l = 0;
        // In VCF the sample columns are rendered once into monomorphic_samples and copied after
        // each monomorphic site, so the template record itself holds no samples.
        record_bytes::append_vcf_samples(sampleValues(v), m_numbers, &line);
        worker.monomorphic_samples.assign(line.s, line.l);
    }
    if (failure != 0) throw Exception("Could not build the all-REF record of [" + m_path + "].");
    return record;
}

