/*
 * Runs one prepared multiplication method on the shared problem and times it. execute_method can
 * centre and then equilibrate A and B in place. It then dispatches to exactly one product route:
 * native AOCL sgemm, agg1, whole-matrix Pan, Strassen or dense AOCL tiles. It undoes the two
 * transforms in reverse order, and for scaled runs has the guard check C against the restored
 * inputs. phase_timers and the published counters are cleared at the start, so end_checks compares
 * only this run's executed counts with what the method's shape implies; the native route's thread
 * pin and AOCL settings are returned by NativeRestore on every exit.
 */
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/cpus.h"
#include "multiply/blas/aocl_backend.h"
#include "multiply/method/center.h"
#include "multiply/method/equil.h"
#include "multiply/method/guard.h"
#include "multiply/method/method_run.h"
#include "multiply/method/problem.h"
#include "multiply/method/strassen.h"
#include "multiply/pan_adapter/pan_engine.h"
#include "multiply/pan_adapter/pool.h"

// Cleared at the start of every execute_method; end_checks reads its product, pair and run counts
// after the route has finished.
PhaseTimers phase_timers;
// Loop ways for the native route; run_native calls set_loop_ways only when the first is nonzero,
// and NativeRestore gives back the values held before the run.
std::int32_t native_ways[3] = {0, 0, 0};

namespace {

// Puts the main thread back where it was after the native route: one AOCL
// thread, its saved affinity, the saved ways. On success finish() does it and
// a refused thread setting fails the run; on a failure path the destructor
// does it and the exception already on its way is the one that counts.
struct NativeRestore {
    cpu_set_t affinity;
    std::int32_t ways[3];
    bool armed = true;
    // Aborts rather than throws, because it also runs from the destructor while another exception
    // may be unwinding.
    void put_back() noexcept {
        if (sched_setaffinity(0, sizeof(affinity), &affinity) != 0) std::abort();
        std::memcpy(native_ways, ways, sizeof(ways));
    }
    void finish() {
        // Disarmed first, so the destructor adds nothing whether set_threads succeeds or throws;
        // put_back runs on both paths.
        armed = false;
        try {
            aocl_backend::set_threads(1);
        } catch (...) {
            put_back();
            throw;
        }
        put_back();
    }
    ~NativeRestore() {
        if (!armed) return;
        try {
            aocl_backend::set_threads(1);
        } catch (...) {
            // The exception already under way is the one reported.
        }
        put_back();
    }
};

// Each way must be positive and at most the worker count, and so must their product, formed in 64
// bits so three large ints cannot overflow: with 32 workers 2x3x4 = 24 passes and 4x4x4 = 64
// fails.
void set_loop_ways(std::int32_t first, std::int32_t second, std::int32_t third) {
    auto& st = aocl_backend::state;
    const std::int32_t ways[3] = {first, second, third};
    std::int32_t largest = 0;
    bool positive = true;
    for (std::int32_t w : ways) {
        positive = positive && w > 0;
        if (w > largest) largest = w;
    }
    if (!st.ready || !positive || largest > st.count) aocl_backend::fail("invalid AOCL loop ways");
    const std::int64_t product = std::int64_t{first} * second * third;
    if (product > st.count) aocl_backend::fail("AOCL loop ways exceed the configured worker budget");
    // Saved here and restored on both exits, so the single-CPU pin that run_native set before
    // calling this survives the AOCL calls below.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (sched_getaffinity(0, sizeof(saved), &saved) != 0) aocl_backend::fail("sched_getaffinity failed");
    try {
        // The ways go in as first, 1, second, third, 1, and the five getters are read back against
        // the same pattern, so any value AOCL did not take fails the run.
        st.set_ways(first, 1, second, third, 1);
        aocl_backend::thread_state.reset_pending = true;
        aocl_backend::thread_state.threads = static_cast<int>(product);
        if (st.get_num_threads() != product) aocl_backend::fail("AOCL loop-way product was not accepted");
        const std::int64_t expected[5] = {first, 1, second, third, 1};
        for (int i = 0; i < 5; ++i)
            if (st.get_loop_ways[i]() != expected[i]) aocl_backend::fail("AOCL loop-way getter mismatch");
    } catch (...) {
        aocl_backend::restore_affinity(saved);
        throw;
    }
    aocl_backend::restore_affinity(saved);
}

void run_native(const MethodSpec& spec) {
    NativeRestore restore;
    // Saved before native_ways is touched, so the destructor can give back the caller's ways if
    // anything below throws.
    std::memcpy(restore.ways, native_ways, sizeof(native_ways));
    // "auto" clears the ways, an empty config keeps what native_ways holds, and anything else is
    // read as AxBxC; fields sscanf cannot read stay 0, and a zero first field skips set_loop_ways.
    if (spec.config == "auto") {
        native_ways[0] = native_ways[1] = native_ways[2] = 0;
    } else if (!spec.config.empty()) {
        int a = 0, b = 0, c = 0;
        std::sscanf(spec.config.c_str(), "%dx%dx%d", &a, &b, &c);
        native_ways[0] = a;
        native_ways[1] = b;
        native_ways[2] = c;
    }
    CPU_ZERO(&restore.affinity);
    if (sched_getaffinity(0, sizeof(restore.affinity), &restore.affinity) != 0) std::abort();
    cpu_set_t pin;
    CPU_ZERO(&pin);
    // The first CPU of the worker team: cpu_base itself unless the process's
    // mask leaves it out, so the pin never asks for a CPU it cannot have.
    const int first = team_cpu(problem.cpu_base, 0);
    const int cpu = first >= 0 ? first : problem.cpu_base;
    // CPU_SET only reaches the 1024 CPUs a cpu_set_t holds.
    if (cpu >= 0 && cpu < 1024) CPU_SET(cpu, &pin);
    if (sched_setaffinity(0, sizeof(pin), &pin) != 0) std::abort();

    aocl_backend::set_threads(problem.native_threads);
    if (native_ways[0] != 0) set_loop_ways(native_ways[0], native_ways[1], native_ways[2]);
    const int n = static_cast<int>(problem.n);
    // Alpha 1 and beta 0, so C is overwritten with A·B for the n-by-n problem, with the strides
    // narrowed to int like n.
    aocl_backend::sgemm(101, 111, 111, n, n, n, 1.0f, problem.A, static_cast<int>(problem.lda),
                        problem.B, static_cast<int>(problem.ldb), 0.0f, problem.C,
                        static_cast<int>(problem.ldc));
    restore.finish();
}

void run_dense(const MethodSpec& spec) {
    // An empty config takes the problem's leaf grid; the single tile spans the whole product.
    const GridSpec grid = spec.config.empty() ? problem.leaf_grid_n : parse_grid(spec.config.c_str());
    run_aocl_tiles({make_tile(problem.A, problem.lda, problem.B, problem.ldb, problem.C, problem.ldc,
                              problem.n, grid, false)});
}

// Whole-matrix Pan: four pair calls over the quadrants, each two products.
void run_pan_direct() {
    // h is half the side; a, b and c give the top-left of quadrant (r, c) in row-major storage,
    // e.g. a(1, 0) = A + h·lda.
    const std::uint64_t h = problem.n / 2;
    const float* A = problem.A;
    const float* B = problem.B;
    float* C = problem.C;
    const std::uint64_t la = problem.lda, lb = problem.ldb, lc = problem.ldc;
    auto a = [&](int r, int c) { return A + r * h * la + c * h; };
    auto b = [&](int r, int c) { return B + r * h * lb + c * h; };
    auto c = [&](int r, int col) { return C + r * h * lc + col * h; };
    // Each C quadrant is reached twice, first with false and then with true: C00 and C11 get
    // A00B00 and A11B11 here and A01B10 and A10B01 in the third call; C01 and C10 get A00B01 and
    // A11B10 here and A01B11 and A10B00 in the fourth.
    run_pan_product(a(0, 0), la, b(0, 0), lb, a(1, 1), la, b(1, 1), lb, c(0, 0), lc, c(1, 1), lc, false);
    run_pan_product(a(0, 0), la, b(0, 1), lb, a(1, 1), la, b(1, 0), lb, c(0, 1), lc, c(1, 0), lc, false);
    run_pan_product(a(0, 1), la, b(1, 0), lb, a(1, 0), la, b(0, 1), lb, c(0, 0), lc, c(1, 1), lc, true);
    run_pan_product(a(0, 1), la, b(1, 1), lb, a(1, 0), la, b(0, 0), lb, c(0, 1), lc, c(1, 0), lc, true);
}

// 7^s, and 1 for s ≤ 0; e.g. power7(2) = 49.
std::uint64_t power7(std::int32_t s) {
    std::uint64_t r = 1;
    for (std::int32_t i = 0; i < s; ++i) r *= 7;
    return r;
}

void end_checks(const MethodSpec& spec) {
    const std::int32_t s = spec.strassen_levels;
    if (spec.agg) {
        // 7^s agg1 runs (1 without Strassen levels), each with q³/3 + 9q²/2 − q/3 products, each
        // term rounded down: q = 4 gives 21 + 72 − 1 = 92, so s = 1 expects 644 products over 7
        // runs.
        const std::uint64_t r = s <= 0 ? 1 : power7(s);
        const std::uint64_t q = active_method.agg_q;
        const std::uint64_t expected = r * (q * q * q / 3 + 9 * q * q / 2 - q / 3);
        if (phase_timers.pan_products != expected || phase_timers.agg_runs != r)
            throw std::runtime_error("agg executed rank count mismatch");
    }
    if (spec.pan) {
        // m is the pair side in leaves, n / 2^max(s,1) / leaf / g; d is the pair count, 4g³ for
        // the direct route, otherwise 3·7^(s−1) (3 when s ≤ 1). For n = 4096, s = 1, leaf 512 and
        // g = 2: m = 2, d = 3, products 3·(8 + 12) = 60.
        const std::uint64_t g = static_cast<std::uint64_t>(active_method.macro_grid);
        const std::uint64_t p = std::uint64_t{1} << (s < 1 ? 1 : s);
        const std::uint64_t m = problem.n / p / active_method.pan_leaf / g;
        const std::uint64_t d = spec.pan_direct ? 4 * g * g * g : (s <= 1 ? 3 : 3 * power7(s - 1));
        const std::uint64_t expected = d * (m * m * m + 3 * m * m);
        if (phase_timers.pan_products != expected || phase_timers.pan_pairs != d)
            throw std::runtime_error("Pan executed rank count mismatch");
    }
}

}  // namespace

// Returns the time from before the transforms to after the views are put back, so forms, decode
// and the guard count, and end_checks does not.
double execute_method(const MethodSpec& spec) {
    // Cleared first, so counts from an earlier or failed run never reach this run's end_checks.
    phase_timers = PhaseTimers{};
    center::published_rows_a = 0;
    center::published_rows_b = 0;
    guard::published = guard::Counts{};
    // The caller's A, B and strides are kept, so that problem holds them again on both exits,
    // whatever the transforms or routes did to the views.
    float* const saved_a = problem.A;
    float* const saved_b = problem.B;
    const std::uint64_t saved_lda = problem.lda, saved_ldb = problem.ldb;
    auto put_views_back = [&] {
        problem.A = saved_a;
        problem.lda = saved_lda;
        problem.B = saved_b;
        problem.ldb = saved_ldb;
    };
    const std::uint64_t t0 = monotonic_ns();
    try {
        if (spec.centered) {
            const std::uint64_t t = monotonic_ns();
            center::transform();
            phase_timers.forms += seconds_since(t);
        }
        // Cleared even when scaling is off, so the published statistics never describe an earlier
        // run.
        equil::published = equil::Statistics{};
        if (spec.scale) {
            const std::uint64_t t = monotonic_ns();
            equil::transform();
            phase_timers.forms += seconds_since(t);
        }
        // The first matching route wins: native, then agg1 without Strassen levels, then direct
        // Pan, then Strassen, then dense tiles.
        if (spec.native) {
            run_native(spec);
        } else if (spec.agg && spec.strassen_levels == 0) {
            run_agg_product(problem.A, problem.lda, problem.B, problem.ldb, problem.C, problem.ldc,
                            problem.n, false);
        } else if (spec.pan_direct) {
            run_pan_direct();
        } else if (spec.strassen_levels != 0) {
            strassen_level(problem.A, problem.lda, problem.B, problem.ldb, problem.C, problem.ldc, problem.n, 0);
        } else {
            run_dense(spec);
        }
        // Undone in reverse order of application: scaling went on after centring, so it comes off
        // first.
        if (spec.scale) {
            const std::uint64_t t = monotonic_ns();
            equil::recover();
            phase_timers.decode += seconds_since(t);
        }
        if (spec.centered) {
            const std::uint64_t t = monotonic_ns();
            center::recover();
            phase_timers.decode += seconds_since(t);
        }
        // The scaled methods are the aggregation routes: their result is
        // checked against the caller's A and B (back in place by now) over
        // the data's side, and what lost its digits is recomputed.
        if (spec.scale)
            guard::check_and_repair(saved_a, saved_lda, saved_b, saved_ldb, problem.C, problem.ldc,
                                    problem.real_n != 0 ? problem.real_n : problem.n);
    } catch (...) {
        // The caller's inputs are never left scaled or centred; scaling went
        // on last, so it comes off first.
        if (spec.scale) equil::restore_if_changed();
        if (spec.centered) center::restore_if_changed();
        put_views_back();
        throw;
    }
    put_views_back();
    const double seconds = seconds_since(t0);
    // Runs only on success, after the inputs and views are back, so a count mismatch throws with
    // the caller's data already intact.
    end_checks(spec);
    return seconds;
}
