#pragma once

/// The whole BGEN library: context, container blocks, probability writers, block writer and
/// compression helpers.

#include "genio/bgen/BGenError.h"
#include "genio/bgen/Context.h"
#include "genio/bgen/GenotypeDataBlockWriter.h"
#include "genio/bgen/ProbabilityDataWriter.h"
#include "genio/bgen/blocks.h"
#include "genio/bgen/byte_io.h"
#include "genio/bgen/check.h"
#include "genio/bgen/compression.h"
#include "genio/bgen/types.h"
