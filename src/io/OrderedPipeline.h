#pragma once

// Work that is read in order, done in parallel and written in order: one thread reads blocks
// one after the other, worker threads process them in whatever order they get them, and the
// calling thread writes them strictly in the order they were read. A fixed number of blocks is
// in flight at any time, so memory does not grow with the work.
//
// Errors travel with their block. A step that fails throws after leaving its block holding the
// work before the failure: a block whose reading failed is still processed as far as it was
// read, and write() gets every block as far as it was processed. The error is raised on the
// calling thread once everything before it has been written, a processing error before a
// reading error of the same block, so the error of the earliest failing part always wins,
// exactly as if the whole work had run on one thread. After a failure no further block is
// read or processed, every thread is joined, and then the error is raised.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/Exception.h"

/// Stages of one pipeline run, each called with the block it works on:
///   bool read(Block&):             fills the next block; false when there is nothing left to
///                                  read (the block is then not used). Called on one thread,
///                                  for one block after the other.
///   void process(Worker&, Block&): one worker thread's work on one block, with its state.
///   void write(Block&):            the calling thread's use of a finished block, in order.
/// Workers is an indexable container of worker states (size() and operator[]): one worker
/// thread each, and a reading thread besides. With a single worker state nothing is started:
/// the calling thread reads, processes and writes one block after the other.
template <typename Block, typename Workers, typename Read, typename Process, typename Write>
class OrderedPipeline {
public:
    /// blocks_in_flight: how many blocks may be read and not yet written (at least one per
    /// worker).
    OrderedPipeline(Workers& workers, std::size_t blocks_in_flight, Read read, Process process, Write write)
        : m_workers(workers),
          m_slots(workers.size() > 1 ? std::max<std::size_t>(blocks_in_flight, workers.size()) : 1),
          m_read(read),
          m_process(process),
          m_write(write) {}

    void run() {
        if (m_workers.size() <= 1) runHere();
        else runThreads();
    }

private:
    struct Slot {
        Block block;
        std::exception_ptr error;       ///< what write() raises once the block is written
        std::exception_ptr read_error;  ///< the reading error, raised unless processing failed first
        bool done = false;
    };

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    Workers& m_workers;
    std::vector<Slot> m_slots;
    Read m_read;
    Process m_process;
    Write m_write;

    // Shared state of a threaded run, guarded by m_mutex. Block b lives in slot b % size.
    std::mutex m_mutex;
    std::condition_variable m_block_read;  ///< a block was read, or reading ended
    std::condition_variable m_block_done;  ///< a block was processed, or reading ended
    std::condition_variable m_slot_free;   ///< a block was written, or the run stops
    std::size_t m_next_read = 0;           ///< blocks read so far
    std::size_t m_next_process = 0;        ///< blocks handed to a worker so far
    std::size_t m_next_write = 0;          ///< blocks written so far
    bool m_read_end = false;               ///< nothing more will be read
    bool m_stop = false;                   ///< the calling thread stopped writing: do nothing more
    std::size_t m_failed_block = kNone;    ///< the first block known to fail

    // Reads one block; leaves a reading error in the slot. False at the end of the input.
    bool readBlock(Slot& slot) {
        slot.error = slot.read_error = nullptr;
        try {
            return m_read(slot.block);
        } catch (...) {
            slot.read_error = std::current_exception();
            return true;
        }
    }

    // Processes one block (as far as it was read); leaves the error to raise in the slot.
    template <typename Worker>
    void processBlock(Worker& worker, Slot& slot) {
        try {
            m_process(worker, slot.block);
        } catch (...) {
            slot.error = std::current_exception();
        }
        if (!slot.error) slot.error = slot.read_error;
    }

    void runHere() {
        Slot& slot = m_slots[0];
        while (readBlock(slot)) {
            processBlock(m_workers[0], slot);
            m_write(slot.block);
            if (slot.error) std::rethrow_exception(slot.error);
        }
    }

    void runThreads() {
        std::vector<std::thread> threads;
        threads.reserve(m_workers.size() + 1);
        std::exception_ptr error;
        try {
            startThread(threads, [this] { readAll(); });
            for (std::size_t t = 0; t < m_workers.size(); ++t) startThread(threads, [this, t] { work(m_workers[t]); });
            writeAll();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_slot_free.notify_all();
        m_block_read.notify_all();
        for (std::thread& thread : threads) thread.join();
        if (error) std::rethrow_exception(error);
    }

    template <typename Body>
    void startThread(std::vector<std::thread>& threads, Body body) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            throw Exception("Could not start output thread " + std::to_string(threads.size()) + " of " +
                            std::to_string(m_workers.size() + 1) + ".");
        }
    }

    // The reading thread: every block in order, as long as a slot is free for it.
    void readAll() {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_slot_free.wait(lock, [&] {
                    return m_stop || m_failed_block != kNone || m_next_read < m_next_write + m_slots.size();
                });
                if (m_stop || m_failed_block != kNone) break;
                index = m_next_read;
            }
            Slot& slot = m_slots[index % m_slots.size()];
            const bool more = readBlock(slot);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!more) break;
            ++m_next_read;
            if (slot.read_error) {
                fail(index);  // nothing after the block that could not be read
                break;
            }
            m_block_read.notify_one();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_read_end = true;
        m_block_read.notify_all();
        m_block_done.notify_all();
    }

    // A worker thread: process read blocks, in whatever order they come.
    template <typename Worker>
    void work(Worker& worker) {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_block_read.wait(lock, [&] { return m_stop || m_next_process < m_next_read || m_read_end; });
                if (m_stop || m_next_process == m_next_read) return;  // stopped, or nothing left to read
                index = m_next_process++;
            }
            Slot& slot = m_slots[index % m_slots.size()];
            bool skip;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                skip = m_stop || m_failed_block < index;  // nothing after a failed block is needed
            }
            if (!skip) processBlock(worker, slot);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (slot.error) fail(index);
                slot.done = true;
            }
            m_block_done.notify_all();
        }
    }

    // The calling thread: every block in order, until the end of the input or an error.
    void writeAll() {
        for (;;) {
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                slot = &m_slots[m_next_write % m_slots.size()];
                m_block_done.wait(lock, [&] { return slot->done || (m_read_end && m_next_write == m_next_read); });
                if (!slot->done) return;  // every block read has been written
            }
            m_write(slot->block);
            if (slot->error) std::rethrow_exception(slot->error);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                slot->done = false;
                ++m_next_write;
            }
            m_slot_free.notify_all();
        }
    }

    // Called under m_mutex: no block after `index` is read or processed any more.
    void fail(std::size_t index) {
        if (index < m_failed_block) m_failed_block = index;
        m_slot_free.notify_all();
    }
};

/// Runs read, process and write as an OrderedPipeline over the given worker states.
template <typename Block, typename Workers, typename Read, typename Process, typename Write>
void run_ordered(Workers& workers, std::size_t blocks_in_flight, Read read, Process process, Write write) {
    OrderedPipeline<Block, Workers, Read, Process, Write>(workers, blocks_in_flight, read, process, write).run();
}
