#pragma once

// The checks that the VCF/BCF readers (VcfReaders.h) make of what htslib hands them: that a
// file's index fits the file, that no read error or damaged compressed data passes for the end
// of the data, that records come sorted, and that their strings decode. Each throws Exception
// with the message the run reports.

#include <string>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

namespace vcf_input {

/// A file's compressed stream that met a read error or damaged data. A read through a VCF
/// index that fails is taken for the end of the region, by the synchronised reader and by the
/// iterator alike; the compressed stream still remembers the failure.
void checkStreamOf(htsFile* file, const std::string& path);

/// A read error of the synchronised reader or of the stream of one of its files. Called after
/// every bcf_sr_next_line(): a file that stopped on a read error must not pass for one at the
/// end of its data, neither at the end of the pass nor while the other file goes on delivering
/// records alone.
void checkReadErrors(const bcf_srs_t* reader);

/// The index of one file of the synchronised reader, opened over `region`, against the file:
/// every chunk of the region must start with a record of the region's contig, and nothing but
/// the end of the file may follow the last record the index knows.
void checkIndexFits(const bcf_sr_t& file, const std::string& region);

/// Unpacks the record's strings (ID, REF, ALT); throws when htslib cannot decode them.
void unpackStrings(bcf1_t* record, const std::string& file);

/// A record whose position lies below the one before it (last_rid, last_pos) on the same
/// contig; otherwise the record becomes the one before the next.
void checkRecordOrder(bcf1_t* record, const std::string& file, int& last_rid, hts_pos_t& last_pos);

}  // namespace vcf_input
