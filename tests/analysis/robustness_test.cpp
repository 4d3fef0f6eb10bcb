// Truncated, garbage and hostile files: every analyser gives a defined result code, reads
// nothing beyond the file and leaks nothing (run under the sanitizers as well).
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <random>

#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

using namespace analysis_test;

struct Results {
    int32_t ps, video, bs;
};

Results analyse(const std::string &path) {
    MessageCapture quiet;  // the reader's end-of-input warnings
    Results r;
    ProgramStreamInfo ps;
    r.ps = zent_GetMPEGProgramStreamInfo(path.c_str(), &ps);
    SequenceHeaderParams h;
    SequenceExtensionParams e;
    r.video = zent_GetMPEGVideoInfo(path.c_str(), &h, &e);
    int32_t kind = 0, rate = 0;
    VideoFileInfo info;
    r.bs = zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, &info);
    EXPECT_TRUE(kind >= 0 && kind <= 4) << kind;
    EXPECT_GE(rate, 0);
    return r;
}

void expect_defined(const Results &r) {
    EXPECT_TRUE(r.ps == 0 || r.ps == 1 || r.ps == -1) << r.ps;
    EXPECT_TRUE(r.video == 0 || r.video == 1 || r.video == -1) << r.video;
    EXPECT_TRUE(r.bs == 0 || r.bs == 1 || r.bs == -1) << r.bs;
}

// Every prefix of the head of a stream whose header boundaries are known.
TEST(Robustness, EveryPrefixOfAnElementaryStream) {
    MessageCapture quiet;
    Bits b;
    SeqFields s;
    s.width = 720;
    s.height = 576;
    put_sequence_header(b, s);                       // bytes 0..11
    put_sequence_extension(b, ExtFields{});          // bytes 12..21
    b.code(0x1B8).put(0, 27);                        // bytes 22..29
    const std::vector<uint8_t> full = b.data();
    Files files;
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> prefix(full.begin(), full.begin() + long(n));
        std::string path = files.write("p.m2v", prefix);
        SequenceHeaderParams h;
        SequenceExtensionParams e;
        int32_t expected = n < 4 ? 1 : n < 12 ? -1 : n < 16 ? 0 : n < 22 ? -1 : 0;
        EXPECT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, &e), expected);
        int32_t kind = 0, rate = 0;
        int32_t expected_bs = n < 4 ? -1 : n < 12 ? -1 : n < 16 ? 0 : n < 22 ? -1 : 0;
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), expected_bs);
        EXPECT_EQ(kind, n < 12 ? 0 : n < 22 ? 1 : 2);
        ProgramStreamInfo ps;
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &ps), n < 4 ? -1 : 1);
    }
}

TEST(Robustness, EveryPrefixOfAProgramStreamHead) {
    MessageCapture quiet;
    Bits b;
    put_mpeg2_pack(b, 25200, 3);                                   // bytes 0..16
    put_system_header(b, SysFields{}, {{0xE0, 1, 230}, {0xC0, 0, 32}, {0xBD, 1, 58}});  // 17..37
    b.code(0x1E0).put(30, 16);
    const std::vector<uint8_t> full = b.data();
    Files files;
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> prefix(full.begin(), full.begin() + long(n));
        std::string path = files.write("p.mpg", prefix);
        ProgramStreamInfo ps;
        int32_t expected = n < 17 ? -1 : n < 21 ? 0 : n < 38 ? -1 : 0;
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &ps), expected);
        EXPECT_EQ(ps.muxRate, n < 17 ? 0 : 25200 * 400);
        expect_defined(analyse(path));
    }
}

// Real streams cut anywhere in their first kilobytes.
TEST(Robustness, TruncatedEncodedStreams) {
    REQUIRE_ENCODED_STREAMS(s);
    Files files;
    for (const std::string *src : {&s.vob, &s.mpg, &s.m2v, &s.m1v}) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(pelorix_test::read_file(*src, &bytes));
        std::vector<size_t> cuts;
        for (size_t n = 0; n < 160 && n < bytes.size(); ++n) cuts.push_back(n);
        for (size_t n = 160; n < bytes.size() && n < 6000; n += 97) cuts.push_back(n);
        for (size_t n : cuts) {
            SCOPED_TRACE(*src + " cut at " + std::to_string(n));
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(n));
            expect_defined(analyse(files.write("t.bin", prefix)));
        }
    }
}

// Random bytes, and random bytes sprinkled with the start codes the analysers act on.
TEST(Robustness, GarbageFiles) {
    std::mt19937 rng(20261227);
    const uint8_t codes[] = {0xBA, 0xBB, 0xB3, 0xB5, 0xE0, 0xB8, 0x00, 0xC0};
    Files files;
    for (int round = 0; round < 300; ++round) {
        size_t size = size_t(rng() % (round < 200 ? 200 : 70000));
        std::vector<uint8_t> bytes(size);
        for (auto &x : bytes) x = uint8_t(rng());
        if (round % 2 == 0) {
            for (int k = 0; k < 12 && size >= 4; ++k) {
                size_t at = rng() % (size - 3);
                bytes[at] = 0;
                bytes[at + 1] = 0;
                bytes[at + 2] = 1;
                bytes[at + 3] = codes[rng() % sizeof codes];
            }
        }
        SCOPED_TRACE(round);
        expect_defined(analyse(files.write("g.bin", bytes)));
    }
}

// A system header that claims the largest length and many entries, cut short.
TEST(Robustness, HostileSystemHeaderLength) {
    MessageCapture quiet;
    Files files;
    for (int entries : {0, 5, 40, 2000}) {
        SCOPED_TRACE(entries);
        Bits b;
        put_mpeg2_pack(b, 100, 0);
        std::vector<StreamEntry> e(size_t(entries), StreamEntry{0xE1, 1, 7});
        put_system_header(b, SysFields{}, e, 0xFFFF);
        ProgramStreamInfo ps;
        std::string path = files.write("h.mpg", b.data());
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &ps), -1);
        EXPECT_EQ(ps.videoStreamId, entries ? 0xE1 : 0);
        AnalysisLogCapture log(1);
        int32_t kind = 0, rate = 0;
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), -1);
        EXPECT_EQ(kind, 3);
    }
}

// The reader's buffer is refilled at 128 KiB: headers that straddle a refill and files
// whose size is a multiple of the buffer must read as any other.
TEST(Robustness, HeadersAcrossTheReaderBuffer) {
    MessageCapture quiet;
    Files files;
    const size_t buffer_bytes = 32768 * 4;
    for (size_t lead : {buffer_bytes - 13, buffer_bytes - 6, buffer_bytes - 1, buffer_bytes + 2}) {
        SCOPED_TRACE(lead);
        Bits b;
        SeqFields s;
        s.width = 1920;
        s.height = 1088;
        put_sequence_header(b, s);
        put_sequence_extension(b, ExtFields{});
        std::vector<uint8_t> bytes(lead, 0xFF);
        bytes.insert(bytes.end(), b.data().begin(), b.data().end());
        std::string path = files.write("l.m2v", bytes);
        SequenceHeaderParams h;
        SequenceExtensionParams e;
        EXPECT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, &e), 0);
        EXPECT_EQ(h.horizontal_size, 1920);
        EXPECT_EQ(h.vertical_size, 1088);
        EXPECT_EQ(e.profile_and_level_indication, 0x48);
        int32_t kind = 0, rate = 0;
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(path.c_str(), &kind, &rate, nullptr), 0);
        EXPECT_EQ(kind, 2);
    }
    // The position of a damaged field is counted from the start of the file.
    {
        const size_t lead = 3 * buffer_bytes - 7;
        Bits b;
        put_sequence_header(b, SeqFields{});
        ExtFields x;
        x.id = 3;
        put_sequence_extension(b, x);
        std::vector<uint8_t> bytes(lead, 0xFF);
        bytes.insert(bytes.end(), b.data().begin(), b.data().end());
        std::string path = files.write("d.m2v", bytes);
        SequenceHeaderParams h;
        SequenceExtensionParams e;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zent_GetMPEGVideoInfo(path.c_str(), &h, &e), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.substr(0, err.find('\n')), "position=" + std::to_string((lead + 12) * 8 + 32));
    }
    // A file of exactly one buffer without any start code, and one that ends in a prefix.
    std::vector<uint8_t> exact(buffer_bytes, 0xFF);
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.write("x.bin", exact).c_str(), nullptr, nullptr), -1);
    SequenceHeaderParams h;
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.write("x.bin", exact).c_str(), &h, nullptr), 1);
    exact[buffer_bytes - 3] = 0;
    exact[buffer_bytes - 2] = 0;
    exact[buffer_bytes - 1] = 1;
    EXPECT_EQ(zent_GetMPEGVideoInfo(files.write("y.bin", exact).c_str(), &h, nullptr), 1);
    ProgramStreamInfo ps;
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.write("y.bin", exact).c_str(), &ps), -1);
}

// Names of things that are no regular file: refused at once, never read (an endless
// device or a pipe without a writer would otherwise hang the call).
TEST(Robustness, DevicesPipesAndDirectoriesAreRefused) {
    Files files;
    const std::string fifo = files.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {{"endless device", "/dev/zero"}, {"pipe", fifo}, {"directory", files.path("")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture quiet;
        ProgramStreamInfo ps;
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(c.path.c_str(), &ps), -1);
        SequenceHeaderParams h;
        EXPECT_EQ(zent_GetMPEGVideoInfo(c.path.c_str(), &h, nullptr), -1);
        int32_t kind = -7, rate = -7;
        EXPECT_EQ(zent_GetMPEGBitstreamInfo(c.path.c_str(), &kind, &rate, nullptr), 2);  // exists, cannot be read
        EXPECT_EQ(kind, -7);
    }
}

}  // namespace
