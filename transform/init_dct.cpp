// InitDCT: fills the transform slots once per run from the CPU mode, the MPEG version and the
// compatibility word, then lays the accelerated forms over the slots they cover.
#include "foundation/cpu.h"
#include "foundation/log.h"
#include "foundation/messages.h"
#include "transform/dct_internal.h"
#include "transform/quant_internal.h"
#include "transform/transform.h"

// Weak while the foundation lands: the slots must be fillable from any test program.
uint32_t cpu_simd_support() __attribute__((weak));
// A weak function without a definition has a null address. Each call to one in this code is
// therefore guarded by a test of its address, and a new call needs the same guard.
void msg_info(const char *tag, const char *format, ...) __attribute__((weak));
void DbgLogTrace(uint32_t level, const char *format, ...) __attribute__((weak));

TransformSlots transform_slots;

// Row by row, with the DC entry first and the coarsest step, 83, at the highest frequency. Every
// entry is below 256, a limit the AVX2 inverse quantisers check for.
const uint16_t default_intra_quant_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
const uint16_t default_nonintra_quant_matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
// Used by the InitDCT overload without a compatibility word. 255 has bit 0 set, which selects the
// integer DCT pair as the starting choice.
int32_t transform_compatibility_mode = 255;

namespace {
// Prefers the linked detection routine and asks the compiler's builtins only when there is none.
// The result is not cached, so each call detects again.
uint32_t simd_sets() {
    if (&cpu_simd_support) return cpu_simd_support();
    uint32_t sets = 0;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) sets |= CPU_SIMD_SSE2;
    if (__builtin_cpu_supports("avx2")) sets |= CPU_SIMD_AVX2;
    return sets;
}
}  // namespace

bool cpu_has_avx2() { return (simd_sets() & CPU_SIMD_AVX2) != 0; }

namespace {
// The widest set is tested first, because a CPU with AVX2 also reports SSE2 and would otherwise
// stop at the narrower form.
dct_fn best_fdct_ipp() {
    uint32_t s = simd_sets();
    if (s & CPU_SIMD_AVX2) return fdct_ipp_avx2;
    if (s & CPU_SIMD_SSE2) return fdct_ipp_sse2;
    return fdct_ipp_c;
}
dct_fn best_idct_ipp() {
    uint32_t s = simd_sets();
    if (s & CPU_SIMD_AVX2) return idct_ipp_avx2;
    if (s & CPU_SIMD_SSE2) return idct_ipp_sse2;
    return idct_ipp_c;
}
}  // namespace

// The choice is made on the first call and kept in the function-local static. It follows the CPU's
// abilities alone, not the cpu_mode given to InitDCT or the contents of transform_slots.
void fdct_ipp(int16_t *dst, const int16_t *src) {
    static const dct_fn fn = best_fdct_ipp();
    fn(dst, src);
}
void idct_ipp(int16_t *dst, const int16_t *src) {
    static const dct_fn fn = best_idct_ipp();
    fn(dst, src);
}

// Reads the global word at the moment of the call, so changing it later has no effect until
// InitDCT runs again.
void InitDCT(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type,
             const uint16_t *intra_matrix, const uint16_t *nonintra_matrix) {
    InitDCT(cpu_mode, mpeg_version, q_scale_type, intra_matrix, nonintra_matrix,
            transform_compatibility_mode);
}

// Choices are made in layers, each overwriting the one before: plain forms, reciprocal quantisers,
// per-mode forms, then accelerated ones. The order is therefore part of the result. The slots keep
// the matrix pointers rather than copies, so the caller's matrices must outlive their use.
void InitDCT(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type,
             const uint16_t *intra_matrix, const uint16_t *nonintra_matrix,
             int32_t compatibility_word) {
    if (&msg_info) msg_info("qve_enc", "Init DCT/Quant CPU Mode %d", cpu_mode);
    init_idct_clip();
    (void)dct_matrix();  // from here on the SIMD forms read it without a call
    // Without matrices the defaults of both standards apply (nothing is read through null).
    if (!intra_matrix) intra_matrix = default_intra_quant_matrix;
    // Each matrix is defaulted by itself, so a caller may supply one and leave the other null.
    if (!nonintra_matrix) nonintra_matrix = default_nonintra_quant_matrix;

    // Built in a local, so transform_slots keeps its previous contents until the whole set is
    // decided.
    TransformSlots s;
    const bool mpeg2 = mpeg_version == 2;
    // Plain forms.
    if (compatibility_word & 1) {
        // Only bit 0 of the word is looked at. The choice lasts only for cpu_mode 0 or below,
        // since every positive mode replaces both DCT slots further down.
        s.fdct_func = fdct_int;
        s.idct_func = idct_int;
    } else {
        s.fdct_func = fdct_float;
        s.idct_func = idct_float;
    }
    s.prequant_intra_func = prequant_intra;
    s.prequant_nonintra_func = prequant_nonintra;
    s.quant_intra_table = intra_matrix;
    s.quant_nonintra_table = nonintra_matrix;
    s.intra_matrix = intra_matrix;
    s.nonintra_matrix = nonintra_matrix;
    // Any version other than 2 gets the MPEG-1 forms.
    if (mpeg2) {
        s.quant_intra_func = quant_intra_mpeg2;
        s.quant_nonintra_func = quant_nonintra_mpeg2;
        s.iquant_intra_func = iquant_intra_mpeg2;
        s.iquant_nonintra_func = iquant_nonintra_mpeg2;
    } else {
        s.quant_intra_func = quant_intra_mpeg1;
        s.quant_nonintra_func = quant_nonintra_mpeg1;
        s.iquant_intra_func = iquant_intra_mpeg1;
        s.iquant_nonintra_func = iquant_nonintra_mpeg1;
    }
    s.distortion_nonintra_func = distortion_nonintra_c;
    s.distortion_intra_func = distortion_intra_c;

    // Has to follow the null checks above, so that it is handed real matrices. It runs in every
    // mode, although only positive modes point the slots at the reciprocal tables.
    init_quant_reciprocals(q_scale_type, intra_matrix, nonintra_matrix);

    // Tables and quantisers change together: a function that multiplies by reciprocals would give
    // wrong levels from the plain matrix, and the reverse. The intra_matrix and nonintra_matrix
    // slots keep the plain entries.
    if (cpu_mode > 0) {
        s.quant_intra_table = intra_quant_reciprocals;
        s.quant_nonintra_table = nonintra_quant_reciprocals;
        if (mpeg2) {
            s.quant_intra_func = quant_intra_mpeg2_mmx_c;
            s.quant_nonintra_func = quant_nonintra_mpeg2_mmx_c;
            s.iquant_intra_func = iquant_intra_mpeg2_mmx_c;
            s.iquant_nonintra_func = iquant_nonintra_mpeg2_mmx_c;
        } else {
            s.quant_intra_func = quant_intra_mpeg1_mmx_c;
            s.quant_nonintra_func = quant_nonintra_mpeg1_mmx_c;
            s.iquant_intra_func = iquant_intra_mpeg1_mmx_c;
            s.iquant_nonintra_func = iquant_nonintra_mpeg1_mmx_c;
        }
        s.distortion_nonintra_func = distortion_nonintra_mmx;
        s.distortion_intra_func = distortion_intra_mmx;
    }

    const bool log = &DbgLogTrace != nullptr;
    switch (cpu_mode) {
    case 0:
        if (log) DbgLogTrace(0, "InitDCT: PlainC / no MMX");
        break;
    case 2:
        if (log) DbgLogTrace(0, "InitDCT: SSE");
        break;
    case 3:
        if (log) DbgLogTrace(0, "InitDCT: 3DNow");
        // This mode brings its own DCT pair, which is why the ipp branch after the switch excludes
        // mode 3.
        s.fdct_func = fdct_3dnow;
        s.idct_func = idct_mmx;
        break;
    case 4:
        if (log) DbgLogTrace(0, "InitDCT: SSE2");
        s.prequant_intra_func = prequant_intra_sse2_c;
        // Only MPEG-2 has further forms here. MPEG-1 stays with the mmx_c set chosen above, and so
        // does the MPEG-2 non-intra inverse quantiser.
        if (mpeg2) {
            s.quant_intra_func = quant_intra_mpeg2_sse2_c;
            s.quant_nonintra_func = quant_nonintra_mpeg2_sse2_c;
            s.iquant_intra_func = iquant_intra_mpeg2_sse2_c;
        }
        break;
    default:
        // Negative modes also land here; they keep the plain forms and log nothing.
        if (cpu_mode > 0 && log) DbgLogTrace(0, "InitDCT: MMX");
        break;
    }

    // Our DCT pair takes the vendor pair's place; there is no dispatcher to initialise.
    if (cpu_mode == 4) {
        if (&msg_info) msg_info("dct", "ipp-sse2");
        // Both branches store the same reference pair and differ only in the tag they report. The
        // lay calls below recognise these references and swap in the SIMD forms.
        s.fdct_func = fdct_ipp_c;
        s.idct_func = idct_ipp_c;
    } else if (cpu_mode > 0 && cpu_mode != 3) {
        if (&msg_info) msg_info("dct", "ipp");
        s.fdct_func = fdct_ipp_c;
        s.idct_func = idct_ipp_c;
    }

    // Accelerated forms, bit for bit equal to the references they replace.
    const uint32_t sets = simd_sets();
    if (sets & CPU_SIMD_SSE2) {
        // Replaces a slot only while it still holds the given reference, so the calls can be
        // listed without repeating the mode and version tests. The parameters are generic because
        // the slots have different function types.
        auto lay = [](auto &slot, auto ref, auto fast) {
            if (slot == ref) slot = fast;
        };
        lay(s.fdct_func, &fdct_ipp_c, (sets & CPU_SIMD_AVX2) ? &fdct_ipp_avx2 : &fdct_ipp_sse2);
        lay(s.idct_func, &idct_ipp_c, (sets & CPU_SIMD_AVX2) ? &idct_ipp_avx2 : &idct_ipp_sse2);
        if (sets & CPU_SIMD_AVX2) {
            lay(s.fdct_func, &fdct_int, &fdct_int_avx2);
            lay(s.idct_func, &idct_int, &idct_int_avx2);
            // The AVX2 float forms must be laid before the SSE2 ones below. Once a slot holds
            // fdct_float_avx2 it no longer equals fdct_float, so the SSE2 call passes it by; in
            // the opposite order an AVX2 machine would end up with the SSE2 form.
            lay(s.fdct_func, &fdct_float, &fdct_float_avx2);
            lay(s.idct_func, &idct_float, &idct_float_avx2);
            lay(s.quant_intra_func, &quant_intra_mpeg1, &quant_intra_mpeg1_avx2);
            lay(s.quant_intra_func, &quant_intra_mpeg2, &quant_intra_mpeg2_avx2);
            lay(s.quant_nonintra_func, &quant_nonintra_mpeg1, &quant_nonintra_mpeg1_avx2);
            lay(s.quant_nonintra_func, &quant_nonintra_mpeg2, &quant_nonintra_mpeg2_avx2);
            lay(s.prequant_intra_func, &prequant_intra, &prequant_intra_avx2);
            lay(s.prequant_nonintra_func, &prequant_nonintra, &prequant_nonintra_avx2);
            lay(s.distortion_nonintra_func, &distortion_nonintra_mmx, &distortion_nonintra_mmx_avx2);
        }
        lay(s.fdct_func, &fdct_float, &fdct_float_sse2);
        lay(s.idct_func, &idct_float, &idct_float_sse2);
        lay(s.fdct_func, &fdct_3dnow, &fdct_3dnow_sse2);
        lay(s.idct_func, &idct_mmx, &idct_mmx_sse2);
        lay(s.prequant_intra_func, &prequant_intra_sse2_c, &prequant_intra_sse2);
        lay(s.quant_intra_func, &quant_intra_mpeg1_mmx_c, &quant_intra_mpeg1_mmx);
        lay(s.quant_intra_func, &quant_intra_mpeg2_mmx_c, &quant_intra_mpeg2_mmx);
        // Example for mode 4, MPEG-2 and word 255 on an AVX2 CPU: the intra quantiser slot goes
        // from quant_intra_mpeg2 to the mmx_c form, then to the sse2_c form, and here to
        // quant_intra_mpeg2_sse2. The forward DCT slot goes from fdct_int to fdct_ipp_c to
        // fdct_ipp_avx2.
        lay(s.quant_intra_func, &quant_intra_mpeg2_sse2_c, &quant_intra_mpeg2_sse2);
        lay(s.quant_nonintra_func, &quant_nonintra_mpeg1_mmx_c, &quant_nonintra_mpeg1_mmx);
        lay(s.quant_nonintra_func, &quant_nonintra_mpeg2_mmx_c, &quant_nonintra_mpeg2_mmx);
        lay(s.quant_nonintra_func, &quant_nonintra_mpeg2_sse2_c, &quant_nonintra_mpeg2_sse2);
        lay(s.iquant_intra_func, &iquant_intra_mpeg1_mmx_c, &iquant_intra_mpeg1_mmx);
        lay(s.iquant_intra_func, &iquant_intra_mpeg2_mmx_c, &iquant_intra_mpeg2_mmx);
        lay(s.iquant_intra_func, &iquant_intra_mpeg2_sse2_c, &iquant_intra_mpeg2_sse2);
        lay(s.iquant_nonintra_func, &iquant_nonintra_mpeg1_mmx_c, &iquant_nonintra_mpeg1_mmx);
        lay(s.iquant_nonintra_func, &iquant_nonintra_mpeg2_mmx_c, &iquant_nonintra_mpeg2_mmx);
    }
    // Evaluated after the laying, when the slot may hold any of the three ipp forms, so all three
    // are compared. A further ipp variant would have to be added here as well.
    s.idct_float_orthonormal =
        s.idct_func == &idct_ipp_c || s.idct_func == &idct_ipp_sse2 || s.idct_func == &idct_ipp_avx2;
    // Publishes the finished set by plain assignment without a lock, so InitDCT has to finish
    // before other threads use the slots.
    transform_slots = s;
}
