// The shipped plug-in's two frame reads: read16 (16-bit samples, the library's choice)
// must deliver exactly the bytes that read delivers, widened, for frames and for fields,
// on y4m and raw files of every shape: tiny, odd sizes, 4:2:2, pictures large enough for
// the streaming form, random bytes with the extremes 0 and 255. Nothing beyond the planes
// may be written.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pelorix/file_input.h"
#include "plugin_test_support.h"

namespace {

using plugin_test::TempDir;

// Loads the shipped library directly, without a PluginManager, so the test calls the plug-in's own
// functions. entries stays null if any step fails, and the test needs to check only that.
struct Plugin {
    void* lib = nullptr;
    PluginFormatEntry* entries = nullptr;
    Plugin() {
        lib = dlopen(plugin_test::shipped_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        auto init = reinterpret_cast<seplgin_init_fn>(dlsym(lib, "seplgin_init"));
        auto query = reinterpret_cast<seplgin_query_fn>(dlsym(lib, "seplgin_query"));
        // Initialization has to succeed before the format table is asked for.
        if (!init || !query || init() != 0) return;
        PluginInfo info{};
        entries = query(&info);
    }
    ~Plugin() {
        // The table belongs to the library, so entries and every open handle are valid only until
        // this point.
        if (lib) dlclose(lib);
    }
};

struct Case {
    const char* name;
    bool y4m;
    int width, height, chroma;  // 420 or 422
    int frames;
    int interlace;  // 0 frames, 2 fields
    int tff;
};

// As a number this is 23130, far above 255, so no widened byte can be mistaken for an unwritten
// sample.
constexpr int16_t kUnwritten = 0x5A5A;
constexpr size_t kGuard = 40;  // samples past each plane that must stay unwritten

TEST(PluginRead16, SixteenBitReadsEqualTheByteReadsWidened) {
    Plugin plugin;
    ASSERT_NE(plugin.entries, nullptr) << "build the SEplugin_y4m target first: " << plugin_test::shipped_plugin_path();
    const Case cases[] = {
        {"tiny", true, 16, 16, 420, 3, 0, 1},
        {"odd", true, 17, 15, 420, 3, 0, 1},
        {"odd_raw_fields_bff", false, 33, 9, 422, 2, 2, 0},
        {"sd_fields_tff", true, 720, 576, 420, 2, 2, 1},
        {"sd_raw_422", false, 720, 576, 422, 2, 0, 1},
        {"streamed_frames", true, 2048, 1024, 420, 2, 0, 1},
        {"streamed_odd_fields", false, 2049, 701, 420, 2, 2, 1},
        {"streamed_odd_fields_bff", true, 2049, 701, 420, 1, 2, 0},
        {"streamed_hd_422", true, 1920, 1080, 422, 1, 0, 1},
    };
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(30);
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Odd sizes round up: 17 by 15 in 4:2:0 has chroma planes of 9 by 8, and 33 by 9 in 4:2:2
        // has 17 by 9.
        const int cw = (c.width + 1) / 2, ch = c.chroma == 422 ? c.height : (c.height + 1) / 2;
        const size_t sizes[3] = {size_t(c.width) * c.height, size_t(cw) * ch, size_t(cw) * ch};
        const int widths[3] = {c.width, cw, cw}, heights[3] = {c.height, ch, ch};
        const size_t frame_bytes = sizes[0] + sizes[1] + sizes[2];
        // Random bytes; each frame starts with 0, 255 and ends with 255, 0.
        std::vector<std::string> frames(size_t(c.frames));
        for (std::string& f : frames) {
            f.resize(frame_bytes);
            for (char& b : f) b = static_cast<char>(random() & 0xFF);
            // A 255 must arrive as 255 and not as -1, which a sign-extending conversion would
            // give. Placing the extremes at both ends also tests the first and last samples of the
            // frame.
            f[0] = 0, f[1] = char(0xFF), f[frame_bytes - 2] = char(0xFF), f[frame_bytes - 1] = 0;
        }
        std::string file;
        if (c.y4m)
            file = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " F25:1 " +
                   (c.tff ? "It" : "Ib") + (c.chroma == 422 ? " C422" : "") + "\n";
        for (const std::string& f : frames) file += (c.y4m ? "FRAME\n" : "") + f;
        const std::string name = dir.file(std::string(c.name) + (c.y4m ? ".y4m" : ".yuv"));
        plugin_test::write_file(name, file);

        const PluginFormatEntry& e = plugin.entries[c.y4m ? 0 : 1];
        ASSERT_NE(e.read16, nullptr);
        void* h = e.open(name.c_str(), "r", 0, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(h, nullptr);
        ImageFormatInfo format;
        std::memset(&format, 0, sizeof format);
        // -1 marks these values as open before the plug-in is asked.
        format.interlace_mode = -1;
        format.top_field_first = -1;
        format.frame_rate = -1;
        ASSERT_EQ(e.getFormat(h, &format), 0);
        // A raw file has no header, so size and chroma format must be set by the caller before the
        // first read.
        format.width = c.width;
        format.height = c.height;
        format.chroma_format = c.chroma;
        format.chroma_width = cw;
        format.chroma_height = ch;
        format.interlace_mode = c.interlace;
        format.top_field_first = c.tff;
        ASSERT_EQ(e.setFormat(h, &format), 0);

        // Frame k from 1, or field 2k + f (f 0 the first in time).
        const int first = c.interlace == 2 ? 2 : 1, last = c.interlace == 2 ? 2 * c.frames + 1 : c.frames;
        for (int n = first; n <= last + 1; ++n) {
            SCOPED_TRACE("picture " + std::to_string(n));
            std::vector<int16_t> wide[3];
            std::vector<uint8_t> bytes[3];
            for (int p = 0; p < 3; ++p) {
                wide[p].assign(sizes[p] + kGuard, kUnwritten);
                bytes[p].assign(sizes[p] + kGuard, 0xA5);
            }
            // Both reads use one handle and the same number, so the second must not depend on the
            // position the first one left.
            const int32_t s16 = e.read16(h, n, wide[0].data(), wide[1].data(), wide[2].data());
            const int32_t s8 = e.read(h, n, bytes[0].data(), bytes[1].data(), bytes[2].data());
            if (n > last) {  // past the end
                EXPECT_EQ(s16, 1);
                EXPECT_EQ(s8, 1);
                continue;
            }
            ASSERT_EQ(s16, 0);
            ASSERT_EQ(s8, 0);
            // Fields 2 and 3 belong to frame 0, fields 4 and 5 to frame 1.
            const std::string& frame = frames[size_t(c.interlace == 2 ? n / 2 - 1 : n - 1)];
            const int parity = c.interlace == 2 ? (((n & 1) == 0) == (c.tff != 0) ? 0 : 1) : 0;
            const int step = c.interlace == 2 ? 2 : 1;
            size_t plane_at = 0;
            for (int p = 0; p < 3; ++p) {
                const size_t w = size_t(widths[p]);
                // Of 9 lines, the field with parity 0 has 5 and the one with parity 1 has 4.
                const size_t lines = size_t((heights[p] - 1 - parity) / step + 1);
                const size_t filled = lines * w;
                for (size_t line = 0; line < lines; ++line)
                    for (size_t x = 0; x < w; ++x) {
                        const size_t i = line * w + x;
                        // Field lines are packed without gaps in the output but lie two lines
                        // apart in the stored frame.
                        const uint8_t expected =
                            uint8_t(frame[plane_at + (size_t(parity) + line * size_t(step)) * w + x]);
                        ASSERT_EQ(bytes[p][i], expected) << "read, plane " << p << " sample " << i;
                        ASSERT_EQ(wide[p][i], int16_t(expected)) << "read16, plane " << p << " sample " << i;
                    }
                // For a field this covers the unused rest of the plane as well as the guard
                // samples.
                for (size_t i = filled; i < wide[p].size(); ++i) {
                    ASSERT_EQ(wide[p][i], kUnwritten) << "read16 wrote past the picture, plane " << p << " sample " << i;
                    ASSERT_EQ(bytes[p][i], 0xA5) << "read wrote past the picture, plane " << p << " sample " << i;
                }
                // Advances by the whole plane even for a field, because the stored frame always
                // holds both.
                plane_at += sizes[p];
            }
        }
        e.close(h);
    }
}

}  // namespace
