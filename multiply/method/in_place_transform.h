// What the in-place input transforms (centering, equilibration) share: the
// lifecycle of their process-wide state and the pool jobs that divide the
// side among themselves.
//
// A transform changes A and B in place and gives them back bit for bit:
// prepare(n) -> transform -> recover -> transform -> ... ; release returns
// to unprepared from anywhere, restoring A and B first when they still hold
// transformed values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "multiply/method/square_view.h"
#include "multiply/pan_adapter/pool.h"

namespace in_place_transform {

// The most pool jobs of a transform: W = min(n, kMaxJobs).
constexpr int kMaxJobs = 256;

// The fields and steps every transform state has.
struct State {
    std::uint64_t side = 0;       // n of the prepared state; 0 = not prepared
    std::int32_t jobs = 0;        // pool job count, min(n, kMaxJobs)
    bool transformed = false;     // a transform completed; recover is allowed
    bool inputs_changed = false;  // A and B hold transformed values and must be restored
    std::uint64_t bytes = 0;      // bytes of the state's vectors

    // Indices [w·count/W, (w+1)·count/W) of job w.
    square_view::Range share(int w, std::uint64_t count) const { return square_view::job_range(w, jobs, count); }
    // Bytes of an n x n view.
    square_view::Span span_of(const float* p, std::uint64_t ld) const { return square_view::span_of(p, ld, side); }
    // Runs job(0 .. jobs - 1) on the Pan pool.
    void run(pan_adapter::JobFn job) const { pan_adapter::run_jobs(jobs, job); }

    // After a recover: when the inputs still hold transformed values, runs
    // `restore` on the pool and clears inputs_changed and transformed.
    void restore_inputs(pan_adapter::JobFn restore) {
        if (!inputs_changed) return;
        run(restore);
        inputs_changed = transformed = false;
    }
    // The same on an error path: never throws, and restores on the calling
    // thread when the pool cannot run, since the inputs must come back.
    void restore_inputs_now(pan_adapter::JobFn restore) noexcept {
        if (!inputs_changed) return;
        try {
            run(restore);
        } catch (...) {
            for (int w = 0; w < jobs; ++w) restore(w);
        }
        inputs_changed = transformed = false;
    }
    // Zeroes the shared fields (the release of a state, once its vectors are freed).
    void clear() {
        side = 0;
        jobs = 0;
        transformed = inputs_changed = false;
        bytes = 0;
    }
};

// Prepares `state` for side n: n in 1..2^31-1 (else std::invalid_argument
// `invalid`); already prepared for n (`prepared`): nothing happens.
// Otherwise `release` first, then side and jobs set and `allocate` run; a
// failure releases again and passes on.
template <class Allocate>
void prepare(State& state, std::uint64_t n, const char* invalid, bool prepared, void (*release)() noexcept,
             Allocate allocate) {
    if (n < 1 || n > 2147483647u) throw std::invalid_argument(invalid);
    if (state.side == n && prepared) return;
    release();
    try {
        state.side = n;
        state.jobs = static_cast<std::int32_t>(std::min<std::uint64_t>(n, kMaxJobs));
        allocate();
    } catch (...) {
        release();
        throw;
    }
}

}  // namespace in_place_transform
