// Transform and quantisation: 8x8 DCT forms, quantisers and inverse quantisers, the
// process-wide transform slots filled once per run by InitDCT, the macroblock transform
// drivers and distortion measures, macroblock fetch and write-back, block reordering.
//
// Blocks are 64 signed 16-bit values in row order (value (y, x) at index 8y + x; after the
// forward DCT the coefficient of vertical frequency u and horizontal frequency v at 8u + v).
// Matrices and tables are 64 unsigned 16-bit values in row order.  Every block operation
// takes (destination, source) and returns nothing.
//
// CPU modes are arithmetic profiles: 0 plain, 1 MMX, 2 SSE, 3 3DNow, 4 SSE2.  Each form named
// below has a plain C++ reference (suffix _c where the form itself carries a SIMD suffix);
// the SIMD implementations compute the same results bit for bit and are laid over the slots
// only where the processor has the instruction set.
#ifndef PELORIX_TRANSFORM_TRANSFORM_H
#define PELORIX_TRANSFORM_TRANSFORM_H

#include <cstdint>

#include <emmintrin.h>

// ---------------------------------------------------------------------------------------------
// Slot signatures
// ---------------------------------------------------------------------------------------------
using dct_fn = void (*)(int16_t *dst, const int16_t *src);
using prequant_intra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                                   int32_t intra_dc_precision);
using prequant_nonintra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *matrix);
using quant_intra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *table,
                                int32_t quantiser_scale_code, int32_t *code_out,
                                int32_t intra_dc_precision, int32_t q_scale_type);
using quant_nonintra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *table,
                                   int32_t quantiser_scale_code, int32_t *code_out,
                                   int32_t q_scale_type);
using iquant_intra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                                 int32_t quantiser_scale, int32_t intra_dc_precision);
using iquant_nonintra_fn = void (*)(int16_t *dst, const int16_t *src, const uint16_t *matrix,
                                    int32_t quantiser_scale);
using distortion_intra_fn = void (*)(int16_t *const *coefficients, int16_t *const *dequantised,
                                     int32_t *sum);
using distortion_nonintra_fn = void (*)(const int32_t *coded, int16_t *const *coefficients,
                                        int16_t *const *dequantised, int32_t *sum);

// The ten function slots and two table slots that InitDCT fills once per run.
struct TransformSlots {
    dct_fn fdct_func = nullptr;
    dct_fn idct_func = nullptr;
    prequant_intra_fn prequant_intra_func = nullptr;
    prequant_nonintra_fn prequant_nonintra_func = nullptr;
    quant_intra_fn quant_intra_func = nullptr;
    quant_nonintra_fn quant_nonintra_func = nullptr;
    iquant_intra_fn iquant_intra_func = nullptr;
    iquant_nonintra_fn iquant_nonintra_func = nullptr;
    distortion_intra_fn distortion_intra_func = nullptr;
    distortion_nonintra_fn distortion_nonintra_func = nullptr;
    const uint16_t *quant_intra_table = nullptr;
    const uint16_t *quant_nonintra_table = nullptr;
    // The matrices given to InitDCT (the run's current matrices): the drivers hand them to the
    // inverse quantisers and the matrix-only quantisers.
    const uint16_t *intra_matrix = nullptr;
    const uint16_t *nonintra_matrix = nullptr;
    // True when idct_func is one of the float forms of the orthonormal transform (each output
    // within 0.1 of the exact one for coefficients of -2048..2047): a block whose coefficients'
    // squares sum to 24 or more then cannot come out all zero.
    bool idct_float_orthonormal = false;
};

// Process-wide slots of the run (one encoder per process).
extern TransformSlots transform_slots;

// ---------------------------------------------------------------------------------------------
// Process-wide values read by this subsystem (set at session opening)
// ---------------------------------------------------------------------------------------------
// Number of block positions (row order) the intra quantisers and quant_nonintra_mpeg2 (MMX
// arithmetic) process; 64 unless the session opening lowers it (steps of 16).
extern int32_t max_quant_index;
// Number of coefficients (row order) the distortion measures cover; 64 unless lowered.
extern int32_t max_distortion_index;

// The default quantiser matrices of both standards (row order): the intra matrix (first row
// 8, 16, 19, 22, 26, 27, 29, 34; last value 83) and the flat non-intra matrix of 16s.
extern const uint16_t default_intra_quant_matrix[64];
extern const uint16_t default_nonintra_quant_matrix[64];

// ---------------------------------------------------------------------------------------------
// InitDCT (fills transform_slots)
// ---------------------------------------------------------------------------------------------
// cpu_mode: 0 plain, 1 MMX, 2 SSE, 3 3DNow, 4 SSE2 (any other positive value: as 1).
// mpeg_version: 2 selects the MPEG-2 quantisers, any other value the MPEG-1 ones.
// compatibility bit 1 (value 1) chooses the integer DCT pair in mode 0; this overload takes
// it from the process-wide compatibility word (transform_compatibility_mode).
void InitDCT(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type,
             const uint16_t *intra_matrix, const uint16_t *nonintra_matrix);
// The same with the compatibility word given explicitly (tests pin it).
void InitDCT(int32_t cpu_mode, int32_t mpeg_version, int32_t q_scale_type,
             const uint16_t *intra_matrix, const uint16_t *nonintra_matrix,
             int32_t compatibility_word);
// Compatibility word InitDCT reads (the session opening copies the context's value here).
extern int32_t transform_compatibility_mode;
// Accelerated forms are laid over the slots only where cpu_simd_support() (foundation/cpu.h)
// reports the instruction set; cpu_limit_simd(0) leaves the plain references in place.

// ---------------------------------------------------------------------------------------------
// Forward and inverse DCT forms
// ---------------------------------------------------------------------------------------------
extern int16_t idct_clip_table[1024];  // entry i + 512 is i clamped to -256..255
void init_idct_clip();

void fdct_int(int16_t *dst, const int16_t *src);    // 32-bit integer, 13-bit constants
void idct_int(int16_t *dst, const int16_t *src);    // 32-bit integer, clip table
void fdct_float(int16_t *dst, const int16_t *src);  // double precision
void idct_float(int16_t *dst, const int16_t *src);  // double precision, clamped -256..255
void fdct_3dnow(int16_t *dst, const int16_t *src);  // 16-bit fixed point, rounded products
void idct_mmx(int16_t *dst, const int16_t *src);    // 16-bit fixed point, truncated products
// Our 8x8 DCT pair of modes 1, 2 and 4: single-precision matrix products in a fixed order,
// rounded to nearest (ties to even); the inverse is clamped to -256..255.
void fdct_ipp(int16_t *dst, const int16_t *src);
void idct_ipp(int16_t *dst, const int16_t *src);
void fdct_ipp_c(int16_t *dst, const int16_t *src);  // plain references of the pair
void idct_ipp_c(int16_t *dst, const int16_t *src);

// ---------------------------------------------------------------------------------------------
// Quantisers and inverse quantisers
// ---------------------------------------------------------------------------------------------
extern const int32_t quantiser_scale_table[2][32];  // ISO/IEC 13818-2 Table 7-6
extern const uint16_t intra_dc_round[4];
extern const uint16_t intra_dc_shift[4];
extern uint16_t intra_quant_reciprocals[64];
extern uint16_t nonintra_quant_reciprocals[64];
extern uint16_t qscale_reciprocals[32][4];
extern const int16_t quantiser_scale_reciprocals[2][32];
extern const int16_t intra_rounding_offsets[2][32][4];
void init_quant_reciprocals(int32_t q_scale_type, const uint16_t *intra_matrix,
                            const uint16_t *nonintra_matrix);

// Plain forms (divisions).
void quant_intra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                       int32_t *code_out, int32_t dcp, int32_t qst);
void quant_intra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                       int32_t *code_out, int32_t dcp, int32_t qst);
void quant_nonintra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                          int32_t *code_out, int32_t qst);
void quant_nonintra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t code,
                          int32_t *code_out, int32_t qst);
void prequant_intra(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t dcp);
void prequant_nonintra(int16_t *dst, const int16_t *src, const uint16_t *matrix);
void iquant_intra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                        int32_t dcp);
void iquant_intra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q,
                        int32_t dcp);
void iquant_nonintra_mpeg1(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);
void iquant_nonintra_mpeg2(int16_t *dst, const int16_t *src, const uint16_t *matrix, int32_t q);

// Reciprocal (MMX / SSE2 arithmetic) forms: plain references (_c) and the installed forms.
#define PELORIX_DECLARE_QUANT_FORM(name, ...)  \
    void name(__VA_ARGS__);                    \
    void name##_c(__VA_ARGS__);
PELORIX_DECLARE_QUANT_FORM(quant_intra_mpeg1_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t dcp,
                           int32_t qst)
PELORIX_DECLARE_QUANT_FORM(quant_intra_mpeg2_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t dcp,
                           int32_t qst)
PELORIX_DECLARE_QUANT_FORM(quant_intra_mpeg2_sse2, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t dcp,
                           int32_t qst)
PELORIX_DECLARE_QUANT_FORM(quant_nonintra_mpeg1_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t qst)
PELORIX_DECLARE_QUANT_FORM(quant_nonintra_mpeg2_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t qst)
PELORIX_DECLARE_QUANT_FORM(quant_nonintra_mpeg2_sse2, int16_t *dst, const int16_t *src,
                           const uint16_t *table, int32_t code, int32_t *code_out, int32_t qst)
PELORIX_DECLARE_QUANT_FORM(prequant_intra_sse2, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t dcp)
PELORIX_DECLARE_QUANT_FORM(iquant_intra_mpeg1_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t q, int32_t dcp)
PELORIX_DECLARE_QUANT_FORM(iquant_intra_mpeg2_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t q, int32_t dcp)
PELORIX_DECLARE_QUANT_FORM(iquant_intra_mpeg2_sse2, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t q, int32_t dcp)
PELORIX_DECLARE_QUANT_FORM(iquant_nonintra_mpeg1_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t q)
PELORIX_DECLARE_QUANT_FORM(iquant_nonintra_mpeg2_mmx, int16_t *dst, const int16_t *src,
                           const uint16_t *matrix, int32_t q)
#undef PELORIX_DECLARE_QUANT_FORM

// ---------------------------------------------------------------------------------------------
// Macroblock transform drivers and distortion measures
// ---------------------------------------------------------------------------------------------
// Settings of the drivers that come from the encoder context and the picture coding
// extension.  The pipeline fills one per picture (or per macroblock) and hands it over.
struct TransformParams {
    uint32_t speed_flags = 0;          // bits 0x100, 0x200, 0x400 act here
    int32_t intra_dc_precision = 0;    // 0..3
    int32_t q_scale_type = 0;          // 0 or 1
    int32_t blocks_per_macroblock = 6; // 6 (4:2:0) or 8 (4:2:2)
    // False when nothing will read the rebuilt sample blocks (a picture that no other refers
    // to, with nobody watching its reconstruction): the inverse transform then runs only where
    // a coded flag depends on it. Flags, levels and sums are the same either way.
    bool reconstruct = true;
};

// All three drivers: intra flag, the four block-pointer arrays of mbInfo, the quantiser_scale
// code 1..31, the caller's code (the intra quantiser may store the code it used there),
// per-block coded flags (written for every block; a non-intra block is flagged only when it has
// a nonzero level), the coded output (set to 1, never
// cleared), the distortion sum (added to) and a second sum (left as the caller set it).
// True when any of the 64 values of a block is nonzero.
inline bool block_any_nonzero(const int16_t *b) {
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

void transform_macroblock(const TransformParams &params, int32_t intra, int16_t *const *blocks,
                          int16_t *const *coefficients, int16_t *const *levels,
                          int16_t *const *dequantised, int32_t quantiser_scale_code,
                          int32_t *code_inout, int32_t *coded_flags, int32_t *coded_output,
                          int32_t *distortion_sum, int32_t *second_sum);
void transform_macroblock_prequant(const TransformParams &params, int32_t intra,
                                   int16_t *const *blocks, int16_t *const *coefficients,
                                   int16_t *const *levels, int16_t *const *dequantised,
                                   int32_t quantiser_scale_code, int32_t *code_inout,
                                   int32_t *coded_flags, int32_t *coded_output,
                                   int32_t *distortion_sum, int32_t *second_sum);
void transform_macroblock_noreco(const TransformParams &params, int32_t intra,
                                 int16_t *const *blocks, int16_t *const *coefficients,
                                 int16_t *const *levels, int16_t *const *dequantised,
                                 int32_t quantiser_scale_code, int32_t *code_inout,
                                 int32_t *coded_flags, int32_t *coded_output,
                                 int32_t *distortion_sum, int32_t *second_sum);

void distortion_intra_c(int16_t *const *coefficients, int16_t *const *dequantised, int32_t *sum);
void distortion_intra_mmx(int16_t *const *coefficients, int16_t *const *dequantised,
                          int32_t *sum);
void distortion_nonintra_c(const int32_t *coded, int16_t *const *coefficients,
                           int16_t *const *dequantised, int32_t *sum);
void distortion_nonintra_mmx(const int32_t *coded, int16_t *const *coefficients,
                             int16_t *const *dequantised, int32_t *sum);
// The same measure in AVX2 code (only where the CPU has AVX2).
void distortion_nonintra_mmx_avx2(const int32_t *coded, int16_t *const *coefficients,
                                  int16_t *const *dequantised, int32_t *sum);

// ---------------------------------------------------------------------------------------------
// Macroblock fetch and write-back
// ---------------------------------------------------------------------------------------------
// planes: Y, Cb, Cr planes of 16-bit samples, stride = width (chroma: width / 2).
using fetch_macroblock_fn = void (*)(int16_t *const *blocks, int16_t *const *planes,
                                     int32_t macroblock, int32_t width);

void fetch_macroblock_420_c(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                            int32_t width);
void fetch_macroblock_420to422_c(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                                 int32_t width);
void fetch_macroblock_422_c(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                            int32_t width);
void fetch_macroblock_420_mmx(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                              int32_t width);
void fetch_macroblock_420to422_mmx(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                                   int32_t width);
void fetch_macroblock_422_mmx(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                              int32_t width);
void fetch_macroblock_420_sse(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                              int32_t width);
void fetch_macroblock_420to422_sse(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                                   int32_t width);
void fetch_macroblock_422_sse(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                              int32_t width);
void fetch_macroblock_420_sse2(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                               int32_t width);
void fetch_macroblock_420to422_sse2(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                                    int32_t width);
void fetch_macroblock_422_sse2(int16_t *const *blocks, int16_t *const *planes, int32_t mb,
                               int32_t width);

// The fetch member for a CPU mode and chroma_mode (0: 4:2:0 planes and coding; 1: 4:2:0 planes,
// 4:2:2 coding, the chroma area doubled line by line into blocks 4/5 (lines 0..3) and 6/7
// (lines 4..7); 2: 4:2:2 planes and coding).  The members of one chroma_mode give the same
// blocks in every CPU mode.
fetch_macroblock_fn select_fetch_macroblock(int32_t cpu_mode, int32_t chroma_mode);

// Writes the blocks of macroblock mb back into the planes as the fetch of chroma_mode read
// them; no clipping.  Every CPU mode gives the same result.
void put_macroblock(int16_t *const *planes, int16_t *const *blocks, int32_t mb, int32_t width,
                    int32_t chroma_mode);

// 16x16 luma area into blocks 0..3; two 8x8 chroma areas into blocks 4 and 5.
void fetch_mc_luma(int32_t cpu_mode, int16_t *const *blocks, const int16_t *src, int32_t stride);
void fetch_mc_chroma(int32_t cpu_mode, int16_t *const *blocks, const int16_t *cb,
                     const int16_t *cr, int32_t offset, int32_t stride);

// ---------------------------------------------------------------------------------------------
// Block reordering
// ---------------------------------------------------------------------------------------------
extern const int16_t inverse_zigzag[64];  // row-order position -> zigzag scan index
extern const int16_t zigzag_scan[64];     // scan index -> row-order position
void put_in_scan_order(int16_t *out, const int16_t *in, const int16_t *positions);
void put_in_scan_order(uint16_t *out, const uint16_t *in, const int16_t *positions);
void permute_zigzag(int16_t *dst, const int16_t *src);
void permute_zigzag_mirrored(int16_t *dst, const int16_t *src);
void permute_serpentine(int16_t *dst, const int16_t *src);
void permute_transpose(int16_t *dst, const int16_t *src);
void frame_to_field_blocks(int16_t *const *blocks, int32_t width);
void field_to_frame_blocks(int16_t *const *blocks, int32_t width);

#endif
