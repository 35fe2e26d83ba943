// What the pool benchmarks of the scaled routes share: the Pan pool and
// three n x n matrices (row stride n), and the median of their timings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "multiply/method/matrix_storage.h"
#include "multiply/pan_adapter/pool.h"

// Starts the pool on `workers` CPUs from the first usable one and allocates
// A, B and C; frees them and stops the pool at the end of its scope.
struct PoolMatrices {
    MatrixStorage a, b, c;
    PoolMatrices(std::uint64_t n, int workers) {
        pan_adapter::init_pool(workers, 0);
        for (MatrixStorage* m : {&a, &b, &c}) allocate_matrix(*m, n, n);
    }
    ~PoolMatrices() {
        pan_adapter::shutdown();
        for (MatrixStorage* m : {&a, &b, &c}) std::free(m->data);
    }
    PoolMatrices(const PoolMatrices&) = delete;
    PoolMatrices& operator=(const PoolMatrices&) = delete;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
