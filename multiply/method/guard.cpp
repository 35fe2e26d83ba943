#include "multiply/method/guard.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "multiply/blas/aocl_backend.h"
#include "multiply/method/square_view.h"
#include "multiply/pan_adapter/pool.h"

namespace guard {

Counts published;

namespace {

using u64 = std::uint64_t;
constexpr u64 P = kProbes;
static_assert(P == 16, "the kernels hold the class sums of one line in four AVX2 registers");
constexpr u64 kChunk = 1024;       // columns of one cache block, a multiple of P
constexpr u64 kRepairRows = 64;   // rows of C per repair call
constexpr u64 kRepairColumns = 256;  // flagged columns packed per round
constexpr u64 kVerifyLines = 64;     // at most this many flagged lines are checked exactly first

// The check's views, sums and flags. Layouts: [line][class] holds a line's
// P class sums side by side; [class][line] holds one class's sums over all
// lines (the per-worker partials of a pass that adds over rows).
struct State {
    const float* a = nullptr;
    u64 lda = 0;
    const float* b = nullptr;
    u64 ldb = 0;
    float* c = nullptr;
    u64 ldc = 0;
    u64 n = 0;
    int jobs = 0;
    int workers = 0;
    std::vector<std::uint32_t> column_signs;  // σ_j as a float sign mask
    std::vector<double> row_signs;            // τ_i, ±1
    std::vector<double> b_classes;   // [k][m]: Σ_{j≡m} σ_j B[k][j]
    std::vector<double> b_squares;   // Σ_j B[k][j]²
    std::vector<double> b_norms;     // sqrt(b_squares[k])
    std::vector<double> row_c;       // [i][m]: Σ_{j≡m} σ_j C[i][j]
    std::vector<double> row_ab;      // [i][m]: Σ_k A[i][k]·b_classes[k][m], those of A_i·B
    std::vector<double> row_scale;   // Σ_k A[i][k]²·b_squares[k]
    std::vector<double> row_terms;   // Σ_k |A[i][k]|·b_norms[k]
    std::vector<double> c_classes;   // [m][j]: Σ_{i≡m} τ_i C[i][j]
    std::vector<double> a_classes;   // [k][m]: Σ_{i≡m} τ_i A[i][k]
    std::vector<double> a_squares;   // Σ_i A[i][k]²
    std::vector<double> a_norms;     // sqrt(a_squares[k])
    std::vector<double> partial;     // per worker n·P sums of the current pass
    std::vector<double> partial_sq;  // per worker n squares
    std::vector<double> partial_abs; // per worker n column terms: Σ_k a_norms[k]·|B[k][j]|
    std::vector<double> column_scale, column_terms;  // a column's squares and terms, as the rows' above
    std::vector<std::uint8_t> row_flag, column_flag;
    // The exact check of a few flagged lines: per job, each line's squared
    // error and squared norm of A·B over the job's share; packed columns of B.
    std::vector<double> verify_err, verify_ref, verify_b;
    // Repair: the flagged lines, packed operands and per-worker outputs.
    std::vector<u64> rows, columns;
    std::vector<float> packed_b;     // n x kRepairColumns
    std::vector<float> packed_a;     // per worker kRepairRows x n
    std::vector<float> packed_c;     // per worker kRepairRows x max(n, kRepairColumns)
    u64 round_first = 0, round_count = 0;  // the columns of the current round
};
State s;

square_view::Range share(int w) { return square_view::job_range(w, s.jobs, s.n); }
int worker() { return std::max(pan_adapter::pan_worker_id, 0); }
double* partial_of(int w) { return s.partial.data() + static_cast<u64>(w) * s.n * P; }
double* partial_sq_of(int w) { return s.partial_sq.data() + static_cast<u64>(w) * s.n; }
double* partial_abs_of(int w) { return s.partial_abs.data() + static_cast<u64>(w) * s.n; }
const __m256d kAbsMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));

__m256d low(__m256 x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
__m256d high(__m256 x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
__m256d load4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
// Rows of one cache block widened to FP64, so that the kernels broadcast
// single entries straight from memory.
alignas(32) thread_local double widened[4][kChunk];
template <int R>
void widen(const float* const (&row)[R], u64 j0, u64 j1) {
    for (int r = 0; r < R; ++r) {
        u64 j = j0;
        for (; j + 4 <= j1; j += 4) _mm256_store_pd(widened[r] + (j - j0), load4(row[r] + j));
        for (; j < j1; ++j) widened[r][j - j0] = row[r][j];
    }
}

// Adds the signed class sums of row[j0, j1) to out[0..P) (j0 a multiple of
// P), and the sum of its squares to *squares when given.
void add_classes(const float* row, u64 j0, u64 j1, double* out, double* squares) {
    const float* sig = reinterpret_cast<const float*>(s.column_signs.data());
    __m256d c0 = _mm256_loadu_pd(out), c1 = _mm256_loadu_pd(out + 4), c2 = _mm256_loadu_pd(out + 8),
            c3 = _mm256_loadu_pd(out + 12);
    __m256d q0 = _mm256_setzero_pd(), q1 = q0, q2 = q0, q3 = q0;
    u64 j = j0;
    for (; j + P <= j1; j += P) {
        const __m256 f0 = _mm256_xor_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(sig + j));
        const __m256 f1 = _mm256_xor_ps(_mm256_loadu_ps(row + j + 8), _mm256_loadu_ps(sig + j + 8));
        const __m256d d0 = low(f0), d1 = high(f0), d2 = low(f1), d3 = high(f1);
        c0 = _mm256_add_pd(c0, d0);
        c1 = _mm256_add_pd(c1, d1);
        c2 = _mm256_add_pd(c2, d2);
        c3 = _mm256_add_pd(c3, d3);
        if (squares) {
            q0 = _mm256_fmadd_pd(d0, d0, q0);
            q1 = _mm256_fmadd_pd(d1, d1, q1);
            q2 = _mm256_fmadd_pd(d2, d2, q2);
            q3 = _mm256_fmadd_pd(d3, d3, q3);
        }
    }
    _mm256_storeu_pd(out, c0);
    _mm256_storeu_pd(out + 4, c1);
    _mm256_storeu_pd(out + 8, c2);
    _mm256_storeu_pd(out + 12, c3);
    double tail = 0;
    for (; j < j1; ++j) {
        const double x = row[j];
        out[j % P] += s.column_signs[j] ? -x : x;
        tail += x * x;
    }
    if (squares) {
        alignas(32) double q[4];
        _mm256_store_pd(q, _mm256_add_pd(_mm256_add_pd(q0, q1), _mm256_add_pd(q2, q3)));
        *squares += (q[0] + q[1]) + (q[2] + q[3]) + tail;
    }
}

// sums[j] += t·row[j] over [j0, j1).
void add_scaled(double* sums, const float* row, u64 j0, u64 j1, double t) {
    const __m256d vt = _mm256_set1_pd(t);
    u64 j = j0;
    for (; j + 4 <= j1; j += 4)
        _mm256_storeu_pd(sums + j, _mm256_fmadd_pd(vt, load4(row + j), _mm256_loadu_pd(sums + j)));
    for (; j < j1; ++j) sums[j] += t * row[j];
}

// Pass over B and C by rows: the class sums of B's rows and their squares,
// the class sums of C's rows, and this worker's class sums of C over rows.
void first_pass_job(int w) {
    const auto r = share(w);
    double* part = partial_of(worker());
    for (u64 i = r.first; i < r.last; ++i) {
        std::fill_n(s.b_classes.data() + i * P, P, 0.0);
        std::fill_n(s.row_c.data() + i * P, P, 0.0);
        s.b_squares[i] = 0;
    }
    for (u64 j0 = 0; j0 < s.n; j0 += kChunk) {
        const u64 j1 = std::min(s.n, j0 + kChunk);
        for (u64 i = r.first; i < r.last; ++i) {
            add_classes(s.b + i * s.ldb, j0, j1, s.b_classes.data() + i * P, &s.b_squares[i]);
            const float* row = s.c + i * s.ldc;
            add_classes(row, j0, j1, s.row_c.data() + i * P, nullptr);
            add_scaled(part + (i % P) * s.n, row, j0, j1, s.row_signs[i]);
        }
    }
}

// Rows i..i+R-1 of A over inner indices [k0, k1): adds A_i·(B's class sums)
// to row_ab, A_i²·b_squares to row_scale, |A_i|·b_norms to row_terms, and
// this worker's class sums of A over rows and its column squares.
template <int R>
void a_rows(u64 i, u64 k0, u64 k1, double* part, double* part_sq) {
    const float* row[R];
    double* ab[R];
    double* classes[R];
    __m256d acc[R][4], scale[R], terms[R], tau[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        row[r] = s.a + (i + r) * s.lda;
        ab[r] = s.row_ab.data() + (i + r) * P;
        classes[r] = part + ((i + r) % P) * s.n;
        for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_loadu_pd(ab[r] + 4 * q);
        scale[r] = terms[r] = _mm256_setzero_pd();
        tau[r] = _mm256_set1_pd(s.row_signs[i + r]);
    }
    const double* bc = s.b_classes.data();
    const double* b_squares = s.b_squares.data();
    const double* b_norms = s.b_norms.data();
    widen<R>(row, k0, k1);
    const double(*wide)[kChunk] = widened;
    u64 k = k0;
    for (; k + 4 <= k1; k += 4) {
        __m256d a[R];
        __m256d sq = _mm256_loadu_pd(part_sq + k);
        const __m256d w = _mm256_loadu_pd(b_squares + k), v = _mm256_loadu_pd(b_norms + k);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a[r] = _mm256_load_pd(wide[r] + (k - k0));
            const __m256d a2 = _mm256_mul_pd(a[r], a[r]), a1 = _mm256_and_pd(a[r], kAbsMask);
            scale[r] = _mm256_fmadd_pd(a2, w, scale[r]);
            terms[r] = _mm256_fmadd_pd(a1, v, terms[r]);
            sq = _mm256_add_pd(sq, a2);
            _mm256_storeu_pd(classes[r] + k, _mm256_fmadd_pd(tau[r], a[r], _mm256_loadu_pd(classes[r] + k)));
        }
        _mm256_storeu_pd(part_sq + k, sq);
        auto step = [&](const double* u, int t) {
            __m256d x[R];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) x[r] = _mm256_broadcast_sd(wide[r] + (k - k0) + t);
            const __m256d u0 = _mm256_loadu_pd(u), u1 = _mm256_loadu_pd(u + 4), u2 = _mm256_loadu_pd(u + 8),
                          u3 = _mm256_loadu_pd(u + 12);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][0] = _mm256_fmadd_pd(x[r], u0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_pd(x[r], u1, acc[r][1]);
                acc[r][2] = _mm256_fmadd_pd(x[r], u2, acc[r][2]);
                acc[r][3] = _mm256_fmadd_pd(x[r], u3, acc[r][3]);
            }
        };
        step(bc + k * P, 0);
        step(bc + (k + 1) * P, 1);
        step(bc + (k + 2) * P, 2);
        step(bc + (k + 3) * P, 3);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        for (int q = 0; q < 4; ++q) _mm256_storeu_pd(ab[r] + 4 * q, acc[r][q]);
        alignas(32) double t[4];
        _mm256_store_pd(t, scale[r]);
        double sc = (t[0] + t[1]) + (t[2] + t[3]);
        _mm256_store_pd(t, terms[r]);
        double tm = (t[0] + t[1]) + (t[2] + t[3]);
        for (u64 kk = k; kk < k1; ++kk) {
            const double x = row[r][kk];
            for (u64 m = 0; m < P; ++m) ab[r][m] += x * bc[kk * P + m];
            sc += x * x * s.b_squares[kk];
            tm += std::fabs(x) * s.b_norms[kk];
            classes[r][kk] += s.row_signs[i + r] * x;
            part_sq[kk] += x * x;
        }
        s.row_scale[i + r] += sc;
        s.row_terms[i + r] += tm;
    }
}

// A line is flagged when the squared norm of its class sums of C minus
// those of A·B exceeds kMargin² times its squared rounding scale,
// 2^-48·(squares + the squared norm of A·B's class sums), that scale taken
// down for a line with few terms that matter (terms_share below 1); a NaN
// is flagged.
bool flagged(const double* of_c, const double* of_ab, double squares, double terms) {
    double e = 0, q = squares;
    for (u64 m = 0; m < P; ++m) {
        e += (of_c[m] - of_ab[m]) * (of_c[m] - of_ab[m]);
        q += of_ab[m] * of_ab[m];
    }
    return !(e <= std::ldexp(kMargin * kMargin, -48) * terms_share(terms, squares) * q);
}

// Pass over A by rows; flags the rows of its share at the end.
void a_pass_job(int w) {
    const auto r = share(w);
    const int me = worker();
    double* part = partial_of(me);
    double* part_sq = partial_sq_of(me);
    for (u64 i = r.first; i < r.last; ++i) {
        s.row_scale[i] = s.row_terms[i] = 0;
        std::fill_n(s.row_ab.data() + i * P, P, 0.0);
    }
    for (u64 k0 = 0; k0 < s.n; k0 += kChunk) {
        const u64 k1 = std::min(s.n, k0 + kChunk);
        u64 i = r.first;
        for (; i + 2 <= r.last; i += 2) a_rows<2>(i, k0, k1, part, part_sq);
        if (i < r.last) a_rows<1>(i, k0, k1, part, part_sq);
    }
    for (u64 i = r.first; i < r.last; ++i) {
        s.row_flag[i] = flagged(s.row_c.data() + i * P, s.row_ab.data() + i * P, s.row_scale[i], s.row_terms[i]);
    }
}

// Rows k..k+R-1 of B over columns [j0, j1): adds their products with A's
// class sums to this worker's [j][m] sums, a_squares·B² to its column
// squares and a_norms·|B| to its column terms.
template <int R>
void b_rows(u64 k, u64 j0, u64 j1, double* part, double* part_sq, double* part_abs) {
    const float* row[R];
    const double* v[R];
    __m256d q[R], g[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        row[r] = s.b + (k + r) * s.ldb;
        v[r] = s.a_classes.data() + (k + r) * P;
        q[r] = _mm256_set1_pd(s.a_squares[k + r]);
        g[r] = _mm256_set1_pd(s.a_norms[k + r]);
    }
    widen<R>(row, j0, j1);
    const double(*wide)[kChunk] = widened;
    // A's class sums of the R rows stay in registers for the whole block.
    __m256d vv[R][4];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 4; ++c) vv[r][c] = _mm256_loadu_pd(v[r] + 4 * c);
    auto step = [&](double* t, u64 at) {
        __m256d x[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) x[r] = _mm256_broadcast_sd(wide[r] + at);
        __m256d t0 = _mm256_loadu_pd(t), t1 = _mm256_loadu_pd(t + 4), t2 = _mm256_loadu_pd(t + 8),
                t3 = _mm256_loadu_pd(t + 12);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            t0 = _mm256_fmadd_pd(x[r], vv[r][0], t0);
            t1 = _mm256_fmadd_pd(x[r], vv[r][1], t1);
            t2 = _mm256_fmadd_pd(x[r], vv[r][2], t2);
            t3 = _mm256_fmadd_pd(x[r], vv[r][3], t3);
        }
        _mm256_storeu_pd(t, t0);
        _mm256_storeu_pd(t + 4, t1);
        _mm256_storeu_pd(t + 8, t2);
        _mm256_storeu_pd(t + 12, t3);
    };
    u64 j = j0;
    for (; j + 4 <= j1; j += 4) {
        __m256d b[R];
        __m256d sq = _mm256_loadu_pd(part_sq + j), mag = _mm256_loadu_pd(part_abs + j);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            b[r] = _mm256_load_pd(wide[r] + (j - j0));
            sq = _mm256_fmadd_pd(_mm256_mul_pd(b[r], b[r]), q[r], sq);
            mag = _mm256_fmadd_pd(_mm256_and_pd(b[r], kAbsMask), g[r], mag);
        }
        _mm256_storeu_pd(part_sq + j, sq);
        _mm256_storeu_pd(part_abs + j, mag);
        for (u64 t = 0; t < 4; ++t) step(part + (j + t) * P, j - j0 + t);
    }
    for (; j < j1; ++j)
        for (int r = 0; r < R; ++r) {
            const double x = row[r][j];
            for (u64 m = 0; m < P; ++m) part[j * P + m] += x * v[r][m];
            part_sq[j] += x * x * s.a_squares[k + r];
            part_abs[j] += std::fabs(x) * s.a_norms[k + r];
        }
}

// Second pass over B by rows.
void b_pass_job(int w) {
    const auto r = share(w);
    const int me = worker();
    double* part = partial_of(me);
    double* part_sq = partial_sq_of(me);
    double* part_abs = partial_abs_of(me);
    for (u64 j0 = 0; j0 < s.n; j0 += kChunk) {
        const u64 j1 = std::min(s.n, j0 + kChunk);
        u64 k = r.first;
        for (; k + 4 <= r.last; k += 4) b_rows<4>(k, j0, j1, part, part_sq, part_abs);
        for (; k < r.last; ++k) b_rows<1>(k, j0, j1, part, part_sq, part_abs);
    }
}

void clear_partials_job(int w) {
    if (w >= s.workers) return;
    std::fill_n(partial_of(w), s.n * P, 0.0);
    std::fill_n(partial_sq_of(w), s.n, 0.0);
    std::fill_n(partial_abs_of(w), s.n, 0.0);
}

// The workers' [m][j] class sums of C, added up; the partials cleared.
void c_reduce_job(int w) {
    const auto r = share(w);
    for (u64 m = 0; m < P; ++m)
        for (u64 j = r.first; j < r.last; ++j) {
            double sum = 0;
            for (int v = 0; v < s.workers; ++v) {
                double& x = partial_of(v)[m * s.n + j];
                sum += x;
                x = 0;
            }
            s.c_classes[m * s.n + j] = sum;
        }
    for (u64 k = r.first; k < r.last; ++k) s.b_norms[k] = std::sqrt(s.b_squares[k]);
}

// The workers' [m][k] class sums of A into [k][m], and its column squares;
// the partials cleared.
void a_reduce_job(int w) {
    const auto r = share(w);
    for (u64 k = r.first; k < r.last; ++k) {
        for (u64 m = 0; m < P; ++m) {
            double sum = 0;
            for (int v = 0; v < s.workers; ++v) {
                double& x = partial_of(v)[m * s.n + k];
                sum += x;
                x = 0;
            }
            s.a_classes[k * P + m] = sum;
        }
        double sq = 0;
        for (int v = 0; v < s.workers; ++v) {
            double& x = partial_sq_of(v)[k];
            sq += x;
            x = 0;
        }
        s.a_squares[k] = sq;
        s.a_norms[k] = std::sqrt(sq);
    }
}

// The workers' [j][m] sums of (A's class sums)·B and column scales, against
// C's class sums: flags the columns of its share.
void column_flags_job(int w) {
    const auto r = share(w);
    for (u64 j = r.first; j < r.last; ++j) {
        double of_c[P], of_ab[P] = {}, squares = 0, terms = 0;
        for (u64 m = 0; m < P; ++m) of_c[m] = s.c_classes[m * s.n + j];
        for (int v = 0; v < s.workers; ++v) {
            const double* t = partial_of(v) + j * P;
            for (u64 m = 0; m < P; ++m) of_ab[m] += t[m];
            squares += partial_sq_of(v)[j];
            terms += partial_abs_of(v)[j];
        }
        s.column_scale[j] = squares;
        s.column_terms[j] = terms;
        s.column_flag[j] = flagged(of_c, of_ab, squares, terms);
    }
}

float* worker_buffer(std::vector<float>& v, u64 per_worker) {
    return v.data() + static_cast<u64>(worker()) * per_worker;
}

// Repair of the flagged rows [w·kRepairRows, ...) of the list: packed A rows
// times B by one-thread SGEMM, then into C.
void repair_rows_job(int w) {
    const u64 first = static_cast<u64>(w) * kRepairRows;
    const u64 count = std::min<u64>(kRepairRows, s.rows.size() - first);
    const u64 n = s.n;
    float* pa = worker_buffer(s.packed_a, kRepairRows * n);
    float* pc = worker_buffer(s.packed_c, kRepairRows * std::max(n, kRepairColumns));
    for (u64 t = 0; t < count; ++t) std::memcpy(pa + t * n, s.a + s.rows[first + t] * s.lda, n * 4);
    const int N = static_cast<int>(n);
    aocl_backend::sgemm_one_thread(static_cast<int>(count), N, N, pa, N, s.b, static_cast<int>(s.ldb), pc, N);
    for (u64 t = 0; t < count; ++t) std::memcpy(s.c + s.rows[first + t] * s.ldc, pc + t * n, n * 4);
}

// Packs the current round's columns of B (rows of job w's share).
void pack_columns_job(int w) {
    const auto r = share(w);
    const u64 cc = s.round_count;
    for (u64 k = r.first; k < r.last; ++k)
        for (u64 t = 0; t < cc; ++t) s.packed_b[k * cc + t] = s.b[k * s.ldb + s.columns[s.round_first + t]];
}

// Rows [w·kRepairRows, ...) of A times the packed columns, into C's columns.
void repair_columns_job(int w) {
    const u64 i0 = static_cast<u64>(w) * kRepairRows;
    const u64 count = std::min<u64>(kRepairRows, s.n - i0);
    const u64 cc = s.round_count;
    float* pc = worker_buffer(s.packed_c, kRepairRows * std::max(s.n, kRepairColumns));
    aocl_backend::sgemm_one_thread(static_cast<int>(count), static_cast<int>(cc), static_cast<int>(s.n),
                                   s.a + i0 * s.lda, static_cast<int>(s.lda), s.packed_b.data(),
                                   static_cast<int>(cc), pc, static_cast<int>(cc));
    for (u64 t = 0; t < count; ++t)
        for (u64 q = 0; q < cc; ++q) s.c[(i0 + t) * s.ldc + s.columns[s.round_first + q]] = pc[t * cc + q];
}

// All of C: rows of job w's share by one-thread SGEMM.
void repair_all_job(int w) {
    const auto r = share(w);
    if (r.last == r.first) return;
    const int N = static_cast<int>(s.n);
    aocl_backend::sgemm_one_thread(static_cast<int>(r.last - r.first), N, N, s.a + r.first * s.lda,
                                   static_cast<int>(s.lda), s.b, static_cast<int>(s.ldb), s.c + r.first * s.ldc,
                                   static_cast<int>(s.ldc));
}

// The exact check: the flagged rows' products with B over the columns of
// job w's share, in FP64, against C.
void verify_rows_job(int w) {
    const auto r = share(w);
    const u64 R = s.rows.size(), width = r.last - r.first;
    std::vector<double> acc(R * width);
    for (u64 k = 0; k < s.n; ++k) {
        const float* b = s.b + k * s.ldb + r.first;
        for (u64 t = 0; t < R; ++t) {
            const float x = s.a[s.rows[t] * s.lda + k];
            if (x != 0.0f) add_scaled(acc.data() + t * width, b, 0, width, x);
        }
    }
    for (u64 t = 0; t < R; ++t) {
        const float* c = s.c + s.rows[t] * s.ldc + r.first;
        double e = 0, q = 0;
        for (u64 j = 0; j < width; ++j) {
            const double y = acc[t * width + j], d = c[j] - y;
            e += d * d;
            q += y * y;
        }
        s.verify_err[static_cast<u64>(w) * R + t] = e;
        s.verify_ref[static_cast<u64>(w) * R + t] = q;
    }
}

// Packs the flagged columns of B (rows of job w's share) into verify_b, in FP64.
void pack_verify_columns_job(int w) {
    const auto r = share(w);
    const u64 cc = s.columns.size();
    for (u64 k = r.first; k < r.last; ++k)
        for (u64 t = 0; t < cc; ++t) s.verify_b[k * cc + t] = s.b[k * s.ldb + s.columns[t]];
}

// The exact check of the flagged columns over the rows of job w's share.
void verify_columns_job(int w) {
    const auto r = share(w);
    const u64 cc = s.columns.size();
    double* err = s.verify_err.data() + static_cast<u64>(w) * cc;
    double* ref = s.verify_ref.data() + static_cast<u64>(w) * cc;
    std::fill_n(err, cc, 0.0);
    std::fill_n(ref, cc, 0.0);
    std::vector<double> acc(cc);
    for (u64 i = r.first; i < r.last; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const float* a = s.a + i * s.lda;
        for (u64 k = 0; k < s.n; ++k) {
            const double x = a[k];
            if (x == 0) continue;
            const double* b = s.verify_b.data() + k * cc;
            for (u64 t = 0; t < cc; ++t) acc[t] += x * b[t];
        }
        for (u64 t = 0; t < cc; ++t) {
            const double d = s.c[i * s.ldc + s.columns[t]] - acc[t];
            err[t] += d * d;
            ref[t] += acc[t] * acc[t];
        }
    }
}

// Keeps the lines of `lines` whose exact error, summed over the jobs' rows
// of verify_err and verify_ref, is beyond the margin (the estimate's own
// spread can flag a line near it).
void keep_beyond_margin(std::vector<u64>& lines, const std::vector<double>& scale, const std::vector<double>& terms) {
    std::vector<u64> kept;
    for (u64 t = 0; t < lines.size(); ++t) {
        double e = 0, q = 0;
        for (int w = 0; w < s.jobs; ++w) {
            e += s.verify_err[static_cast<u64>(w) * lines.size() + t];
            q += s.verify_ref[static_cast<u64>(w) * lines.size() + t];
        }
        const u64 line = lines[t];
        if (!(e <= std::ldexp(kMargin * kMargin, -48) * terms_share(terms[line], scale[line]) * (scale[line] + q)))
            kept.push_back(line);
    }
    lines.swap(kept);
}

// Checks a few flagged lines exactly before they are recomputed.
void verify() {
    if (s.rows.size() + s.columns.size() > kVerifyLines) return;
    if (!s.rows.empty()) {
        s.verify_err.assign(static_cast<u64>(s.jobs) * s.rows.size(), 0.0);
        s.verify_ref.assign(static_cast<u64>(s.jobs) * s.rows.size(), 0.0);
        pan_adapter::run_jobs(s.jobs, verify_rows_job);
        keep_beyond_margin(s.rows, s.row_scale, s.row_terms);
    }
    if (!s.columns.empty()) {
        s.verify_b.resize(s.n * s.columns.size());
        s.verify_err.assign(static_cast<u64>(s.jobs) * s.columns.size(), 0.0);
        s.verify_ref.assign(static_cast<u64>(s.jobs) * s.columns.size(), 0.0);
        pan_adapter::run_jobs(s.jobs, pack_verify_columns_job);
        pan_adapter::run_jobs(s.jobs, verify_columns_job);
        keep_beyond_margin(s.columns, s.column_scale, s.column_terms);
    }
}

int jobs_for(u64 count, u64 per_job) { return static_cast<int>((count + per_job - 1) / per_job); }

void repair() {
    const u64 n = s.n;
    const u64 r = s.rows.size(), c = s.columns.size();
    if (r * n + c * n - r * c > n * n / 4) {
        pan_adapter::run_jobs(s.jobs, repair_all_job);
        return;
    }
    const u64 workers = static_cast<u64>(s.workers);
    if (r + c > 0) {
        s.packed_c.resize(workers * kRepairRows * std::max(n, kRepairColumns));
    }
    if (r > 0) {
        s.packed_a.resize(workers * kRepairRows * n);
        pan_adapter::run_jobs(jobs_for(r, kRepairRows), repair_rows_job);
    }
    for (s.round_first = 0; s.round_first < c; s.round_first += s.round_count) {
        s.round_count = std::min(kRepairColumns, c - s.round_first);
        s.packed_b.resize(n * s.round_count);
        pan_adapter::run_jobs(s.jobs, pack_columns_job);
        pan_adapter::run_jobs(jobs_for(n, kRepairRows), repair_columns_job);
    }
}

void size_state(u64 n) {
    const u64 workers = static_cast<u64>(s.workers);
    s.column_signs.resize(n);
    s.row_signs.resize(n);
    for (std::vector<double>* v : {&s.b_classes, &s.row_c, &s.row_ab, &s.c_classes, &s.a_classes}) v->resize(n * P);
    for (std::vector<double>* v :
         {&s.b_squares, &s.b_norms, &s.row_scale, &s.row_terms, &s.a_squares, &s.a_norms})
        v->resize(n);
    s.partial.resize(workers * n * P);
    s.partial_sq.resize(workers * n);
    s.partial_abs.resize(workers * n);
    s.row_flag.resize(n);
    s.column_flag.resize(n);
    s.column_scale.resize(n);
    s.column_terms.resize(n);
}

}  // namespace

Counts check_and_repair(const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                        std::uint64_t ldc, std::uint64_t n) {
    published = Counts{};
    if (n == 0 || n > 2147483647u) throw std::invalid_argument("invalid guard dimension");
    square_view::check(A, lda, n, "invalid guard matrix view", "guard view address overflow");
    square_view::check(B, ldb, n, "invalid guard matrix view", "guard view address overflow");
    square_view::check(C, ldc, n, "invalid guard matrix view", "guard view address overflow");
    s.a = A;
    s.lda = lda;
    s.b = B;
    s.ldb = ldb;
    s.c = C;
    s.ldc = ldc;
    s.n = n;
    s.workers = pan_adapter::workers();
    s.jobs = static_cast<int>(std::min<u64>(n, 4 * static_cast<u64>(s.workers)));
    size_state(n);

    // Fresh signs for every check, so that no error pattern meets the same probes twice.
    std::random_device device;
    std::mt19937_64 rng((static_cast<u64>(device()) << 32) ^ device());
    for (u64 j = 0; j < n; j += 64) {
        const u64 bits = rng();
        for (u64 t = 0; t < 64 && j + t < n; ++t) {
            const bool minus = (bits >> t) & 1;
            s.column_signs[j + t] = minus ? 0x80000000u : 0u;
        }
    }
    for (u64 i = 0; i < n; i += 64) {
        const u64 bits = rng();
        for (u64 t = 0; t < 64 && i + t < n; ++t) s.row_signs[i + t] = (bits >> t) & 1 ? -1.0 : 1.0;
    }

    pan_adapter::run_jobs(s.workers, clear_partials_job);
    pan_adapter::run_jobs(s.jobs, first_pass_job);
    pan_adapter::run_jobs(s.jobs, c_reduce_job);
    pan_adapter::run_jobs(s.jobs, a_pass_job);
    pan_adapter::run_jobs(s.jobs, a_reduce_job);
    pan_adapter::run_jobs(s.jobs, b_pass_job);
    pan_adapter::run_jobs(s.jobs, column_flags_job);

    s.rows.clear();
    s.columns.clear();
    for (u64 i = 0; i < n; ++i)
        if (s.row_flag[i]) s.rows.push_back(i);
    for (u64 j = 0; j < n; ++j)
        if (s.column_flag[j]) s.columns.push_back(j);
    verify();
    Counts counts;
    counts.rows = s.rows.size();
    counts.columns = s.columns.size();
    counts.whole = counts.rows * n + counts.columns * n - counts.rows * counts.columns > n * n / 4;
    if (counts.rows + counts.columns > 0) repair();
    published = counts;
    return counts;
}

void release() noexcept {
    s = State{};
}

}  // namespace guard
