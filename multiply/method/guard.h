// Result guard of the aggregation routes: a probe check of C = A·B, row by
// row and column by column, and the dense recompute of what it finds.
//
// The aggregation routes add up blocks of different rows, columns and inner
// indices before multiplying; on data whose scale the power-of-two scaling
// cannot even out, some rows or columns of C lose their digits. The guard
// estimates the error of every row i of C, in FP64, against its rounding
// scale
//   s_i = 2^-24·sqrt(((A∘A)·(B∘B)·1)_i + ‖(A·B)_i‖²)
// (the rounding of the products, and that of sums whose terms share a sign;
// one float SGEMM's row error is 2 to 7 s_i), and of every column likewise:
//
// - the columns of a row are dealt into kProbes classes (j mod kProbes) with
//   random signs σ_j; the signed class sums of row i of C minus those of
//   A_i·B are kProbes projections of the row's error, and the sum of their
//   squares estimates its squared norm (its expected value exactly). The
//   same with the rows of a column, classes i mod kProbes and signs τ_i.
//   (Equivalently: the mean square of kProbes ±1 probe vectors, the
//   Hadamard mixes of the classes.) ‖(A·B)_i‖² is estimated the same way
//   from A·B's class sums.
// - A row or column whose estimate exceeds kMargin times its scale is
//   flagged and recomputed by one-thread SGEMM on the pool: the flagged
//   rows as A[rows,:]·B, the flagged columns as A·B[:,cols]; when the
//   flagged entries cover more than a quarter of C, all of C by row blocks.
// - When at most 64 lines are flagged, their error and the norm of A·B there
//   are first computed exactly in FP64 (about as costly as recomputing them),
//   and only those beyond the margin are recomputed: the estimate's spread
//   alone never makes the guard repair a line inside it.
//
// The check reads B twice, A and C once: the signed class sums of B's rows
// (with (B∘B)·1), then A against them (with A's class sums over rows and
// 1ᵀ(A∘A)), then B against those. Nothing is changed but C.
//
// One process-wide state; every parallel step is a job on the Pan pool.
#pragma once

#include <algorithm>
#include <cstdint>

namespace guard {

// Classes per row and per column, and the flag margin. The modes' own
// error on ordinary data reaches 20 s (large), 50 to 75 s in a few lines of
// scaled data: the margin sits above that with room for the estimate's
// spread (mean of 16 squared projections), and below 30 times one SGEMM's
// error on ordinary data (4.3 s). The README gives the chances.
constexpr int kProbes = 16;
constexpr double kMargin = 120.0;

// One SGEMM's error in a line is near its rounding scale s when few of the
// line's products matter (a row of A close to one-hot: the sums barely
// round), and grows to several s once many do. How many matter is measured
// by T²/Q, with Q = Σ_k A[i][k]²·‖B_k‖² (the squares of the scale) and
// T = Σ_k |A[i][k]|·‖B_k‖ for a row i (‖B_k‖ the norm of row k of B; about
// 0.6·n for normal data, 1 for a one-hot row), and likewise for a column j
// with the norms of A's columns. Below kFullTerms of them the squared scale
// is taken down in proportion, so that such a line is flagged well below the
// margin of lines whose SGEMM error is larger.
constexpr double kFullTerms = 36.0;
inline double terms_share(double terms, double squares) {
    if (!(squares > 0)) return 1.0;
    return std::min(1.0, terms * terms / (squares * kFullTerms));
}

struct Counts {
    std::uint64_t rows = 0;     // rows of C flagged and recomputed
    std::uint64_t columns = 0;  // columns of C flagged and recomputed
    bool whole = false;         // all of C recomputed (more than a quarter flagged)
};

// The counts of the latest check (the program's "repaired:" line);
// execute_method zeroes them on every call.
extern Counts published;

// Checks the n x n product C = A·B (row strides lda, ldb, ldc, each in
// [n, 2^31)) and recomputes the rows and columns it flags; returns and
// publishes their counts. std::invalid_argument on a bad view.
Counts check_and_repair(const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                        std::uint64_t ldc, std::uint64_t n);

// Frees the guard's buffers. Never throws.
void release() noexcept;

}  // namespace guard
