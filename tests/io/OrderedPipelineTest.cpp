// The pipeline of the output phase on its own: blocks written strictly in the order they were
// read whatever the thread count, a bounded number in flight, and of several failures the one
// the same work on one thread would have met first.
#include "io/OrderedPipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kItemsPerBlock = 4;

struct TestBlock {
    int index = -1;
    std::vector<int> items;      ///< item numbers read into the block
    std::vector<int> processed;  ///< the same items, once processed
};

struct TestWorker {
    int blocks = 0;
};

// A run over n_blocks blocks of kItemsPerBlock items, where reading item `read_fails` (if not
// -1), processing item `process_fails` or writing block `write_fails` throws. Items are numbered
// across blocks, so "item" plays the part of a marker.
struct PipelineRun {
    int n_blocks = 20;
    int threads = 1;
    std::size_t in_flight = 8;
    int read_fails = -1;
    int process_fails = -1;
    int write_fails = -1;

    std::vector<int> written;  ///< items written, in order
    int blocks_read = 0;
    std::size_t most_in_flight = 0;
    std::string error;

    void go() {
        std::deque<TestWorker> workers(static_cast<std::size_t>(threads));
        std::mutex mutex;
        int next_block = 0;
        int blocks_written = 0;
        auto read = [&](TestBlock& block) {
            if (next_block == n_blocks) return false;
            block.index = next_block++;
            block.items.clear();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++blocks_read;
                most_in_flight = std::max(most_in_flight, static_cast<std::size_t>(blocks_read - blocks_written));
            }
            for (int k = 0; k < kItemsPerBlock; ++k) {
                const int item = block.index * kItemsPerBlock + k;
                if (item == read_fails) throw std::runtime_error("read " + std::to_string(item));
                block.items.push_back(item);
            }
            return true;
        };
        auto process = [&](TestWorker& worker, TestBlock& block) {
            ++worker.blocks;
            block.processed.clear();
            // Uneven work, so that blocks finish out of order.
            std::this_thread::sleep_for(std::chrono::microseconds((block.index * 7919) % 5 * 200));
            for (const int item : block.items) {
                if (item == process_fails) throw std::runtime_error("process " + std::to_string(item));
                block.processed.push_back(item);
            }
        };
        auto write = [&](TestBlock& block) {
            if (block.index == write_fails) throw std::runtime_error("write " + std::to_string(block.index));
            written.insert(written.end(), block.processed.begin(), block.processed.end());
            std::lock_guard<std::mutex> lock(mutex);
            ++blocks_written;
        };
        try {
            run_ordered<TestBlock>(workers, in_flight, read, process, write);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
};

std::vector<int> items_below(int n) {
    std::vector<int> items(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
    return items;
}

class PipelineThreads : public ::testing::TestWithParam<int> {};

TEST_P(PipelineThreads, WritesEveryBlockOnceInReadOrderWithABoundedNumberInFlight) {
    PipelineRun run;
    run.n_blocks = 97;
    run.threads = GetParam();
    run.in_flight = 3 * static_cast<std::size_t>(GetParam());
    run.go();
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.written, items_below(97 * kItemsPerBlock));
    EXPECT_EQ(run.blocks_read, 97);
    EXPECT_LE(run.most_in_flight, std::max<std::size_t>(run.in_flight, 1));
}

INSTANTIATE_TEST_SUITE_P(Threads, PipelineThreads, ::testing::Values(1, 2, 3, 8));

TEST(Pipeline, NothingToReadWritesNothing) {
    for (const int threads : {1, 4}) {
        PipelineRun run;
        run.n_blocks = 0;
        run.threads = threads;
        run.go();
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(run.written.empty());
    }
}

// Failures at the given items (and write failures at blocks): the error raised and the items
// written before it, the same for every thread count.
struct FailureCase {
    const char* name;
    int read_fails, process_fails, write_fails;
    std::string error;
    int written_items;  ///< items 0 .. written_items - 1 are written
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PipelineFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PipelineFailure, RaisesTheFirstErrorAfterWritingEverythingBeforeIt) {
    const FailureCase& c = GetParam();
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        PipelineRun run;
        run.n_blocks = 40;
        run.threads = threads;
        run.in_flight = 2 * static_cast<std::size_t>(threads);
        run.read_fails = c.read_fails;
        run.process_fails = c.process_fails;
        run.write_fails = c.write_fails;
        run.go();
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.written, items_below(c.written_items));
        // Reading stops at a failure: at most the blocks in flight are read past it.
        const int first_failing_block = std::min({c.read_fails < 0 ? 40 : c.read_fails / kItemsPerBlock,
                                                  c.process_fails < 0 ? 40 : c.process_fails / kItemsPerBlock,
                                                  c.write_fails < 0 ? 40 : c.write_fails});
        EXPECT_LE(run.blocks_read, first_failing_block + 1 + static_cast<int>(run.in_flight));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineFailure,
    ::testing::Values(
        // A block that cannot be read whole is still processed and written up to the failure.
        FailureCase{"ReadFailure", 53, -1, -1, "read 53", 53},
        FailureCase{"ProcessFailure", -1, 70, -1, "process 70", 70},
        FailureCase{"WriteFailure", -1, -1, 9, "write 9", 9 * kItemsPerBlock},
        // Of two failures the earlier item's wins, whichever step met it.
        FailureCase{"ProcessingBeforeAReadFailure", 90, 30, -1, "process 30", 30},
        FailureCase{"ReadingBeforeAProcessFailure", 30, 90, -1, "read 30", 30},
        FailureCase{"ProcessingBeforeAReadFailureInTheSameBlock", 43, 41, -1, "process 41", 41},
        FailureCase{"ProcessingAfterAReadFailureInTheSameBlockIsNeverMet", 41, 43, -1, "read 41", 41},
        FailureCase{"WritingBeforeAProcessFailure", -1, 90, 3, "write 3", 3 * kItemsPerBlock},
        FailureCase{"ProcessingBeforeAWriteFailure", -1, 13, 30, "process 13", 13},
        FailureCase{"FailureInTheFirstItem", -1, 0, -1, "process 0", 0},
        FailureCase{"FailureInTheLastItem", 159, -1, -1, "read 159", 159}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Pipeline, OneThreadRunsEverythingOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    std::deque<TestWorker> workers(1);
    int next = 0;
    bool elsewhere = false;
    auto here = [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; };
    run_ordered<TestBlock>(
        workers, 4,
        [&](TestBlock& block) {
            here();
            block.index = next;
            return next++ < 5;
        },
        [&](TestWorker&, TestBlock&) { here(); }, [&](TestBlock&) { here(); });
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(next, 6);
}

}  // namespace
