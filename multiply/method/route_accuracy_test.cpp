// The methods that korvane_multiply's modes run, on data whose rows, columns
// or inner indices differ in scale by up to 2^60: each must stay close to the
// dense route's error, in norm and in its worst row. (The aggregation sums
// mix blocks of different scales; without equilibration their error follows
// the largest scale and a small row loses every digit.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/testing/test_support.h"
#include "multiply/method/guard.h"
#include "multiply/method/method_run.h"
#include "multiply/method/method_spec.h"
#include "multiply/method/method_test_support.h"
#include "multiply/method/non_finite.h"
#include "multiply/method/problem.h"

namespace {

using u64 = std::uint64_t;

class ModeRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const TestWatchdog watchdog;
        start_backends(std::min(8, usable_cpus_from(test_cpu_base())), test_cpu_base());
    }
    static void TearDownTestSuite() { const TestWatchdog watchdog; release_all(); }
    const TestWatchdog watchdog_;  // a deadlocked run fails in seconds
    void TearDown() override { problem.leaf = 1024; }
};

struct Errors {
    double norm = 0;          // relative Frobenius error of the whole product
    double worst_row = 0;     // largest relative error of one row
    double worst_column = 0;  // largest relative error of one column
    bool exact_zeros = true;  // every row and column that is exactly zero came out zero
};

Errors errors_of(const std::vector<float>& c, const std::vector<double>& ref, u64 n) {
    Errors e;
    double err = 0, norm = 0;
    std::vector<double> column_err(n), column_norm(n);
    for (u64 i = 0; i < n; ++i) {
        double row_err = 0, row_norm = 0;
        for (u64 j = 0; j < n; ++j) {
            const double d = c[i * n + j] - ref[i * n + j], r = ref[i * n + j];
            row_err += d * d;
            row_norm += r * r;
            column_err[j] += d * d;
            column_norm[j] += r * r;
        }
        err += row_err;
        norm += row_norm;
        e.exact_zeros = e.exact_zeros && (row_norm > 0 || row_err == 0);
        if (row_norm > 0) e.worst_row = std::max(e.worst_row, std::sqrt(row_err / row_norm));
    }
    for (u64 j = 0; j < n; ++j) {
        e.exact_zeros = e.exact_zeros && (column_norm[j] > 0 || column_err[j] == 0);
        if (column_norm[j] > 0) e.worst_column = std::max(e.worst_column, std::sqrt(column_err[j] / column_norm[j]));
    }
    e.norm = std::sqrt(err / norm);
    return e;
}

float pow2(int e) { return std::ldexp(1.0f, e); }

// The data sets, each on normal A and B of side n.
enum class Data {
    inner,    // column k of A times 2^e_k, row k of B times 2^-e_k, e_k in -30..30
    outer,    // rows of A and columns of B times independent 2^e, e in -30..30
    normal,   // normal times 1.25: at side 1024 the row and column maxima straddle 4
    offset,   // 1 + 0.1·normal
    // With subnormal entries (1e-40) where the scaling brings their lines
    // down, so that they lose bits:
    inner_tiny,  // inner, one in A and ten in B
    outer_tiny,  // outer, ten in A and one in B
    huge,        // A = normal·2^124 with one, B = normal·2^-100
    near_max,    // A = normal·2^125 (up to near float's largest) with one in a hundred, B = normal·2^-120
    // With zero inner lines (a column of A or a row of B), which add nothing
    // to C but whose other line must not keep its unscaled size:
    rows_zero_b,      // rows of A times 2^e, B normal with one zero row
    inner_zero_b,     // inner, the row of B at the largest e_k zero
    inner_zero_a,     // inner, the column of A at the smallest e_k zero
    mixed_zeros_b,    // inner, and rows of A times 2^e; a random tenth of B's rows zero (half of them -0.0)
    inner_zeros_a,    // inner, a random half of A's columns -0.0
    mixed_zeros_a,    // inner, and columns of B times 2^e; a random tenth of A's columns zero
    // One or a few large rows of A that do not look like the others, which
    // must not set the scale of every column of A they cross:
    relu_row,        // A = max(normal, 0) with row 5 times 2^20
    big_row_zeros,   // row 5 of A times 2^30, 69 of its entries 0
    big_row_tiny,    // the same with 69 small normal entries (2^-125 to 2^-57) instead
    rows_at_scales,  // 57 such rows at scales 2^-28 to 2^28, and 8 rows times 2^30
    relu_rows,       // A and B max(normal, 0), rows 0, 100, 200, ... of A times 2^10 to 2^24
    // The same, mirrored: B and A transposed and swapped, so that columns of B lead.
    relu_column, big_column_zeros, big_column_tiny, columns_at_scales, relu_columns,
};

const char* name_of(Data data) {
    const char* names[] = {"inner",        "outer",        "normal",        "offset",        "inner_tiny",
                           "outer_tiny",   "huge",         "near_max",      "rows_zero_b",   "inner_zero_b",
                           "inner_zero_a", "mixed_zeros_b", "inner_zeros_a", "mixed_zeros_a",
                           "relu_row",     "big_row_zeros", "big_row_tiny", "rows_at_scales", "relu_rows",
                           "relu_column",  "big_column_zeros", "big_column_tiny", "columns_at_scales",
                           "relu_columns"};
    return names[static_cast<int>(data)];
}

// Sets `count` entries of the lines that `lines` orders first (rows of m.a
// for rows, columns for columns), at random places along them, to 1e-40.
void put_tiny(std::vector<float>& m, u64 n, std::vector<int> scale, bool rows, int count, std::mt19937& rng) {
    std::vector<u64> order(n);
    for (u64 k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](u64 x, u64 y) { return scale[x] > scale[y]; });
    std::uniform_int_distribution<u64> along(0, n - 1);
    for (int t = 0; t < count; ++t) {
        const u64 line = order[t % n], at = along(rng);
        m[rows ? line * n + at : at * n + line] = 1e-40f;
    }
}

// Row `row` of A times 2^scale, `count` of its entries at random places
// replaced by `tiny` (0) or by small normal numbers (2^-125 to 2^-57).
void big_row(MethodInputs& m, u64 row, int scale, int count, bool tiny, std::mt19937& rng) {
    const u64 n = m.n;
    for (u64 k = 0; k < n; ++k) m.a[row * n + k] = std::ldexp(m.a[row * n + k], scale);
    std::uniform_int_distribution<u64> along(0, n - 1);
    std::uniform_int_distribution<int> small(-125, -58);
    for (int t = 0; t < count; ++t) m.a[row * n + along(rng)] = tiny ? std::ldexp(1.5f, small(rng)) : 0.0f;
}

// The data sets led by a few rows of A (or, mirrored, columns of B).
void fill_led(MethodInputs& m, Data data, std::mt19937& rng) {
    const u64 n = m.n;
    const bool mirrored = data >= Data::relu_column;
    if (mirrored) data = static_cast<Data>(static_cast<int>(data) - 5);
    auto relu = [](std::vector<float>& v) { for (float& x : v) x = std::max(x, 0.0f); };
    switch (data) {
        case Data::relu_row: relu(m.a); big_row(m, 5, 20, 0, false, rng); break;
        case Data::big_row_zeros: big_row(m, 5, 30, 69, false, rng); break;
        case Data::big_row_tiny: big_row(m, 5, 30, 69, true, rng); break;
        case Data::rows_at_scales:
            for (int s = 0; s < 57; ++s) big_row(m, (17 * s + 3) % n, s - 28, 69, true, rng);
            for (int s = 0; s < 8; ++s) big_row(m, (17 * s + 11) % n, 30, 0, false, rng);
            break;
        case Data::relu_rows:
            relu(m.a);
            relu(m.b);
            for (u64 i = 0, s = 10; i < n; i += 100, s = s == 24 ? 10 : s + 1) big_row(m, i, static_cast<int>(s), 0, false, rng);
            break;
        default: break;
    }
    if (mirrored) {  // A' = Bᵀ and B' = Aᵀ, so that C' = Cᵀ
        const std::vector<float> a = m.a, b = m.b;
        for (u64 i = 0; i < n; ++i)
            for (u64 j = 0; j < n; ++j) {
                m.a[i * n + j] = b[j * n + i];
                m.b[i * n + j] = a[j * n + i];
            }
    }
}

void fill(MethodInputs& m, Data data, unsigned seed) {
    const u64 n = m.n;
    m.normal(seed);
    if (data >= Data::relu_row) {
        std::mt19937 rng(seed + 1);
        return fill_led(m, data, rng);
    }
    std::mt19937 rng(seed + 1);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<int> e1(n), e2(n);
    for (u64 k = 0; k < n; ++k) {
        e1[k] = exponent(rng);
        e2[k] = exponent(rng);
    }
    for (u64 i = 0; i < n; ++i)
        for (u64 j = 0; j < n; ++j) {
            float& a = m.a[i * n + j];
            float& b = m.b[i * n + j];
            switch (data) {
                case Data::inner: case Data::inner_tiny: case Data::inner_zero_b: case Data::inner_zero_a:
                case Data::inner_zeros_a: a *= pow2(e1[j]); b *= pow2(-e1[i]); break;
                case Data::outer: case Data::outer_tiny: a *= pow2(e1[i]); b *= pow2(e2[j]); break;
                case Data::rows_zero_b: a *= pow2(e1[i]); break;
                case Data::mixed_zeros_b: a *= pow2(e1[j] + e2[i]); b *= pow2(-e1[i]); break;
                case Data::mixed_zeros_a: a *= pow2(e1[j]); b *= pow2(e2[j] - e1[i]); break;
                case Data::normal: a *= 1.25f; b *= 1.25f; break;
                case Data::offset: a = 1.0f + 0.1f * a; b = 1.0f + 0.1f * b; break;
                case Data::huge: a = std::ldexp(a, 124); b = std::ldexp(b, -100); break;
                case Data::near_max: a = std::ldexp(a, 125); b = std::ldexp(b, -120); break;
                default: break;
            }
        }
    // Columns of A with a large e_k and rows of B with a small one are
    // brought down most, as are rows of A and columns of B with a large e.
    std::vector<int> minus_e1(n);
    for (u64 k = 0; k < n; ++k) minus_e1[k] = -e1[k];
    switch (data) {
        case Data::inner_tiny: put_tiny(m.a, n, e1, false, 1, rng); put_tiny(m.b, n, minus_e1, true, 10, rng); break;
        case Data::outer_tiny: put_tiny(m.a, n, e1, true, 10, rng); put_tiny(m.b, n, e2, false, 1, rng); break;
        case Data::huge: put_tiny(m.a, n, e1, true, 1, rng); break;
        case Data::near_max: put_tiny(m.a, n, e1, true, static_cast<int>(n * n / 100), rng); break;
        default: break;
    }
    auto zero_row_of_b = [&](u64 k, float z) { std::fill_n(m.b.begin() + k * n, n, z); };
    auto zero_column_of_a = [&](u64 k, float z) { for (u64 i = 0; i < n; ++i) m.a[i * n + k] = z; };
    const u64 top = std::max_element(e1.begin(), e1.end()) - e1.begin();
    const u64 bottom = std::min_element(e1.begin(), e1.end()) - e1.begin();
    switch (data) {
        case Data::rows_zero_b: zero_row_of_b(n / 3, 0.0f); break;
        case Data::inner_zero_b: zero_row_of_b(top, 0.0f); break;
        case Data::inner_zero_a: zero_column_of_a(bottom, 0.0f); break;
        case Data::mixed_zeros_b:
            for (u64 k = 0; k < n; ++k)
                if (rng() % 10 == 0) zero_row_of_b(k, rng() % 2 ? -0.0f : 0.0f);
            break;
        case Data::inner_zeros_a:
            for (u64 k = 0; k < n; ++k)
                if (rng() % 2 == 0) zero_column_of_a(k, -0.0f);
            break;
        case Data::mixed_zeros_a:
            for (u64 k = 0; k < n; ++k)
                if (rng() % 10 == 0) zero_column_of_a(k, 0.0f);
            break;
        default: break;
    }
}

// Runs each mode's method and the dense route on the data; every mode must
// be within 10x of dense's error and 30x of its worst row and its worst
// column (so without a non-finite entry either).
void expect_close_to_dense(u64 n, u64 leaf, const std::vector<std::string>& methods) {
    problem.leaf = leaf;
    for (Data data : {Data::inner, Data::outer, Data::inner_tiny, Data::outer_tiny, Data::huge, Data::near_max,
                      Data::rows_zero_b, Data::inner_zero_b, Data::inner_zero_a, Data::mixed_zeros_b,
                      Data::inner_zeros_a, Data::mixed_zeros_a, Data::relu_row, Data::big_row_zeros,
                      Data::big_row_tiny, Data::rows_at_scales, Data::relu_rows, Data::relu_column,
                      Data::big_column_zeros, Data::big_column_tiny, Data::columns_at_scales, Data::relu_columns}) {
        SCOPED_TRACE(name_of(data));
        MethodInputs m(n);
        fill(m, data, 31);
        const std::vector<double> ref = m.fp64_product();
        const Errors dense = errors_of(m.run("dense"), ref, n);
        ASSERT_LT(dense.norm, 1e-5);
        for (const std::string& method : methods) {
            SCOPED_TRACE(method);
            const std::vector<float> a0 = m.a, b0 = m.b;
            const Errors e = errors_of(m.run(method.c_str()), ref, n);
            EXPECT_LE(e.norm, 10 * dense.norm) << "dense " << dense.norm;
            EXPECT_LE(e.worst_row, 30 * dense.worst_row) << "dense " << dense.worst_row;
            EXPECT_LE(e.worst_column, 30 * dense.worst_column) << "dense " << dense.worst_column;
            EXPECT_TRUE(e.exact_zeros);
            EXPECT_TRUE(same_bits(m.a, a0) && same_bits(m.b, b0));
            // The scaling evens these out: the guard finds nothing to repair.
            EXPECT_EQ(guard::published.rows + guard::published.columns, 0u);
        }
    }
}

// Data whose scale no power-of-two scaling evens out, on normal Z of side n.
enum class Hard {
    half_zero_b,  // column 5 of A times 2^e, row 5 of B zero in a random half of its columns
    half_zero_a,  // the mirror: column 5 of A zero in half its rows, row 5 of B times 2^e
    blocks,       // A = [[Z, 2^-40 Z], [Z, Z]], B's upper half of rows times 2^-40
    blockdiag,    // A and B = [[Z, 2^-20 Z], [2^-20 Z, Z]]
    softmax,      // rows of A softmax(Z_i·t_i), t_i log-uniform in 0.1..100; B = Z
    zero_lines,   // a random eighth of A's rows and of B's columns zero
};

void fill_hard(MethodInputs& m, Hard data, int e, unsigned seed) {
    const u64 n = m.n, h = n / 2;
    m.normal(seed);
    std::mt19937 rng(seed + 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto a = [&](u64 i, u64 j) -> float& { return m.a[i * n + j]; };
    auto b = [&](u64 i, u64 j) -> float& { return m.b[i * n + j]; };
    for (u64 i = 0; i < n; ++i) {
        const bool half = rng() % 2 == 0;
        switch (data) {
            case Hard::half_zero_b: a(i, 5) = std::ldexp(a(i, 5), e); if (half) b(5, i) = 0; break;
            case Hard::half_zero_a: b(5, i) = std::ldexp(b(5, i), e); if (half) a(i, 5) = 0; break;
            case Hard::zero_lines:
                if (u(rng) < 0.125) std::fill_n(m.a.begin() + i * n, n, 0.0f);
                if (u(rng) < 0.125) for (u64 k = 0; k < n; ++k) b(k, i) = 0;
                break;
            case Hard::softmax: {
                const double scale = 0.1 * std::pow(1000.0, u(rng));
                double peak = -INFINITY, sum = 0;
                for (u64 j = 0; j < n; ++j) peak = std::max(peak, a(i, j) * scale);
                std::vector<double> x(n);
                for (u64 j = 0; j < n; ++j) sum += x[j] = std::exp(a(i, j) * scale - peak);
                for (u64 j = 0; j < n; ++j) {
                    const float v = static_cast<float>(x[j] / sum);
                    a(i, j) = std::fabs(v) < FLT_MIN ? 0.0f : v;
                }
                break;
            }
            default:
                for (u64 j = 0; j < n; ++j) {
                    if (data == Hard::blocks) {
                        if (i < h && j >= h) a(i, j) = std::ldexp(a(i, j), -40);
                        if (i < h) b(i, j) = std::ldexp(b(i, j), -40);
                    } else if ((i < h) != (j < h)) {
                        a(i, j) = std::ldexp(a(i, j), -20);
                        b(i, j) = std::ldexp(b(i, j), -20);
                    }
                }
        }
    }
}

}  // namespace

TEST_F(ModeRoutes, EveryModeKeepsItsDigitsOnBadlyScaledData) {
    // Side 1024, leaf 128: the Pan routes, the accurate route and the Strassen
    // level over Pan, as the modes name them, and large's fallback.
    expect_close_to_dense(1024, 128,
                          {mode_method("safe"), mode_method("accurate"), mode_method("fast"), large_fallback_method()});
    // The large route itself needs 30 blocks per side: side 960, leaf 32.
    expect_close_to_dense(960, 32, {mode_method("large")});
}

TEST_F(ModeRoutes, OrdinaryDataLosesLittleToTheScaling) {
    // On data of one scale the equilibration must not split rows, columns or
    // inner indices whose maxima straddle a power of two into two scales: the
    // error stays that of the unscaled method.
    const u64 n = 1024;
    problem.leaf = 128;
    for (Data data : {Data::normal, Data::offset}) {
        SCOPED_TRACE(name_of(data));
        MethodInputs m(n);
        fill(m, data, 7);
        const std::vector<double> ref = m.fp64_product();
        for (const char* mode : {"safe", "accurate", "fast"}) {
            const std::string method = mode_method(mode);
            SCOPED_TRACE(method);
            ASSERT_EQ(method.rfind("scale_", 0), 0u);
            const double unscaled = errors_of(m.run(method.substr(6).c_str()), ref, n).norm;
            const double scaled = errors_of(m.run(method.c_str()), ref, n).norm;
            EXPECT_LE(scaled, 1.1 * unscaled) << "unscaled " << unscaled;
            EXPECT_EQ(guard::published.rows + guard::published.columns, 0u);
        }
    }
}

TEST_F(ModeRoutes, NonFiniteInputsAreRefusedBeforeAnythingChanges) {
    // One NaN or infinity in A or B, also in the last column: every mode's
    // method refuses with the refusal the program turns into its advice to use
    // the dense route, and gives A and B back untouched.
    const u64 n = 1024;
    problem.leaf = 128;
    MethodInputs m(n);
    m.normal(3);
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
    const u64 places[] = {0, 341 * n + 512, n * n - 1};
    for (const char* mode : {"safe", "accurate", "fast"}) {
        const MethodSpec spec = parse_method_spec(mode_method(mode));
        setup_method(spec);
        for (std::vector<float>* v : {&m.a, &m.b})
            for (float x : bad)
                for (u64 at : places) {
                    SCOPED_TRACE(std::string(mode) + " value " + std::to_string(x) + " at " + std::to_string(at));
                    const float kept = (*v)[at];
                    (*v)[at] = x;
                    const std::vector<float> a0 = m.a, b0 = m.b;
                    EXPECT_THROW(execute_method(spec), NonFiniteInput);
                    EXPECT_TRUE(same_bits(m.a, a0) && same_bits(m.b, b0));
                    (*v)[at] = kept;
                }
    }
}

TEST_F(ModeRoutes, TheGuardRepairsWhatTheScalingCannotEvenOut) {
    // Every mode's method on data that the scaling cannot even out: within
    // 10x of dense's error and 30x of its worst row and worst column, an
    // exactly zero row or column of C exactly zero, A and B untouched. A
    // column of A at 2^100 whose partner row of B is half zero (or the
    // mirror) leaves every mode's other columns (rows) without digits, so
    // there the guard must have repaired something.
    struct Case {
        Hard data;
        int e;
        const char* name;
    };
    const Case cases[] = {{Hard::half_zero_b, 20, "half_zero_b 2^20"}, {Hard::half_zero_b, 100, "half_zero_b 2^100"},
                          {Hard::half_zero_a, 20, "half_zero_a 2^20"}, {Hard::half_zero_a, 100, "half_zero_a 2^100"},
                          {Hard::blocks, 0, "blocks"},           {Hard::blockdiag, 0, "blockdiag"},
                          {Hard::softmax, 0, "softmax"},         {Hard::zero_lines, 0, "zero_lines"}};
    struct Side {
        u64 n, leaf;
        std::vector<std::string> methods;
    };
    const Side sides[] = {
        {1024, 128, {mode_method("safe"), mode_method("accurate"), mode_method("fast"), large_fallback_method()}},
        {960, 32, {mode_method("large")}}};
    for (const Side& side : sides)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            problem.leaf = side.leaf;
            MethodInputs m(side.n);
            fill_hard(m, c.data, c.e, 41);
            const std::vector<double> ref = m.fp64_product();
            const Errors dense = errors_of(m.run("dense"), ref, side.n);
            for (const std::string& method : side.methods) {
                SCOPED_TRACE(method);
                const std::vector<float> a0 = m.a, b0 = m.b;
                const Errors e = errors_of(m.run(method.c_str()), ref, side.n);
                EXPECT_LE(e.norm, 10 * dense.norm) << "dense " << dense.norm;
                EXPECT_LE(e.worst_row, 30 * dense.worst_row) << "dense " << dense.worst_row;
                EXPECT_LE(e.worst_column, 30 * dense.worst_column) << "dense " << dense.worst_column;
                EXPECT_TRUE(e.exact_zeros);
                EXPECT_TRUE(same_bits(m.a, a0) && same_bits(m.b, b0));
                if (c.e == 100) {
                    EXPECT_GT(guard::published.rows + guard::published.columns, 0u);
                }
            }
        }
}
