#include "multiply/method/equil.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "multiply/method/non_finite.h"
#include "multiply/method/pow2_rows.h"
#include "multiply/method/problem.h"
#include "multiply/method/square_view.h"
#include "multiply/pan_adapter/pool.h"

namespace equil {

EquilState state;
Statistics published;

namespace {

using square_view::overlap;
using square_view::Range;
using square_view::Span;

// The side N of the data: the Problem's real side where it is set (the rest
// of the internal side is zero padding), else the whole internal side.
std::uint64_t data_side() {
    return problem.real_n == 0 ? state.side : std::min<std::uint64_t>(problem.real_n, state.side);
}

using pow2_rows::SlowPath;

// Slow paths: exact scaling that the preflight has proven (anything else
// would corrupt the caller's matrices beyond repair), and ldexpf for C.
float exact_or_abort(void*, float x, std::int32_t s, std::uint64_t) {
    float y;
    if (!scale_by_pow2(s, &y, x)) std::abort();
    return y;
}
float rounded(void*, float x, std::int32_t s, std::uint64_t) { return std::ldexp(x, s); }

// The row being scaled forwards, for its slow path.
struct ForwardRow {
    KeptEntries::Matrix m;
    std::uint64_t i;
    KeptEntries::Cursor& kept;
};

// An entry that the preflight found not scalable exactly is scaled with
// rounding (the result lies below float's normal range, at most FLT_MIN
// after rounding, since every scaled line peaks below 2) and its bits are kept.
float exact_or_kept(void* context, float x, std::int32_t s, std::uint64_t j) {
    float y;
    if (pow2_rows::scales_exactly(x, s, &y)) return y;
    const ForwardRow& row = *static_cast<ForwardRow*>(context);
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    row.kept.keep(row.m, row.i, static_cast<std::uint32_t>(j), bits);
    y = std::ldexp(x, s);
    if (!(std::fabs(y) <= FLT_MIN)) std::abort();
    return y;
}

// Scales row i of A or B forwards, keeping the bits of the entries it rounds.
void scale_row_forwards(float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base,
                        KeptEntries::Matrix m, std::uint64_t i, KeptEntries::Cursor& kept) {
    ForwardRow context{m, i, kept};
    pow2_rows::scale_row(row, n, col, base, false, SlowPath{exact_or_kept, &context});
}

// Scales row i of A or B back: the kept entries of the row are cleared
// first (their rounded values need not come back exactly), the row scaled
// back exactly, then the kept bits written back.
void scale_row_back(float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base, KeptEntries::Matrix m,
                    std::uint64_t i, KeptEntries::Cursor& kept) {
    const KeptEntries::Row entries = kept.take(m, i);
    for (const KeptEntries::Entry* e = entries.first; e != entries.last; ++e) row[e->column] = 0.0f;
    pow2_rows::scale_row(row, n, col, base, true, SlowPath{exact_or_abort, nullptr});
    for (const KeptEntries::Entry* e = entries.first; e != entries.last; ++e) std::memcpy(row + e->column, &e->bits, 4);
}

// Scales the state's rows of job w of A and B forwards (transform) or back (restore).
void scale_inputs(int w, bool back) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    KeptEntries::Cursor kept = state.kept.cursor(w);
    auto scale = back ? scale_row_back : scale_row_forwards;
    for (std::uint64_t i = r.first; i < r.last; ++i) {
        scale(state.a + i * state.lda, n, state.inner_exponents, state.row_exponents[i], KeptEntries::Matrix::a, i,
              kept);
        scale(state.b + i * state.ldb, n, state.column_exponents, -state.inner_exponents[i], KeptEntries::Matrix::b, i,
              kept);
    }
    kept.finish();
}

void flag_non_finite(bool seen) {
    if (seen) state.non_finite.store(true, std::memory_order_relaxed);
}

// Marks a row, column or inner index whose maximum is zero while the
// exponents of its kind are settled; it ends with exponent 0.
constexpr std::int32_t kZeroLine = INT32_MIN;

// -ilogb(x) for x > 0, else kZeroLine: the exponent that brings x into [1, 2).
std::int32_t exponent_to_one(double x) { return x > 0 ? -std::ilogb(x) : kZeroLine; }

// Settles the exponents of one kind (rows of A, columns of B or inner
// indices). When they take at most two neighbouring values, the lines were
// of one scale to begin with: maxima that straddle a power of two, as those
// of equally distributed rows do. Bringing each into [1, 2) would split them
// into two scales a factor of two apart, which costs the aggregation routes
// accuracy instead of saving it; all of them take the smaller exponent
// instead, a common factor that keeps every maximum below 2. Lines whose
// maximum is zero take no part and end with 0. Says whether the lines with a
// maximum were of one scale, and the exponent they then share.
struct Settled {
    bool one_scale;
    std::int32_t common;
};
Settled settle_exponents(std::int32_t* e, std::uint64_t n) {
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (std::uint64_t k = 0; k < n; ++k)
        if (e[k] != kZeroLine) {
            lo = std::min(lo, e[k]);
            hi = std::max(hi, e[k]);
        }
    const bool one_scale = lo <= hi && static_cast<std::int64_t>(hi) - lo <= 1;
    for (std::uint64_t k = 0; k < n; ++k) e[k] = e[k] == kZeroLine ? 0 : one_scale ? lo : e[k];
    return {one_scale, lo};
}

// The inner exponents must not be set by one row of A or one column of B:
// a large row holding zeros or small entries would set the maxima of the
// columns of A it crosses and leave the others, and every ordinary row of the
// scaled A would then peak in those few columns with its other entries far
// below, which costs the aggregation sums that many bits. So where the rows
// of A differ in scale (their maxima do not settle to one exponent), the
// column maxima that set the inner exponents are taken with every row brought
// to a peak in [1, 2), and likewise the row maxima of B with every column of
// B brought to one; the row and column exponents are then settled as before.
// Lines of one scale are left as they are, so that such data gets the
// exponents it got without this step. Given the maxima of the lines of one
// kind, says whether they differ in scale, and then fills `scales` with the
// factor that brings each line to a peak in [1, 2) (1 for a zero line).
bool bring_lines_to_one(const double* max, double* scales, std::uint64_t n) {
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (std::uint64_t k = 0; k < n; ++k)
        if (max[k] > 0) {
            lo = std::min(lo, std::ilogb(max[k]));
            hi = std::max(hi, std::ilogb(max[k]));
        }
    if (lo > hi || static_cast<std::int64_t>(hi) - lo <= 1) return false;
    for (std::uint64_t k = 0; k < n; ++k) scales[k] = max[k] > 0 ? std::ldexp(1.0, -std::ilogb(max[k])) : 1.0;
    return true;
}

// Inner index k is one of the zero lines that settle_zero_lines places
// (inner scale 0 until then): its column of A is zero, or its row of B.
bool zero_column_of_a(std::uint64_t k) { return state.inner_scales[k] == 0.0 && state.column_max_a[k] == 0; }
bool zero_row_of_b(std::uint64_t k) { return state.inner_scales[k] == 0.0 && state.column_max_a[k] > 0; }

// An inner index whose column of A or row of B is zero (but not both) adds
// nothing to C, so its exponent is free; the other operand's line at k must
// not stand above its neighbours, or it would set the maxima of every row
// of A (or column of B) it crosses and the aggregation sums would lose that
// many bits. Such an index has inner scale 0 while the other exponents are
// settled, which leaves it out of the row maxima of A and the column maxima
// of B. Here it takes the exponent that brings its non-zero line to the
// level of the others: row k of B peaks in [1, 2) with its columns scaled,
// or column k of A with its rows scaled. (An index with both lines zero
// keeps 0, as it does not matter.)
//
// When the columns of B share one exponent C and every column of the data
// has a maximum, row k of B peaks at its own maximum times 2^C (held as
// ilogb in its inner exponent since the inner exponents were settled), and
// likewise column k of A with the rows' common exponent: no pass over the
// matrix is needed. Otherwise a pass finds the scaled maxima.
void settle_zero_lines(std::uint64_t zero_columns_of_a, std::uint64_t zero_rows_of_b, Settled rows,
                       Settled columns) {
    if (zero_columns_of_a == 0 && zero_rows_of_b == 0) return;
    const std::uint64_t n = state.side;
    if (zero_columns_of_a != 0) {
        if (columns.one_scale && !state.empty_column_of_b.load()) {
            for (std::uint64_t k = 0; k < n; ++k)
                if (zero_column_of_a(k)) state.inner_exponents[k] += columns.common;
        } else {
            for (std::uint64_t j = 0; j < n; ++j) state.column_scales_b[j] = std::ldexp(1.0, state.column_exponents[j]);
            state.run(zero_column_of_a_job);
        }
    }
    if (zero_rows_of_b != 0) {
        if (rows.one_scale && !state.empty_row_of_a.load()) {
            for (std::uint64_t k = 0; k < n; ++k)
                if (zero_row_of_b(k)) state.inner_exponents[k] = -(std::ilogb(state.column_max_a[k]) + rows.common);
        } else {
            state.run(zero_row_of_b_job);
        }
    }
    for (std::uint64_t k = 0; k < n; ++k)
        if (state.inner_scales[k] == 0.0) state.inner_scales[k] = std::ldexp(1.0, state.inner_exponents[k]);
}

// The state's vectors of n entries, for allocation and release.
template <class F>
void for_each_vector(F f) {
    f(state.row_exponents);
    f(state.column_exponents);
    f(state.inner_exponents);
    for (double** v : {&state.row_max_a, &state.column_max_a, &state.row_max_b, &state.column_max_b,
                       &state.unit_column_max_a, &state.unit_row_max_b, &state.row_scales_a, &state.column_scales_b,
                       &state.inner_scales, &state.scaled_column_max_a, &state.scaled_column_max_b})
        f(*v);
}

void free_vectors() noexcept {
    state.kept.release();
    for_each_vector([](auto*& v) {
        std::free(v);
        v = nullptr;
    });
    std::free(state.column_parts);
    state.column_parts = nullptr;
    state.part_workers = 0;
}

bool vectors_allocated() {
    bool all = state.column_parts != nullptr;
    for_each_vector([&](auto* v) { all = all && v != nullptr; });
    return all;
}

// A vector of the state, its bytes added to the state's byte count.
template <class T>
T* alloc_state_vector(std::uint64_t count) {
    return square_view::alloc_vector<T>(count, state.bytes, "equilibration allocation overflow");
}

std::uint64_t count_non_zero(const std::int32_t* v, std::uint64_t n) {
    return static_cast<std::uint64_t>(n - static_cast<std::uint64_t>(std::count(v, v + n, 0)));
}

// Makes room for the entries the preflight found, or refuses more than
// kept_limit allows.
void make_kept_slots(std::uint64_t entries) {
    const std::uint64_t limit = kept_limit(data_side());
    if (entries > limit)
        throw UnscalableInput(std::to_string(entries) + " entries of A and B are too small to scale exactly (at most " +
                              std::to_string(limit) + ")");
    state.kept.make_room(state.jobs);
}

}  // namespace

void check_view(const float* p, std::uint64_t ld) {
    square_view::check(p, ld, state.side, "invalid equilibration view", "equilibration address overflow");
}

void prepare(std::uint64_t n) {
    const bool prepared = vectors_allocated() && state.part_workers >= pan_adapter::workers();
    in_place_transform::prepare(state, n, "invalid equilibration dimension", prepared, release_equil_state, [n] {
        for_each_vector([n](auto*& v) { v = alloc_state_vector<std::remove_reference_t<decltype(*v)>>(n); });
        state.part_workers = pan_adapter::workers();
        const std::uint64_t parts = 2 * static_cast<std::uint64_t>(state.part_workers);
        if (n > std::numeric_limits<std::uint64_t>::max() / parts)
            throw std::overflow_error("equilibration allocation overflow");
        state.column_parts = alloc_state_vector<float>(parts * n);
        state.run(init_job);
    });
}

void transform() {
    if (state.side == 0 || state.row_exponents == nullptr)
        throw std::logic_error("equil::prepare must precede transform");
    if (state.inputs_changed) throw std::logic_error("restore equilibration inputs before another transform");
    square_view::check_inputs(problem.A, problem.lda, problem.B, problem.ldb, state.side,
                              "invalid equilibration view", "equilibration address overflow",
                              "equilibration requires nonoverlapping A and B");

    state.a = problem.A;
    state.lda = problem.lda;
    state.b = problem.B;
    state.ldb = problem.ldb;
    state.transformed = false;
    state.applied = false;
    state.non_finite.store(false);
    state.preflight_failures.store(0);
    state.kept.clear_counts();

    if (pan_adapter::workers() > state.part_workers) throw std::logic_error("equil::prepare must precede transform");
    state.run(maxima_of_a_job);
    state.run(maxima_of_b_job);
    state.run(fold_column_maxima_job);
    if (state.non_finite.load()) throw NonFiniteInput("equilibration requires finite inputs");

    const std::uint64_t n = state.side;
    const double* inner_max_a = state.column_max_a;
    const double* inner_max_b = state.row_max_b;
    if (bring_lines_to_one(state.row_max_a, state.row_scales_a, n)) {
        state.run(unit_column_max_a_job);
        inner_max_a = state.unit_column_max_a;
    }
    if (bring_lines_to_one(state.column_max_b, state.column_scales_b, n)) {
        state.run(unit_row_max_b_job);
        inner_max_b = state.unit_row_max_b;
    }
    std::uint64_t zero_columns_of_a = 0, zero_rows_of_b = 0;  // beside a non-zero line of the other
    for (std::uint64_t k = 0; k < n; ++k) {
        const double col_a = state.column_max_a[k], row_b = state.row_max_b[k];
        std::int32_t e = kZeroLine;
        if (col_a > 0 && row_b > 0) {
            const std::int32_t d = std::ilogb(inner_max_b[k]) - std::ilogb(inner_max_a[k]);
            e = d >= 0 ? d / 2 : -((1 - d) / 2);  // rounded towards minus infinity
        }
        zero_columns_of_a += col_a == 0 && row_b > 0;
        zero_rows_of_b += row_b == 0 && col_a > 0;
        state.inner_exponents[k] = e;
    }
    settle_exponents(state.inner_exponents, n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double col_a = state.column_max_a[k], row_b = state.row_max_b[k];
        if ((col_a == 0) == (row_b == 0)) {
            state.inner_scales[k] = std::ldexp(1.0, state.inner_exponents[k]);
        } else {  // one line zero: left out until settle_zero_lines
            state.inner_scales[k] = 0.0;
            if (col_a == 0) state.inner_exponents[k] = std::ilogb(row_b);
        }
    }
    state.empty_row_of_a.store(false);
    state.empty_column_of_b.store(false);
    state.run(row_exponents_job);
    const Settled rows = settle_exponents(state.row_exponents, n);
    state.run(column_max_scaled_job);
    const Settled columns = settle_exponents(state.column_exponents, n);
    settle_zero_lines(zero_columns_of_a, zero_rows_of_b, rows, columns);
    state.run(preflight_job);

    Statistics st;
    st.a = state.a;
    st.lda = state.lda;
    st.b = state.b;
    st.ldb = state.ldb;
    st.preflight_failures = state.preflight_failures.load();
    if (st.preflight_failures != 0) make_kept_slots(st.preflight_failures);
    st.kept_bytes = state.kept.bytes();
    st.certificate = true;
    st.inner = count_non_zero(state.inner_exponents, n);
    st.rows = count_non_zero(state.row_exponents, n);
    st.columns = count_non_zero(state.column_exponents, n);
    state.applied = st.inner + st.rows + st.columns != 0;
    if (state.applied) {
        state.run(transform_in_place_job);
        state.inputs_changed = true;
    }
    st.applied = state.applied;
    state.transformed = true;
    published = st;
}

void recover() {
    if (!state.transformed) throw std::logic_error("equil::transform must precede recover");
    check_view(problem.C, problem.ldc);
    const Span c = state.span_of(problem.C, problem.ldc);
    if (overlap(c, state.span_of(state.a, state.lda)) || overlap(c, state.span_of(state.b, state.ldb)))
        throw std::invalid_argument("equilibration output overlaps input");
    state.c = problem.C;
    state.ldc = problem.ldc;
    if (state.applied) state.run(recover_job);
    state.c = nullptr;
    state.ldc = 0;
    state.restore_inputs(restore_job);
}

void restore_if_changed() noexcept { state.restore_inputs_now(restore_job); }

void init_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    for (std::uint64_t k = r.first; k < r.last; ++k) {
        state.row_exponents[k] = state.column_exponents[k] = state.inner_exponents[k] = 0;
        for (double* v : {state.row_max_a, state.column_max_a, state.row_max_b, state.column_max_b,
                          state.unit_column_max_a, state.unit_row_max_b, state.scaled_column_max_a,
                          state.scaled_column_max_b})
            v[k] = 0.0;
        state.row_scales_a[k] = state.column_scales_b[k] = state.inner_scales[k] = 1.0;
    }
    for (std::uint64_t p = 0; p < 2 * static_cast<std::uint64_t>(state.part_workers); ++p)
        std::fill(state.column_parts + p * n + r.first, state.column_parts + p * n + r.last, 0.0f);
}

namespace {

// The column maxima part of the calling worker: of A (which 0) or of B (1).
float* column_part(int which) {
    const int w = pan_adapter::pan_worker_id;
    if (w < 0 || w >= state.part_workers) std::abort();  // prepare sized the parts for the pool
    return state.column_parts + (static_cast<std::uint64_t>(which) * state.part_workers + w) * state.side;
}

}  // namespace

void maxima_of_a_job(int w) {
    const Range r = state.share(w, state.side);
    flag_non_finite(
        pow2_rows::line_maxima(state.a, state.lda, r.first, r.last, state.side, state.row_max_a, column_part(0)));
}

void maxima_of_b_job(int w) {
    const Range r = state.share(w, state.side);
    flag_non_finite(
        pow2_rows::line_maxima(state.b, state.ldb, r.first, r.last, state.side, state.row_max_b, column_part(1)));
}

void fold_column_maxima_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    if (r.first == r.last) return;
    for (int which = 0; which < 2; ++which) {
        double* m = which == 0 ? state.column_max_a : state.column_max_b;
        std::fill(m + r.first, m + r.last, 0.0);
        for (std::int32_t p = 0; p < state.part_workers; ++p) {
            float* part = state.column_parts + (static_cast<std::uint64_t>(which) * state.part_workers + p) * n;
            for (std::uint64_t k = r.first; k < r.last; ++k) m[k] = std::max(m[k], static_cast<double>(part[k]));
            std::fill(part + r.first, part + r.last, 0.0f);
        }
    }
}

void unit_column_max_a_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    if (r.first == r.last) return;
    pow2_rows::strip_column_max(state.unit_column_max_a, state.a, state.lda, n, r.first, r.last,
                                [](std::uint64_t i) { return state.row_scales_a[i]; });
}

void unit_row_max_b_job(int w) {
    const Range r = state.share(w, state.side);
    for (std::uint64_t k = r.first; k < r.last; ++k)
        state.unit_row_max_b[k] = pow2_rows::scaled_row_max(state.b + k * state.ldb, state.side, state.column_scales_b);
}

void row_exponents_job(int w) {
    const std::uint64_t n = state.side, data = data_side();
    const Range r = state.share(w, n);
    bool empty = false;
    for (std::uint64_t i = r.first; i < r.last; ++i) {
        const double peak = pow2_rows::scaled_row_max(state.a + i * state.lda, n, state.inner_scales);
        empty |= peak == 0 && i < data;
        state.row_exponents[i] = exponent_to_one(peak);
    }
    if (empty) state.empty_row_of_a.store(true, std::memory_order_relaxed);
}

void zero_column_of_a_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    const double* column_scales = state.column_scales_b;  // 2^c_j, see settle_zero_lines
    for (std::uint64_t k = r.first; k < r.last; ++k)
        if (zero_column_of_a(k)) {
            const double peak = pow2_rows::scaled_row_max(state.b + k * state.ldb, n, column_scales);
            state.inner_exponents[k] = peak > 0 ? std::ilogb(peak) : 0;
        }
}

void zero_row_of_b_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    // The columns of the strip whose row of B is zero lie in [first, last).
    std::uint64_t first = r.first, last = r.last;
    while (first < last && !zero_row_of_b(first)) ++first;
    while (last > first && !zero_row_of_b(last - 1)) --last;
    if (first == last) return;
    double* m = state.scaled_column_max_a;
    pow2_rows::strip_column_max(m, state.a, state.lda, n, first, last,
                                [](std::uint64_t i) { return std::ldexp(1.0, state.row_exponents[i]); });
    for (std::uint64_t k = first; k < last; ++k)
        if (zero_row_of_b(k)) state.inner_exponents[k] = -std::ilogb(m[k]);
}

void column_max_scaled_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    if (r.first == r.last) return;
    double* m = state.scaled_column_max_b;
    // Row k of B counts with the factor 2^-e_k (exact: e_k is far inside the
    // double range); the row of a zero line (inner scale 0) does not count.
    pow2_rows::strip_column_max(m, state.b, state.ldb, n, r.first, r.last, [](std::uint64_t k) {
        return state.inner_scales[k] != 0.0 ? 1.0 / state.inner_scales[k] : 0.0;
    });
    const std::uint64_t data = data_side();
    bool empty = false;
    for (std::uint64_t j = r.first; j < r.last; ++j) {
        empty |= m[j] == 0 && j < data;
        state.column_exponents[j] = exponent_to_one(m[j]);
    }
    if (empty) state.empty_column_of_b.store(true, std::memory_order_relaxed);
}

void preflight_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    std::uint64_t failures = 0, slots = 0;
    for (std::uint64_t i = r.first; i < r.last; ++i) {
        // A row with failures takes a slot for its mark and one per failure.
        for (std::uint64_t f :
             {pow2_rows::row_failures(state.a + i * state.lda, n, state.inner_exponents, state.row_exponents[i]),
              pow2_rows::row_failures(state.b + i * state.ldb, n, state.column_exponents, -state.inner_exponents[i])}) {
            failures += f;
            slots += kept_slots_of_row(f);
        }
    }
    state.kept.set_job_slots(w, slots);
    if (failures != 0) state.preflight_failures.fetch_add(failures);
}

void transform_in_place_job(int w) { scale_inputs(w, false); }

void restore_job(int w) { scale_inputs(w, true); }

void recover_job(int w) {
    const std::uint64_t n = state.side;
    const Range r = state.share(w, n);
    for (std::uint64_t i = r.first; i < r.last; ++i)
        pow2_rows::scale_row(state.c + i * state.ldc, n, state.column_exponents, state.row_exponents[i], true,
                             SlowPath{rounded, nullptr});
}

}  // namespace equil

void release_equil_state() noexcept {
    using equil::state;
    equil::restore_if_changed();
    equil::free_vectors();
    state.clear();
    state.non_finite.store(false);
    state.applied = false;
    state.preflight_failures.store(0);
    state.a = state.b = state.c = nullptr;
    state.lda = state.ldb = state.ldc = 0;
}
