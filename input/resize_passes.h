// The two passes of the linear resize in their forms (plain, SSE2, AVX2), all with the same
// integer result: row[x] = a[x] (256 - w) + b[x] w, then out = (row[i0] (256 - wx) + row[i1] wx
// + 32768) >> 16.
#pragma once

#include <cstdint>

void resize_vertical_plain(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count);
void resize_vertical_sse2(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count);
void resize_vertical_avx2(const int16_t* a, const int16_t* b, int32_t w, int32_t* row, int32_t count);
void resize_horizontal_plain(const int32_t* row, const int32_t* i0, const int32_t* i1, const int32_t* wx,
                             int16_t* out, int32_t count);
void resize_horizontal_avx2(const int32_t* row, const int32_t* i0, const int32_t* i1, const int32_t* wx,
                            int16_t* out, int32_t count);
