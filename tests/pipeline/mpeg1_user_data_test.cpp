// MPEG-1 user data after the first GOP header: written as given, but never when the
// host's bytes would forge a start code (as in the MPEG-2 extensions).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// Encodes a short MPEG-1 stream once with plain text and once with bytes that hold a start code,
// then counts byte patterns in the raw output. Searching the bytes directly keeps the counts
// independent of how a parser would split the stream.
size_t count_of(const std::vector<uint8_t>& stream, const std::string& text) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    size_t n = 0;
    auto it = stream.begin();
    while ((it = std::search(it, stream.end(), bytes.begin(), bytes.end())) != stream.end()) {
        ++n;
        // Moving on by one byte counts overlapping matches too, and without it the search would
        // find the same match forever.
        ++it;
    }
    return n;
}

TEST(Mpeg1UserData, ForgedStartCodeIsNeverWritten) {
    // The length 6 keeps the zero bytes, which would otherwise end the string after "AB". "FORGED"
    // is joined separately because its F would be read as another digit of the hex escape.
    const std::string forged = std::string("AB\x00\x00\x01\xB3", 6) + "FORGED";
    struct Case {
        std::string data;
        bool written;
    } cases[] = {{"pelorix user data", true}, {forged, false}};
    for (const Case& c : cases) {
        HostSettings s;
        s.mpeg_version = 1;
        s.width = 176;
        s.height = 144;
        s.pictures = 6;
        // Six pictures at N 3 make two GOPs, hence two sequence headers; a forged one would raise
        // the count to three.
        s.N = 3;
        s.M = 1;
        s.user_data = c.data;
        SCOPED_TRACE(describe(s));
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.finish_result, 0);
        const std::string packet = std::string("\x00\x00\x01\xB2", 4) + c.data;
        EXPECT_EQ(count_of(run.stream, packet), c.written ? 1u : 0u);
        // Catches a partly written packet, which the search for the whole packet would miss.
        EXPECT_EQ(count_of(run.stream, "FORGED"), 0u);
        // Sequence headers: the first and the repeated one before GOP 2.
        EXPECT_EQ(count_of(run.stream, std::string("\x00\x00\x01\xB3", 4)), 2u);
        if (!c.written) {
            EXPECT_TRUE(run.has_message("contains a start code prefix"));
        }
        if (!decoders_available()) continue;
        DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kStuffed);
        EXPECT_EQ(ff.exit_code, 0) << ff.log;
        ASSERT_EQ(int(ff.pictures.size()), s.pictures);
        for (int k = 0; k < s.pictures; ++k)
            EXPECT_GT(psnr(ff.pictures[size_t(k)], make_source_picture(s, k)), 30.0) << k;
    }
}

}  // namespace
