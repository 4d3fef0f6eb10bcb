// Push encoder: options, media types and the hand-over of pictures and coded bytes
// between the host and the encode thread, with a stand-in for the encoder core that
// records what it was given. Run under ThreadSanitizer in a sanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/media_records.h"
#include "api/push_encoder.h"
#include "config/encoder_context.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "pelorix/encoder.h"
#include "pelorix/foundation.h"
#include "platform/registry_store.h"
#include "support/decoders.h"

namespace {

constexpr int kW = 16, kH = 16;
// For I420 this is 256 luma bytes plus two chroma planes of 64, so 384 bytes a picture.
constexpr int kI420Bytes = kW * kH * 3 / 2;

// ---- stand-in encoder core --------------------------------------------------------
// Writes 'S' for the sequence header, one byte per picture (its luma value), 'G' per
// GOP and 'E' as the end code, all through the context's write callback.
struct FakeCore {
    // Guards gop_sizes, which the encode thread appends to while the test thread may compare it.
    // The clear() calls take no lock because they run before StartEncoder.
    std::mutex mutex;
    std::vector<int> gop_sizes;
    // The total that fake_encode_gop writes for one picture, each byte a copy of its first luma
    // sample. The encode thread reads it without a lock, so a test sets it before StartEncoder.
    int bytes_per_picture = 1;  // extra bytes written with each picture
    int16_t y[kW * kH], u[kW * kH / 4], v[kW * kH / 4];
} core;

// The callback takes items of size 1 and returns how many it wrote, so a short write counts as a
// failure just like none at all.
bool put(EncoderContext* ctx, const void* data, int n) {
    return ctx->writeBitstream(ctx->bitstream, const_cast<void*>(data), 1, n) == n;
}

// Resets the counters that fake_encode_gop works from and writes the sequence header only.
// Pictures follow later, one GOP per call.
int32_t fake_encode(EncoderContext* ctx) {
    ctx->internals->pictures_to_code = ctx->picture_count;
    ctx->internals->pictures_done = 0;
    ctx->internals->gops_coded = 0;
    return put(ctx, "S", 1) ? 0 : QORA_WRITE_ERROR;
}

int32_t fake_encode_gop(EncoderContext* ctx) {
    qveInternals* in = ctx->internals;
    int32_t left = in->pictures_to_code - in->pictures_done;
    // A result of 1 means that all pictures are coded. It is neither success nor an error code,
    // and nothing is written for it.
    if (left <= 0) return 1;
    // The last GOP takes what remains: 30 pictures with N = 12 give 12, 12 and 6.
    int32_t L = left < ctx->N ? left : ctx->N;
    if (!put(ctx, "G", 1)) return QORA_WRITE_ERROR;
    for (int32_t i = 0; i < L; ++i) {
        int16_t *Y = core.y, *U = core.u, *V = core.v;
        // Pictures are requested by a number that starts at 1, while the tests number them from 0,
        // so luma value 0 answers request 1. The sample is read back from core.y, so the callback
        // has to fill these buffers and not redirect the pointers.
        if (ctx->getVideo(ctx, 1 + in->pictures_done, &Y, &U, &V) != 0) return QORA_READ_ERROR;
        std::vector<uint8_t> bytes(size_t(core.bytes_per_picture), uint8_t(core.y[0]));
        if (!put(ctx, bytes.data(), int(bytes.size()))) return QORA_WRITE_ERROR;
        // Counted only once the picture's bytes are written, so a failed read or write leaves
        // pictures_done at the last complete picture.
        in->pictures_done += 1;
    }
    in->gops_coded += 1;
    // Reached only by a complete GOP; one that breaks off returns earlier and leaves no entry in
    // gop_sizes.
    std::lock_guard<std::mutex> g(core.mutex);
    core.gop_sizes.push_back(L);
    return 0;
}

int32_t fake_finish(EncoderContext* ctx) {
    int32_t e = ctx->internals->last_error;
    // The end code marks a run without error. Tests of broken runs rely on this when they look for
    // a missing 'E'.
    if (e == 0) put(ctx, "E", 1);
    return e;
}

const PushEntrySlots kFakeSlots = {qve_EncoderInit, fake_encode, fake_encode_gop, fake_finish};

// Carries no format block, so the picture size stays the one given to PushEncoder_SetOptions.
MediaType i420_type() {
    MediaType mt;
    mt.majortype = PelorixGuid PELORIX_MEDIATYPE_VIDEO_INIT;
    mt.subtype = PelorixGuid PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('I', '4', '2', '0'));
    return mt;
}

// Drains every coded byte available now into *out.
void drain(std::vector<uint8_t>* out) {
    for (;;) {
        MediaSample* s = nullptr;
        ASSERT_EQ(PushEncoder_GetOutputBuffer(&s, 0), 0);
        int32_t n = MediaSample_GetActualDataLength(s);
        out->insert(out->end(), MediaSample_GetPointer(s), MediaSample_GetPointer(s) + n);
        MediaSample_Release(s);
        // An empty sample means that nothing is waiting at this moment, not that the stream has
        // ended. Callers therefore drain once more after PushEncoder_ExitEncoder. The empty sample
        // is released too, before the return.
        if (n == 0) return;
    }
}

class PushHandoff : public ::testing::Test {
protected:
    void SetUp() override {
        push_encoder_set_entry_slots(&kFakeSlots);
        core.gop_sizes.clear();
        core.bytes_per_picture = 1;
        PushEncoder_Create();
        // N = 12 is the GOP length that the expected streams and GOP sizes below are built on.
        PushEncoder_SetOptions(2, 3, 4000000, 12, 0, 0, 1, 25, 0, kW, kH, 0, 0);
        MediaType mt = i420_type();
        ASSERT_EQ(PushEncoder_CheckMediaType(&mt), 0);
    }
    void TearDown() override {
        // Ends a run that a test left open, and does so before the slots are taken away, so the
        // encode thread is not still using them.
        PushEncoder_ExitEncoder();
        push_encoder_set_entry_slots(nullptr);
    }
    // Pushes pictures first .. first + count - 1 (luma value = number).
    void push(int first, int count) {
        for (int k = first; k < first + count; ++k) {
            MediaSample* s = nullptr;
            ASSERT_EQ(PushEncoder_GetInputBuffer(&s, 0), 0);
            ASSERT_GE(MediaSample_GetSize(s), kI420Bytes);
            std::memset(MediaSample_GetPointer(s), k, kI420Bytes);
            // The length has to be set for each sample: PushEncoder_Encode refuses one that holds
            // less than a picture.
            ASSERT_EQ(MediaSample_SetActualDataLength(s, kI420Bytes), 0);
            ASSERT_EQ(PushEncoder_Encode(s, 0), 0) << "picture " << k;
            MediaSample_Release(s);
        }
    }
};

// Expected stream of the stand-in core for `pictures` pictures in GOPs of n.
std::vector<uint8_t> expected_stream(int pictures, int n, bool end_code) {
    // Five pictures with n = 12 give S G 0 1 2 3 4 E. With 25 pictures a 'G' stands before 0, 12
    // and 24.
    std::vector<uint8_t> e{'S'};
    for (int k = 0; k < pictures; ++k) {
        if (k % n == 0) e.push_back('G');
        e.push_back(uint8_t(k));
    }
    if (end_code) e.push_back('E');
    return e;
}

TEST_F(PushHandoff, PushedPicturesComeOutInOrderWithExactLastGop) {
    struct Case {
        int pictures;
        std::vector<int> gops;
    };
    // Covers a short last GOP, an exact multiple of 12, runs shorter than one GOP, and a last GOP
    // of a single picture. The cases share one encoder, so each also shows that a new run can
    // follow a finished one.
    const Case cases[] = {{30, {12, 12, 6}}, {12, {12}}, {5, {5}}, {1, {1}}, {25, {12, 12, 1}}};
    for (const Case& c : cases) {
        core.gop_sizes.clear();
        ASSERT_EQ(PushEncoder_StartEncoder(), 0);
        std::vector<uint8_t> out;
        // The host drains while it pushes, from its own thread.
        for (int k = 0; k < c.pictures; ++k) {
            push(k, 1);
            // Draining only at pictures 0, 7, 14 and so on lets output pile up in between, so the
            // order must hold both for bytes taken early and for bytes left waiting.
            if (k % 7 == 0) drain(&out);
        }
        // A null sample announces the end of input. Without it the exit below would count as a
        // host that stopped midway.
        ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
        EXPECT_EQ(PushEncoder_ExitEncoder(), 0) << c.pictures;
        // Output stays readable after the encode thread has ended, and this call collects whatever
        // the loop left behind.
        drain(&out);
        EXPECT_EQ(out, expected_stream(c.pictures, 12, true)) << c.pictures;
        std::lock_guard<std::mutex> g(core.mutex);
        EXPECT_EQ(core.gop_sizes, c.gops) << c.pictures;
    }
}

TEST_F(PushHandoff, HostThatStopsMidRunGetsFailureAndNoEndCode) {
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    push(0, 20);  // the first GOP can be coded, the second waits for pictures
    // No end of input was sent, and the second GOP has only 8 of its 12 pictures, so the run
    // cannot end well.
    int32_t r = PushEncoder_ExitEncoder();
    EXPECT_NE(r, 0);
    std::vector<uint8_t> out;
    drain(&out);
    // Has to be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), 'S');
    // Picture bytes here are at most 19, so none can be mistaken for 'E', which is 69.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'E'), 0);
    // After the run has ended the host can push nothing more.
    MediaSample* s = nullptr;
    // A sample can still be obtained after the run; it is PushEncoder_Encode that turns it away
    // with 1.
    ASSERT_EQ(PushEncoder_GetInputBuffer(&s, 0), 0);
    EXPECT_EQ(PushEncoder_Encode(s, 0), 1);
    MediaSample_Release(s);
}

TEST_F(PushHandoff, OutputDrainedByAnotherThreadWhilePushing) {
    core.bytes_per_picture = 3000;
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    std::vector<uint8_t> out;
    std::atomic<bool> done{false};
    // Only this thread touches out until the join, so the vector needs no lock. The hand-over
    // inside the encoder is what gets exercised.
    std::thread drainer([&] {
        while (!done.load()) drain(&out);
        // Picks up bytes that arrived between the last drain in the loop and the moment done was
        // seen.
        drain(&out);
    });
    push(0, 40);
    ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
    EXPECT_EQ(PushEncoder_ExitEncoder(), 0);
    // Set after PushEncoder_ExitEncoder has returned, so that the drainer's final pass finds the
    // complete output.
    done = true;
    drainer.join();
    std::vector<uint8_t> expected{'S'};
    for (int k = 0; k < 40; ++k) {
        if (k % 12 == 0) expected.push_back('G');
        // In total 40 x 3000 picture bytes, four 'G' (before 0, 12, 24 and 36), 'S' and 'E':
        // 120006 bytes.
        expected.insert(expected.end(), 3000, uint8_t(k));
    }
    expected.push_back('E');
    EXPECT_EQ(out, expected);
}

TEST_F(PushHandoff, ImpossibleSampleSizeIsRefusedAtStart) {
    uint8_t block[88] = {};
    // Sixteen below 2^31, so it still fits a signed 32-bit size. The media type check accepts it,
    // and the refusal comes only when the run starts.
    uint32_t image = 0x7FFFFFF0u;
    std::memcpy(block + PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET, &image, 4);
    MediaType mt = i420_type();
    mt.format_size = sizeof block;
    mt.format = block;
    ASSERT_EQ(PushEncoder_CheckMediaType(&mt), 0);
    mt.format = nullptr;  // not owned by this record
    mt.format_size = 0;
    EXPECT_LT(PushEncoder_StartEncoder(), 0);
    EXPECT_EQ(push_encoder_status().thread_running, 0);
    // Replaces the type with the huge sample size by one without a format block.
    MediaType plain = i420_type();
    ASSERT_EQ(PushEncoder_CheckMediaType(&plain), 0);
}

TEST_F(PushHandoff, DumpFileOnlyInTheConfiguredDebugDirectory) {
    pelorix_test::TempDir dir;
    ASSERT_EQ(setRegistryKeyString("SOFTWARE\\Zentravoss\\Pelorix", "DebugDirectory", dir.path().c_str()), 0);
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    push(0, 5);
    ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
    EXPECT_EQ(PushEncoder_ExitEncoder(), 0);
    // Overwritten before the dump is checked, because a failed ASSERT leaves the test at once and
    // the temporary path would stay in the settings.
    ASSERT_EQ(setRegistryKeyString("SOFTWARE\\Zentravoss\\Pelorix", "DebugDirectory", ""), 0);
    std::vector<uint8_t> out, dumped;
    drain(&out);
    ASSERT_TRUE(pelorix_test::read_file(dir.path() + "/dump.mpv", &dumped));
    // The dump must match what the host received byte for byte, header and end code included.
    EXPECT_EQ(dumped, out);
    EXPECT_EQ(out, expected_stream(5, 12, true));
}

TEST_F(PushHandoff, HostThatNeverPushesEndsOnExit) {
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    EXPECT_NE(PushEncoder_ExitEncoder(), 0);
    EXPECT_EQ(PushEncoder_ExitEncoder(), 0);  // no thread any more: nothing to do
}

TEST_F(PushHandoff, EndOfInputBeforeAnyPictureIsReportedAsFailure) {
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    // Unlike a host that just exits, this one closes its input properly, yet a run with no
    // pictures still counts as failed.
    ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
    EXPECT_NE(PushEncoder_ExitEncoder(), 0);
}

TEST_F(PushHandoff, ShortSampleIsRefused) {
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    // Without a format block the input samples hold 3 x width x height bytes.
    EXPECT_EQ(push_encoder_status().input_buffer_size, 3 * kW * kH);
    MediaSample* s = nullptr;
    ASSERT_EQ(PushEncoder_GetInputBuffer(&s, 0), 0);
    // One byte less than a picture, 383 of 384. The sample itself has room for 768, so it is the
    // stated length that is tested and not the capacity.
    ASSERT_EQ(MediaSample_SetActualDataLength(s, kI420Bytes - 1), 0);
    EXPECT_EQ(PushEncoder_Encode(s, 0), 1);
    MediaSample_Release(s);
}

TEST_F(PushHandoff, OutputThatIsNeverDrainedEndsWithWriteError) {
    core.bytes_per_picture = 4 << 20;  // 4 MiB a picture: the output store fills up
    ASSERT_EQ(PushEncoder_StartEncoder(), 0);
    push(0, 24);
    // All 24 pushes and the end of input are accepted although nobody reads the output; the
    // failure shows up only in the result of the exit.
    ASSERT_EQ(PushEncoder_Encode(nullptr, 0), 0);
    EXPECT_EQ(PushEncoder_ExitEncoder(), QORA_WRITE_ERROR);
    std::vector<uint8_t> out;
    drain(&out);
    EXPECT_LE(int64_t(out.size()), kPushOutputLimit);
    EXPECT_NE(out.back(), 'E');
}

TEST(PushEncoderNoRun, CallsWithoutEncoderAreHarmless) {
    // The result is ignored because an earlier test may have left a run open. The second call then
    // has to find nothing to do.
    PushEncoder_ExitEncoder();
    EXPECT_EQ(PushEncoder_ExitEncoder(), 0);
    EXPECT_EQ(PushEncoder_Encode(nullptr, 0), 1);
    EXPECT_EQ(PushEncoder_GetInputBuffer(nullptr, 0), PELORIX_E_POINTER);
}

// One row holds the options passed in, then the expected return value and the values stored
// afterwards. A result of 1 says that something was corrected, 0 that the options were accepted.
struct OptionCase {
    int32_t codec, profile, N, M, frame_rate, interlace;
    int32_t result, want_N, want_M, want_rate, want_interlace;
};

TEST(PushEncoderOptions, CorrectionsTable) {
    PushEncoder_Create();
    const OptionCase cases[] = {
        {2, 3, 12, 3, 25, 0, 0, 12, 3, 25000, 0},
        {2, 3, 12, 3, 29970, 0, 0, 12, 3, 29970, 0},
        {1, 3, 12, 3, 25, 1, 1, 12, 3, 25000, 0},   // MPEG-1 cannot be interlaced
        {2, 1, 12, 3, 25, 1, 1, 12, 3, 25000, 0},   // nor can profile 1
        {2, 3, 12, 3, 25, 1, 0, 12, 3, 25000, 1},
        {2, 3, 0, 3, 25, 0, 1, 1, 0, 25000, 0},
        {2, 3, 12, -1, 25, 0, 1, 1, 0, 25000, 0},
        {1, 3, 0, 3, 25, 1, 1, 1, 0, 25000, 0},     // both corrections in one call
    };
    // A rate of 25 is stored as 25000 and 29970 stays as it is; this scaling does not count as a
    // correction. An invalid N or M resets the pair to N = 1, M = 0, even when the other one was
    // valid.
    for (const OptionCase& c : cases) {
        EXPECT_EQ(PushEncoder_SetOptions(c.codec, c.profile, 1000000, c.N, c.M, 0, 1, c.frame_rate, c.interlace,
                                         352, 288, 0, 0),
                  c.result);
        PushEncoderStatus st = push_encoder_status();
        EXPECT_EQ(st.options.N, c.want_N);
        EXPECT_EQ(st.options.M, c.want_M);
        EXPECT_EQ(st.options.frame_rate, c.want_rate);
        EXPECT_EQ(st.options.interlace, c.want_interlace);
    }
}

TEST(PushEncoderOptions, DefaultsDependOnTheSettingsKey) {
    pelorix_test::TempDir dir;
    const char* old = std::getenv("PELORIX_REGISTRY_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("PELORIX_REGISTRY_DIR", dir.path().c_str(), 1);
    // No settings key: the GOP structure and speed get their defaults.
    PushEncoder_Create();
    PushEncoderStatus st = push_encoder_status();
    EXPECT_EQ(st.options.codec, 1);
    EXPECT_EQ(st.options.profile, 1);
    EXPECT_EQ(st.options.bit_rate, 1152000);
    EXPECT_EQ(st.options.N, 12);
    EXPECT_EQ(st.options.M, 3);
    EXPECT_EQ(st.options.speed, -1);
    EXPECT_STREQ(st.settings_key, "SOFTWARE\\Zentravoss\\Pelorix\\EncoderSettings");
    // With the key the host's earlier values stay.
    PushEncoder_SetOptions(2, 3, 4000000, 7, 2, 5, 1, 25, 0, 352, 288, 0, 0);
    // The status supplies the key's name, so the key created here is the one that
    // PushEncoder_Create looks for.
    ASSERT_TRUE(platform::registry_create_key(platform::Hive::User, st.settings_key));
    PushEncoder_Create();
    st = push_encoder_status();
    EXPECT_EQ(st.options.N, 7);
    EXPECT_EQ(st.options.M, 2);
    EXPECT_EQ(st.options.speed, 5);
    EXPECT_EQ(st.options.codec, 1);  // the rest returns to the defaults
    // A variable that was not set before has to be removed, not set to an empty text, for later
    // tests to find the same environment.
    if (old) setenv("PELORIX_REGISTRY_DIR", saved.c_str(), 1); else unsetenv("PELORIX_REGISTRY_DIR");
}

TEST(PushEncoderMediaType, AcceptedSubtypesAndSizes) {
    PushEncoder_Create();
    PushEncoder_SetOptions(2, 3, 1000000, 12, 0, 0, 1, 25, 0, 352, 288, 0, 0);
    const PelorixGuid video = PELORIX_MEDIATYPE_VIDEO_INIT;
    const PelorixGuid audio = PELORIX_MEDIATYPE_AUDIO_INIT;
    struct Case {
        PelorixGuid major, sub;
        int32_t result;
    };
    const Case cases[] = {
        {video, PELORIX_SUBTYPE_RGB24_INIT, 0},
        {video, PELORIX_SUBTYPE_RGB32_INIT, 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('Y', 'U', 'Y', '2')), 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('U', 'Y', 'V', 'Y')), 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('Y', 'V', '1', '2')), 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('I', 'Y', 'U', 'V')), 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('I', '4', '2', '0')), 0},
        {video, PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('Y', '4', '1', 'P')), 1},
        {audio, PELORIX_SUBTYPE_RGB24_INIT, 1},
    };
    for (const Case& c : cases) {
        MediaType mt;
        mt.majortype = c.major;
        mt.subtype = c.sub;
        EXPECT_EQ(PushEncoder_CheckMediaType(&mt), c.result) << std::hex << c.sub.data1;
    }
    EXPECT_EQ(PushEncoder_CheckMediaType(nullptr), 1);
    PushEncoderStatus st = push_encoder_status();
    EXPECT_EQ(st.picture_width, 352);
    EXPECT_EQ(st.picture_height, 288);

    // A video-information block: its bitmap header gives the size, its image size the
    // sample size (never less than a picture).
    uint8_t block[88] = {};
    // A negative height marks a bitmap stored top row first. The size taken over has to be the
    // positive 48.
    int32_t w = 64, h = -48;
    uint32_t image = 64 * 48 * 3 + 100;
    std::memcpy(block + 52, &w, 4);
    std::memcpy(block + 56, &h, 4);
    std::memcpy(block + PELORIX_VIDEOINFO_IMAGE_SIZE_OFFSET, &image, 4);
    MediaType mt;
    mt.majortype = video;
    mt.subtype = PelorixGuid PELORIX_SUBTYPE_RGB24_INIT;
    mt.formattype = PelorixGuid PELORIX_FORMAT_VIDEOINFO_INIT;
    mt.format_size = sizeof block;
    mt.format = block;
    EXPECT_EQ(PushEncoder_CheckMediaType(&mt), 0);
    mt.format = nullptr;  // not owned by this record
    mt.format_size = 0;
    st = push_encoder_status();
    EXPECT_EQ(st.picture_width, 64);
    EXPECT_EQ(st.picture_height, 48);
}

// A format_size larger than the block the host hands over: only the bytes the block
// describes (its head, bitmap header and colour table) are read (checked under ASan).
TEST(PushEncoderMediaType, FormatSizeBeyondTheBlockIsNotRead) {
    struct Case {
        uint16_t bit_count;
        uint32_t colours_used;
        size_t block;  // bytes the block really holds
    };
    // An 8-bit bitmap with colour count 0 has a full table of 256 entries of 4 bytes, hence 1024;
    // with 16 colours it is 64. The 60-byte block ends inside the bitmap header, which begins at
    // 48 and takes 40 bytes.
    const Case cases[] = {{12, 0, 88}, {24, 0, 88}, {8, 0, 88 + 1024}, {8, 16, 88 + 64}, {32, 0, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // Allocated at exactly the block's size, so that AddressSanitizer reports a read past its
        // end.
        std::vector<uint8_t> heap(c.block, 0);
        if (c.block >= 88) {
            const uint32_t header = 40;
            const int32_t w = 64, h = 48;
            std::memcpy(heap.data() + 48, &header, 4);
            std::memcpy(heap.data() + 52, &w, 4);
            std::memcpy(heap.data() + 56, &h, 4);
            std::memcpy(heap.data() + 62, &c.bit_count, 2);
            std::memcpy(heap.data() + 80, &c.colours_used, 4);
        }
        MediaType mt;
        mt.majortype = PelorixGuid PELORIX_MEDIATYPE_VIDEO_INIT;
        mt.subtype = PelorixGuid PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('I', '4', '2', '0'));
        mt.formattype = PelorixGuid PELORIX_FORMAT_VIDEOINFO_INIT;
        // 4096 exceeds even the largest block, 1112 bytes. The short block states its true size,
        // as its header is incomplete and cannot tell how long it is.
        mt.format_size = c.block >= 88 ? 4096 : uint32_t(c.block);
        mt.format = heap.data();
        EXPECT_EQ(PushEncoder_CheckMediaType(&mt), 0);
        mt.format = nullptr;  // the vector's
        mt.format_size = 0;
        if (c.block >= 88) {
            EXPECT_EQ(push_encoder_status().picture_width, 64);
            EXPECT_EQ(push_encoder_status().picture_height, 48);
        }
    }
}

TEST(PushEncoderMediaType, PictureBytesPerSubtype) {
    struct Case {
        PelorixGuid sub;
        int64_t bytes;
    };
    const Case cases[] = {
        {PELORIX_SUBTYPE_RGB24_INIT, 352 * 288 * 3},
        {PELORIX_SUBTYPE_RGB32_INIT, 352 * 288 * 4},
        {PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('Y', 'U', 'Y', '2')), 352 * 288 * 2},
        {PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('I', '4', '2', '0')), 352 * 288 * 3 / 2},
        {PELORIX_SUBTYPE_FOURCC_INIT(PELORIX_FOURCC('Y', '4', '1', 'P')), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(push_picture_bytes(c.sub, 352, 288), c.bytes);
    // A zero dimension gives 0, the same answer as an unsupported subtype.
    EXPECT_EQ(push_picture_bytes(cases[0].sub, 0, 288), 0);
}

}  // namespace
