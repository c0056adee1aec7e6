/*
 * Encodes one variant's genotype probabilities into a caller-supplied buffer, in the layout 2 form
 * (v12) or the layout 1 form (v11). Both writers follow one call sequence, enforced through a
 * state field: initialise(), then for each sample in order set_sample(), set_number_of_entries()
 * and set_value() per entry, then finalise() and repr(). The v12 writer gathers a group of values,
 * checks and normalises their sum, rounds them to B-bit integers summing exactly to 2^B - 1 and
 * packs them bit by bit, with one header byte per sample for ploidy and missingness. The v11
 * writer stores three 16-bit values per diploid sample.
 */
#include "genio/bgen/ProbabilityDataWriter.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "genio/bgen/BGenError.h"
#include "genio/bgen/byte_io.h"
#include "genio/bgen/check.h"

namespace genio {
namespace bgen {
namespace impl {

// Computed as n * C(n-1, k-1) / k, which divides exactly because the product equals k * C(n, k);
// for example C(4, 2) = 4 * C(3, 1) / 2 = 4 * 3 / 2 = 6. k must be at least 1.
std::uint64_t n_choose_k(const std::uint64_t n, const std::uint64_t k) {
    GENIO_CHECK(k >= 1);
    if (k == 1) {
        return n;
    }
    return n * n_choose_k(n - 1, k - 1) / k;
}

ProbabilityDataWriterBase::~ProbabilityDataWriterBase() = default;

} // namespace impl

namespace v12 {
namespace impl {
namespace {

// floor() of a scaled probability: every value here is finite, at least 0 and below 2^32,
// where truncation gives floor()'s result without a library call per value.
inline double floor_nonnegative(const double value) {
    return static_cast<double>(static_cast<std::int64_t>(value));
}

// Orders value indices by the fractional part of their values, largest first.
struct CompareFractionalPart {
    explicit CompareFractionalPart(const double* values) : m_values(values) {}
    bool operator()(const std::size_t a, const std::size_t b) const {
        return (m_values[a] - floor_nonnegative(m_values[a])) > (m_values[b] - floor_nonnegative(m_values[b]));
    }

private:
    const double* m_values;
};

} // namespace

// Scales values that sum to 1 by 2^B - 1 and rounds them in place to integers that sum exactly to
// 2^B - 1; index is scratch space of n slots. Example with B = 2: 0.5, 0.3, 0.2 scale to 1.5, 0.9,
// 0.6 with fractions summing to 2.0, so the two largest fractions (0.9 and 0.6) go up and 1.5 goes
// down, giving 1, 1, 1.
void compute_approximate_probabilities(double* values, std::size_t* index, const std::size_t n,
                                       const int number_of_bits) {
    // B is at most 32, so the shift stays inside 64 bits; B = 16 gives a scale of 65535.
    const double scale = static_cast<double>((std::uint64_t(1) << number_of_bits) - 1);
    // The fractional parts of up to 16 values are kept for the ordering below rather than
    // computed again at every comparison; they are the same numbers either way.
    constexpr std::size_t kept_fractions = 16;
    double fraction[kept_fractions];
    double sum = 0.0;
    double fractional_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        values[i] *= scale;
        index[i] = i;
        sum += values[i];
        const double f = values[i] - floor_nonnegative(values[i]);
        if (i < kept_fractions) fraction[i] = f;
        fractional_sum += f;
    }
    // A sum at or above the scale, beyond rounding error, means the values were not normalised;
    // the check stops the program.
    GENIO_CHECK(sum < (scale * (1 + n * std::numeric_limits< double >::epsilon()) ));
    if (n == 0) {
        return;
    }

    // Rounding every value down loses the fractional sum; giving one unit back to each of the
    // values with the largest fractional parts keeps the total at exactly 2^B - 1.
    const std::size_t rounded_up = static_cast<std::size_t>(fractional_sum + 0.5);
    // The fractional sum is a whole number up to rounding error, so adding 0.5 before truncating
    // recovers it; when it is 0 no value goes up and the ordering is skipped.
    if (rounded_up > 0) {
        if (n <= kept_fractions) {
            // Stable insertion sort, largest fractional part first: ties keep index order.
            for (std::size_t i = 1; i < n; ++i) {
                const std::size_t moving = index[i];
                std::size_t j = i;
                for (; j > 0 && fraction[moving] > fraction[index[j - 1]]; --j) index[j] = index[j - 1];
                index[j] = moving;
            }
        } else {
            // Above 16 values the comparator recomputes fractions from values; std::sort does not
            // promise any order among equal fractions.
            std::sort(index, index + n, CompareFractionalPart(values));
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        double& value = values[index[i]];
        const double integer_part = floor_nonnegative(value);
        // Only the first rounded_up indices in that order go up, and a value with no fractional
        // part stays whole even there.
        value = (i < rounded_up && value > integer_part) ? integer_part + 1.0 : integer_part;
    }
}

// Packs the first n - 1 values, B bits each and lowest bits first, into a 64-bit accumulator and
// writes each full 32 bits as a little-endian word; the last value is left out, as the others and
// the fixed total 2^B - 1 determine it. Unwritten bits stay in the accumulator between calls, so
// consecutive groups pack without gaps until finalise() flushes them.
byte_t* write_scaled_probs(std::uint64_t* accumulator, std::size_t* number_of_pending_bits,
                           const double* values, const std::size_t n, const int number_of_bits,
                           byte_t* destination, byte_t* end) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint64_t value = static_cast<std::uint64_t>(values[i]);
        *accumulator |= value << *number_of_pending_bits;
        *number_of_pending_bits += static_cast<std::size_t>(number_of_bits);
        // Pending bits stay below 32 after each flush and B is at most 32, so the shifted value
        // never passes bit 63.
        if (*number_of_pending_bits >= 32) {
            GENIO_CHECK((destination+4) <= end);
            destination = write_little_endian_integer(destination, end,
                                                      static_cast<std::uint32_t>(*accumulator));
            *number_of_pending_bits -= 32;
            *accumulator >>= 32;
        }
    }
    return destination;
}

} // namespace impl

namespace {

// The messages below are formatted in a private stream so that the caller's std::cerr
// settings are neither relied upon nor changed. Each goes to standard error and becomes the
// reason of the error raised, so the caller can name what it was encoding.
std::string value_out_of_bounds(const std::size_t sample_i, const std::uint32_t entry_i,
                                const double value, const double upper_bound) {
    std::ostringstream message;
    message << std::setprecision(17) << "Sample " << sample_i << ", value " << entry_i << " is "
            << value << ", expected within bounds 0 - " << upper_bound;
    std::cerr << message.str() + ".\n";
    return message.str();
}

// Writes a multi-line listing to standard error and returns a one-line reason holding the same
// values; slack is the allowed distance of the sum from 1.
std::string bad_sum(const std::size_t sample_i, const double* values, const std::size_t count,
                    const double sum, const double slack) {
    std::ostringstream report;
    report << std::fixed << std::setprecision(17) << "These " << count << " values sum to " << sum
           << ", " << "I expected the sum to be in the range " << 1 - slack << " - " << slack + 1
           << ".\n"
           << "Values are:\n";
    for (std::size_t i = 0; i < count; ++i) {
        report << values[i] << "\n";
    }
    std::cerr << report.str();

    std::ostringstream reason;
    reason << std::fixed << std::setprecision(17) << "The " << count << " values of sample "
           << sample_i << " (";
    for (std::size_t i = 0; i < count; ++i) {
        reason << (i > 0 ? ", " : "") << values[i];
    }
    reason << ") sum to " << sum << ", outside " << 1 - slack << " - " << slack + 1;
    return reason.str();
}

// Any value other than ePerUnorderedGenotype is named as the phased order; callers pass only the
// two values set_number_of_entries has checked.
const char* order_name(const int order_type) {
    return order_type == ePerUnorderedGenotype ? "per unordered genotype"
                                               : "per phased haplotype and allele";
}

} // namespace

// m_min_ploidy starts at 63, the largest ploidy set_number_of_entries accepts, so the first sample
// lowers it; m_order_type 0 means no sample of ploidy 2 or more has fixed the order yet.
ProbabilityDataWriter::ProbabilityDataWriter(const std::uint8_t number_of_bits, const double tolerance)
    : m_buffer(0),
      m_p(0),
      m_end(0),
      m_number_of_bits(number_of_bits),
      m_tolerance(tolerance),
      m_state(eUninitialised),
      m_min_ploidy(63),
      m_max_ploidy(0),
      m_order_type(0),
      m_number_of_samples(0),
      m_number_of_alleles(0),
      m_ploidy(0),
      m_sample_i(0),
      m_number_of_entries(0),
      m_entries_per_bake(0),
      m_entry_i(0),
      m_missing(eNotSet),
      m_values(),
      m_sum(0.0),
      m_index(),
      m_accumulator(0),
      m_pending_bits(0) {}

ProbabilityDataWriter::~ProbabilityDataWriter() {}

// Writes the sample and allele counts into bytes 0-5, leaves bytes 6-7 for the ploidy range, then
// one byte per sample, then the phased flag and bit count; packed values start right after. The
// phased byte is set to 1 here and rewritten by finalise().
void ProbabilityDataWriter::initialise(const std::uint32_t nSamples, const std::uint16_t nAlleles,
                                       byte_t* buffer, byte_t* end) {
    GENIO_CHECK(m_state == eUninitialised);
    GENIO_CHECK(m_number_of_bits > 0 && m_number_of_bits <= 32);
    m_buffer = buffer;
    m_end = end;
    byte_t* p = write_little_endian_integer(m_buffer, m_end, nSamples);
    write_little_endian_integer(p, m_end, nAlleles);
    m_number_of_samples = nSamples;
    m_number_of_alleles = nAlleles;
    // Header, one byte per sample, phased flag and bit count.
    GENIO_CHECK(m_buffer + 10 + std::size_t(nSamples) <= m_end);
    m_p = m_buffer + 10 + std::size_t(nSamples);
    m_accumulator = 0;
    m_pending_bits = 0;
    // With no samples the ploidy range would stay 63 to 0 and no order would be chosen, so both
    // get fixed values.
    if (nSamples == 0) {
        m_min_ploidy = 0;
        m_order_type = ePerPhasedHaplotypePerAllele;
    }
    m_buffer[8 + std::size_t(nSamples)] = 1;
    m_buffer[9 + std::size_t(nSamples)] = m_number_of_bits;
    m_state = eInitialised;
}

// Samples must come in order from 0, one at a time; the return value is true in every case.
bool ProbabilityDataWriter::set_sample(const std::size_t i) {
    GENIO_CHECK(m_state == eInitialised || m_state == eSampleSet || m_state == eBaked);
    GENIO_CHECK(m_state == eInitialised ? i == 0 : i == m_sample_i + 1);
    GENIO_CHECK(i < m_number_of_samples);
    if (m_state == eSampleSet) {
        // The previous sample received no entries: missing, with ploidy 0.
        m_buffer[8 + m_sample_i] = 0x80;
    }
    m_sample_i = i;
    m_state = eSampleSet;
    return true;
}

void ProbabilityDataWriter::set_number_of_entries(const std::uint32_t ploidy,
                                                  const std::uint32_t number_of_entries,
                                                  const OrderType order_type,
                                                  const ValueType value_type) {
    GENIO_CHECK(m_state == eSampleSet);
    GENIO_CHECK(ploidy < 64);
    m_ploidy = ploidy;
    // The ploidy fits in the header byte's low six bits; bake() may later set bit 0x80 for
    // missing.
    m_buffer[8 + m_sample_i] = static_cast<byte_t>(ploidy);
    m_min_ploidy = std::min<std::uint8_t>(m_min_ploidy, static_cast<std::uint8_t>(ploidy));
    m_max_ploidy = std::max<std::uint8_t>(m_max_ploidy, static_cast<std::uint8_t>(ploidy));

    GENIO_CHECK(order_type == ePerUnorderedGenotype || order_type == ePerPhasedHaplotypePerAllele);
    // Haploid samples fit either order, so only samples of ploidy 2 or more decide it.
    if (ploidy >= 2) {
        // The first sample of ploidy 2 or more fixes the order for the whole block; a later sample
        // with the other order throws BGenError.
        if (m_order_type == 0) {
            m_order_type = order_type;
        } else if (m_order_type != order_type) {
            throw BGenError("Sample " + std::to_string(m_sample_i) + " of ploidy "
                            + std::to_string(ploidy) + " gives its values "
                            + order_name(order_type) + ", the block's earlier samples "
                            + order_name(m_order_type));
        }
    }
    if (value_type != eProbability) {
        throw BGenError("Sample " + std::to_string(m_sample_i) + " gives values of type "
                        + std::to_string(static_cast<int>(value_type))
                        + ", and only probabilities can be written");
    }

    m_number_of_entries = number_of_entries;
    // Unordered values form one group per sample; phased values form one group of nAlleles per
    // haplotype. For ploidy 1 both orders give nAlleles entries, so the phased branch also serves
    // an undecided order. Example: phased diploid with 2 alleles gives 4 entries baked in two
    // groups of 2.
    if (m_order_type == ePerUnorderedGenotype || ploidy == 0) {
        m_entries_per_bake = number_of_entries;
    } else {
        m_entries_per_bake = m_number_of_alleles;
    }
    // A group is held in m_values until baked, so it may not exceed max_entries_per_bake.
    GENIO_CHECK(m_entries_per_bake <= max_entries_per_bake);
    m_entry_i = 0;
    m_missing = eNotSet;
    m_sum = 0.0;
    m_state = eNumberOfEntriesSet;
}

// Entries must arrive in order within each group: entry_i modulo the group size must equal the
// next slot. The value joins the running sum before the bounds check, but an out-of-range value
// throws before the group can be baked.
void ProbabilityDataWriter::set_value(const std::uint32_t entry_i, const double value) {
    GENIO_CHECK(m_state == eNumberOfEntriesSet || m_state == eValueSet || m_state == eBaked);
    GENIO_CHECK(m_missing == eNotSet || m_missing == eNotMissing);
    GENIO_CHECK(m_entry_i < m_entries_per_bake);
    GENIO_CHECK(entry_i < m_number_of_entries);
    GENIO_CHECK(entry_i % m_entries_per_bake == m_entry_i);

    m_values[m_entry_i++] = value;
    m_sum += value;
    if (std::isnan(value) || value < 0.0 || value > 1.0 + m_tolerance) {
        throw BGenError(value_out_of_bounds(m_sample_i, entry_i, value, 1.0 + m_tolerance));
    }
    // Zeros leave the missing state unset, so a group of only zeros is stored as missing.
    if (value != 0.0) {
        m_missing = eNotMissing;
    }
    complete_entry();
}

// After a group's last value the group is baked and the counters reset, so the next group of the
// same sample can start; otherwise the writer waits for more values.
void ProbabilityDataWriter::complete_entry() {
    if (m_entry_i == m_entries_per_bake) {
        bake(m_values, m_entries_per_bake, m_sum);
        m_entry_i = 0;
        m_sum = 0.0;
        m_missing = eNotSet;
        m_state = eBaked;
    } else {
        m_state = eValueSet;
    }
}

// A missing entry is stored as 0.0, so the zero bits that bake() packs for a missing group come
// from the same array.
void ProbabilityDataWriter::set_value(const std::uint32_t entry_i, MissingValue) {
    GENIO_CHECK(m_state == eNumberOfEntriesSet || m_state == eValueSet || m_state == eBaked);
    // A group is either wholly missing or wholly given.
    GENIO_CHECK(m_entry_i == 0 || m_missing == eMissing);
    GENIO_CHECK(m_entry_i < m_entries_per_bake);
    GENIO_CHECK(entry_i < m_number_of_entries);
    GENIO_CHECK(entry_i % m_entries_per_bake == m_entry_i);

    m_values[m_entry_i++] = 0.0;
    m_missing = eMissing;
    complete_entry();
}

// Missing groups keep their zeros and set the sample's missing bit. Otherwise the sum must lie
// within count * tolerance of 1, and the values are divided by it and rounded. Example: tolerance
// 0.001 and 3 values allow sums from 0.997 to 1.003.
void ProbabilityDataWriter::bake(double* values, const std::size_t count, const double sum) {
    if (m_missing == eNotSet || m_missing == eMissing) {
        // Nothing but zeros: stored as zero bits and flagged missing.
        m_buffer[8 + m_sample_i] |= 0x80;
    } else {
        const double slack = count * m_tolerance;
        if (std::isnan(sum) || sum > 1.0 + slack || sum < 1.0 - slack) {
            throw BGenError(bad_sum(m_sample_i, values, count, sum, slack));
        }
        for (std::size_t i = 0; i < count; ++i) {
            values[i] /= sum;
        }
        impl::compute_approximate_probabilities(values, m_index, count, m_number_of_bits);
    }
    // Both paths pack the group, so a missing group still takes n - 1 fields of zero bits.
    m_p = impl::write_scaled_probs(&m_accumulator, &m_pending_bits, values, count,
                                   m_number_of_bits, m_p, m_end);
}

void ProbabilityDataWriter::finalise() {
    // A block whose samples never fixed an order, all of ploidy below 2 or none at all, is stored
    // as phased.
    if (m_order_type == 0) {
        m_order_type = ePerPhasedHaplotypePerAllele;
    }
    if (m_buffer != 0) {
        m_buffer[8 + std::size_t(m_number_of_samples)]
            = (m_order_type == ePerPhasedHaplotypePerAllele) ? 1 : 0;
        m_buffer[9 + std::size_t(m_number_of_samples)] = m_number_of_bits;
    }
    // The block may close only after a complete group, with no samples at all, or right after a
    // sample declared zero entries.
    const bool accepted = m_state == eBaked
                          || (m_state == eInitialised && m_number_of_samples == 0)
                          || (m_state == eNumberOfEntriesSet && m_number_of_entries == 0);
    if (!accepted) {
        std::ostringstream message;
        message << "genio::bgen::v12::ProbabilityDataWriter::finalise(): m_number_of_samples = "
                << m_number_of_samples << " m_state = " << m_state
                << " m_number_of_entries = " << m_number_of_entries
                << " m_entries_per_bake = " << m_entries_per_bake << " m_entry_i = " << m_entry_i
                << " m_order_type = " << m_order_type << " m_ploidy = " << m_ploidy << ".\n";
        std::cerr << message.str();
        throw BGenError("The block was closed before sample " + std::to_string(m_sample_i)
                        + " was complete (writer state " + std::to_string(m_state) + ", "
                        + std::to_string(m_entry_i) + " of "
                        + std::to_string(m_entries_per_bake) + " values given)");
    }
    // Leftover bits go out as whole bytes, low byte first, zero-padded to the byte boundary.
    // Example: 12 pending bits write 2 bytes.
    if (m_pending_bits > 0) {
        const std::size_t nBytes = (m_pending_bits + 7) / 8;
        GENIO_CHECK((m_p+nBytes) <= m_end);
        for (std::size_t i = 0; i < nBytes; ++i) {
            m_p[i] = static_cast<byte_t>(m_accumulator >> (8 * i));
        }
        m_p += nBytes;
        m_accumulator = 0;
        m_pending_bits = 0;
    }
    // The ploidy range is written only now, once every sample has been seen.
    m_buffer[6] = m_min_ploidy;
    m_buffer[7] = m_max_ploidy;
    m_state = eFinalised;
}

// Ends at the last packed byte, not at the end of the buffer.
std::pair<const byte_t*, const byte_t*> ProbabilityDataWriter::repr() const {
    return std::make_pair(m_buffer, m_p);
}

} // namespace v12

namespace v11 {
namespace impl {

// Layout 0 scales probabilities by 10000 and layout 1 by 32768; other layouts stop the program.
double get_probability_conversion_factor(const std::uint32_t flags) {
    const std::uint32_t layout = flags & e_LayoutMask;
    GENIO_CHECK(layout == e_Layout0 || layout == e_Layout1);
    return layout == e_Layout0 ? 10000.0 : 32768.0;
}

} // namespace impl

ProbabilityDataWriter::ProbabilityDataWriter()
    : m_buffer(0),
      m_p(0),
      m_end(0),
      m_state(eUninitialised),
      m_number_of_samples(0),
      m_sample_i(0),
      m_entry_i(0),
      m_missing(eNotSet),
      m_values() {}

ProbabilityDataWriter::~ProbabilityDataWriter() {}

// Layout 1 has no per-block header, so packing starts at the buffer's front; only two alleles are
// allowed.
void ProbabilityDataWriter::initialise(const std::uint32_t nSamples, const std::uint16_t nAlleles,
                                       byte_t* buffer, byte_t* end) {
    GENIO_CHECK(m_state == eUninitialised);
    GENIO_CHECK(nAlleles == 2);
    m_buffer = buffer;
    m_p = buffer;
    m_end = end;
    m_number_of_samples = nSamples;
    m_state = eInitialised;
}

bool ProbabilityDataWriter::set_sample(const std::size_t i) {
    GENIO_CHECK(m_state == eInitialised || m_state == eSampleSet || m_state == eBaked);
    GENIO_CHECK(m_state == eInitialised ? i == 0 : i == m_sample_i + 1);
    GENIO_CHECK(i < m_number_of_samples);
    if (m_state == eSampleSet) {
        // The previous sample received no entries: it is stored as three zeros.
        m_values[0] = m_values[1] = m_values[2] = 0.0;
        bake();
    }
    m_sample_i = i;
    m_state = eSampleSet;
    return true;
}

// Accepts only diploid samples with three unordered entries; another ploidy throws BGenError, and
// the other mismatches stop the program.
void ProbabilityDataWriter::set_number_of_entries(const std::uint32_t ploidy,
                                                  const std::uint32_t number_of_entries,
                                                  const OrderType order_type, ValueType) {
    GENIO_CHECK(m_state == eSampleSet);
    if (ploidy != 2) {
        throw BGenError("Layout 1 holds diploid samples only, and sample " + std::to_string(m_sample_i)
                        + " has ploidy " + std::to_string(ploidy));
    }
    GENIO_CHECK(number_of_entries == 3);
    GENIO_CHECK(order_type == ePerUnorderedGenotype);
    m_entry_i = 0;
    m_missing = eNotSet;
    m_state = eNumberOfEntriesSet;
}

// Entries must come as 0, 1, 2; the third bakes the sample. Unlike v12, values are neither
// range-checked nor normalised here.
void ProbabilityDataWriter::set_value(const std::uint32_t entry_i, const double value) {
    GENIO_CHECK(m_state == eNumberOfEntriesSet || m_state == eValueSet);
    GENIO_CHECK(m_missing == eNotSet || m_missing == eNotMissing);
    GENIO_CHECK(entry_i == m_entry_i && m_entry_i < 3);
    m_values[m_entry_i++] = value;
    if (value != 0.0) {
        m_missing = eNotMissing;
    }
    if (m_entry_i == 3) {
        bake();
        m_state = eBaked;
    } else {
        m_state = eValueSet;
    }
}

void ProbabilityDataWriter::set_value(const std::uint32_t entry_i, MissingValue) {
    GENIO_CHECK(m_state == eNumberOfEntriesSet || m_state == eValueSet);
    GENIO_CHECK(m_entry_i == 0 || m_missing == eMissing);
    GENIO_CHECK(entry_i == m_entry_i && m_entry_i < 3);
    m_values[m_entry_i++] = 0.0;
    m_missing = eMissing;
    if (m_entry_i == 3) {
        bake();
        m_state = eBaked;
    } else {
        m_state = eValueSet;
    }
}

// Each value is scaled by 32768 and rounded half up to 16 bits; negatives and NaN become 0 and
// anything above 65535 is capped. Example: 0.25 becomes 8192 and 1.0 becomes 32768.
void ProbabilityDataWriter::bake() {
    GENIO_CHECK(m_p + 6 <= m_end);
    for (std::size_t i = 0; i < 3; ++i) {
        const double scaled = m_values[i] * 32768.0;
        std::uint16_t stored = 0;
        if (!(scaled >= 0.0)) { // negative, or NaN
            stored = 0;
        } else if (scaled > 65535.0) {
            stored = 65535;
        } else {
            stored = static_cast<std::uint16_t>(scaled + 0.5);
        }
        m_p = write_little_endian_integer(m_p, m_end, stored);
    }
}

// Needs the last sample to have all three values, unless there are no samples.
void ProbabilityDataWriter::finalise() {
    GENIO_CHECK(m_state == eBaked || (m_state == eInitialised && m_number_of_samples == 0));
    m_state = eFinalised;
}

std::pair<const byte_t*, const byte_t*> ProbabilityDataWriter::repr() const {
    return std::make_pair(m_buffer, m_p);
}

} // namespace v11
} // namespace bgen
} // namespace genio
