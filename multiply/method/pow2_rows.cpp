/*
 * Exact power-of-two scaling and the magnitude scans that the equilibration drives. scale_by_pow2
 * does the general bit-level scaling, subnormals included, and refuses any result that is not
 * exactly a float. The AVX2 row loops take a fast lane whenever the entry is zero or the shift
 * only moves a normal exponent field. Every other entry goes to a scalar path: the caller's
 * SlowPath in scale_row, or the round-trip test scales_exactly in row_failures. The maxima
 * routines scan rows or column strips, in double or float, and report any NaN or infinity they
 * meet.
 */
#include "multiply/method/pow2_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

bool scale_by_pow2(int e, float* out, float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    const std::uint32_t sign = bits & 0x80000000u;
    const std::uint32_t field = (bits >> 23) & 0xffu;
    std::uint32_t sig = bits & 0x7fffffu;
    if ((bits & 0x7fffffffu) == 0) {  // ±0
        *out = x;
        return true;
    }
    if (field == 0xffu) return false;  // infinity or NaN
    const std::int64_t moved = static_cast<std::int64_t>(field) + e;
    // Fast case: a normal value that stays normal only gets a new exponent field, e.g. 1.0f (field
    // 127) with e = 3 becomes field 130, which is 8.0f.
    if (field != 0 && moved >= 1 && moved <= 254) {
        bits = sign | (static_cast<std::uint32_t>(moved) << 23) | sig;
        std::memcpy(out, &bits, 4);
        return true;
    }
    // value = sig·2^q with a 24-bit significand (bit 23 set).
    std::int64_t q;
    // A normal value gets its hidden bit and q = field − 150 (bias 127 plus 23 fraction bits); a
    // subnormal is sig·2^-149 and is shifted left until bit 23 is set, so bits 1 takes 23 shifts
    // and gives q = −172.
    if (field != 0) {
        sig |= 0x800000u;
        q = static_cast<std::int64_t>(field) - 150;
    } else {
        q = -149;
        while ((sig & 0x800000u) == 0) {
            sig <<= 1;
            --q;
        }
    }
    q += e;
    // exponent is the power of the leading bit, so a result in −126..127 is normal with field
    // exponent + 127 and the same 23 fraction bits.
    const std::int64_t exponent = q + 23;
    if (exponent > 127) return false;  // overflow
    if (exponent >= -126) {
        bits = sign | (static_cast<std::uint32_t>(exponent + 127) << 23) | (sig & 0x7fffffu);
        std::memcpy(out, &bits, 4);
        return true;
    }
    // Subnormal result m·2^-149 with m = sig·2^(q + 149), q + 149 < 0.
    const std::int64_t shift = -(q + 149);
    // Keeps the shifts below 32 bits; any such result lies below 2^-149 anyway. Trace: bits 1 with
    // e = 1 gives shift 22, no lost bits and m = 2 (2^-148); bits 3 with e = −1 gives shift 23 and
    // a lost set bit, so false.
    if (shift > 31) return false;
    if ((sig & ((std::uint32_t{1} << shift) - 1)) != 0) return false;  // bits would be lost
    const std::uint32_t m = sig >> shift;
    if (m == 0) return false;
    bits = sign | m;
    std::memcpy(out, &bits, 4);
    return true;
}

namespace pow2_rows {

namespace {

// Per lane: -1 when x·2^s is x with its exponent field moved by s.
inline __m256i exponent_only(__m256i bits, __m256i s) {
    // The field is taken after the shift and mask, so the sign bit never enters; lanes that start
    // or would end at field 0 or 255 are excluded.
    const __m256i field = _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xff));
    const __m256i moved = _mm256_add_epi32(field, s);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(255);
    const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi32(field, zero), _mm256_cmpgt_epi32(top, field));
    const __m256i stays = _mm256_and_si256(_mm256_cmpgt_epi32(moved, zero), _mm256_cmpgt_epi32(top, moved));
    return _mm256_and_si256(normal, stays);
}

inline __m256i zero_lanes(__m256i bits) {
    return _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff)), _mm256_setzero_si256());
}

// The shift of each lane is col[j] + base, negated as a whole when negate, the same s_j the scalar
// code forms.
inline __m256i lane_shifts(const std::int32_t* col, __m256i base, bool negate) {
    const __m256i s = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(col)), base);
    return negate ? _mm256_sub_epi32(_mm256_setzero_si256(), s) : s;
}

// Scalar form of the lane rule: true when x is zero or x·2^s only moves the
// exponent field (then *y holds the result).
inline bool simple_scale(float x, std::int32_t s, float* y) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    if ((bits & 0x7fffffffu) == 0) {
        *y = x;
        return true;
    }
    const std::int32_t field = static_cast<std::int32_t>((bits >> 23) & 0xffu);
    const std::int32_t moved = field + s;
    if (field == 0 || field == 255 || moved < 1 || moved > 254) return false;
    // Adding s << 23 touches only the exponent field, because moved stays within 1..254 and no
    // carry reaches the sign; a negative s wraps as two's complement and subtracts.
    bits += static_cast<std::uint32_t>(s) << 23;
    std::memcpy(y, &bits, 4);
    return true;
}

}  // namespace

void scale_row(float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base, bool negate, SlowPath slow) {
    const __m256i vbase = _mm256_set1_epi32(base);
    std::uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i* p = reinterpret_cast<__m256i*>(row + j);
        const __m256i bits = _mm256_loadu_si256(p);
        const __m256i s = lane_shifts(col + j, vbase, negate);
        const __m256i fast = exponent_only(bits, s);
        // moved is formed for every lane but only fast lanes take it; the others keep their
        // original bits, so the slow path below reads the unscaled value.
        const __m256i moved = _mm256_add_epi32(bits, _mm256_slli_epi32(s, 23));
        _mm256_storeu_si256(p, _mm256_blendv_epi8(bits, moved, fast));
        // done marks finished lanes: fast lanes and zeros, whose blended bits are already right.
        const int done = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(fast, zero_lanes(bits))));
        if (done != 0xff)
            for (int l = 0; l < 8; ++l)
                if ((done >> l & 1) == 0) {
                    // The index passed on is the entry's column in the row, the same j the scalar
                    // tail passes.
                    const std::int32_t sl = negate ? -(base + col[j + l]) : base + col[j + l];
                    row[j + l] = slow.scale(slow.context, row[j + l], sl, j + l);
                }
    }
    // The last n mod 8 entries use the scalar rule, e.g. n = 13 leaves j = 8..12.
    for (; j < n; ++j) {
        const std::int32_t s = negate ? -(base + col[j]) : base + col[j];
        float y;
        row[j] = simple_scale(row[j], s, &y) ? y : slow.scale(slow.context, row[j], s, j);
    }
}

// Scales forward, then back, and compares bits, so x is accepted only when the reverse scaling
// gives back exactly its bits, sign of zero included.
bool scales_exactly(float x, std::int32_t s, float* y) {
    float z;
    return scale_by_pow2(s, y, x) && scale_by_pow2(-s, &z, *y) && std::memcmp(&x, &z, 4) == 0;
}

namespace {
bool fails(float x, std::int32_t s) {
    float y;
    return !scales_exactly(x, s, &y);
}
}  // namespace

// Zeros and exponent-only lanes count as exact without more work; only the other entries go
// through the round trip, always with the unnegated shift.
std::uint64_t row_failures(const float* row, std::uint64_t n, const std::int32_t* col, std::int32_t base) {
    const __m256i vbase = _mm256_set1_epi32(base);
    std::uint64_t count = 0;
    std::uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j));
        const __m256i s = lane_shifts(col + j, vbase, false);
        const int done = _mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_or_si256(exponent_only(bits, s), zero_lanes(bits))));
        if (done != 0xff)
            for (int l = 0; l < 8; ++l)
                if ((done >> l & 1) == 0) count += fails(row[j + l], base + col[j + l]);
    }
    for (; j < n; ++j) {
        float y;
        if (!simple_scale(row[j], base + col[j], &y)) count += fails(row[j], base + col[j]);
    }
    return count;
}

namespace {

// |x| of four floats widened to double.
inline __m256d abs4(const float* p) {
    // Widened to double first, then the double's sign bit is cleared.
    const __m256d mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    return _mm256_and_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), mask);
}

}  // namespace

bool max_into(double* m, const float* row, std::uint64_t first, std::uint64_t last, double f) {
    const __m256d big = _mm256_set1_pd(DBL_MAX);
    const __m256d vf = _mm256_set1_pd(f);
    __m256d bad = _mm256_setzero_pd();
    std::uint64_t j = first;
    for (; j + 4 <= last; j += 4) {
        const __m256d x = abs4(row + j);
        // NLE_UQ is true when x is not ≤ DBL_MAX, which for widened floats means infinity or NaN;
        // the flags gather across the loop and are read once after it.
        bad = _mm256_or_pd(bad, _mm256_cmp_pd(x, big, _CMP_NLE_UQ));
        _mm256_storeu_pd(m + j, _mm256_max_pd(_mm256_loadu_pd(m + j), _mm256_mul_pd(x, vf)));
    }
    bool non_finite = _mm256_movemask_pd(bad) != 0;
    for (; j < last; ++j) {
        const double x = std::fabs(static_cast<double>(row[j]));
        non_finite |= !(x <= DBL_MAX);
        m[j] = std::max(m[j], x * f);
    }
    return non_finite;
}

bool line_maxima(const float* m, std::uint64_t ld, std::uint64_t first, std::uint64_t last, std::uint64_t n,
                 double* row_max, float* parts) {
    const __m256 big = _mm256_set1_ps(FLT_MAX);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 nf = _mm256_setzero_ps();
    bool bad = false;
    auto lanes_max = [](__m256 v) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, v);
        return *std::max_element(lanes, lanes + 8);
    };
    // Rows go in pairs; with an odd count the last row is read as both members and only best0 is
    // stored, e.g. rows 0..4 give (0,1), (2,3) and (4,4).
    for (std::uint64_t i = first; i < last; i += 2) {
        const bool pair = i + 1 < last;
        const float* r0 = m + i * ld;
        const float* r1 = pair ? r0 + ld : r0;
        // Maxima start at 0, below any magnitude, so an all-zero row gives 0.
        __m256 mx0 = _mm256_setzero_ps(), mx1 = _mm256_setzero_ps();
        std::uint64_t j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 x0 = _mm256_and_ps(_mm256_loadu_ps(r0 + j), abs_mask);
            const __m256 x1 = _mm256_and_ps(_mm256_loadu_ps(r1 + j), abs_mask);
            // The vector flags gather in nf and the tail's in bad; both are combined at the
            // return.
            nf = _mm256_or_ps(nf, _mm256_or_ps(_mm256_cmp_ps(x0, big, _CMP_NLE_UQ), _mm256_cmp_ps(x1, big, _CMP_NLE_UQ)));
            mx0 = _mm256_max_ps(mx0, x0);
            mx1 = _mm256_max_ps(mx1, x1);
            _mm256_storeu_ps(parts + j, _mm256_max_ps(_mm256_loadu_ps(parts + j), _mm256_max_ps(x0, x1)));
        }
        float best0 = lanes_max(mx0), best1 = lanes_max(mx1);
        for (; j < n; ++j) {
            const float x0 = std::fabs(r0[j]), x1 = std::fabs(r1[j]);
            bad |= !(x0 <= FLT_MAX) || !(x1 <= FLT_MAX);
            best0 = std::max(best0, x0);
            best1 = std::max(best1, x1);
            parts[j] = std::max(parts[j], std::max(x0, x1));
        }
        row_max[i] = best0;
        if (pair) row_max[i + 1] = best1;
    }
    return bad || _mm256_movemask_ps(nf) != 0;
}

namespace {

// How many rows ahead of the row being read the prefetch runs.
constexpr std::uint64_t kRowsAhead = 8;
void prefetch_piece(const float* row, std::uint64_t first, std::uint64_t last) {
    const char* p = reinterpret_cast<const char*>(row + first);
    const char* end = reinterpret_cast<const char*>(row + last);
    for (; p < end; p += 64) _mm_prefetch(p, _MM_HINT_T0);
    // The end − 1 prefetch reaches the last line when the range does not end on a 64-byte
    // boundary.
    _mm_prefetch(end - 1, _MM_HINT_T0);
}

}  // namespace

void strip_column_max(double* m, const float* matrix, std::uint64_t ld, std::uint64_t rows, std::uint64_t first,
                      std::uint64_t last, double (*factor)(std::uint64_t)) {
    // Cleared to 0, the identity for a maximum of magnitudes, before any row is folded in.
    std::fill(m + first, m + last, 0.0);
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (i + kRowsAhead < rows) prefetch_piece(matrix + (i + kRowsAhead) * ld, first, last);
        const double f = factor(i);
        // A zero factor skips the row entirely, so its entries are never read or compared.
        if (f != 0.0) max_into(m, matrix + i * ld, first, last, f);
    }
}

double scaled_row_max(const float* row, std::uint64_t n, const double* f) {
    __m256d mx = _mm256_setzero_pd();
    std::uint64_t k = 0;
    // Each product is formed in double, from a float magnitude and f[k]; mx starts at 0, so an
    // empty row returns 0.
    for (; k + 4 <= n; k += 4) mx = _mm256_max_pd(mx, _mm256_mul_pd(abs4(row + k), _mm256_loadu_pd(f + k)));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, mx);
    double best = *std::max_element(lanes, lanes + 4);
    for (; k < n; ++k) best = std::max(best, std::fabs(static_cast<double>(row[k])) * f[k]);
    return best;
}

}  // namespace pow2_rows
