// Rate control on real encodes: bit-rate accuracy, VBV conformance checked by
// the independent simulation, and adaptive quantisation seen by decoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "encoder/pipeline.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"
#include "rc_host.h"
#include "support/decoders.h"
#include "support/motion_fixture.h"
#include "support/stream_checker.h"
#include "support/vbv_sim.h"

namespace {

// One encode of the bit-rate tables. M is copied to the encoder settings unchanged: 0 in the intra
// table, 3 in the motion table, and a value other than 0 also allows the helper to skip when the
// encoder reports the feature as not supported.
struct RateCase {
    int bit_rate;
    int width, height;
    int M;
};

}  // namespace

// Encodes each case and measures the stream twice, by its size against the declared rate and by
// replaying the buffer in the simulation. The fatal checks and the skip return from this function,
// so the first case that hits one also drops the cases after it.
void check_rate_and_vbv(const RateCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const RateCase& c = cases[i];
        rchost::Settings s;
        s.bit_rate = c.bit_rate;
        s.width = c.width;
        s.height = c.height;
        s.M = c.M;
        s.pictures = 36;
        const rchost::Run run = rchost::encode(s);
        // The encoder's messages are gathered before the result is looked at, so that a failed
        // encode prints them along with the bit rate.
        std::string msgs;
        for (const auto& m : run.messages) msgs += m + "\n";
        // Only a case with M other than 0 may be skipped. With M 0 the same result code goes on to
        // the check below and fails the test.
        if (c.M != 0 && run.result == QORA_FEATURE_NOT_SUPPORTED) {
            GTEST_SKIP() << "P and B pictures are not coded by this build yet";
        }
        ASSERT_EQ(run.result, 0) << c.bit_rate << "\n" << msgs;
        const StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << c.bit_rate << "\n" << chk.report();
        vbvsim::StreamInfo info;
        const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size(), &info);
        ASSERT_TRUE(sim.ok) << sim.error;
        // Besides finding lost pictures, this guarantees that front() and back() below have
        // elements to return.
        ASSERT_EQ(info.pictures.size(), size_t(s.pictures));
        // 36 pictures at 25 per second are 1.44 seconds of video.
        const double seconds = s.pictures / 25.0;
        const double rate = double(run.stream.size()) * 8.0 / seconds;
        // Over a short run the buffer level at the end counts: correct the
        // total by the change of the coded delay (bits the decoder has not yet
        // needed at the last removal).
        const double drift_seconds = (info.pictures.front().vbv_delay - info.pictures.back().vbv_delay) / 90000.0;
        // A delay that falls over the run means that the stream spent bits the buffer held at the
        // start. At 4 Mbit/s, a fall from 20000 to 11000 ticks is 0.1 s, so 770000 bytes count
        // over 1.54 s and give exactly 4 Mbit/s, where the raw rate over 1.44 s would read almost
        // 7% too high.
        const double rate_in_buffer_terms = double(run.stream.size()) * 8.0 / (seconds + drift_seconds);
        std::printf("[ rate     ] %d bit/s: %.0f bit/s raw (%.2f%%), %.0f with buffer drift (%.2f%%); "
                    "vbv underflows %d overflows %d (encoder %d/%d), max delay error %.2f ticks\n",
                    c.bit_rate, rate, 100.0 * (rate / c.bit_rate - 1.0), rate_in_buffer_terms,
                    100.0 * (rate_in_buffer_terms / c.bit_rate - 1.0), sim.underflows, sim.overflows,
                    run.vbv_underflows, run.vbv_overflows, sim.max_vbv_delay_error);
        // The tolerance of 3% applies to the corrected rate; the raw rate is only printed.
        EXPECT_NEAR(rate_in_buffer_terms / c.bit_rate, 1.0, 0.03) << c.bit_rate;
        EXPECT_EQ(sim.underflows, 0) << c.bit_rate;
        EXPECT_EQ(sim.overflows, 0) << c.bit_rate;
        // The encoder keeps its own counters while coding. Comparing them with the simulation
        // shows that its buffer model follows the stream it really wrote.
        EXPECT_EQ(run.vbv_underflows, sim.underflows) << c.bit_rate;
        EXPECT_EQ(run.vbv_overflows, sim.overflows) << c.bit_rate;
        // Two ticks of the 90 kHz clock are about 22 microseconds, which leaves room for the
        // rounding of the coded delay to whole ticks.
        EXPECT_LT(sim.max_vbv_delay_error, 2.0) << c.bit_rate;
    }
}

TEST(RateControlStream, ConstantBitRateIntraStreams) {
    const RateCase cases[] = {
        {1150000, 176, 144, 0},  // intra pictures of textured CIF do not fit 1.15 Mbit/s
        {4000000, 352, 288, 0},
        {8000000, 720, 576, 0},
        {15000000, 720, 576, 0},
    };
    check_rate_and_vbv(cases, std::size(cases));
}

TEST(RateControlStream, ConstantBitRateMotionStreams) {
    // A named object, so that it lives until the end of the test. A temporary would be destroyed
    // before the first encode.
    pelorix_test::InstalledMotion motion;
    const RateCase cases[] = {
        {1150000, 352, 288, 3},
        {4000000, 352, 288, 3},
        {8000000, 720, 576, 3},
        {15000000, 720, 576, 3},
    };
    check_rate_and_vbv(cases, std::size(cases));
}

namespace {

// Per-macroblock quantiser_scale of every picture as ffmpeg's decoder reports
// it (-debug qp), in decoding order. Empty when ffmpeg is missing.
std::vector<std::vector<std::vector<int>>> decoder_quantisers(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<std::vector<int>>> pictures;
    // The caller takes an empty result as a sign that ffmpeg is missing and leaves out the
    // quantiser checks.
    if (!pelorix_test::have_program("ffmpeg")) return pictures;
    pelorix_test::TempDir dir;
    const std::string in = dir.path() + "/in.m2v";
    std::vector<uint8_t> body = stream;
    // Cuts the four-byte sequence end code 00 00 01 B7 from the copy given to ffmpeg. The size
    // test comes first because the index and the new size would wrap around on a shorter stream.
    if (body.size() >= 4 && body[body.size() - 1] == 0xB7) body.resize(body.size() - 4);
    pelorix_test::write_file(in, body);
    std::string log;
    // Only the log matters here, so the pictures go to the null output. One thread keeps the lines
    // of different pictures from mixing, which the parser below relies on to assign rows to
    // pictures.
    pelorix_test::run_program({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-threads", "1", "-debug", "qp", "-f", "mpegvideo", "-i", in,
                               "-f", "null", "-"},
                              "", &log);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tag = line.find("] ");
        // Other components log too. Only lines with the MPEG-2 decoder's prefix count, and the
        // text after the first "] " is what gets parsed.
        if (tag == std::string::npos || line.find("[mpeg2video") == std::string::npos) continue;
        const std::string body_text = line.substr(tag + 2);
        if (body_text.rfind("New frame", 0) == 0) {
            // Each such line opens a new picture, and the rows that follow are added to the last
            // one opened.
            pictures.emplace_back();
            continue;
        }
        // Rows ahead of the first picture have no owner, and back() on an empty vector would be
        // undefined.
        if (pictures.empty()) continue;
        // One "%2d" field per macroblock, values of 10 and more without a blank.
        std::vector<int> row;
        // Fields are two characters wide with no separator, so a row has even length. The text " 8
        // 91012" is read as 8, 9, 10 and 12.
        bool numeric = body_text.size() >= 2 && body_text.size() % 2 == 0;
        for (size_t i = 0; numeric && i + 1 < body_text.size(); i += 2) {
            const char a = body_text[i], b = body_text[i + 1];
            // The tens place may be blank, the units place may not. One pair that breaks this
            // rejects the whole line, which keeps other debug text out of the tables.
            if (!(a == ' ' || (a >= '0' && a <= '9')) || !(b >= '0' && b <= '9')) {
                numeric = false;
                break;
            }
            row.push_back((a == ' ' ? 0 : (a - '0') * 10) + (b - '0'));
        }
        if (numeric && !row.empty()) pictures.back().push_back(row);
    }
    return pictures;
}

// Computes picture k again with the same luma function of the host, so that decoded pictures can
// be compared without storing the input. The PSNR check reads luma only.
pelorix_test::Picture8 source_picture(const rchost::Settings& s, int k) {
    pelorix_test::Picture8 p;
    // Chroma is half size in both directions, rounded up so that an odd width or height keeps its
    // last column or row.
    p.allocate(s.width, s.height, (s.width + 1) / 2, (s.height + 1) / 2);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) p.y[size_t(y) * s.width + x] = uint8_t(rchost::detail::luma(s, x, y, k));
    for (int y = 0; y < p.chroma_height; ++y)
        for (int x = 0; x < p.chroma_width; ++x) {
            // The offsets run from -8 to 7 here and from -6 to 5 for v, so the samples stay near
            // 128 and the conversion to a byte cannot wrap. Adding k shifts the pattern by one
            // sample per picture.
            p.u[size_t(y) * p.chroma_width + x] = uint8_t(128 + ((x + k) % 16) - 8);
            p.v[size_t(y) * p.chroma_width + x] = uint8_t(128 + ((y + k) % 12) - 6);
        }
    return p;
}

// The stream without the stuffing the VBV model wrote. Zero stuffing is legal
// in front of any start code, but ffmpeg's strict end-of-picture check counts
// whatever follows the last slice in the picture's packet as left-over slice
// data; ffmpeg gets the stream without it, mpeg2dec and the stream checker
// get it as written.
std::vector<uint8_t> without_stuffing(const rchost::Run& run) {
    // Copies the runs between the recorded gaps. With 20 bytes at offset 100 and 10 at offset 300
    // in a stream of 500, it keeps 0 to 99, 120 to 299 and 310 to 499, 470 bytes in all.
    std::vector<uint8_t> out;
    size_t at = 0;
    for (const auto& [offset, bytes] : run.stuffing) {
        // The entries must be in rising order, must not overlap and must end inside the stream. If
        // one does not, or covers a byte other than zero, the whole stream is returned unchanged,
        // so no coded data is ever cut out.
        if (offset < at || offset + bytes > run.stream.size()) return run.stream;  // not where expected
        for (size_t i = offset; i < offset + bytes; ++i)
            if (run.stream[i] != 0) return run.stream;
        out.insert(out.end(), run.stream.begin() + long(at), run.stream.begin() + long(offset));
        at = offset + bytes;
    }
    out.insert(out.end(), run.stream.begin() + long(at), run.stream.end());
    return out;
}

// Decodes the stream with two separate decoders and compares every picture with its source. A
// fatal failure leaves only this function: the other decoder is then not tried, but the calling
// test goes on.
void expect_strict_decodes(const rchost::Settings& s, const rchost::Run& run, const std::string& what) {
    const std::vector<uint8_t>& stream = run.stream;
    const bool ci = pelorix_test::running_under_ci();
    for (int which = 0; which < 2; ++which) {
        const char* name = which == 0 ? "ffmpeg" : "mpeg2dec";
        if (!pelorix_test::have_program(name)) {
            // A missing decoder is an error under CI, where it would hide lost coverage. On other
            // machines that decoder is passed over.
            if (ci) ADD_FAILURE() << name << " is missing";
            continue;
        }
        const pelorix_test::DecodeResult d =
            which == 0 ? pelorix_test::decode_with_ffmpeg(without_stuffing(run), s.width, s.height, 420)
                       : pelorix_test::decode_with_mpeg2dec(stream, s.width, s.height, 420);
        EXPECT_EQ(d.exit_code, 0) << what << " " << name << ": " << d.log;
        // Must be fatal, since the loop below indexes the decoded pictures by the number expected.
        ASSERT_EQ(d.pictures.size(), size_t(s.pictures)) << what << " " << name << ": " << d.log;
        for (int k = 0; k < s.pictures; ++k) {
            // Picture k of the decoder's output is compared with source picture k, so pictures
            // delivered in the wrong order lower the PSNR as well.
            const double q = pelorix_test::psnr_luma(d.pictures[size_t(k)], source_picture(s, k));
            EXPECT_GT(q, 24.0) << what << " " << name << " picture " << k;
        }
    }
}

}  // namespace

// Encodes six pictures per case with a flat half, then reads back the quantisers ffmpeg saw. This
// shows that the choices reached the stream and not just the encoder's own state.
void check_adaptive_quantisation(int M) {
    struct Case {
        const char* name;
        uint32_t rc_flags;
        uint32_t speed_flags;
        bool spread;  // flat macroblocks quantised more finely than textured ones
    } cases[] = {
        {"activity, four paths", 1, 1, true},
        {"activity, zigzag", 1, 1 | 0x10, true},
        {"activity, first block only", 1, 1 | 4, true},
        {"variance rule", 0, 1, false},
    };
    for (const Case& c : cases) {
        rchost::Settings s;
        s.M = M;
        s.N = 6;
        s.pictures = 6;
        s.bit_rate = 1500000;
        s.rc_flags = c.rc_flags;
        s.speed_flags = c.speed_flags;
        // The loops below depend on this layout: they take the left half of each macroblock row as
        // flat and the right half as textured.
        s.half_flat = true;
        const rchost::Run run = rchost::encode(s);
        if (M != 0 && run.result == QORA_FEATURE_NOT_SUPPORTED) {
            GTEST_SKIP() << "P and B pictures are not coded by this build yet";
        }
        ASSERT_EQ(run.result, 0) << c.name;
        const StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << c.name << "\n" << chk.report();
        expect_strict_decodes(s, run, c.name);

        const auto q = decoder_quantisers(run.stream);
        if (q.empty()) {
            if (pelorix_test::running_under_ci()) ADD_FAILURE() << "ffmpeg is missing";
            continue;
        }
        // ffmpeg prints the table when it outputs a picture; with B pictures the
        // last one held back for reordering may go out without it.
        ASSERT_GE(q.size() + (M != 0 ? 1 : 0), size_t(s.pictures)) << c.name;
        // More tables than pictures would mean that the log was split wrongly.
        ASSERT_LE(q.size(), size_t(s.pictures)) << c.name;
        // The counts below are held against the tables found, since one may be absent when M is
        // not 0.
        const int tables = int(q.size());
        int finer = 0, distinct_pictures = 0;
        for (const auto& pic : q) {
            double flat = 0, busy = 0;
            int nf = 0, nb = 0;
            std::vector<int> seen;
            for (const auto& row : pic)
                for (size_t x = 0; x < row.size(); ++x) {
                    (x < row.size() / 2 ? flat : busy) += row[x];
                    // An odd row gives its middle macroblock to the textured side: 45 macroblocks
                    // split into 22 and 23.
                    ++(x < row.size() / 2 ? nf : nb);
                    if (std::find(seen.begin(), seen.end(), row[x]) == seen.end()) seen.push_back(row[x]);
                }
            // Adds 1 when the mean quantiser of the flat half is the lower one. The counts are
            // tested first so that an empty half never leads to a division by zero.
            finer += nf && nb && flat / nf < busy / nb;
            distinct_pictures += seen.size() > 1;
        }
        // The quantiser changes inside every picture (it follows the virtual buffer
        // in any case); with the activity rule flat areas get the finer one.
        EXPECT_EQ(distinct_pictures, tables) << c.name;
        // The variance rule makes no promise about which half is finer, so its direction is not
        // checked.
        if (c.spread) {
            EXPECT_EQ(finer, tables) << c.name;
        }
    }
}

TEST(RateControlStream, AdaptiveQuantisationSeenByTheDecodersIntra) { check_adaptive_quantisation(0); }

TEST(RateControlStream, AdaptiveQuantisationSeenByTheDecodersMotion) {
    // Has to outlive all the encodes of the call below.
    pelorix_test::InstalledMotion motion;
    check_adaptive_quantisation(3);
}

TEST(RateControlStream, EveryModeCodesADecodableStream) {
    // A zero in fixed_quant or max_mquant turns the matching slice check off.
    struct Case {
        const char* name;
        int rc_mode;
        int fixed_quant;
        int max_mquant;
    } cases[] = {
        {"default mode", -1, 0, 0},   // the profile step makes it constant bit rate
        {"constant bit rate", 0, 0, 0},
        {"variable bit rate", 1, 0, 0},
        {"variable, capped quantisers", 3, 0, 6},
        {"variable, re-encode on VBV overflow", 4, 0, 0},
        {"fixed quantiser", 0, 5, 0},
    };
    for (const Case& c : cases) {
        rchost::Settings s;
        s.M = 0;
        s.N = 6;
        s.pictures = 12;
        s.rc_mode = c.rc_mode;
        s.fixed_quant = c.fixed_quant;
        s.max_mquant = c.max_mquant;
        const rchost::Run run = rchost::encode(s);
        ASSERT_EQ(run.result, 0) << c.name;
        const StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << c.name << "\n" << chk.report();
        ASSERT_EQ(chk.pictures.size(), size_t(s.pictures)) << c.name;
        expect_strict_decodes(s, run, c.name);
        // Mode -1 counts as constant too, because the default ends up there.
        const bool constant = c.rc_mode <= 0;
        for (const CheckedPicture& p : chk.pictures) {
            if (constant) {
                // In MPEG-2 a vbv_delay of 0xFFFF marks a stream of variable rate, so a constant
                // rate must code a real delay in every picture and the other modes must not.
                EXPECT_NE(p.vbv_delay, 0xFFFF) << c.name;
            } else {
                EXPECT_EQ(p.vbv_delay, 0xFFFF) << c.name;
            }
            for (const CheckedSlice& sl : p.slices) {
                if (c.fixed_quant) {
                    EXPECT_EQ(sl.quantiser_scale_code, c.fixed_quant) << c.name;
                }
                if (c.max_mquant) {
                    EXPECT_LE(sl.quantiser_scale_code, c.max_mquant) << c.name;
                }
            }
        }
        // Of the table, only plain mode 1 gets here: mode 3 has a cap, and both 3 and 4 fail the
        // last condition.
        if (!constant && c.fixed_quant == 0 && c.max_mquant == 0 && c.rc_mode < 3) {
            // Variable rate: the buffer fills at the declared rate while not full.
            vbvsim::StreamInfo info;
            std::string error;
            ASSERT_TRUE(vbvsim::parse_stream(run.stream.data(), run.stream.size(), &info, &error)) << error;
            // The pictures carry no usable delay in this mode, so the arrival of bits is modelled
            // from the stream's parameters and not from vbv_delay.
            const vbvsim::Result vsim = vbvsim::simulate_variable(info.pictures, info.params);
            ASSERT_TRUE(vsim.ok) << vsim.error;
            EXPECT_EQ(vsim.underflows, 0) << c.name;
        }
        if (constant) {
            const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size());
            ASSERT_TRUE(sim.ok) << c.name << ": " << sim.error;
            // A fixed quantiser cannot steer the picture sizes, so the buffer may run over or
            // empty. The encoder still has to count such events as the simulation does; zero is
            // demanded only when the quantiser is free.
            EXPECT_EQ(sim.underflows, run.vbv_underflows) << c.name;
            EXPECT_EQ(sim.overflows, run.vbv_overflows) << c.name;
            EXPECT_LT(sim.max_vbv_delay_error, 2.0) << c.name;
            if (c.fixed_quant == 0) {
                EXPECT_EQ(sim.underflows, 0) << c.name;
                EXPECT_EQ(sim.overflows, 0) << c.name;
            }
        }
    }
}

TEST(RateControlStream, Mpeg1ConstantBitRate) {
    rchost::Settings s;
    s.mpeg_version = 1;
    s.M = 0;
    s.N = 6;
    s.pictures = 12;
    s.bit_rate = 4000000;
    const rchost::Run run = rchost::encode(s);
    ASSERT_EQ(run.result, 0);
    const StreamCheckResult chk = check_stream(run.stream);
    EXPECT_TRUE(chk.ok()) << chk.report();
    // The checker and the simulation parse the stream separately, so each is asked whether it
    // recognised MPEG-1.
    EXPECT_FALSE(chk.mpeg2);
    EXPECT_FALSE(run.stuffing.empty());  // the pictures leave room: the model stuffs
    expect_strict_decodes(s, run, "MPEG-1");
    vbvsim::StreamInfo info;
    const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size(), &info);
    ASSERT_TRUE(sim.ok) << sim.error;
    EXPECT_FALSE(info.mpeg2);
    EXPECT_EQ(sim.underflows, 0);
    EXPECT_EQ(sim.overflows, 0);
    EXPECT_LT(sim.max_vbv_delay_error, 2.0);
}

TEST(RateControlStream, FieldPicturesConstantBitRate) {
    // Intra D1 fields of this content need about 5 Mbit/s at the coarsest quantiser.
    for (int br : {8000000, 15000000}) {
        rchost::Settings s;
        s.width = 720;
        s.height = 576;
        s.M = 1;  // N 1: every frame an intra frame (the field runs the frame store reads)
        s.N = 1;
        s.pictures = 12;
        s.bit_rate = br;
        s.field_pictures = true;
        const rchost::Run run = rchost::encode(s);
        std::string msgs;
        for (const auto& m : run.messages) msgs += m + "\n";
        ASSERT_EQ(run.result, 0) << msgs;
        const StreamCheckResult chk = check_stream(run.stream);
        EXPECT_TRUE(chk.ok()) << chk.report();
        // Each frame is coded as two field pictures, so 12 frames give 24 entries.
        ASSERT_EQ(chk.pictures.size(), size_t(2 * s.pictures));
        // Structure 3 is a frame picture; fields are 1 for top and 2 for bottom.
        EXPECT_NE(chk.pictures[0].picture_structure, 3);
        vbvsim::StreamInfo info;
        const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size(), &info);
        ASSERT_TRUE(sim.ok) << sim.error;
        // A field lasts half a frame: 1/50 s at 25 frames per second.
        EXPECT_DOUBLE_EQ(info.pictures[0].duration, 0.02);
        // Counted in frames: 12 / 25 is 0.48 s, the same as 24 fields of 0.02 s.
        const double seconds = s.pictures / 25.0;
        const double drift = (info.pictures.front().vbv_delay - info.pictures.back().vbv_delay) / 90000.0;
        const double rate = double(run.stream.size()) * 8.0 / (seconds + drift);
        std::printf("[ rate     ] fields %d bit/s: %.0f (%.2f%%), VBV under/over %d/%d (encoder %d/%d), delay error %.2f\n",
                    br, rate, 100.0 * (rate / br - 1.0), sim.underflows, sim.overflows, run.vbv_underflows,
                    run.vbv_overflows, sim.max_vbv_delay_error);
        EXPECT_NEAR(rate / br, 1.0, 0.03) << br;
        EXPECT_EQ(sim.underflows, 0) << br;
        EXPECT_EQ(sim.overflows, 0) << br;
        EXPECT_EQ(run.vbv_underflows, 0) << br;
        EXPECT_LT(sim.max_vbv_delay_error, 2.0) << br;
    }
}

TEST(RateControlStream, UnderflowsOfAnImpossibleRateCountedAlike) {
    // Intra D1 pictures that do not fit 4 Mbit/s even at the coarsest quantiser:
    // the buffer runs empty; the encoder's counters and the simulation agree.
    rchost::Settings s;
    s.width = 720;
    s.height = 576;
    s.M = 1;
    s.N = 1;
    s.pictures = 12;
    s.bit_rate = 4000000;
    s.field_pictures = true;
    const rchost::Run run = rchost::encode(s);
    // Running the buffer empty is counted, not treated as an error, so the encode must still
    // succeed.
    ASSERT_EQ(run.result, 0);
    const vbvsim::Result sim = vbvsim::check_stream(run.stream.data(), run.stream.size());
    ASSERT_TRUE(sim.ok) << sim.error;
    // Without at least one underflow the comparison below could pass with both counters at zero
    // and prove nothing.
    EXPECT_GT(sim.underflows, 0);
    EXPECT_EQ(run.vbv_underflows, sim.underflows);
    EXPECT_EQ(run.vbv_overflows, sim.overflows);
}
