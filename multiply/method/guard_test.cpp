// The result guard on products whose damage is known: damaged rows and
// columns are found and recomputed, undamaged ones are left alone.
#include <gtest/gtest.h>

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/testing/test_support.h"
#include "multiply/method/guard.h"
#include "multiply/method/method_test_support.h"

namespace {

using u64 = std::uint64_t;

class Guard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const TestWatchdog watchdog;
        start_backends(test_workers(), test_cpu_base());
    }
    static void TearDownTestSuite() { const TestWatchdog watchdog; release_all(); }
    const TestWatchdog watchdog_;
};

// Normal A and B of side n with row stride n + 9 (A's row `zero_row` zero),
// C from OpenBLAS, and the FP64 product.
struct Product {
    u64 n, ld;
    std::vector<float> a, b, c;
    std::vector<double> ref;
    Product(u64 side, u64 zero_row, unsigned seed) : n(side), ld(side + 9), a(n * ld), b(n * ld), c(n * ld) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g;
        for (float& x : a) x = g(rng);
        for (float& x : b) x = g(rng);
        for (u64 j = 0; j < n; ++j) a[zero_row * ld + j] = 0;
        const int s = static_cast<int>(n), l = static_cast<int>(ld);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s, s, s, 1.0f, a.data(), l, b.data(), l, 0.0f,
                    c.data(), l);
        std::vector<double> da(a.begin(), a.end()), db(b.begin(), b.end());
        ref.resize(n * ld);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s, s, s, 1.0, da.data(), l, db.data(), l, 0.0,
                    ref.data(), l);
    }
    guard::Counts check() { return guard::check_and_repair(a.data(), ld, b.data(), ld, c.data(), ld, n); }
    double entry_error(u64 i, u64 j) const { return c[i * ld + j] - ref[i * ld + j]; }
    // Norm of the error of row i (column j when `column`).
    double line_error(u64 line, bool column) const {
        double e = 0;
        for (u64 t = 0; t < n; ++t) {
            const double d = column ? entry_error(t, line) : entry_error(line, t);
            e += d * d;
        }
        return std::sqrt(e);
    }
    // Adds ±f·(the line's own error norm)/sqrt(n) to every entry of the line.
    void damage(u64 line, bool column, double f, std::mt19937& rng) {
        const double step = f * line_error(line, column) / std::sqrt(static_cast<double>(n));
        for (u64 t = 0; t < n; ++t) c[column ? t * ld + line : line * ld + t] += rng() % 2 ? step : -step;
    }
};

TEST_F(Guard, FindsAndRecomputesDamagedRowsAndColumns) {
    // Sides with and without a partial class block at the end of a line.
    for (u64 n : {1001, 1024}) {
        SCOPED_TRACE(n);
        Product p(n, 11, 5);
        const std::vector<float> a0 = p.a, b0 = p.b, c0 = p.c;
        // One SGEMM's result flags nothing and stays as it is.
        guard::Counts counts = p.check();
        EXPECT_EQ(counts.rows + counts.columns, 0u);
        EXPECT_TRUE(same_bits(p.c, c0));

        // Row 5 and column 7 at 100 times their own error, row 11 (A's zero
        // row) with entries far below the others' error.
        std::mt19937 rng(9);
        p.damage(5, false, 100, rng);
        p.damage(7, true, 100, rng);
        for (u64 j = 0; j < n; j += 3) p.c[11 * p.ld + j] = 1e-6f;
        counts = p.check();
        EXPECT_EQ(counts.rows, 2u);
        EXPECT_EQ(counts.columns, 1u);
        EXPECT_FALSE(counts.whole);
        EXPECT_EQ(guard::published.rows, 2u);
        for (u64 line : {5, 7})
            EXPECT_LT(p.line_error(line, line == 7), 3 * std::sqrt(static_cast<double>(n)) * 1e-5) << line;
        for (u64 j = 0; j < n; ++j) ASSERT_EQ(p.c[11 * p.ld + j], 0.0f) << j;
        // Everything else as it was; the inputs untouched.
        for (u64 i = 0; i < n; ++i)
            for (u64 j = 0; j < n; ++j) {
                if (i != 5 && i != 11 && j != 7) {
                    ASSERT_EQ(p.c[i * p.ld + j], c0[i * p.ld + j]) << i << " " << j;
                }
            }
        EXPECT_TRUE(same_bits(p.a, a0) && same_bits(p.b, b0));
    }
}

// Sixteen rows (then columns) damaged to 0.9 times the margin over their
// rounding scale: the estimate flags some of them, the exact check of those
// few lines finds them inside it, so nothing is recomputed.
TEST_F(Guard, LinesJustInsideTheMarginAreLeftAlone) {
    const u64 n = 1024;
    Product p(n, 3, 8);
    std::vector<double> b_rows(n), a_columns(n);
    for (u64 k = 0; k < n; ++k)
        for (u64 t = 0; t < n; ++t) {
            b_rows[k] += double(p.b[k * p.ld + t]) * p.b[k * p.ld + t];
            a_columns[k] += double(p.a[t * p.ld + k]) * p.a[t * p.ld + k];
        }
    const std::vector<float> product = p.c;
    std::mt19937 rng(4);
    for (const bool column : {false, true}) {
        p.c = product;
        for (u64 line = 100; line < 116; ++line) {
            double squares = 0;  // the line's squared rounding scale, times 2^48
            for (u64 t = 0; t < n; ++t) {
                const double r = column ? p.ref[t * p.ld + line] : p.ref[line * p.ld + t];
                const double x = column ? p.b[t * p.ld + line] : p.a[line * p.ld + t];
                squares += r * r + x * x * (column ? a_columns[t] : b_rows[t]);
            }
            const double target = 0.9 * guard::kMargin * std::ldexp(std::sqrt(squares), -24);
            const double now = p.line_error(line, column);
            const double step = std::sqrt((target * target - now * now) / static_cast<double>(n));
            for (u64 t = 0; t < n; ++t)  // A's row 3 is zero: its row of C stays exact
                if (!column || t != 3) p.c[column ? t * p.ld + line : line * p.ld + t] += rng() % 2 ? step : -step;
        }
        const std::vector<float> c0 = p.c;
        for (int round = 0; round < 2; ++round) {
            const guard::Counts counts = p.check();
            EXPECT_EQ(counts.rows + counts.columns, 0u) << column;
            EXPECT_TRUE(same_bits(p.c, c0)) << column;
        }
    }
}

TEST_F(Guard, MoreThanAQuarterFlaggedRecomputesAllOfC) {
    const u64 n = 512;
    Product p(n, 0, 6);
    std::mt19937 rng(3);
    for (u64 i = 1; i < n; i += 3) p.damage(i, false, 100, rng);
    const guard::Counts counts = p.check();
    EXPECT_EQ(counts.rows, 171u);
    EXPECT_TRUE(counts.whole);
    for (u64 i = 1; i < n; ++i) EXPECT_LT(p.line_error(i, false), 3 * std::sqrt(double(n)) * 1e-5) << i;
    for (u64 j = 0; j < n; ++j) ASSERT_EQ(p.c[j], 0.0f);
}

}  // namespace
