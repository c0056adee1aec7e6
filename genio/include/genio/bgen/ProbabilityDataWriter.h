#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "genio/bgen/types.h"

namespace genio {
namespace bgen {
namespace impl {

/// Number of ways of choosing k of n (k >= 1), with integer division at every step:
/// C(n, 1) = n, C(n, k) = n * C(n - 1, k - 1) / k.
std::uint64_t n_choose_k(std::uint64_t n, std::uint64_t k);

/// Interface of the writers that encode one variant's probabilities into probability data.
///
/// Calling order: initialise(); for each sample i = 0, 1, ... in order: set_sample(i),
/// set_number_of_entries(), set_value() for entries 0, 1, 2, ...; finalise(); repr().
/// A call out of this order stops the process (internal check).
class ProbabilityDataWriterBase {
public:
    /// Writer states, in the order a well-behaved caller passes through them.
    enum State {
        eUninitialised = 0,
        eInitialised = 1,
        eSampleSet = 2,
        eNumberOfEntriesSet = 3,
        eValueSet = 4,
        eBaked = 5,
        eFinalised = 6
    };
    /// Missingness of the group of values being collected.
    enum Missing {
        eNotSet = 0,    ///< no value other than 0 seen yet
        eMissing = 1,   ///< values given as missing
        eNotMissing = 2 ///< at least one value other than 0 given
    };

    virtual ~ProbabilityDataWriterBase();

    /// Starts a block of `nSamples` samples and `nAlleles` alleles in [buffer, end).
    virtual void initialise(std::uint32_t nSamples, std::uint16_t nAlleles, byte_t* buffer,
                            byte_t* end) = 0;
    /// Moves to sample i (0 first, then the next index each time); always returns true.
    virtual bool set_sample(std::size_t i) = 0;
    /// Declares the current sample's ploidy and the number of values that follow.
    virtual void set_number_of_entries(std::uint32_t ploidy, std::uint32_t number_of_entries,
                                       OrderType order_type, ValueType value_type) = 0;
    /// Gives entry `entry_i` of the current sample as missing.
    virtual void set_value(std::uint32_t entry_i, MissingValue value) = 0;
    /// Gives entry `entry_i` of the current sample.
    virtual void set_value(std::uint32_t entry_i, double value) = 0;
    /// Completes the block.
    virtual void finalise() = 0;
    /// The block's first byte and the current write position.
    virtual std::pair<const byte_t*, const byte_t*> repr() const = 0;
};

} // namespace impl

namespace v12 {
namespace impl {

/// Scales `n` probabilities that sum to 1 by 2^B - 1 and rounds them to integers that sum to
/// exactly 2^B - 1: the values with the largest fractional parts go up, the others down
/// (equal fractional parts: the lower index goes up first). `index` needs room for n entries.
void compute_approximate_probabilities(double* values, std::size_t* index, std::size_t n,
                                       int number_of_bits);

/// Appends the first n - 1 of the integer `values` (the last is implied) to the bit stream as
/// B-bit fields, least significant bit first. Whole 32-bit words are stored at `destination`
/// as they fill up; the remaining bits stay in `accumulator` and `number_of_pending_bits`.
/// Returns the new destination.
byte_t* write_scaled_probs(std::uint64_t* accumulator, std::size_t* number_of_pending_bits,
                           const double* values, std::size_t n, int number_of_bits,
                           byte_t* destination, byte_t* end);

} // namespace impl

/// Layout-2 probability writer: each probability is stored with a fixed number of bits.
///
/// The values of a sample (unordered genotypes) or of a haplotype (phased data) are checked,
/// normalised, rounded to integers summing to 2^B - 1 and packed into one bit stream; a group
/// whose values are all zero or missing is written as a missing sample. Values outside
/// [0, 1 + tolerance] and groups whose sum misses 1 by more than n * tolerance raise
/// BGenError after a description on standard error. Allocates nothing.
class ProbabilityDataWriter : public genio::bgen::impl::ProbabilityDataWriterBase {
public:
    /// Largest number of values in one group.
    static constexpr std::size_t max_entries_per_bake = 100;

    /// `number_of_bits` per stored probability (1 to 32); `tolerance` is the allowed excess of
    /// a value over 1.
    ProbabilityDataWriter(std::uint8_t number_of_bits, double tolerance);
    ~ProbabilityDataWriter() override;

    void initialise(std::uint32_t nSamples, std::uint16_t nAlleles, byte_t* buffer,
                    byte_t* end) override;
    bool set_sample(std::size_t i) override;
    void set_number_of_entries(std::uint32_t ploidy, std::uint32_t number_of_entries,
                               OrderType order_type, ValueType value_type) override;
    void set_value(std::uint32_t entry_i, MissingValue value) override;
    void set_value(std::uint32_t entry_i, double value) override;
    void finalise() override;
    std::pair<const byte_t*, const byte_t*> repr() const override;

private:
    void bake(double* values, std::size_t count, double sum);
    /// After a value was stored: bakes the group once it is full, else waits for the next value.
    void complete_entry();

    byte_t* m_buffer;
    byte_t* m_p;
    byte_t* m_end;
    std::uint8_t m_number_of_bits;
    double m_tolerance;
    int m_state;
    std::uint8_t m_min_ploidy;
    std::uint8_t m_max_ploidy;
    int m_order_type;
    std::uint32_t m_number_of_samples;
    std::uint32_t m_number_of_alleles;
    std::uint32_t m_ploidy;
    std::size_t m_sample_i;
    std::size_t m_number_of_entries;
    std::size_t m_entries_per_bake;
    std::size_t m_entry_i;
    int m_missing;
    double m_values[max_entries_per_bake];
    double m_sum;
    std::size_t m_index[max_entries_per_bake];
    std::uint64_t m_accumulator;
    std::size_t m_pending_bits;
};

} // namespace v12

namespace v11 {
namespace impl {

/// Factor between a probability and its stored integer: 10000 in layout 0, 32768 in layout 1.
double get_probability_conversion_factor(std::uint32_t flags);

} // namespace impl

/// Layout-1 probability writer: diploid biallelic samples only, three 16-bit values each
/// (probability times 32768, rounded and clamped to 0..65535). Missing values are stored as 0.
class ProbabilityDataWriter : public genio::bgen::impl::ProbabilityDataWriterBase {
public:
    ProbabilityDataWriter();
    ~ProbabilityDataWriter() override;

    void initialise(std::uint32_t nSamples, std::uint16_t nAlleles, byte_t* buffer,
                    byte_t* end) override;
    bool set_sample(std::size_t i) override;
    void set_number_of_entries(std::uint32_t ploidy, std::uint32_t number_of_entries,
                               OrderType order_type, ValueType value_type) override;
    void set_value(std::uint32_t entry_i, MissingValue value) override;
    void set_value(std::uint32_t entry_i, double value) override;
    void finalise() override;
    std::pair<const byte_t*, const byte_t*> repr() const override;

private:
    void bake();

    byte_t* m_buffer;
    byte_t* m_p;
    byte_t* m_end;
    int m_state;
    std::uint32_t m_number_of_samples;
    std::size_t m_sample_i;
    std::size_t m_entry_i;
    int m_missing;
    double m_values[3];
};

} // namespace v11
} // namespace bgen
} // namespace genio
