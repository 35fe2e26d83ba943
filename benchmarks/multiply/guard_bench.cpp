// Seconds of the result guard's check on a product that needs no repair:
// A standard normal, B diagonal with entries ±2^e, so that C = A·B is exact
// and cheap to form; the check's passes do not depend on the values.
//
// Usage: guard_bench [N=16384] [reps=9] [workers=8]
// One warm-up round, then `reps` rounds; prints the smallest and the median
// seconds:
//   GUARD n=N workers=W best=S median=S flagged=F
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/clock.h"
#include "common/cpus.h"
#include "multiply/method/guard.h"
#include "multiply/method/matrix_storage.h"
#include "multiply/method/square_view.h"
#include "multiply/pan_adapter/pool.h"
#include "benchmarks/multiply/pool_matrices.h"

namespace {

float* g_a = nullptr;
float* g_b = nullptr;
float* g_c = nullptr;
std::uint64_t g_n = 0;
int g_jobs = 0;

// Rows of job w: A normal from a per-row generator, B's diagonal ±2^(i%7 - 3), C = A·B.
void fill_job(int w) {
    const std::uint64_t n = g_n;
    const square_view::Range rows = square_view::job_range(w, g_jobs, n);
    for (std::uint64_t i = rows.first; i < rows.last; ++i) {
        std::mt19937 rng(static_cast<unsigned>(i));
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (std::uint64_t j = 0; j < n; ++j) {
            g_a[i * n + j] = g(rng);
            g_b[i * n + j] = 0.0f;
        }
        g_b[i * n + i] = (i % 2 ? -1.0f : 1.0f) * static_cast<float>(1 << (i % 7)) / 8.0f;
    }
}

void product_job(int w) {
    const std::uint64_t n = g_n;
    const square_view::Range rows = square_view::job_range(w, g_jobs, n);
    for (std::uint64_t i = rows.first; i < rows.last; ++i)
        for (std::uint64_t j = 0; j < n; ++j) g_c[i * n + j] = g_a[i * n + j] * g_b[j * n + j];
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t n = 16384;
    int reps = 9, workers = 8;
    if (argc > 1) n = std::strtoull(argv[1], nullptr, 10);
    if (argc > 2) reps = std::atoi(argv[2]);
    if (argc > 3) workers = std::atoi(argv[3]);
    workers = std::min(workers, usable_cpus_from(0));
    if (n == 0 || reps < 1 || workers < 1) {
        std::fprintf(stderr, "usage: %s [N] [reps] [workers]\n", argv[0]);
        return 2;
    }
    const PoolMatrices m(n, workers);
    g_a = m.a.data;
    g_b = m.b.data;
    g_c = m.c.data;
    g_n = n;
    g_jobs = workers;
    pan_adapter::run_jobs(workers, fill_job);
    pan_adapter::run_jobs(workers, product_job);

    std::vector<double> seconds;
    std::uint64_t flagged = 0;
    for (int r = 0; r <= reps; ++r) {
        const std::uint64_t t0 = monotonic_ns();
        const guard::Counts counts = guard::check_and_repair(g_a, n, g_b, n, g_c, n, n);
        const double t = seconds_since(t0);
        flagged += counts.rows + counts.columns;
        if (r > 0) seconds.push_back(t);  // round 0 warms up
    }
    std::printf("GUARD n=%llu workers=%d best=%.6f median=%.6f flagged=%llu\n", static_cast<unsigned long long>(n),
                workers, *std::min_element(seconds.begin(), seconds.end()), median(seconds),
                static_cast<unsigned long long>(flagged));
    guard::release();
    return 0;
}
