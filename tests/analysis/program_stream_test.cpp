// Program stream pack and system headers (zent_GetMPEGProgramStreamInfo) on hand-made files.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis/analysis.h"
#include "analysis_test_util.h"
#include "pelorix/analysis.h"

namespace {

using namespace analysis_test;

// Writes pack and system headers bit by bit and checks what the program stream query returns,
// stores in its record and prints. The record is also viewed as 24 plain words, which lets the
// tests cover reserved words and find fields that a call forgot to clear. Most of the cases
// concern limits: lengths, id ranges, files cut inside a header, and more entries than the printer
// keeps. The last test calls the clock conversion directly.
const int32_t *words(const ProgramStreamInfo &i) { return reinterpret_cast<const int32_t *>(&i); }

// Filling the record with a nonzero pattern makes the later checks for 0 prove that the call wrote
// there.
ProgramStreamInfo garbage_info() {
    ProgramStreamInfo i;
    std::memset(&i, 0x5A, sizeof i);
    return i;
}

bool all_zero(const ProgramStreamInfo &i) {
    for (int k = 0; k < 24; ++k)
        if (words(i)[k] != 0) return false;
    return true;
}

// The loops over words() use fixed indexes up to 23, so a change in the size of the record must
// fail here first.
TEST(ProgramStreamInfo, RecordHas24Words) { EXPECT_EQ(sizeof(ProgramStreamInfo), 96u); }

TEST(ProgramStreamInfo, Mpeg2PackWithStuffingAndSystemHeader) {
    Files files;
    Bits b;
    b.bytes({0, 0, 0});  // bytes before the first start code are skipped
    // The clock value needs 33 bits, one more than a 32-bit word holds, so its top bit is set in
    // the file. The two stuffing bytes must be skipped to reach the system header.
    put_mpeg2_pack(b, 25200, 2, 0x123456789ull, 77);
    SysFields f;
    // One more than the mux rate, so that swapping the two fields would show: 10,080,400 against
    // 10,080,000.
    f.rate_bound = 25201;
    // Only one audio entry follows, so the expected 3 must come from this field and not from
    // counting entries.
    f.audio_bound = 3;
    // The flags alternate between 1 and 0 in the order set here, so a reader that is off by one
    // bit fails.
    f.fixed = 1;
    f.csps = 0;
    f.audio_lock = 1;
    f.video_lock = 0;
    f.video_bound = 1;
    f.packet_rate = 1;
    put_system_header(b, f, {{0xE0, 1, 232}, {0xC0, 0, 32}});
    b.code(0x1E0).put(0, 16);
    ProgramStreamInfo info = garbage_info();
    ASSERT_EQ(zent_GetMPEGProgramStreamInfo(files.write("a.mpg", b.data()).c_str(), &info), 0);
    EXPECT_EQ(info.muxRate, 25200 * 400);
    EXPECT_EQ(info.rateBound, 25201 * 400);
    // Nine words between the rates and the flags stay 0 even after a full read.
    for (int k = 2; k <= 10; ++k) EXPECT_EQ(words(info)[k], 0) << k;
    EXPECT_EQ(info.fixedFlag, 1);
    EXPECT_EQ(info.cspsFlag, 0);
    EXPECT_EQ(info.videoBound, 1);
    EXPECT_EQ(info.audioBound, 3);
    EXPECT_EQ(info.videoStreamId, 0xE0);
    EXPECT_EQ(info.audioStreamId, 0xC0);
    EXPECT_EQ(info.systemAudioLockFlag, 1);
    EXPECT_EQ(info.systemVideoLockFlag, 0);
    EXPECT_EQ(info.packetRateRestrictionFlag, 1);
    EXPECT_EQ(info.videoBufferBoundScale, 1);
    EXPECT_EQ(info.videoBufferSizeBound, 232);
    EXPECT_EQ(info.audioBufferBoundScale, 0);
    EXPECT_EQ(info.audioBufferSizeBound, 32);
}

TEST(ProgramStreamInfo, Mpeg1PackHeaderIsTwelveBytes) {
    Files files;
    Bits b;
    // The largest 33-bit clock value, with all its bits set.
    put_mpeg1_pack(b, 2793, 0x1FFFFFFFFull);
    SysFields f;
    f.rate_bound = 2793;
    f.video_bound = 1;
    f.audio_bound = 1;
    f.packet_rate = 1;  // the first bit of the reserved byte
    put_system_header(b, f, {{0xE0, 1, 46}, {0xC0, 0, 32}});
    // The pack takes 12 bytes, the system header 12 before its entries, and each of the two
    // entries 3. The file ends right after the last entry, which must still count as success.
    ASSERT_EQ(b.data().size(), 12u + 12u + 6u);
    ProgramStreamInfo info;
    ASSERT_EQ(zent_GetMPEGProgramStreamInfo(files.write("a.mpg", b.data()).c_str(), &info), 0);
    EXPECT_EQ(info.muxRate, 2793 * 400);
    EXPECT_EQ(info.rateBound, 2793 * 400);
    EXPECT_EQ(info.packetRateRestrictionFlag, 1);
    EXPECT_EQ(info.videoStreamId, 0xE0);
    EXPECT_EQ(info.videoBufferSizeBound, 46);
    EXPECT_EQ(info.audioStreamId, 0xC0);
}

struct EntryCase {
    const char *name;
    // Each entry is a stream id, a buffer scale and a buffer size.
    std::vector<StreamEntry> entries;
    int header_length;  // -1: from the entries
    // Zeros stand for a kind that has no entry.
    int32_t video_id, video_scale, video_size, audio_id, audio_scale, audio_size;
};

TEST(ProgramStreamInfo, StreamEntriesKeepTheLastOfEachKind) {
    std::vector<StreamEntry> many;
    // Puts the only video entry at index 39, behind 39 entries of another id. It must still be
    // stored, although the printer stops after 32 entries.
    for (int i = 0; i < 40; ++i) many.push_back({uint32_t(i == 39 ? 0xE3 : 0xBD), 1, uint32_t(i)});
    // Ids 0xC0 to 0xDF count as audio and 0xE0 to 0xEF as video; the boundaries row puts 0xBF and
    // 0xF0 just outside. The header length counts the 6 fixed bytes that follow it, so 6 or less
    // leaves no room for entries.
    const EntryCase cases[] = {
        {"two video", {{0xE0, 1, 100}, {0xE1, 0, 200}}, -1, 0xE1, 0, 200, 0, 0, 0},
        {"two audio", {{0xC0, 0, 10}, {0xDF, 1, 20}}, -1, 0, 0, 0, 0xDF, 1, 20},
        {"only other ids", {{0xB9, 1, 1}, {0xBD, 1, 2}, {0xF0, 1, 3}}, -1, 0, 0, 0, 0, 0, 0},
        {"boundaries", {{0xBF, 1, 1}, {0xC0, 1, 5}, {0xEF, 0, 6}, {0xF0, 1, 7}}, -1, 0xEF, 0, 6, 0xC0, 1, 5},
        {"length 6: no entries", {{0xE0, 1, 9}}, 6, 0, 0, 0, 0, 0, 0},
        {"length below 6: no entries", {{0xE0, 1, 9}}, 3, 0, 0, 0, 0, 0, 0},
        {"more than 32 entries", many, -1, 0xE3, 1, 39, 0, 0, 0},
    };
    Files files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bits b;
        put_mpeg2_pack(b, 1000, 0);
        SysFields f;
        f.rate_bound = 1000;
        put_system_header(b, f, c.entries, c.header_length);
        b.code(0x1E0).put(0, 16);
        ProgramStreamInfo info;
        ASSERT_EQ(zent_GetMPEGProgramStreamInfo(files.write("e.mpg", b.data()).c_str(), &info), 0);
        EXPECT_EQ(info.rateBound, 400000);
        EXPECT_EQ(info.videoStreamId, c.video_id);
        EXPECT_EQ(info.videoBufferBoundScale, c.video_scale);
        EXPECT_EQ(info.videoBufferSizeBound, c.video_size);
        EXPECT_EQ(info.audioStreamId, c.audio_id);
        EXPECT_EQ(info.audioBufferBoundScale, c.audio_scale);
        EXPECT_EQ(info.audioBufferSizeBound, c.audio_size);
    }
}

// Results and what is stored for files that are not (whole) program streams.
TEST(ProgramStreamInfo, ResultsOfOtherFiles) {
    Files files;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t result;
        int32_t mux_rate;
        int32_t rate_bound;
    };
    Bits pack_only;
    put_mpeg2_pack(pack_only, 5000, 1);
    Bits pack_then_packet = pack_only;
    pack_then_packet.code(0x1E0).put(0x10, 16);
    Bits pack_then_short = pack_only;
    pack_then_short.bytes({0, 0, 1});  // fewer than 32 bits: no system header
    Bits in_stuffing;
    put_mpeg2_pack(in_stuffing, 5000, 3);
    std::vector<uint8_t> cut_stuffing = in_stuffing.data();
    // Removes only the last of three stuffing bytes. The mux rate was already passed by then, yet
    // the case expects 0, so a pack is stored only once it is complete.
    cut_stuffing.resize(cut_stuffing.size() - 1);
    std::vector<uint8_t> cut_pack = pack_only.data();
    // A full MPEG-2 pack header is 14 bytes; 9 end inside the clock field, before the mux rate.
    cut_pack.resize(9);
    Bits in_system = pack_only;
    SysFields f;
    f.rate_bound = 777;
    put_system_header(in_system, f, {{0xE0, 1, 5}, {0xC0, 0, 6}});
    std::vector<uint8_t> cut_system = in_system.data();
    // An entry is 3 bytes, so only the id of the audio entry remains. The video entry before it is
    // whole.
    cut_system.resize(cut_system.size() - 2);  // inside the last entry
    Bits elementary;
    put_sequence_header(elementary, SeqFields{});
    Bits gop_first;
    gop_first.code(0x1B8).put(0, 27);
    const Case cases[] = {
        {"one complete pack header", pack_only.data(), 0, 2000000, 0},
        {"pack then a video packet", pack_then_packet.data(), 0, 2000000, 0},
        {"pack then a short tail", pack_then_short.data(), 0, 2000000, 0},
        {"ends inside the stuffing", cut_stuffing, -1, 0, 0},
        {"ends inside the pack header", cut_pack, -1, 0, 0},
        {"ends inside the system header", cut_system, -1, 2000000, 777 * 400},
        {"video elementary stream", elementary.data(), 1, 0, 0},
        {"group of pictures first", gop_first.data(), 1, 0, 0},
        {"no start code", {1, 2, 3, 4, 5, 0, 0, 2, 0xFF, 0, 0}, -1, 0, 0},
        {"empty file", {}, -1, 0, 0},
        {"a lone prefix", {0, 0, 1}, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Refused and truncated files must also leave defined values, so no case starts from a
        // clean record.
        ProgramStreamInfo info = garbage_info();
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.write("o.mpg", c.bytes).c_str(), &info), c.result);
        EXPECT_EQ(info.muxRate, c.mux_rate);
        EXPECT_EQ(info.rateBound, c.rate_bound);
        for (int k = 2; k <= 10; ++k) EXPECT_EQ(words(info)[k], 0);
        // Without a system header, words 11 to 23 must be 0 as well. The row cut inside that
        // header is left out here and examined after the loop.
        if (c.rate_bound == 0) {
            for (int k = 11; k < 24; ++k) EXPECT_EQ(words(info)[k], 0) << k;
        }
    }
    // The entry read before the end stays.
    ProgramStreamInfo info;
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.write("c.mpg", cut_system).c_str(), &info), -1);
    EXPECT_EQ(info.videoStreamId, 0xE0);
    EXPECT_EQ(info.videoBufferSizeBound, 5);
    // The id byte of the cut entry was in the file, but an entry is stored only when it is whole.
    EXPECT_EQ(info.audioStreamId, 0);
}

TEST(ProgramStreamInfo, FilesThatCannotBeRead) {
    Files files;
    ProgramStreamInfo info = garbage_info();
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.path("missing.mpg").c_str(), &info), -1);
    EXPECT_TRUE(all_zero(info));
    info = garbage_info();
    files.write("x", {});
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.path("").c_str(), &info), -1);  // a directory
    EXPECT_TRUE(all_zero(info));
    info = garbage_info();
    // The record is cleared even when there is no path to open.
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(nullptr, &info), -1);
    EXPECT_TRUE(all_zero(info));
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.path("x").c_str(), nullptr), -1);
}

TEST(ProgramStreamInfo, SystemHeaderFirstIsReadAndPrintedNotStored) {
    Files files;
    Bits b;
    SysFields f;
    f.rate_bound = 3000;
    f.audio_bound = 2;
    f.fixed = 1;
    f.csps = 1;
    f.audio_lock = 1;
    f.video_lock = 1;
    f.video_bound = 1;
    put_system_header(b, f, {{0xE0, 1, 230}, {0xC0, 0, 32}});
    // A bare pack start code ends the file. The call stops there with success and does not ask for
    // the rest of the pack.
    b.code(0x1BA);
    std::string path = files.write("s.mpg", b.data());
    {
        AnalysisLogCapture log(0);
        ProgramStreamInfo info = garbage_info();
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &info), 0);
        // The header was parsed, as the text below shows, but its values are not stored when no
        // pack came before it.
        EXPECT_TRUE(all_zero(info));
        EXPECT_EQ(log.text(), "");
    }
    {
        AnalysisLogCapture log(1);
        ProgramStreamInfo info;
        EXPECT_EQ(zent_GetMPEGProgramStreamInfo(path.c_str(), &info), 0);
        EXPECT_TRUE(all_zero(info));
        // The length is 6 fixed bytes plus two entries of 3, and the rate is 3000 * 400. The whole
        // text is compared, so spaces and blank lines count.
        EXPECT_EQ(log.text(),
                  "SystemHeader {\n"
                  " header_length = 12\n"
                  " rate_bound = 1200000\n audio_bound = 2 \n"
                  " video_bound   = 1  \n"
                  " fixed flag = 1\n CSPS_flag = 1\n"
                  " system_audio_lock_flag = 1\n system_video_lock_flag = 1\n"
                  " packet_rate_restriction = 0\n"
                  "\n stream_id = 224 (e0)  boundscale=1 buf=230\n"
                  "\n stream_id = 192 (c0)  boundscale=0 buf=32\n"
                  "}\n");
    }
}

TEST(ProgramStreamInfo, PrintedSystemHeaderKeepsAtMost32Entries) {
    Files files;
    Bits b;
    std::vector<StreamEntry> entries;
    // The size repeats the index, which lets the log show which entries were kept.
    for (int i = 0; i < 300; ++i) entries.push_back({0xE0, 1, uint32_t(i)});
    put_system_header(b, SysFields{}, entries);
    AnalysisLogCapture log(1);
    ProgramStreamInfo info;
    EXPECT_EQ(zent_GetMPEGProgramStreamInfo(files.write("s.mpg", b.data()).c_str(), &info), 0);
    std::string text = log.text();
    EXPECT_EQ(occurrences(text, "stream_id = 224"), 32);
    // Size 31 belongs to the 32nd entry and 32 to the next, so the first 32 are printed and not
    // the last.
    EXPECT_NE(text.find("buf=31\n"), std::string::npos);
    EXPECT_EQ(text.find("buf=32\n"), std::string::npos);
    // The closing brace must follow even when entries were dropped.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST(ProgramStreamInfo, ClockReferenceInMilliseconds) {
    // The first three arguments are the 3, 15 and 15 bits of the 90 kHz clock, highest first; the
    // fourth counts 27 MHz ticks. So 90 in the third is 1 ms, as is 27000 in the fourth.
    EXPECT_DOUBLE_EQ(analysis::scr_to_ms(0, 0, 90, 0), 1.0);
    // One unit of the second argument is 2^15 = 32768 ticks.
    EXPECT_DOUBLE_EQ(analysis::scr_to_ms(0, 1, 0, 0), 32768.0 / 90.0);
    EXPECT_DOUBLE_EQ(analysis::scr_to_ms(1, 0, 0, 27000), 1073741824.0 / 90.0 + 1.0);
    // The largest fields join to 2^33 - 1 = 8589934591 ticks, which 32-bit arithmetic could not
    // hold. The extension ends at 299, since 300 of its ticks make one of the 90 kHz clock.
    EXPECT_DOUBLE_EQ(analysis::scr_to_ms(7, 32767, 32767, 299), (8589934591.0) / 90.0 + 299.0 / 27000.0);
}

}  // namespace
