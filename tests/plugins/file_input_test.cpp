// The file-input exports with the shipped plug-in: y4m and raw YUV files open with the
// right format and read back exactly through the default picture callback; malformed
// files are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input/callbacks.h"
#include "plugins/plugins.h"
#include "plugin_test_support.h"

namespace {

using plugin_test::MessageCapture;
using plugin_test::TempDir;
using plugin_test::Y4mSpec;

// Starts each test with no open file and no plug-in manager, and with the library path pointing at
// the shipped plug-in. The current file, its read callback and the manager are process-wide, so
// both ends of the fixture close them.
class FileInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(plugin_test::shipped_plugin_path()))
            << "build the SEplugin_y4m target first: " << plugin_test::shipped_plugin_path();
        const char* env = std::getenv("SE_LIBRARY_PATH");
        // Kept apart from the saved text so that a variable that was set but empty is restored as
        // empty, not removed.
        had_env_ = env != nullptr;
        if (env) saved_env_ = env;
        setenv("SE_LIBRARY_PATH", plugin_test::shipped_plugin_dir().c_str(), 1);
        // Clears whatever an earlier test in this process left open, since a current file would
        // keep a new one from being opened.
        qve_FileClose(nullptr);
    }
    void TearDown() override {
        qve_FileClose(nullptr);
        // Closing must also drop the read callback, or a later read would go to a file that is
        // gone.
        EXPECT_EQ(current_image_frame_read, nullptr);
        if (had_env_)
            setenv("SE_LIBRARY_PATH", saved_env_.c_str(), 1);
        else
            unsetenv("SE_LIBRARY_PATH");
    }
    // Returns the full path, ready for the open calls; loops reuse one name for case after case.
    std::string make(const std::string& name, const std::string& bytes) {
        plugin_test::write_file(dir_.file(name), bytes);
        return dir_.file(name);
    }
    TempDir dir_;
    bool had_env_ = false;
    std::string saved_env_;
};

// Reads picture `n` through the default picture callback into fresh planes.
struct Picture {
    // Wider than the 8-bit samples of the file, which leaves room for a marker value no sample can
    // have.
    std::vector<int16_t> y, u, v;
};
// Sizes the planes from the format the open call filled in, so that call must come first. Returns
// the callback's own result: the tests expect 0 for a picture and 1 when there is none.
int read_picture(const ImageFormatInfo& f, int n, Picture* p) {
    // No sample can be -1, so a place the callback did not write fails the comparison in
    // expect_frame.
    p->y.assign(size_t(f.width) * f.height, -1);
    p->u.assign(size_t(f.chroma_width) * f.chroma_height, -1);
    p->v.assign(size_t(f.chroma_width) * f.chroma_height, -1);
    // The callback is handed the addresses of these pointers, while the vectors keep the memory.
    // Samples must be written into that memory; pointing elsewhere would leave the marker values
    // in place.
    int16_t *y = p->y.data(), *u = p->u.data(), *v = p->v.data();
    return qve_GetVideoImage(nullptr, n, &y, &u, &v);
}

// Counts frames from 0, while the callback counts pictures from 1, so callers pass n - 1 for
// picture n.
void expect_frame(const Y4mSpec& s, const Picture& p, int frame) {
    const std::string bytes = plugin_test::y4m_frame_planes(s, frame);
    // Ends the comparison here on a size mismatch, which keeps the running index below inside the
    // string.
    ASSERT_EQ(bytes.size(), p.y.size() + p.u.size() + p.v.size());
    size_t k = 0;
    for (const auto* plane : {&p.y, &p.u, &p.v})
        for (int16_t sample : *plane) {
            // char may be signed, so the cast is needed for bytes from 128 up to compare as
            // positive samples.
            ASSERT_EQ(sample, static_cast<uint8_t>(bytes[k])) << "frame " << frame << " byte " << k;
            ++k;
        }
}

TEST_F(FileInput, Y4mFilesOpenWithTheirFormatAndReadBackExactly) {
    struct Case {
        Y4mSpec spec;
        int interlace, tff, rate, fourcc_422;
    };
    // Rates are expected in thousandths of a frame per second, with the fraction dropped:
    // 30000:1001 gives 29970 and 24000:1001 gives 23976. Odd sizes such as 17x15 test the rounding
    // of the chroma planes, and one header puts its tokens in another order.
    const Case cases[] = {
        {{16, 16, 420, "F25:1 Ip A1:1", 3}, 0, 1, 25000, 0},
        {{17, 15, 420, "F30000:1001 It A10:11 XYSCSS=420JPEG", 2}, 1, 1, 29970, 0},
        {{33, 9, 422, "F24000:1001 Ib", 4}, 1, 0, 23976, 1},
        {{48, 32, 422, "Ip F50:1", 2}, 0, 1, 50000, 1},
        {{16, 8, 420, "F0:0 I?", 1}, 0, 1, 30000, 0},  // rate and interlace left open
        {{720, 576, 420, "F25:1 It C420jpeg", 2}, 1, 1, 25000, 0},
    };
    for (const Case& c : cases) {
        // Asking for zero frames yields the header alone, a short label for the failing case.
        SCOPED_TRACE(plugin_test::y4m_bytes({c.spec.width, c.spec.height, c.spec.chroma, c.spec.extra, 0}));
        const std::string name = make("in.y4m", plugin_test::y4m_bytes(c.spec));
        // Needed in every round, because the close at the end of the loop deletes the manager.
        ASSERT_EQ(qve_FileInit(nullptr), 0);
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        ASSERT_EQ(qve_EncoderGetFileInfo(name.c_str(), &f), 0);
        EXPECT_EQ(f.width, c.spec.width);
        EXPECT_EQ(f.height, c.spec.height);
        EXPECT_EQ(f.chroma_width, plugin_test::chroma_w(c.spec));
        EXPECT_EQ(f.chroma_height, plugin_test::chroma_h(c.spec));
        EXPECT_EQ(f.chroma_format, c.spec.chroma);
        EXPECT_EQ(f.frame_count, c.spec.frames);
        EXPECT_EQ(f.interlace_mode, c.interlace);
        EXPECT_EQ(f.top_field_first, c.tff);
        EXPECT_EQ(f.frame_rate, c.rate);
        EXPECT_EQ(f.frame_rate_factor, 1);
        EXPECT_EQ(f.fourcc, strToFourCC(c.fourcc_422 ? "Y42B" : "I420"));
        ASSERT_NE(current_image_frame_read, nullptr);
        // Going backwards makes each read find its own position; a reader that simply carried on
        // from the last one would return the wrong frame.
        for (int n = c.spec.frames; n >= 1; --n) {  // any order
            Picture p;
            ASSERT_EQ(read_picture(f, n, &p), 0) << n;
            expect_frame(c.spec, p, n - 1);
        }
        Picture p;
        EXPECT_EQ(read_picture(f, c.spec.frames + 1, &p), 1);  // past the end
        // Picture numbers begin at 1, so 0 is refused just like a number past the end.
        EXPECT_EQ(read_picture(f, 0, &p), 1);
        EXPECT_EQ(qve_FileClose(nullptr), 0);
        EXPECT_EQ(current_image_file, nullptr);
        EXPECT_EQ(zent_GetPluginManager(), nullptr);
    }
}

TEST_F(FileInput, MalformedY4mFilesAreRefused) {
    // One whole 4:2:0 picture, 16 * 16 * 3 / 2 = 384 bytes, so that the cases about the header
    // fail for their header and not for missing data.
    const std::string frame16(16 * 16 * 3 / 2, '\x40');
    const std::string good_header = "YUV4MPEG2 W16 H16 F25:1 Ip\n";
    // The rate 2147483647:1 fits in 32 bits by itself but not once it is multiplied by 1000. The
    // NUL case passes its length of 20, since building the string from the literal alone would
    // stop at the NUL. The short frame has 374 of its 384 bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"no height", "YUV4MPEG2 W16 F25:1\nFRAME\n" + frame16},
        {"zero width", "YUV4MPEG2 W0 H16\nFRAME\n" + frame16},
        {"negative width", "YUV4MPEG2 W-16 H16\nFRAME\n" + frame16},
        {"huge width", "YUV4MPEG2 W99999999999999999999999 H16\nFRAME\n" + frame16},
        {"too large", "YUV4MPEG2 W16385 H16\nFRAME\n" + frame16},
        {"width with letters", "YUV4MPEG2 W16x H16\nFRAME\n" + frame16},
        {"4:4:4", "YUV4MPEG2 W16 H16 C444\nFRAME\n" + frame16},
        {"mono", "YUV4MPEG2 W16 H16 Cmono\nFRAME\n" + frame16},
        {"10 bits", "YUV4MPEG2 W16 H16 C420p10\nFRAME\n" + frame16},
        {"rate without ratio", "YUV4MPEG2 W16 H16 F25\nFRAME\n" + frame16},
        {"rate overflow", "YUV4MPEG2 W16 H16 F2147483647:1\nFRAME\n" + frame16},
        {"rate digits overflow", "YUV4MPEG2 W16 H16 F99999999999:1\nFRAME\n" + frame16},
        {"bad interlace", "YUV4MPEG2 W16 H16 Ix\nFRAME\n" + frame16},
        {"two blanks", "YUV4MPEG2 W16  H16\nFRAME\n" + frame16},
        {"unterminated header", "YUV4MPEG2 W16 H16 X" + std::string(5000, 'a')},
        {"bad frame marker", good_header + "FRAMX\n" + frame16},
        {"unterminated frame line", good_header + "FRAME " + std::string(2000, 'x')},
        {"no frames", good_header},
        // (A cut-off last frame after complete ones is left out, not refused: see
        // CutOffLastFrameIsLeftOut.)
        {"only frame cut short", good_header + "FRAME\n" + frame16.substr(10)},
        {"stray bytes after the last frame", good_header + "FRAME\n" + frame16 + "xx"},
        {"signature only", "YUV4MPEG2 "},
        {"nul in header", std::string("YUV4MPEG2 W16 H16\0 \n", 20) + "FRAME\n" + frame16},
    };
    // One manager serves all the cases, so a refused file must leave it usable for the next.
    ASSERT_EQ(qve_FileInit(nullptr), 0);
    for (const auto& [what, bytes] : cases) {
        const std::string name = make("bad.y4m", bytes);
        // Made anew for each case, so a message from an earlier file cannot satisfy the check.
        MessageCapture capture;
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        EXPECT_EQ(qve_EncoderGetFileInfo(name.c_str(), &f), QORA_INPUTFILE_INVALID) << what;
        // A refused file must not become the current one: it would block the next case, because a
        // current file stays until it is closed.
        EXPECT_EQ(current_image_file, nullptr) << what;
        EXPECT_EQ(current_image_frame_read, nullptr) << what;
        EXPECT_TRUE(capture.has("Could not open " + name)) << what << "\n" << capture.dump();
    }
}

TEST_F(FileInput, FrameLinesWithParametersAreRead) {
    // With zero frames the helper writes only the header, and the frames are appended by hand
    // below.
    Y4mSpec s{8, 4, 420, "F25:1 Ip", 0};
    std::string bytes = plugin_test::y4m_bytes(s);
    bytes += "FRAME Ixyz\n" + plugin_test::y4m_frame_planes(s, 0);
    bytes += "FRAME\n" + plugin_test::y4m_frame_planes(s, 1);
    const std::string name = make("p.y4m", bytes);
    ASSERT_EQ(qve_FileInit(nullptr), 0);
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    ASSERT_EQ(qve_EncoderGetFileInfo(name.c_str(), &f), 0);
    EXPECT_EQ(f.frame_count, 2);
    Picture p;
    // The second picture is read first, so its position cannot come from having read the first.
    ASSERT_EQ(read_picture(f, 2, &p), 0);
    expect_frame(s, p, 1);
    ASSERT_EQ(read_picture(f, 1, &p), 0);
    expect_frame(s, p, 0);
}

TEST_F(FileInput, RawYuvTakesTheSizeFromTheHost) {
    struct Case {
        int chroma;
        int frames;
    };
    for (const Case& c : {Case{420, 3}, Case{422, 2}}) {
        Y4mSpec s{16, 8, c.chroma, "", c.frames};
        std::string bytes;
        for (int k = 0; k < c.frames; ++k) bytes += plugin_test::y4m_frame_planes(s, k);
        // The capital extension must be recognised as raw video too.
        const std::string name = make("clip.YUV", bytes);
        ASSERT_EQ(qve_FileInit(nullptr), 0);
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        // Raw files carry no header, so size and chroma format have to be filled in before the
        // open call, which works out the rest from them.
        f.width = 16;
        f.height = 8;
        f.chroma_format = c.chroma;
        ASSERT_EQ(qve_EncoderGetFileInfo(name.c_str(), &f), 0);
        // Follows from the file size: a 4:2:0 picture takes 128 + 2 * 32 = 192 bytes, so 576 bytes
        // hold 3; a 4:2:2 picture takes 256.
        EXPECT_EQ(f.frame_count, c.frames);
        EXPECT_EQ(f.chroma_width, 8);
        EXPECT_EQ(f.chroma_height, c.chroma == 422 ? 8 : 4);
        // Nothing in the file or the request gives a rate, so the default applies.
        EXPECT_EQ(f.frame_rate, 30000);
        for (int n = 1; n <= c.frames; ++n) {
            Picture p;
            ASSERT_EQ(read_picture(f, n, &p), 0);
            expect_frame(s, p, n - 1);
        }
        qve_FileClose(nullptr);
    }
}

TEST_F(FileInput, FieldPicturesAreDeliveredOneFieldPerRead) {
    struct Case {
        const char* name;
        const char* tokens;  // null: a raw file
        int given_tff;
        int first_parity;  // lines of the first field in time: 0 even, 1 odd
    };
    // Raw files take the field order from the host. The y4m cases pass -1, which leaves it to the
    // header's It or Ib.
    const Case cases[] = {
        {"raw.yuv", nullptr, 1, 0},
        {"raw.yuv", nullptr, 0, 1},
        {"top.y4m", "F25:1 It", -1, 0},
        {"bottom.y4m", "F25:1 Ib", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.tokens ? c.tokens : ""));
        Y4mSpec s{16, 8, 420, c.tokens ? c.tokens : "", 3};
        std::string bytes;
        if (c.tokens) {
            bytes = plugin_test::y4m_bytes(s);
        } else {
            for (int k = 0; k < s.frames; ++k) bytes += plugin_test::y4m_frame_planes(s, k);
        }
        const std::string name = make(c.name, bytes);
        ASSERT_EQ(qve_FileInit(nullptr), 0);
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        f.width = 16;
        f.height = 8;
        f.interlace_mode = 2;  // the host asks for field pictures
        f.top_field_first = c.given_tff;
        ASSERT_EQ(qve_EncoderGetFileInfo(name.c_str(), &f), 0);
        EXPECT_EQ(f.interlace_mode, 2);
        EXPECT_EQ(f.frame_count, 3);  // still counted in frames
        // Field f of frame k is number 2k + f (f 0 first in time).
        for (int n = 2; n <= 2 * s.frames + 1; ++n) {
            Picture p;
            ASSERT_EQ(read_picture(f, n, &p), 0) << n;
            // Integer division pairs the numbers: 4 and 5 both give index 1, the second frame
            // counting from 0.
            const std::string frame = plugin_test::y4m_frame_planes(s, n / 2 - 1);
            // Even numbers are the first field in time. In a bottom-first file, number 4 therefore
            // takes the odd lines and number 5 the even ones.
            const int parity = (n & 1) == 0 ? c.first_parity : 1 - c.first_parity;
            const size_t luma = 16 * 8, chroma = 8 * 4;
            for (int line = 0; line < 4; ++line)
                for (int x = 0; x < 16; ++x)
                    ASSERT_EQ(p.y[size_t(line) * 16 + x], uint8_t(frame[size_t(2 * line + parity) * 16 + x]))
                        << "field " << n << " line " << line;
            // Chroma is split by field in the same way, 2 of its 4 lines each. In the frame's
            // bytes U begins at 128 and V at 160.
            for (int line = 0; line < 2; ++line)
                for (int x = 0; x < 8; ++x) {
                    ASSERT_EQ(p.u[size_t(line) * 8 + x], uint8_t(frame[luma + size_t(2 * line + parity) * 8 + x]));
                    ASSERT_EQ(p.v[size_t(line) * 8 + x],
                              uint8_t(frame[luma + chroma + size_t(2 * line + parity) * 8 + x]));
                }
        }
        Picture p;
        // For three frames this is number 8, one past the last field.
        EXPECT_EQ(read_picture(f, 2 * s.frames + 2, &p), 1);
        EXPECT_EQ(read_picture(f, 1, &p), 1);  // would be a field of frame 0
        qve_FileClose(nullptr);
    }
}

TEST_F(FileInput, ExportResultsAndManagerLifetime) {
    const std::string a = make("a.y4m", plugin_test::y4m_bytes({16, 16, 420, "F25:1 Ip", 2}));
    const std::string b = make("b.y4m", plugin_test::y4m_bytes({32, 16, 420, "F25:1 Ip", 5}));
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    {
        MessageCapture capture;
        // The file exists, so the result comes from the absent manager.
        EXPECT_EQ(qve_EncoderGetFileInfo(a.c_str(), &f), QORA_UNKNOWN_ERROR);  // no manager yet
        EXPECT_TRUE(capture.has("plugin manager not initialized", MSG_LEVEL_ERROR));
    }
    // Still without a manager, yet the answer is about the file: its existence is checked first.
    EXPECT_EQ(qve_EncoderGetFileInfo(dir_.file("missing.y4m").c_str(), &f), QORA_INPUTFILE_NOT_FOUND);
    EXPECT_EQ(qve_EncoderGetFileInfo(nullptr, &f), QORA_INPUTFILE_NOT_FOUND);
    EXPECT_EQ(qve_FileClose(nullptr), 0);  // nothing to close

    // A host's manager is adopted; a set manager stays.
    auto* own = new PluginManager(plugin_test::shipped_plugin_dir().c_str());
    EXPECT_EQ(qve_FileInit(own), 2);
    EXPECT_EQ(zent_GetPluginManager(), own);
    // This address is not a real object. It is harmless only because a manager that is already set
    // is kept and the new pointer is ignored.
    EXPECT_EQ(qve_FileInit(reinterpret_cast<PluginManager*>(0x1)), 2);
    EXPECT_EQ(zent_InitPlugins(), 2);
    EXPECT_EQ(zent_GetPluginManager(), own);

    // The first file stays the current one.
    ASSERT_EQ(qve_EncoderGetFileInfo(a.c_str(), &f), 0);
    ImageFile* first = current_image_file;
    ImageFormatInfo g;
    ImageFormatInfoInit(&g);
    // Reports success although the second file is not opened, so the result alone does not tell a
    // caller that its format was filled in.
    EXPECT_EQ(qve_EncoderGetFileInfo(b.c_str(), &g), 0);
    EXPECT_EQ(current_image_file, first);
    EXPECT_EQ(g.width, -1);  // not touched
    EXPECT_EQ(f.width, 16);

    // Inspecting another file meanwhile leaves the run's input and manager alone.
    VideoFileInfo info;
    // Uses a file object of its own and, since a manager was already there, leaves that in place
    // when it is done.
    EXPECT_EQ(zent_GetVideoInfo(b.c_str(), &info), 0);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(current_image_file, first);
    EXPECT_EQ(zent_GetPluginManager(), own);
    Picture p;
    // The run's file can still be read after the other one was inspected.
    EXPECT_EQ(read_picture(f, 2, &p), 0);

    EXPECT_EQ(qve_FileClose(nullptr), 0);  // deletes the adopted manager too
    EXPECT_EQ(zent_GetPluginManager(), nullptr);
    EXPECT_EQ(current_image_file, nullptr);
    // The format is still filled in from before, but with no current file the callback has to
    // return an error.
    EXPECT_EQ(read_picture(f, 1, &p), 1);  // no file: the callback fails
}

TEST_F(FileInput, VideoInfoAndCompressionOfAFile) {
    const std::string name = make("v.y4m", plugin_test::y4m_bytes({17, 9, 422, "F30000:1001 Ib", 4}));
    // The second round shows that a call which created and released its own manager can be
    // repeated.
    for (int round = 0; round < 2; ++round) {
        VideoFileInfo info;
        // Fills the structure with a pattern, so a field the call does not write cannot pass as a
        // zero.
        std::memset(&info, 0x55, sizeof info);
        ASSERT_EQ(zent_GetVideoInfo(name.c_str(), &info), 0);
        EXPECT_EQ(info.width, 17);
        EXPECT_EQ(info.height, 9);
        EXPECT_EQ(info.frameCount, 4);
        EXPECT_EQ(info.chromaWidth, 9);
        // 4:2:2 halves only the width, with 17 rounded up to 9, and keeps the full height.
        EXPECT_EQ(info.chromaHeight, 9);
        EXPECT_EQ(info.interlace, 1);
        EXPECT_EQ(info.topFieldFirst, 0);
        EXPECT_EQ(info.frameRateFactor, 1);
        EXPECT_EQ(info.frameRate, 29970);
        EXPECT_STREQ(info.fourcc, "Y42B");
        EXPECT_EQ(info.fourcc[5], 0);
        EXPECT_EQ(zent_GetPluginManager(), nullptr);
    }
    {
        VideoFileInfo info;
        const std::string other = make("v.txt", "not video");
        EXPECT_EQ(zent_GetVideoInfo(other.c_str(), &info), 1);
        // Unlike after a success, the manager remains when the file is refused, so it has to be
        // released by hand below.
        EXPECT_NE(zent_GetPluginManager(), nullptr);  // the manager stays
        // The structure was not initialised here, so these defaults were written by the failing
        // call itself.
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.topFieldFirst, 1);
        qve_FileClose(nullptr);
    }
    // Five characters and the terminating NUL fill the buffer exactly.
    char text[6] = "xxxxx";
    EXPECT_EQ(zent_GetVideoCompression_NotYet(name.c_str(), text), 0);
    EXPECT_STREQ(text, "TESTC");
    EXPECT_EQ(zent_GetPluginManager(), nullptr);
    // Returns 0 when it creates the manager, as against 2 when one is already set.
    ASSERT_EQ(zent_InitPlugins(), 0);
    {
        MessageCapture capture;
        // The same call that succeeded without a manager fails once one exists, and it leaves that
        // manager alone.
        EXPECT_EQ(zent_GetVideoCompression_NotYet(name.c_str(), text), 1);
        EXPECT_TRUE(capture.has("plugin manager failed to initialize", MSG_LEVEL_ERROR));
        EXPECT_NE(zent_GetPluginManager(), nullptr);
    }
    EXPECT_EQ(zent_GetVideoCompression(nullptr, nullptr), 1);
    // Releases the manager made by zent_InitPlugins, which the failed calls above left in place.
    EXPECT_EQ(zent_DeletePlugins(), 0);
    EXPECT_EQ(zent_GetPluginManager(), nullptr);
}

}  // namespace
