#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"

/// Where a run stands, for the message of an allocation that fails: the main thread moves it on
/// (the input phase from WindowData's constructor) and every caller leaves it at Input.
enum class RunStage { Input, Selection, Model, Output };
extern RunStage run_stage;

/// Drives one run: options and window in the constructor, then the model phase (on this
/// thread or on worker threads), the output phase and the timing summary in run().
class caller {
public:
    ArgumentsParser params;
    WindowData window;
    uint32_t n_samples;
    std::vector<std::vector<float>> hapcopy;  ///< copying lengths, one row per target haplotype
    uint32_t next_sample = 0;                 ///< next target sample to hand out; guarded by mutex
    std::vector<pthread_t> threads;
    std::mutex mutex;                         ///< guards next_sample, worker_error and the progress line
    std::exception_ptr worker_error;          ///< the first error raised by a worker; guarded by mutex

    caller(int argc, char** argv);
    ~caller();
    caller(const caller&) = delete;
    caller& operator=(const caller&) = delete;

    void run();
    void loop_hmm_standard();
    void loop_hmm_hapcopy();
    void print_hapcopy();

private:
    void run_phases();
    void size_hapcopy();
    void run_workers(void* (*routine)(void*));
    void write_output();
};

void* impute_callback(void* arg);
void* impute_callback_with_hapcopy(void* arg);
