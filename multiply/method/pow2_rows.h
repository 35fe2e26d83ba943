// The row loops of the equilibration (AVX2): exact power-of-two scaling of
// whole rows, the entries of a row that would not scale exactly, and the
// largest magnitudes of rows and columns. The exponent rules and the
// lifecycle that use them live in equil.cpp.
#pragma once

#include <cstdint>

// x·2^e stored in *out when that value is exactly a float (true); false
// (and *out untouched) otherwise: infinities, NaN, overflow, and results
// that would lose bits in the subnormal range or underflow to zero.
bool scale_by_pow2(int e, float* out, float x);

namespace pow2_rows {

// ---- Power-of-two scaling of whole rows ----------------------------------
//
// Row entry j is scaled by 2^s_j with s_j = base + col[j], negated when
// `negate`. Lanes holding zero keep their bits; lanes whose value is normal
// and stays normal get s_j added to their exponent field; every other entry
// goes to the slow path, which returns its scaled value.
struct SlowPath {
    float (*scale)(void* context, float x, std::int32_t s, std::uint64_t j);
    void* context;
};
void scale_row(float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base, bool negate, SlowPath slow);

// True when x·2^s is a float that scales back to the bits of x; it is then in *y.
bool scales_exactly(float x, std::int32_t s, float* y);

// Entries of the row (scaled as scale_row scales it forwards) whose scaling
// is not exact or does not come back to the same bits.
std::uint64_t row_failures(const float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base);

// ---- Maxima, in double ------------------------------------------------------

// m[j] := max(m[j], |row[j]|·f) for j in [first, last). Returns true when
// an entry was NaN or infinite.
bool max_into(double* m, const float* row, std::uint64_t first, std::uint64_t last, double f);

// Rows [first, last) of an n-column matrix m with row stride ld: the largest
// magnitude of each row into row_max, and of each column of those rows
// folded into parts (n floats, max with what it holds). Two rows at a time,
// so that each piece of parts is read and written once for both. Returns
// true when an entry was NaN or infinite.
bool line_maxima(const float* m, std::uint64_t ld, std::uint64_t first, std::uint64_t last, std::uint64_t n,
                 double* row_max, float* parts);

// max_k |row[k]|·f[k] over a row of n floats.
double scaled_row_max(const float* row, std::uint64_t n, const double* f);

// m[j] := max over the rows i < rows of |M[i][j]|·factor(i), for the columns
// j in [first, last) of M (row stride ld); a factor of 0 leaves its row out.
// Reads a short piece of every row, one page apart, so the pieces a few rows
// ahead are requested early and their misses overlap.
void strip_column_max(double* m, const float* matrix, std::uint64_t ld, std::uint64_t rows, std::uint64_t first,
                      std::uint64_t last, double (*factor)(std::uint64_t));

}  // namespace pow2_rows
