// The picture-level driver: reference choice, f_code choice and its limits, the
// MPEG-1 folding, pictures that cannot be estimated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/encoder_context.h"
#include "records/sequence_records.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "foundation/debug_files.h"
#include "foundation/messages.h"
#include "foundation/registry.h"
#include "pelorix/foundation.h"
#include "kernels/kernels.h"
#include "motion/estimation/fast_estimator.h"
#include "motion_estimation/me_support.h"
#include "pelorix/encoder.h"

using namespace me_test;

namespace {

// Text of each message the driver reports, in order. SetUp empties it before each test; a test
// that loops over cases must empty it itself when it looks for a message of one case only.
std::vector<std::string> g_messages;
// Installed as the message handler, it expands the format at once, because the va_list is valid
// only during the call. Text beyond 511 characters is cut off.
void capture(const char*, int32_t, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_messages.emplace_back(text);
}
// Compares whole messages, not parts of them, so an expected text has to match the driver's
// wording and numbers exactly.
bool has_message(const std::string& text) {
    return std::find(g_messages.begin(), g_messages.end(), text) != g_messages.end();
}

// Runs the picture driver on synthetic pictures held in a map, without the rest of the encoder.
// The usual order is build, fill the pictures, run, then compare the requested picture numbers,
// the f_codes and the records. The estimator carries vector history from one run to the next, so a
// case that needs a fresh start has to call build again.
class Driver : public ::testing::Test {
protected:
    // The picture source is a plain function pointer and carries no object, so the static callback
    // reaches the running fixture through this pointer.
    static Driver* current;
    // Notes the number before looking it up, so requests for absent pictures show in the list too.
    // An absent picture gives null, which is how a test plays a missing picture; the map keeps
    // ownership of the others.
    static Frame* source(int32_t n) {
        current->requested.push_back(n);
        auto it = current->pictures.find(n);
        return it == current->pictures.end() ? nullptr : it->second.get();
    }

    void SetUp() override {
        init_motion_kernels(4);
        current = this;
        // The source, the handler, the MPEG-2 flag and the verbosity are global. Their old values
        // are taken here before they are replaced, so that TearDown can put them back for other
        // tests.
        old_source = fme_set_picture_source(source);
        old_handler = set_message_handler(capture);
        old_mpeg2 = mpeg2_flag;
        old_verbosity = message_verbosity;
        message_verbosity = 1;
        g_messages.clear();
        ctx.internals = &in;
        ctx.sequence = &seq;
        seq.picture_coding_extension = &pce;
        seq.picture_header = &ph;
        seq.sequence_extension = &se;
        // With picture 1 as the first of the run, picture 1 has no reference, and picture 2 is the
        // earliest frame that can be predicted.
        in.first_picture = 1;
        pce.picture_structure = 3;
        pce.top_field_first = 1;
        pce.f_code_forward_horizontal = pce.f_code_forward_vertical = 1;
        pce.f_code_backward_horizontal = pce.f_code_backward_vertical = 1;
        ph.forward_f_code = ph.backward_f_code = 1;
        mpeg2_flag = 1;
        se.profile_and_level_indication = 0x48;
    }
    void TearDown() override {
        fme_set_picture_source(old_source);
        set_message_handler(old_handler);
        mpeg2_flag = old_mpeg2;
        message_verbosity = old_verbosity;
    }

    void build(int W, int H, int M, int pic_st = 3, int prog = 1) {
        W_ = W;
        H_ = H;
        ctx.M = M;
        // Height comes before width here, the reverse of build's own arguments. Replacing the
        // estimator also drops the vector history of the previous case.
        est = std::make_unique<FastMotionEstimator>(M, prog, H, W, pic_st, 1, 4, 0);
        // Twelve records per macroblock, zeroed: 192 x 128 has 12 x 8 = 96 macroblocks and so 1152
        // records. The assign may move the storage, so the pointer in the internals must be set
        // again after it.
        records.assign(12 * size_t(W / 16) * (H / 16), MacroblockRecord{0, 0});
        in.macroblock_records = records.data();
        in.macroblock_count = (W / 16) * (H / 16);
    }
    void run(int n, int type, int display = 0, int off = 0) {
        // The list covers one driver call only; after several runs in a loop, a test sees the
        // requests of the last.
        requested.clear();
        motion_estimation_picture(&ctx, est.get(), n, type, display, off);
    }
    // The estimation pass leaves its vectors packed from the start of the record storage, forward
    // sections first and backward sections after them. This view reads them in that layout, before
    // they have the form of finished macroblock records.
    const FmeVector* vectors() const { return reinterpret_cast<const FmeVector*>(records.data()); }
    // f_code by the normal (or halved) rule from the largest component measure.
    int32_t expected_f(size_t first, size_t count, bool vertical, bool halved = false) const {
        // Starting at 1 makes all-zero vectors give the smallest code.
        int32_t m = 1;
        for (size_t i = first; i < first + count; ++i) {
            const int v = vertical ? vectors()[i].dy : vectors()[i].dx;
            // The range of a code is lopsided, -r to r - 1, so positive values count one more.
            // With r = 8, both -8 and 7 measure 8 and fit code 1, while +8 measures 9 and needs
            // code 2.
            m = std::max(m, v > 0 ? v + 1 : -v);
        }
        return halved ? fme_f_code_for_range_halved(m) : fme_f_code_for_range(m);
    }
    // Shifts picture n by n times the given step, so that neighbouring pictures always differ by
    // the same motion. The step is given vertical first, but shifted_frame takes the horizontal
    // shift first.
    void add_pan(int first, int last, double vy, double vx) {
        for (int n = first; n <= last; ++n) pictures[n] = shifted_frame(W_, H_, n * vx, n * vy);
    }

    EncoderContext ctx{};
    qveInternals in{};
    MPEG2Sequence seq{};
    PictureCodingExtensionParams pce{};
    PictureHeaderParams ph{};
    SequenceExtensionParams se{};
    std::vector<MacroblockRecord> records;
    std::unique_ptr<FastMotionEstimator> est;
    std::map<int, FramePtr> pictures;
    std::vector<int> requested;
    int W_ = 0, H_ = 0;
    FmePictureSource old_source = nullptr;
    MessageHandler old_handler = nullptr;
    int32_t old_mpeg2 = 0;
    int32_t old_verbosity = 0;
};
Driver* Driver::current = nullptr;

}  // namespace

// Code f covers a measure up to 4 << f, hence the steps just after 8, 16 and 1024; above 2048 no
// code fits and the result is 15. The halved rule gives what the normal rule gives for twice the
// range: 5 acts as 10 and needs code 2, and 1025 acts as 2050 and already yields 15.
TEST(FCodeRules, RangesToCodes) {
    const struct {
        int r, normal, halved;
    } cases[] = {{1, 1, 1},     {4, 1, 1},    {5, 1, 2},    {8, 1, 2},      {9, 2, 3},      {16, 2, 3},
                 {17, 3, 4},    {1024, 8, 9}, {1025, 9, 15}, {2048, 9, 15}, {2049, 15, 15}, {100000, 15, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(fme_f_code_for_range(c.r), c.normal) << c.r;
        EXPECT_EQ(fme_f_code_for_range_halved(c.r), c.halved) << c.r;
    }
}

// In MPEG-1 both limits are 7, whatever the profile and level byte says. In MPEG-2 the level sets
// them: low level gives 7 and 4, main level 8 and 5. The escape values 0x85 and 0x82 do not split
// into the usual profile and level bits, so they have rows of their own; an unknown byte leaves
// the widest limits, 9 and 9.
TEST(FCodeRules, LimitsOfSyntaxAndLevels) {
    const struct {
        int mpeg2, pli, h, v;
    } cases[] = {{0, 0x48, 7, 7}, {1, 0x4A, 7, 4}, {1, 0x58, 8, 5}, {1, 0x46, 9, 5},
                 {1, 0x14, 9, 5}, {1, 0x85, 8, 5}, {1, 0x82, 9, 5}, {1, 0, 9, 9}};
    for (const auto& c : cases) {
        int32_t h = 0, v = 0;
        fme_f_code_limits(c.mpeg2, c.pli, &h, &v);
        EXPECT_EQ(h, c.h) << std::hex << c.pli;
        EXPECT_EQ(v, c.v) << std::hex << c.pli;
    }
    // Vectors are written vertical component first. The clamp call also takes the vertical code
    // before the horizontal one, while fme_f_code_limits returns them the other way round.
    FmeVector v[3] = {{-300, 900}, {5, -5}, {200, -2000}};
    fme_clamp_vectors(v, 3, 5, 7);  // vertical -128..127, horizontal -512..511
    EXPECT_EQ(v[0].dy, -128);
    EXPECT_EQ(v[0].dx, 511);
    EXPECT_EQ(v[1].dy, 5);
    EXPECT_EQ(v[1].dx, -5);
    EXPECT_EQ(v[2].dy, 127);
    EXPECT_EQ(v[2].dx, -512);
}

TEST_F(Driver, RegisteredWithThePipeline) {
    FastMotionEstimator* e = create_fast_estimator(1, 1, 32, 32, 3, 1, 4, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(motion_services.estimate_picture, nullptr);
    destroy_fast_estimator(e);
}

// Three P pictures are run so that the last one starts from vector history, and only that last one
// is checked. In interlaced frames the vertical code follows the halved rule, the horizontal code
// the normal one.
TEST_F(Driver, PFrameFCodesFollowTheLargestVectors) {
    const struct {
        int interlace;
        double vy, vx;
    } cases[] = {{0, 1, 5}, {0, -6, 0}, {1, 6, -3}, {1, 0, 0}};
    for (const auto& c : cases) {
        build(192, 128, 1, 3, c.interlace ? 0 : 1);
        ctx.input_format.interlace_mode = c.interlace;
        pictures.clear();
        add_pan(1, 4, c.vy, c.vx);
        for (int n = 2; n <= 4; ++n) run(n, 2);
        EXPECT_EQ(requested, (std::vector<int>{3, 4}));
        // A P frame leaves five vectors per macroblock, all forward.
        const size_t count = 5 * size_t(in.macroblock_count);
        EXPECT_EQ(pce.f_code_forward_vertical, expected_f(0, count, true, c.interlace != 0));
        EXPECT_EQ(pce.f_code_forward_horizontal, expected_f(0, count, false));
        EXPECT_EQ(pce.f_code_backward_horizontal, 1);
        EXPECT_EQ(ph.forward_f_code, 1);  // MPEG-2: the picture header keeps its value
        char text[96];
        std::snprintf(text, sizeof text, "motion estimation P: %d<-%d, f %d/%d", 3, 4, pce.f_code_forward_horizontal,
                      pce.f_code_forward_vertical);
        EXPECT_TRUE(has_message(text)) << text;
    }
}

TEST_F(Driver, FirstPictureAndMissingPicturesChangeNothing) {
    build(64, 64, 1);
    add_pan(1, 3, 0, 9);
    // A value the driver would hardly choose by itself here, so finding it unchanged shows that
    // nothing was written.
    pce.f_code_forward_horizontal = 4;
    run(1, 1);  // the run's first picture
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(pce.f_code_forward_horizontal, 4);
    pictures.erase(3);
    records[0] = MacroblockRecord{3, 3};
    run(3, 2);
    // Both pictures are asked for before the driver gives up, so the codes and the records must
    // stay untouched even when the reference is there and only the current picture is missing.
    EXPECT_EQ(requested, (std::vector<int>{2, 3}));
    EXPECT_EQ(pce.f_code_forward_horizontal, 4);
    EXPECT_EQ(records[0].vertical, 3);
    // A B picture at distance 0 (irregular GOP) is not estimated.
    build(64, 64, 3);
    run(4, 3, 0, 0);
    EXPECT_TRUE(requested.empty());
}

// The forward reference is n - d and the backward one n - d + M, fetched in the order forward,
// current, backward. The distance d is display minus off, wrapped into the GOP by M = 3: display 0
// with off 2 gives -2 + 3 = 1, so picture 5 uses 4 and 7.
TEST_F(Driver, BFrameReferencesByDistance) {
    build(64, 48, 3);
    add_pan(1, 12, 1, 2);
    const struct {
        int n, display, off;
        std::vector<int> fetched;
    } cases[] = {
        {2, 1, 0, {1, 2, 4}},  // first GOP: d = 1
        {3, 2, 0, {1, 3, 4}},  // d = 2
        {5, 0, 2, {4, 5, 7}},  // later GOP, I displayed at 2: d = 1
        {6, 1, 2, {4, 6, 7}},  // d = 2
    };
    for (const auto& c : cases) {
        run(c.n, 3, c.display, c.off);
        EXPECT_EQ(requested, c.fetched) << c.n;
        const size_t count = 5 * size_t(in.macroblock_count);
        EXPECT_EQ(pce.f_code_forward_horizontal, expected_f(0, count, false));
        // The backward vectors start right after the forward ones, so the same count serves as
        // both offset and length.
        EXPECT_EQ(pce.f_code_backward_horizontal, expected_f(count, count, false));
        EXPECT_EQ(pce.f_code_backward_vertical, expected_f(count, count, true));
    }
}

// Pictures are numbered by field here: frame k holds fields 2k and 2k + 1 in time order, so the
// run starts at field 2. With M = 3 the previous reference frame lies six fields back. For B
// fields the top field of each reference frame is fetched first; when top_field_first is clear
// that is the odd number, hence 9 before 8 and 15 before 14.
TEST_F(Driver, FieldReferencesByParityAndOrder) {
    const struct {
        int tff, ps, n, type, display, M;
        std::vector<int> fetched;
    } cases[] = {
        {1, 2, 15, 2, 0, 3, {9, 14, 15}},                 // second P field: same parity n-6, then n-1
        {1, 1, 14, 2, 0, 3, {8, 9, 14}},                  // first P field: n-6 and the previous frame's other field
        {1, 1, 2, 1, 0, 3, {}},                           // first field of the run: no reference yet
        {1, 2, 3, 2, 0, 3, {2, 3}},                       // its second field: one reference
        {0, 2, 10, 3, 1, 3, {9, 8, 10, 15, 14}},          // B bottom field first in time, tff clear: j = 8
        {1, 2, 11, 3, 1, 3, {8, 9, 11, 14, 15}},          // B second field, tff: j = n - 2d - 1
    };
    for (const auto& c : cases) {
        build(64, 64, c.M, 0, 0);
        pictures.clear();
        // Fields have half the height of the 64-line frame the estimator is built for.
        for (int n = 1; n <= 20; ++n) pictures[n] = shifted_frame(64, 32, n, 0);
        pce.top_field_first = c.tff;
        pce.picture_structure = c.ps;
        // 12 marks codes the driver has not written: both must survive when there is no reference,
        // and the backward one must survive in every P field.
        pce.f_code_forward_horizontal = pce.f_code_backward_horizontal = 12;
        run(c.n, c.type, c.display, 0);
        EXPECT_EQ(requested, c.fetched) << c.n;
        // f_codes from the sections the pass copied (forward first, then backward).
        const size_t section = size_t(est->section_rows()) * est->mb_cols();
        // Each reference field fills one section. Two fetched pictures mean one reference plus the
        // current field, as for the second field of the run; the other estimated cases have two
        // forward references.
        const size_t forward = c.fetched.size() == 2 ? section : 2 * section;
        if (c.fetched.empty()) {
            EXPECT_EQ(pce.f_code_forward_horizontal, 12);
            continue;
        }
        EXPECT_EQ(pce.f_code_forward_horizontal, expected_f(0, forward, false)) << c.n;
        EXPECT_EQ(pce.f_code_forward_vertical, expected_f(0, forward, true)) << c.n;
        if (c.type == 3) {
            EXPECT_EQ(pce.f_code_backward_horizontal, expected_f(forward, 2 * section, false)) << c.n;
            EXPECT_EQ(pce.f_code_backward_vertical, expected_f(forward, 2 * section, true)) << c.n;
        } else {
            EXPECT_EQ(pce.f_code_backward_horizontal, 12);
        }
    }
}

TEST_F(Driver, CodesBeyondTheStreamLimitsAreCappedAndVectorsClamped) {
    // A history that already holds the true (large) motion is kept: its SAD is 0.
    // Codes of -1: whatever the stored vectors give by the normal rule.
    const struct {
        int mpeg2, pli, W, H, dy, dx;
        int fh, fv;
    } cases[] = {
        {1, 0x48, 1280, 32, 0, 600, 8, -1},  // main level allows 8
        {1, 0x4A, 1280, 32, 0, 600, 7, -1},  // low level: 7, vectors pulled inside 511
        {1, 0x48, 32, 720, 300, 0, -1, 5},   // main level vertical: 5, vectors inside 127
        {0, 0x48, 1280, 32, 0, 600, 7, 7},   // MPEG-1: one code of at most 7
        {0, 0x48, 128, 160, 20, 10, -1, -1}, // MPEG-1: the larger of the two
    };
    for (const auto& c : cases) {
        // The MPEG-2 rows must stay ahead of the MPEG-1 rows: an MPEG-1 row changes
        // ph.forward_f_code, and the MPEG-2 check below expects it still to be 1 from SetUp.
        mpeg2_flag = c.mpeg2;
        se.profile_and_level_indication = c.pli;
        build(c.W, c.H, 1);
        pictures.clear();
        pictures[1] = shifted_frame(c.W, c.H, 0, 0);
        pictures[2] = shifted_frame(c.W, c.H, c.dx, c.dy);
        MotionVectorField* h = est->forward_field(0);
        // Seeding has to come after build, which creates this field, and before run, which reads
        // it. A shift of 600 would otherwise depend on the search finding it.
        for (int i = 0; i < h->row_count * h->columns; ++i) h->data[i] = FmeVector{int16_t(c.dy), int16_t(c.dx)};
        // Without this, the message of an earlier row could satisfy the check for a later one.
        g_messages.clear();
        run(2, 2);
        const size_t count = 5 * size_t(in.macroblock_count);
        int eh = c.fh >= 0 ? c.fh : expected_f(0, count, false);
        int ev = c.fv >= 0 ? c.fv : expected_f(0, count, true);
        // MPEG-1 has one forward code for both directions, so the larger is taken and then capped.
        // The 600 shift measures 601 and needs code 8, because 4 << 7 is only 512; the message
        // reports that 8 while the stored code is 7.
        if (!c.mpeg2) eh = ev = std::min(7, std::max(eh, ev));
        EXPECT_EQ(pce.f_code_forward_horizontal, eh) << c.W << "x" << c.H;
        EXPECT_EQ(pce.f_code_forward_vertical, ev) << c.W << "x" << c.H;
        // Checks the vectors against the codes actually stored: with code 7 they must lie in
        // -512..511. A capped code with unclamped vectors would fail here.
        const int rh = 4 << eh, rv = 4 << ev;
        for (size_t i = 0; i < count; ++i) {
            ASSERT_LE(vectors()[i].dx, rh - 1);
            ASSERT_GE(vectors()[i].dx, -rh);
            ASSERT_LE(vectors()[i].dy, rv - 1);
            ASSERT_GE(vectors()[i].dy, -rv);
        }
        if (!c.mpeg2) {
            EXPECT_EQ(ph.forward_f_code, eh);
            if (c.dx == 600) {
                EXPECT_TRUE(has_message("Error: p->forward_f_code = 8 (>7)"));
            } else {
                // A component of 20 measures 21, more than the 16 of code 2 but within the 32 of
                // code 3.
                EXPECT_GE(eh, 3);  // 20 lines need 3
            }
        } else {
            EXPECT_EQ(ph.forward_f_code, 1);
        }
    }
}

// The vector dump goes to "mv.log" in the configured debug directory: a header line
// per picture and one line of 24 numbers per macroblock of P and B pictures.
TEST_F(Driver, VectorDumpInTheDebugDirectory) {
    // mkdtemp writes the final name over the X characters, so these must be writable arrays and
    // not pointers to literals.
    char registry[] = "/tmp/pelorix-me-registryXXXXXX";
    char debug[] = "/tmp/pelorix-me-debugXXXXXX";
    ASSERT_NE(mkdtemp(registry), nullptr);
    ASSERT_NE(mkdtemp(debug), nullptr);
    const char* old = std::getenv("PELORIX_REGISTRY_DIR");
    // Copied because the setenv below may invalidate the string getenv returned. Afterwards old is
    // only tested for null, to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    setenv("PELORIX_REGISTRY_DIR", registry, 1);
    ASSERT_EQ(setRegistryKeyString(kProductKey, kDebugDirectorySetting, debug), 0);

    build(48, 32, 1);
    add_pan(1, 2, 0, 1);
    ctx.log_flags = 0x10;
    picture_counter = 7;
    run(1, 1);
    run(2, 2);
    const std::string path = std::string(debug) + "/mv.log";
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, f)) lines.emplace_back(line);
    std::fclose(f);
    ASSERT_EQ(lines.size(), 2u + 6u);
    EXPECT_EQ(lines[0], "I\n");
    char header[96];
    std::snprintf(header, sizeof header, "P: 1<-2, f %d/%d - count 7\n", pce.f_code_forward_horizontal,
                  pce.f_code_forward_vertical);
    EXPECT_EQ(lines[1], header);
    for (int i = 0; i < 6; ++i) {
        const std::string& l = lines[2 + i];
        EXPECT_EQ(l.rfind("mv: ", 0), 0u);
        EXPECT_EQ(std::count(l.begin(), l.end(), ' '), 25) << l;  // after "mv:" and after each number
        // The numbers are the 24 values of the macroblock's 48 bytes in memory order.
        const int16_t* v = reinterpret_cast<const int16_t*>(records.data()) + 24 * i;
        std::string expect = "mv: ";
        for (int k = 0; k < 24; ++k) expect += std::to_string(v[k]) + " ";
        EXPECT_EQ(l, expect + "\n");
    }
    if (old)
        setenv("PELORIX_REGISTRY_DIR", saved.c_str(), 1);
    else
        unsetenv("PELORIX_REGISTRY_DIR");
    std::remove(path.c_str());
}
