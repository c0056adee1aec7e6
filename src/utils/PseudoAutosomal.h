#pragma once

#include <string>

#include "utils/GenomicRange.h"

/// When the buffered region of a run lies on chromosome X (named X, chrX, 23 or chr23) and
/// reaches across a boundary of its pseudo-autosomal regions in either build (GRCh37: PAR1
/// 60001-2699520, PAR2 154931044-155260560; GRCh38: PAR1 10001-2781479, PAR2
/// 155701383-156030895), a sentence that names the boundaries crossed and says what to do,
/// starting with a blank; else the empty text. Male samples change ploidy at these boundaries,
/// which a run cannot follow. Where the imputed region itself crosses one, the pseudo-autosomal
/// part is imputed as a region of its own; where only the buffer does, the buffer is kept on
/// the region's side.
std::string pseudoAutosomalAdvice(const GenomicRange& imputed, const GenomicRange& buffered);
