// The interpolating SAD kernels: the plain definition of every form's arithmetic, the
// members that lay SSE2 or AVX2 code over the lane forms, and the per-mode choice.
#include "kernels/kernels.h"

#include "foundation/cpu.h"
#include "kernels/kernels_internal.h"

#include <cstddef>
#include <cstdlib>

namespace {

// Operation of one pass: which predictions it forms.
enum Op { kCopy, kAvg2, kAvg4, kAvg4Avg2, kAvg4Avg2Avg2 };

// Keeps the low 16 bits and reads them as signed, as a packed 16-bit add or subtract does: 40000
// becomes 40000 - 65536 = -25536. Going through uint16_t first makes the reduction modulo 65536
// explicit.
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Lanes 0: the plain form (32-bit sums); 4 or 8: a lane form (wrapping 16-bit lanes).
template <int Lanes>
struct Sums {
    // A zero-length array is not valid C++, so the plain form still carries one element, which it
    // leaves unused. Both members start at zero, so a block without rows totals 0.
    uint16_t lane[Lanes > 0 ? Lanes : 1] = {};
    int32_t exact = 0;
    void add(int32_t j, int32_t cur, int32_t pred) {
        if constexpr (Lanes == 0) {
            exact += std::abs(cur - pred);
        } else {
            // The difference wraps before its absolute value is taken, so the lane forms part from
            // the plain form on extreme input. With cur = 30000 and pred = -10000 the plain form
            // adds 40000, while here 40000 wraps to -25536 and 25536 is added.
            const int16_t d = wrap16(cur - pred);
            // Compare-and-mask absolute value: -32768 stays 0x8000.
            const uint16_t a = static_cast<uint16_t>(d < 0 ? -int32_t(d) : int32_t(d));
            // The column alone picks the lane, and since j restarts at 0 on each row, a lane
            // gathers the same columns over the whole block. Each lane wraps at 65536. In a 16x16
            // block with four lanes, a lane takes 64 differences, so differences of up to 255
            // reach at most 16320 and nothing wraps.
            uint16_t &l = lane[j % Lanes];
            l = static_cast<uint16_t>(l + a);
        }
    }
    // Lanes are widened as unsigned values and summed in 32 bits, so a lane at 0x8000 counts as
    // 32768. What a lane lost by wrapping is not recovered: a lane that reached exactly 65536
    // contributes 0. Eight full lanes give 524280, well inside int32_t.
    int32_t total() const {
        if constexpr (Lanes == 0) {
            return exact;
        } else {
            uint32_t t = 0;
            for (int k = 0; k < Lanes; ++k) t += lane[k];
            return static_cast<int32_t>(t);
        }
    }
};

// Rounds halves up: 3 and 4 give 8 >> 1 = 4.
template <int Lanes>
inline int32_t avg2(int32_t a, int32_t b) {
    // The lane form wraps the sum before the arithmetic shift, and that order decides the result
    // for large operands. For 20000 and 20000 the plain form gives 20000, but the lane form wraps
    // 40001 to -25535 and shifts it to -12768.
    if constexpr (Lanes == 0) return (a + b + 1) >> 1;
    else return wrap16(a + b + 1) >> 1;
}
// Rounds once over the four operands, so it must not be replaced by an average of averages: 0, 0,
// 0, 1 gives 3 >> 2 = 0, whereas averaging the pairs first gives 0 and 1, and then 1.
template <int Lanes>
inline int32_t avg4(int32_t a, int32_t b, int32_t c, int32_t d) {
    // Wrapping once at the end equals wrapping after every addition, because the sums agree modulo
    // 65536. SIMD code may therefore add the operands in whatever order suits it.
    if constexpr (Lanes == 0) return (a + b + c + d + 2) >> 2;
    else return wrap16(a + b + c + d + 2) >> 2;
}

// One body serves every operation. The branches are chosen with if constexpr, so an operation that
// does not use q, r, s, d2, d3, sad2 or sad3 contains no access to them and its callers can pass
// null. The return value is the SAD of the first prediction; the SADs of the others go out through
// sad2 and sad3.
template <Op op, int Lanes>
int32_t halfpel_ref(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, const int16_t *s,
                    int32_t bw, int32_t rows, int32_t line_step, int32_t plane_width, int16_t *d1, int16_t *d2,
                    int16_t *d3, int32_t *sad2, int32_t *sad3) {
    Sums<Lanes> s1, s2, s3;
    // Widened before multiplying, so the product is not limited to 32 bits. With line_step 2 and
    // plane_width 720 the step is 1440 samples, which visits every second line; rows counts the
    // visited lines, not the lines spanned.
    const ptrdiff_t step = ptrdiff_t(line_step) * plane_width;
    for (int32_t k = 0; k < rows; ++k) {
        // The same offset applies to cur and to all the reference operands, so they must share one
        // plane width. The outputs ignore it: their pointers advance by one per sample, which
        // packs the predictions bw samples to a row without gaps.
        const ptrdiff_t o = k * step;
        for (int32_t j = 0; j < bw; ++j) {
            const int32_t c = cur[o + j];
            const int32_t P = p[o + j];
            if constexpr (op == kCopy) {
                *d1++ = int16_t(P);
                s1.add(j, c, P);
            } else if constexpr (op == kAvg2) {
                const int32_t v = avg2<Lanes>(P, q[o + j]);
                *d1++ = int16_t(v);
                s1.add(j, c, v);
            } else {
                const int32_t Q = q[o + j], R = r[o + j], S = s[o + j];
                const int32_t v = avg4<Lanes>(P, Q, R, S);
                *d1++ = int16_t(v);
                s1.add(j, c, v);
                if constexpr (op == kAvg4Avg2) {
                    // The two-operand average takes the middle pair, Q and R, here, while the
                    // three-output operation below pairs Q with S and R with S. The four-operand
                    // average does not depend on operand order but these do, so a caller has to
                    // pass q, r and s in the order its operation expects.
                    const int32_t v2 = avg2<Lanes>(Q, R);
                    *d2++ = int16_t(v2);
                    s2.add(j, c, v2);
                } else if constexpr (op == kAvg4Avg2Avg2) {
                    const int32_t v2 = avg2<Lanes>(Q, S), v3 = avg2<Lanes>(R, S);
                    *d2++ = int16_t(v2);
                    *d3++ = int16_t(v3);
                    s2.add(j, c, v2);
                    s3.add(j, c, v3);
                }
            }
        }
    }
    // The plain forms clear the extra sums on entry and add into them.
    if constexpr (op == kAvg4Avg2 || op == kAvg4Avg2Avg2) *sad2 = s2.total();
    // Assigned once after the loops and not accumulated, so the caller's earlier value is
    // irrelevant, and a call with no rows stores 0.
    if constexpr (op == kAvg4Avg2Avg2) *sad3 = s3.total();
    return s1.total();
}

}  // namespace

// Each expansion defines five functions that fix the operation and the lane count as template
// arguments, with null for whatever that operation leaves untouched. The prefix may be empty,
// giving functions at global scope, or a namespace qualifier; a qualified definition compiles only
// if the function was already declared in that namespace, with the same signature.
#define PELORIX_DEFINE_HALFPEL_FORM(prefix, sfx, lanes)                                                              \
    int32_t prefix halfpel_sad_copy_##sfx(const int16_t *cur, const int16_t *p, int32_t bw, int32_t rows,           \
                                          int32_t ls, int32_t pw, int16_t *dst) {                                   \
        return halfpel_ref<kCopy, lanes>(cur, p, nullptr, nullptr, nullptr, bw, rows, ls, pw, dst, nullptr,         \
                                         nullptr, nullptr, nullptr);                                                \
    }                                                                                                                \
    int32_t prefix halfpel_sad_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q, int32_t bw,       \
                                          int32_t rows, int32_t ls, int32_t pw, int16_t *dst) {                     \
        return halfpel_ref<kAvg2, lanes>(cur, p, q, nullptr, nullptr, bw, rows, ls, pw, dst, nullptr, nullptr,      \
                                         nullptr, nullptr);                                                         \
    }                                                                                                                \
    int32_t prefix halfpel_sad_avg4_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r, \
                                          const int16_t *s, int32_t bw, int32_t rows, int32_t ls, int32_t pw,       \
                                          int16_t *dst) {                                                           \
        return halfpel_ref<kAvg4, lanes>(cur, p, q, r, s, bw, rows, ls, pw, dst, nullptr, nullptr, nullptr,         \
                                         nullptr);                                                                  \
    }                                                                                                                \
    int32_t prefix halfpel_sad_avg4_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,              \
                                               const int16_t *r, const int16_t *s, int32_t bw, int32_t rows,        \
                                               int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2,                 \
                                               int32_t *sad2) {                                                     \
        return halfpel_ref<kAvg4Avg2, lanes>(cur, p, q, r, s, bw, rows, ls, pw, dst, dst2, nullptr, sad2,           \
                                             nullptr);                                                              \
    }                                                                                                                \
    int32_t prefix halfpel_sad_avg4_avg2_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,         \
                                                    const int16_t *r, const int16_t *s, int32_t bw, int32_t rows,   \
                                                    int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2,            \
                                                    int16_t *dst3, int32_t *sad2, int32_t *sad3) {                  \
        return halfpel_ref<kAvg4Avg2Avg2, lanes>(cur, p, q, r, s, bw, rows, ls, pw, dst, dst2, dst3, sad2, sad3);   \
    }

// Zero lanes selects the exact 32-bit arithmetic. The two _ref sets below keep 4 and 8 wrapping
// lanes in plain C++ and serve as the definition that the accelerated members must reproduce bit
// for bit.
PELORIX_DEFINE_HALFPEL_FORM(, c, 0)
PELORIX_DEFINE_HALFPEL_FORM(kernels::, mmx_ref, 4)
PELORIX_DEFINE_HALFPEL_FORM(kernels::, sse2_ref, 8)

// ---- Members of the lane forms: accelerated where the processor allows ----------------------

namespace {

// avx2 is set only together with simd, so code that finds avx2 true need not test simd as well.
struct LaneImpl {
    bool simd = false;
    bool avx2 = false;
};
// The processor is queried on the first call and the answer is kept for the rest of the run; the
// language makes this initialisation happen once even when threads race to it. A later change in
// what the two queries return has no effect here.
const LaneImpl &lane_impl() {
    static const LaneImpl impl = [] {
        LaneImpl i;
        i.simd = kernels_use_sse2();
        i.avx2 = i.simd && kernels_use_avx2();
        return i;
    }();
    return impl;
}

// The accelerated code covers widths that are multiples of 8 (16 for AVX2); other widths run
// the definition.
template <int Lanes>
inline bool fast_width(int32_t bw) { return bw > 0 && bw % 8 == 0 && lane_impl().simd; }

}  // namespace

// Each member tries the accelerated path and otherwise runs the _ref function of the same lane
// count, so the width affects speed but not the result. The literals 0 to 4 are the operation
// numbers, in the order of enum Op; reordering the enum or renumbering one side would silently
// select other arithmetic. The avx2 flag is handed on for every accepted width, 8 and 24 included.
#define PELORIX_DEFINE_HALFPEL_LANE_MEMBERS(sfx, lanes)                                                              \
    int32_t halfpel_sad_copy_##sfx(const int16_t *cur, const int16_t *p, int32_t bw, int32_t rows, int32_t ls,      \
                                   int32_t pw, int16_t *dst) {                                                      \
        if (!fast_width<lanes>(bw)) return kernels::halfpel_sad_copy_##sfx##_ref(cur, p, bw, rows, ls, pw, dst);    \
        return kernels::simd::halfpel_sad(lane_impl().avx2, 0, lanes, cur, p, nullptr, nullptr, nullptr, bw, rows, \
                                          ls, pw, dst, nullptr, nullptr, nullptr, nullptr);                         \
    }                                                                                                                \
    int32_t halfpel_sad_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q, int32_t bw, int32_t rows, \
                                   int32_t ls, int32_t pw, int16_t *dst) {                                          \
        if (!fast_width<lanes>(bw)) return kernels::halfpel_sad_avg2_##sfx##_ref(cur, p, q, bw, rows, ls, pw, dst); \
        return kernels::simd::halfpel_sad(lane_impl().avx2, 1, lanes, cur, p, q, nullptr, nullptr, bw, rows, ls,    \
                                          pw, dst, nullptr, nullptr, nullptr, nullptr);                             \
    }                                                                                                                \
    int32_t halfpel_sad_avg4_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r,        \
                                   const int16_t *s, int32_t bw, int32_t rows, int32_t ls, int32_t pw,              \
                                   int16_t *dst) {                                                                  \
        if (!fast_width<lanes>(bw))                                                                                  \
            return kernels::halfpel_sad_avg4_##sfx##_ref(cur, p, q, r, s, bw, rows, ls, pw, dst);                   \
        return kernels::simd::halfpel_sad(lane_impl().avx2, 2, lanes, cur, p, q, r, s, bw, rows, ls, pw, dst,       \
                                          nullptr, nullptr, nullptr, nullptr);                                      \
    }                                                                                                                \
    int32_t halfpel_sad_avg4_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q, const int16_t *r,   \
                                        const int16_t *s, int32_t bw, int32_t rows, int32_t ls, int32_t pw,         \
                                        int16_t *dst, int16_t *dst2, int32_t *sad2) {                               \
        if (!fast_width<lanes>(bw))                                                                                  \
            return kernels::halfpel_sad_avg4_avg2_##sfx##_ref(cur, p, q, r, s, bw, rows, ls, pw, dst, dst2, sad2);  \
        return kernels::simd::halfpel_sad(lane_impl().avx2, 3, lanes, cur, p, q, r, s, bw, rows, ls, pw, dst,       \
                                          dst2, nullptr, sad2, nullptr);                                            \
    }                                                                                                                \
    int32_t halfpel_sad_avg4_avg2_avg2_##sfx(const int16_t *cur, const int16_t *p, const int16_t *q,                \
                                             const int16_t *r, const int16_t *s, int32_t bw, int32_t rows,          \
                                             int32_t ls, int32_t pw, int16_t *dst, int16_t *dst2, int16_t *dst3,    \
                                             int32_t *sad2, int32_t *sad3) {                                        \
        if (!fast_width<lanes>(bw))                                                                                  \
            return kernels::halfpel_sad_avg4_avg2_avg2_##sfx##_ref(cur, p, q, r, s, bw, rows, ls, pw, dst, dst2,    \
                                                                   dst3, sad2, sad3);                               \
        return kernels::simd::halfpel_sad(lane_impl().avx2, 4, lanes, cur, p, q, r, s, bw, rows, ls, pw, dst,       \
                                          dst2, dst3, sad2, sad3);                                                  \
    }

// The suffix stands for the lane count of the result, not for the instructions executed: the mmx
// members also run the SSE2 or AVX2 code, told to fold into four lanes.
PELORIX_DEFINE_HALFPEL_LANE_MEMBERS(mmx, 4)
PELORIX_DEFINE_HALFPEL_LANE_MEMBERS(sse2, 8)

const HalfpelSadKernels &halfpel_sad_kernels(int32_t mode) {
    // All three forms behind one initialisation (the refinement asks on every call).
    struct Forms {
        // Held by value in one static object, so the references returned below stay valid and
        // callers may keep them.
        HalfpelSadKernels plain, mmx, sse2;
    };
    static const Forms forms = [] {
        Forms f;
        // Only the five pass entries are listed. The tables built for AVX2 fill further entries
        // after these; here those keep their default values.
        f.plain = {halfpel_sad_copy_c, halfpel_sad_avg2_c, halfpel_sad_avg4_c, halfpel_sad_avg4_avg2_c,
                   halfpel_sad_avg4_avg2_avg2_c};
        // The lane forms, with the accelerated code laid over them where the processor has it.
        f.mmx = !lane_impl().simd ? HalfpelSadKernels{halfpel_sad_copy_mmx, halfpel_sad_avg2_mmx, halfpel_sad_avg4_mmx,
                                                      halfpel_sad_avg4_avg2_mmx, halfpel_sad_avg4_avg2_avg2_mmx}
                : lane_impl().avx2 ? kernels::simd::halfpel_members_avx2(4)
                                   : kernels::simd::halfpel_members_sse2(4);
        // Same three-way choice as for mmx, with eight lanes. Without SIMD support the listed
        // members end in the _ref code, because fast_width is then false for every width.
        f.sse2 = !lane_impl().simd ? HalfpelSadKernels{halfpel_sad_copy_sse2, halfpel_sad_avg2_sse2, halfpel_sad_avg4_sse2,
                                                       halfpel_sad_avg4_avg2_sse2, halfpel_sad_avg4_avg2_avg2_sse2}
                 : lane_impl().avx2 ? kernels::simd::halfpel_members_avx2(8)
                                    : kernels::simd::halfpel_members_sse2(8);
        return f;
    }();
    // Every mode other than these two, including an unknown value, gets the four-lane form.
    if (mode == CPU_MODE_SSE2) return forms.sse2;
    if (mode == CPU_MODE_PLAIN) return forms.plain;
    return forms.mmx;
}
