#pragma once

// The VCF/BCF input side, in three parts under the namespace vcf_input; include the part you
// use:
//   io/VcfReaders.h       the synchronised reader of target and panel (PairReader) and the
//                         panel's own reader over stretches of a contig (RegionReader);
//   io/GenotypeDecoding.h GT values into haplotype bits: each file's layout, the panel's
//                         ploidy, the record's own values, the writer of a row of bits;
//   io/VcfReadChecks.h    the readers' checks: index against file, read errors, record order.

#include "io/GenotypeDecoding.h"
#include "io/VcfReaders.h"
