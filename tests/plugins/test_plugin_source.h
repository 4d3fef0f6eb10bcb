// Source of the test plug-ins, compiled at test time with different definitions.
//
// Files of its format end in SUFFIX and hold the text "width height rate mode":
//   mode 0: read gives 8-bit samples test_sample(frame, plane, i)
//   mode 2: read and write throw
//   mode 3: read returns 3
//   mode 4: once the file is open, getFormat reports twice the width
//   mode 9: open throws
// probe throws for names ending in ".boom".
// A width of -1 reports no size. With READ16 the entry offers read16 (16-bit samples
// of the same values plus 256).
#pragma once

namespace plugin_test {

inline const char* test_plugin_source() {
    return R"SRC(
#include "pelorix/file_input.h"
#include <cstdio>
#include <cstring>
#include <stdexcept>
#ifndef VERSION
#define VERSION 2401
#endif
#ifndef INIT_RESULT
#define INIT_RESULT 0
#endif
#ifndef FORMAT_COUNT
#define FORMAT_COUNT 1
#endif
#ifndef FORMAT_NAME
#define FORMAT_NAME "TESTFMT"
#endif
#ifndef SUFFIX
#define SUFFIX ".tst"
#endif
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct Handle { int w, h, rate, mode, set, cw, ch; };
unsigned char test_sample(int frame, int plane, long i) { return (unsigned char)(i * 13 + frame * 7 + plane * 60); }
void* t_open(const char* name, const char* mode, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
    if (!name || !mode) return nullptr;
    FILE* f = std::fopen(name, "r");
    if (!f) return nullptr;
    Handle* h = new Handle{0, 0, 0, 0, 0, 0, 0};
    if (std::fscanf(f, "%d %d %d %d", &h->w, &h->h, &h->rate, &h->mode) != 4) { delete h; h = nullptr; }
    std::fclose(f);
    if (h && h->mode == 9) { delete h; throw std::runtime_error("cannot open"); }
    if (h) { h->cw = h->w / 2; h->ch = h->h / 2; }
    return h;
}
int32_t t_close(void* p) { delete (Handle*)p; return 0; }
int32_t t_get(void* p, ImageFormatInfo* f) {
    Handle* h = (Handle*)p;
    if (h->set) ++h->set;
    if (h->w > 0) {
        f->width = (h->mode == 4 && h->set > 2) ? 2 * h->w : h->w;
        f->height = h->h;
        f->chroma_width = f->width / 2;
        f->chroma_height = h->ch;
        f->frame_count = 5;
    }
    f->frame_rate = h->rate;
    f->fourcc = 0x30323449u;
    return 0;
}
int32_t t_set(void* p, ImageFormatInfo* f) {
    Handle* h = (Handle*)p;
    h->set = 1;
    if (h->w <= 0) { h->w = f->width; h->h = f->height; h->cw = f->chroma_width; h->ch = f->chroma_height; }
    return 0;
}
int32_t t_read(void* p, int32_t frame, void* y, void* u, void* v) {
    Handle* h = (Handle*)p;
    if (h->mode == 2) throw std::runtime_error("broken frame");
    if (h->mode == 3) return 3;
    unsigned char* planes[3] = {(unsigned char*)y, (unsigned char*)u, (unsigned char*)v};
    long sizes[3] = {(long)h->w * h->h, (long)(h->w / 2) * (h->h / 2), (long)(h->w / 2) * (h->h / 2)};
    for (int k = 0; k < 3; ++k)
        for (long i = 0; i < sizes[k]; ++i) planes[k][i] = test_sample(frame, k, i);
    return 0;
}
int32_t t_write(void* p, intptr_t, intptr_t, intptr_t, intptr_t) {
    if (((Handle*)p)->mode == 2) throw std::runtime_error("broken write");
    return 0;
}
#ifdef READ16
int32_t t_read16(void* p, int32_t frame, int16_t* y, int16_t* u, int16_t* v) {
    Handle* h = (Handle*)p;
    int16_t* planes[3] = {y, u, v};
    long sizes[3] = {(long)h->w * h->h, (long)(h->w / 2) * (h->h / 2), (long)(h->w / 2) * (h->h / 2)};
    for (int k = 0; k < 3; ++k)
        for (long i = 0; i < sizes[k]; ++i) planes[k][i] = (int16_t)(test_sample(frame, k, i) + 256);
    return 0;
}
#endif
int32_t t_probe(const char* name, int32_t mode) {
    if (mode != 4) return 1;
    size_t n = std::strlen(name), s = std::strlen(SUFFIX);
    if (n >= 5 && std::strcmp(name + n - 5, ".boom") == 0) throw std::logic_error("probe failed");
    return n >= s && std::strcmp(name + n - s, SUFFIX) == 0 ? 0 : 1;
}
PluginFormatEntry table[2];
}  // namespace

#ifndef OMIT_VERSION
EXPORT int32_t seplgin_version(void) {
#ifdef THROW_VERSION
    throw std::runtime_error("no version today");
#endif
    return VERSION;
}
#endif
EXPORT int32_t seplgin_init(void) {
#ifdef THROW_INIT
    throw xlogic("test plug-in refuses to start");
#endif
    for (int i = 0; i < 2; ++i) {
        std::memset(&table[i], 0, sizeof table[i]);
        table[i].name = FORMAT_NAME;
        table[i].open = t_open;
        table[i].close = t_close;
        table[i].getFormat = t_get;
        table[i].setFormat = t_set;
        table[i].read = t_read;
        table[i].write = t_write;
#ifdef READ16
        table[i].read16 = t_read16;
#endif
        table[i].probe = t_probe;
    }
#ifdef NULL_PROBE
    table[0].probe = nullptr;
#endif
    return INIT_RESULT;
}
#ifndef OMIT_QUERY
EXPORT PluginFormatEntry* seplgin_query(PluginInfo* info) {
    info->formatCount = FORMAT_COUNT;
    return table;
}
#endif
EXPORT int32_t seplgin_shutdown(void) { return 0; }
)SRC";
}

// Expected 8-bit sample of the test plug-in.
inline unsigned char test_sample(int frame, int plane, long i) {
    return static_cast<unsigned char>(i * 13 + frame * 7 + plane * 60);
}

}  // namespace plugin_test
