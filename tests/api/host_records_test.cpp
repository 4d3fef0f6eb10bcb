// A host that sets the sequence records through the public header: its own record
// from qve_SequenceInit, and the context's records (sequence display extension, GOP time
// code, picture coding extension, slice information) seen in the stream by ffprobe, both
// decoders and the stream checker.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pelorix/encoder.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/test_host.h"

namespace {

using namespace pelorix_test;

using HostSequenceRecords = MotionTest<>;
using TimedRun = MotionTest<>;

// Decodes with both decoders and compares every picture with the encoder's
// reconstruction and with its source.
void expect_decodes_to_recon(const HostRun& run, const HostSettings& s) {
    if (!decoders_available()) return;
    const size_t n = size_t(s.pictures);
    ASSERT_EQ(run.recon.size(), n);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420);
    ASSERT_TRUE(ff.ran);
    EXPECT_EQ(ff.exit_code, 0) << ff.log;
    ASSERT_EQ(ff.pictures.size(), n) << ff.log;
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_TRUE(m2.ran);
    EXPECT_EQ(m2.exit_code, 0) << m2.log;
    ASSERT_EQ(m2.pictures.size(), n) << m2.log;
    for (size_t k = 0; k < n; ++k) {
        EXPECT_GE(psnr(ff.pictures[k], run.recon[k]), 50.0) << "ffmpeg picture " << k;
        EXPECT_GE(psnr(m2.pictures[k], run.recon[k]), 50.0) << "mpeg2dec picture " << k;
        EXPECT_GT(psnr(ff.pictures[k], run.source[k]), 30.0) << "picture " << k;
    }
}

std::string ffprobe(const std::vector<uint8_t>& stream, const std::string& what) {
    TempDir dir;
    const std::string file = dir.path() + "/s.m2v";
    EXPECT_TRUE(write_file(file, stream));
    std::string out;
    EXPECT_EQ(run_program({"ffprobe", "-v", "error", what, file}, "", &out), 0) << out;
    return out;
}

TEST_F(HostSequenceRecords, OwnRecordGetsSubRecordsAndDefaults) {
    MPEG2Sequence seq;
    std::memset(&seq, 0, sizeof seq);
    ASSERT_EQ(qve_SequenceInit(&seq), 0);
    ASSERT_NE(seq.sequence_display_extension, nullptr);
    EXPECT_EQ(seq.sequence_header->frame_rate_code, 3);
    EXPECT_EQ(seq.sequence_header->aspect_ratio_information, 2);
    EXPECT_EQ(seq.sequence_extension->chroma_format, 1);
    EXPECT_EQ(seq.sequence_display_extension->video_format, 5);
    EXPECT_EQ(seq.sequence_display_extension->matrix_coefficients, 1);
    EXPECT_EQ(seq.picture_coding_extension->intra_dc_precision, -1);
    EXPECT_EQ(seq.picture_coding_extension->picture_structure, 3);
    EXPECT_EQ(seq.picture_header->vbv_delay, 0.0);
    EXPECT_EQ(seq.slice_header->extra_information_slice, 1);
    EXPECT_EQ(seq.copyright_extension->original_or_copy, 1);
    EXPECT_NE(seq.intra_matrix, nullptr);
    seq.sequence_display_extension->display_horizontal_size = 320;  // the host's to fill
    EXPECT_EQ(free_sequence_records(&seq), 0);
    EXPECT_EQ(seq.sequence_display_extension, nullptr);
    EXPECT_EQ(seq.editing_information, nullptr);
    EXPECT_EQ(free_sequence_records(&seq), 0);
    EXPECT_EQ(free_sequence_records(nullptr), 1);
}

// The values a host writes into the context's records before the run reach the stream.
TEST_F(HostSequenceRecords, HostValuesReachTheStream) {
    HostSettings s;
    s.mpeg_version = 2;
    s.N = 6;
    s.M = 3;
    s.pictures = 8;
    s.configure = [](EncoderContext* ctx) {
        ctx->sequence_display_ext = 1;
        SequenceDisplayExtensionParams* d = ctx->sequence->sequence_display_extension;
        d->video_format = 1;  // PAL
        d->colour_description = 1;
        d->colour_primaries = 5;          // BT.470 B/G
        d->transfer_characteristics = 4;  // gamma 2.2
        d->matrix_coefficients = 6;       // SMPTE 170M
        d->display_horizontal_size = 320;
        d->display_vertical_size = 240;
        GopHeaderParams* g = ctx->sequence->gop_header;
        g->time_code_hours = 1;
        g->time_code_minutes = 2;
        g->time_code_seconds = 3;
        g->time_code_pictures = 4;
        PictureCodingExtensionParams* pce = ctx->sequence->picture_coding_extension;
        pce->intra_dc_precision = 1;  // 9 bits
        pce->q_scale_type = 1;
        pce->intra_vlc_format = 1;
    };
    HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(run.finish_result, 0);

    StreamCheckResult chk = check_stream(run.stream);
    ASSERT_TRUE(chk.ok()) << chk.report();
    ASSERT_GE(chk.sequences.size(), 2u);  // repeated before the second GOP
    for (const CheckedSequence& q : chk.sequences) {
        EXPECT_TRUE(q.has_display_extension);
        EXPECT_EQ(q.video_format, 1);
        EXPECT_EQ(q.colour_description, 1);
        EXPECT_EQ(q.colour_primaries, 5);
        EXPECT_EQ(q.transfer_characteristics, 4);
        EXPECT_EQ(q.matrix_coefficients, 6);
        EXPECT_EQ(q.display_horizontal_size, 320);
        EXPECT_EQ(q.display_vertical_size, 240);
    }
    ASSERT_FALSE(chk.gops.empty());
    EXPECT_EQ(chk.gops[0].hours, 1);
    EXPECT_EQ(chk.gops[0].minutes, 2);
    EXPECT_EQ(chk.gops[0].seconds, 3);
    EXPECT_EQ(chk.gops[0].pictures, 4);
    ASSERT_EQ(chk.gops.size(), 2u);
    EXPECT_EQ(chk.gops[1].pictures, 8);
    for (const CheckedPicture& p : chk.pictures) {
        EXPECT_EQ(p.intra_dc_precision, 1);
        EXPECT_EQ(p.q_scale_type, 1);
        EXPECT_EQ(p.intra_vlc_format, 1);
    }
    expect_decodes_to_recon(run, s);

    if (!have_program("ffprobe")) {
        EXPECT_FALSE(running_under_ci()) << "ffprobe is missing";
        return;
    }
    // The colour description for the stream and every frame; the GOP time codes count
    // on from the host's start (the first GOP holds four pictures).
    const std::string streams = ffprobe(run.stream, "-show_streams");
    for (const char* e : {"color_primaries=bt470bg", "color_transfer=bt470m", "color_space=smpte170m"})
        EXPECT_NE(streams.find(std::string(e) + "\n"), std::string::npos) << e << "\n" << streams;
    const std::string frames = ffprobe(run.stream, "-show_frames");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        const std::string line = "\n" + text + "\n";  // a whole line (not a TAG: line)
        for (size_t at = frames.find(line); at != std::string::npos; at = frames.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("color_primaries=bt470bg"), size_t(s.pictures)) << frames;
    EXPECT_EQ(count("color_space=smpte170m"), size_t(s.pictures));
    EXPECT_EQ(count("timecode=01:02:03:04"), 1u) << frames;
    EXPECT_EQ(count("timecode=01:02:03:08"), 1u);
}

// MPEG-1: a slice information byte the host asks for goes into the first slice only;
// decoders skip it. MPEG-2 reserves extra_bit_slice 1: the request is dropped.
TEST_F(HostSequenceRecords, SliceInformationByteInMpeg1Only) {
    for (int mpeg_version : {1, 2}) {
        SCOPED_TRACE(mpeg_version);
        HostSettings s;
        s.mpeg_version = mpeg_version;
        s.N = 6;
        s.M = 3;
        s.pictures = 6;
        s.configure = [](EncoderContext* ctx) {
            ctx->sequence->slice_header->extra_bit_slice = 1;
            ctx->sequence->slice_header->extra_information_slice = 0xA5;
        };
        HostRun run = encode_with_host(s);
        ASSERT_EQ(run.result, 0);
        StreamCheckResult chk = check_stream(run.stream);
        ASSERT_TRUE(chk.ok()) << chk.report();
        std::vector<std::vector<uint8_t>> carried;
        for (const CheckedPicture& p : chk.pictures)
            for (const CheckedSlice& sl : p.slices)
                if (!sl.extra_information.empty()) carried.push_back(sl.extra_information);
        if (mpeg_version == 1) {
            ASSERT_FALSE(chk.pictures.empty());
            ASSERT_FALSE(chk.pictures[0].slices.empty());
            EXPECT_EQ(chk.pictures[0].slices[0].extra_information, std::vector<uint8_t>{0xA5});
            EXPECT_EQ(carried.size(), 1u);
        } else {
            EXPECT_TRUE(carried.empty());
        }
        expect_decodes_to_recon(run, s);
    }
}

int thread_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
}

// A timed run raises the encoding thread one step while it codes, where the system
// allows it, and puts it back afterwards; without the privilege it runs as it was.
TEST_F(TimedRun, ThreadPriorityRaisedForTheRunAndRestored) {
    for (bool gop_by_gop : {false, true}) {
        SCOPED_TRACE(gop_by_gop);
        std::thread worker([&] {
            // A level that leaves room on both sides; raising above it needs the privilege.
            ASSERT_EQ(setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 5), 0);
            const int before = thread_nice();
            bool can_raise = setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), before - 1) == 0;
            if (can_raise) {
                ASSERT_EQ(setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), before), 0);
            }
            std::vector<int> during;
            HostSettings s;
            s.N = 4;
            s.M = 2;
            s.pictures = 5;
            s.gop_by_gop = gop_by_gop;
            s.configure = [](EncoderContext* ctx) { ctx->timing = 1; };
            s.on_progress = [&] { during.push_back(thread_nice()); };
            HostRun run = encode_with_host(s);
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(run.has_message("Starting timer"));
            ASSERT_FALSE(during.empty());
            for (int n : during) EXPECT_EQ(n, can_raise ? before - 1 : before);
            EXPECT_EQ(thread_nice(), before);
        });
        worker.join();
    }
}

}  // namespace
