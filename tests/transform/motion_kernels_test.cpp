// The motion kernel table: which form each mode installs, what each slot computes, and the
// block kernels called by name.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"

namespace {

using namespace kernels;

// Holds 16-bit samples for 70 rows of 16, enough for the 65-row calls at stride 16, which read
// 1040 of the 1120. The 16-byte alignment is there for the aligned loads and stores. Comparisons
// between two implementations often run memcmp over the whole buffer, so a write past the intended
// block shows up as well as a wrong value. The contents start uninitialised, so a test must fill a
// buffer or write to it before reading it.
struct alignas(16) Buf {
    int16_t v[16 * 70];
};

void fill(Buf &b, int16_t value) { std::fill(std::begin(b.v), std::end(b.v), value); }
// Both bounds are inclusive and must fit in int16_t. The seed fixes the sequence, so a failing
// seed can be run again with the same data.
void fill_random(Buf &b, int lo, int hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto &x : b.v) x = static_cast<int16_t>(d(rng));
}

// The form a slot holds: SSE2 implementations are named by the form they equal.
const void *form(const void *p) {
    // Pairs an accelerated implementation with the reference form whose results it must reproduce.
    // Several fast entries may share one reference: the SSE2 and AVX2 versions of sad16_sse both
    // map to sad16_sse.
    struct Pair {
        const void *fast, *ref;
    };
    static const Pair pairs[] = {
        {(const void *)sse2::sad16_sse, (const void *)sad16_sse},
        {(const void *)sse2::sad16_mmx, (const void *)sad16_mmx},
        {(const void *)sse2::sad16_buffer_sse, (const void *)sad16_buffer_sse},
        {(const void *)sse2::sad16_buffer_mmx, (const void *)sad16_buffer_mmx},
        {(const void *)sse2::sad16_contiguous_mmx, (const void *)sad16_contiguous_mmx},
        {(const void *)sse2::sad16_avg2_mmx, (const void *)sad16_avg2_mmx},
        {(const void *)sse2::sad16x16_avg2_buffers_mmx, (const void *)sad16x16_avg2_buffers_mmx},
        {(const void *)sse2::block_diff_energy_mmx, (const void *)block_diff_energy_mmx},
        {(const void *)sse2::block_diff_energy_sse2, (const void *)block_diff_energy_sse2},
        {(const void *)sse2::add_blocks_sat, (const void *)add_blocks_mmx},
        {(const void *)sse2::sub_blocks_sat, (const void *)sub_blocks_mmx},
        {(const void *)avx2::sad16_sse, (const void *)sad16_sse},
        {(const void *)avx2::sad16_buffer_sse, (const void *)sad16_buffer_sse},
        {(const void *)avx2::block_diff_energy_sse2, (const void *)block_diff_energy_sse2},
        {(const void *)sse2::copy_samples_mmx, (const void *)copy_samples_mmx},
        {(const void *)sse2::copy_samples_sse, (const void *)copy_samples_sse},
        {(const void *)sse2::load_block16_mmx, (const void *)load_block16_mmx},
        {(const void *)sse2::load_block16_aligned_sse, (const void *)load_block16_aligned_sse},
        {(const void *)sse2::load_block16_sse, (const void *)load_block16_sse},
        {(const void *)sse2::load_block16_aligned_sse2, (const void *)load_block16_aligned_sse2},
        {(const void *)sse2::load_block16_sse2, (const void *)load_block16_sse2},
        {(const void *)sse2::store_block16_mmx, (const void *)store_block16_mmx},
        {(const void *)sse2::store_block16_sse2, (const void *)store_block16_sse2},
        {(const void *)sse2::copy_block16_mmx, (const void *)copy_block16_mmx},
        {(const void *)sse2::copy_block8_mmx, (const void *)copy_block8_mmx},
        {(const void *)sse2::copy_block8_sse2, (const void *)copy_block8_sse2},
    };
    // The match is on the address alone, so a new accelerated kernel needs its own pair or the
    // table checks will fail on machines that install it.
    for (const Pair &q : pairs)
        if (q.fast == p) return q.ref;
    // An address with no pair stands for itself. That lets one expectation hold whether the slot
    // got the reference form or a faster equal.
    return p;
}
// Both sides become const void pointers so that functions of different signatures can be compared.
// It expands to a bare EXPECT_EQ, so a message can still be streamed after it.
#define EXPECT_FORM(slot, ref) EXPECT_EQ(form((const void *)(slot)), (const void *)(ref))

TEST(MotionKernelTable, ColumnsPerMode) {
    // Clearing the table first makes a slot that the next init leaves alone visible as null.
    // Without it, an earlier test's mode-0 fill could still be there.
    motion_kernel_table = MotionKernelTable{};
    init_motion_kernels(4);
    EXPECT_EQ(motion_kernel_table.copy_block8x8_in, nullptr) << "written in mode 0 only";
    init_motion_kernels(0);
    // Taken by value, because the next init_motion_kernels call rewrites the global table.
    const MotionKernelTable t0 = motion_kernel_table;
    EXPECT_FORM(t0.copy_samples, copy_bytes_c);
    EXPECT_FORM(t0.copy_block8x8_in, copy_block8x8_from_frame);
    EXPECT_FORM(t0.sad16, sad16_c);
    // Mode 0 is not purely the _c forms: the contiguous and buffer SADs are the MMX forms here.
    EXPECT_FORM(t0.sad16_contiguous, sad16_contiguous_mmx);
    EXPECT_FORM(t0.sad16_buffer, sad16_buffer_mmx);
    // The clip kernels have no pair in form(), so the accepted implementations are listed by hand.
    EXPECT_TRUE(t0.clip_block_u8 == clip_block_u8_mmx || t0.clip_block_u8 == sse2::clip_block_u8);
    EXPECT_FORM(t0.block_diff_energy, block_diff_energy_c);
    init_motion_kernels(4);
    // This is a reference to the live table, not a snapshot, so the mode-4 checks must come before
    // the next init call.
    const MotionKernelTable &t4 = motion_kernel_table;
    EXPECT_FORM(t4.copy_block8x8_in, copy_block8x8_from_frame) << "kept from the mode-0 fill";
    EXPECT_FORM(t4.sad16, sad16_sse);
    EXPECT_FORM(t4.sad16_buffer, sad16_buffer_sse);
    EXPECT_FORM(t4.block_diff_energy, block_diff_energy_sse2);
    EXPECT_FORM(t4.copy_block16, copy_block16_mmx);
    EXPECT_TRUE(t4.sub_block_inplace == sub_block_inplace_sse || t4.sub_block_inplace == sse2::sub_block_inplace_sat ||
                t4.sub_block_inplace == avx2::sub_block_inplace_sat);
    EXPECT_FORM(t4.abs_acc_dual, abs_acc_dual_sse2);
    init_motion_kernels(3);
    EXPECT_FORM(motion_kernel_table.sad16, sad16_mmx);
    EXPECT_FORM(motion_kernel_table.sad16_buffer, sad16_buffer_sse) << "3DNow takes the SSE form here";
    init_motion_kernels(2);
    EXPECT_FORM(motion_kernel_table.copy_samples, copy_samples_sse);
    EXPECT_FORM(motion_kernel_table.store_block16, store_block16_mmx);
    init_motion_kernels(1);
    const MotionKernelTable t1 = motion_kernel_table;
    // Mode values outside 0 to 4 must give the same table as mode 1. Comparing bytes also covers
    // copy_block8x8_in, which still holds the pointer from the mode-0 call above.
    for (int odd : {7, -1}) {
        init_motion_kernels(odd);
        EXPECT_EQ(std::memcmp(&t1, &motion_kernel_table, sizeof t1), 0) << odd;
    }
    EXPECT_FORM(t1.sad16, sad16_mmx);
    EXPECT_FORM(t1.block_sum_sumsq, block_sum_sumsq_c);
    for (int mode : {0, 1, 2, 3, 4}) {
        init_motion_kernels(mode);
        // Reads the table as an array of pointers, which works only while each member is one
        // pointer-sized function pointer. The slot number in the message counts from 1.
        const void *const *slots = reinterpret_cast<const void *const *>(&motion_kernel_table);
        for (size_t i = 0; i < sizeof(MotionKernelTable) / sizeof(void *); ++i)
            EXPECT_NE(slots[i], nullptr) << "mode " << mode << " slot " << i + 1;
    }
}

// A bounded SAD may replace a full one only where both agree below the bound, so the lookup goes
// by the exact function address. Callers must be ready for null.
TEST(MotionKernelTable, EarlyStoppingSadOnlyForTheFormItEquals) {
    EXPECT_EQ(sad16_bounded_for(sad16_c), nullptr);
    EXPECT_EQ(sad16_bounded_for(sad16_mmx), nullptr);
    EXPECT_EQ(sad16_bounded_for(sad16_sse), nullptr);
    // Compares two booleans: the lookup gives a function exactly when AVX2 is in use, and null
    // otherwise.
    EXPECT_EQ(sad16_bounded_for(avx2::sad16_sse) != nullptr, kernels_use_avx2());
}

TEST(MotionKernelTable, SadFormsAgreeOnSamplesAndDifferOutside) {
    Buf a, b;
    fill_random(a, 0, 255, 1);
    fill_random(b, 0, 255, 2);
    const sad16_fn forms[] = {sad16_c, sad16_mmx, sad16_sse};
    int32_t expect = sad16_c(a.v, b.v, 16, 32);
    for (auto f : forms) EXPECT_EQ(f(a.v, b.v, 16, 32), expect);
    EXPECT_EQ(sad16_buffer_c(a.v, b.v, 16, 32), sad16_buffer_mmx(a.v, b.v, 16, 32));
    EXPECT_EQ(sad16_buffer_c(a.v, b.v, 16, 32), sad16_buffer_sse(a.v, b.v, 16, 32));
    EXPECT_EQ(sad16_contiguous_c(a.v, b.v, 16), sad16_contiguous_mmx(a.v, b.v, 16));
    for (auto f : forms) EXPECT_EQ(f(a.v, a.v, 16, 16), 0);
    // 16 rows of 0 against 255: 65280 in every form; 65 rows: the MMX lanes stop at 65535.
    fill(a, 0);
    fill(b, 255);
    for (auto f : forms) EXPECT_EQ(f(a.v, b.v, 16, 16), 65280);
    // With 65 rows each of the four lanes would collect 65 * 4 * 255 = 66300, which is over the
    // 16-bit limit. The result is therefore 262140, while the other two forms give the true
    // 265200.
    EXPECT_EQ(sad16_mmx(a.v, b.v, 65, 16), 4 * 65535);
    EXPECT_EQ(sad16_sse(a.v, b.v, 65, 16), 65 * 16 * 255);
    EXPECT_EQ(sad16_c(a.v, b.v, 65, 16), 65 * 16 * 255);
    // Single outliers.
    fill(a, 0);
    fill(b, 0);
    a.v[3] = 300;
    b.v[3] = 255;
    EXPECT_EQ(sad16_c(a.v, b.v, 1, 16), 45);
    EXPECT_EQ(sad16_mmx(a.v, b.v, 1, 16), 45);
    // The SSE form limits samples to 0..255 before subtracting, so 300 becomes 255 and matches the
    // other side. The other two forms see the real difference of 45.
    EXPECT_EQ(sad16_sse(a.v, b.v, 1, 16), 0);
    a.v[3] = -1;
    b.v[3] = 0;
    EXPECT_EQ(sad16_c(a.v, b.v, 1, 16), 1);
    EXPECT_EQ(sad16_sse(a.v, b.v, 1, 16), 0);
    // The MMX form treats samples as unsigned 16-bit values, so -1 counts as 65535. The plain form
    // gives 1, and the SSE form clamps -1 to 0 and sees no difference.
    EXPECT_EQ(sad16_mmx(a.v, b.v, 1, 16), 65535);
    // The buffers still differ at sample 3, so a result of 0 shows that no row was read into the
    // sum.
    for (auto f : forms) EXPECT_EQ(f(a.v, b.v, 0, 16), 0);
}

TEST(MotionKernelTable, AverageSads) {
    Buf cur, p1, p2;
    fill(cur, 1);
    fill(p1, 0);
    fill(p2, 1);
    // The average rounds up: (0 + 1 + 1) / 2 = 1, which equals cur. Rounding down would leave a
    // difference of 1 at each of the 256 samples.
    EXPECT_EQ(sad16_avg2_c(cur.v, p1.v, p2.v, 16, 16), 0);
    EXPECT_EQ(sad16_avg2_mmx(cur.v, p1.v, p2.v, 16, 16), 0);
    fill(cur, 255);
    fill(p1, 254);
    fill(p2, 255);
    // The same rounding at the top of the range: (254 + 255 + 1) / 2 = 255, so the sum must not
    // wrap in 8 bits.
    EXPECT_EQ(sad16_avg2_c(cur.v, p1.v, p2.v, 16, 16), 0);
    EXPECT_EQ(sad16x16_avg2_buffers_mmx(cur.v, p1.v, p2.v, 16), 0);
    fill_random(cur, 0, 255, 3);
    fill_random(p1, 0, 255, 4);
    fill_random(p2, 0, 255, 5);
    EXPECT_EQ(sad16_avg2_c(cur.v, p1.v, p2.v, 16, 16), sad16_avg2_mmx(cur.v, p1.v, p2.v, 16, 16));
    EXPECT_EQ(sad16x16_avg2_buffers_c(cur.v, p1.v, p2.v, 24),
              sad16x16_avg2_buffers_mmx(cur.v, p1.v, p2.v, 24));
}

TEST(MotionKernelTable, EnergyClipAndArithmetic) {
    Buf a, b;
    fill_random(a, 0, 255, 6);
    fill_random(b, 0, 255, 7);
    // One row per form, in the order plain, MMX, SSE2, and one column per output total. The zero
    // start matters because the kernels add to what the caller passes in.
    int32_t t[3][3] = {};
    block_diff_energy_c(a.v, b.v, &t[0][0], &t[0][1], &t[0][2]);
    block_diff_energy_mmx(a.v, b.v, &t[1][0], &t[1][1], &t[1][2]);
    block_diff_energy_sse2(a.v, b.v, &t[2][0], &t[2][1], &t[2][2]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t[1][k], t[0][k]);
    int32_t sq = 0, ss = 0, s = 0;
    block_diff_energy_c(a.v, b.v, &sq, &ss, &s);
    block_diff_energy_c(a.v, b.v, &sq, &ss, &s);
    EXPECT_EQ(sq, 2 * t[0][0]) << "adds to the totals";
    EXPECT_EQ(ss, 2 * t[0][1]);
    EXPECT_EQ(s, 2 * t[0][2]);
    fill(a, 0);
    fill(b, 0);
    a.v[0] = 255;
    b.v[0] = -1;
    int32_t p[3] = {}, m[3] = {};
    block_diff_energy_c(a.v, b.v, &p[0], &p[1], &p[2]);
    block_diff_energy_mmx(a.v, b.v, &m[0], &m[1], &m[2]);
    // The difference is 255 - (-1) = 256 and its square is 65536. The MMX form gives 0, which is
    // what 65536 leaves in 16 bits, so the two forms agree on samples but not on values outside
    // 0..255.
    EXPECT_EQ(p[0], 65536);
    EXPECT_EQ(m[0], 0);
    // Unlike the energy kernels, this one overwrites its outputs. Starting from 5, the results are
    // 65025 and 255, not 65030 and 260.
    int32_t sumsq = 5, sum = 5;
    block_sum_sumsq_c(a.v, &sumsq, &sum);
    EXPECT_EQ(sumsq, 255 * 255);
    EXPECT_EQ(sum, 255);

    fill(a, 0);
    a.v[0] = -1;
    a.v[1] = 256;
    a.v[2] = 255;
    for (auto f : {clip_block_u8_c, clip_block_u8_mmx, clip_block_u8_sse2}) {
        // The clip works in place, so each form gets a fresh copy of the unclipped input.
        Buf c = a;
        f(c.v);
        EXPECT_EQ(c.v[0], 0);
        EXPECT_EQ(c.v[1], 255);
        EXPECT_EQ(c.v[2], 255);
    }
    Buf dst, x, y;
    fill(x, 0);
    fill(y, 255);
    sub_blocks_c(dst.v, x.v, y.v, 8);
    // Block differences and sums keep the full 16-bit range: 0 - 255 stays -255, and 255 + 255
    // below stays 510. Clipping to 0..255 is a separate step.
    EXPECT_EQ(dst.v[10], -255);
    add_blocks_mmx(dst.v, y.v, y.v, 8);
    EXPECT_EQ(dst.v[10], 510);
    fill(x, 30000);
    fill(y, -30000);
    sub_block_inplace_mmx(x.v, y.v, 8);
    // 30000 - (-30000) = 60000 does not fit in int16_t, so the subtraction stops at 32767 instead
    // of wrapping to a negative value.
    EXPECT_EQ(x.v[0], 32767);
    EXPECT_EQ(x.v[64], 30000) << "count 8 covers 64 samples only";
}

TEST(MotionKernelTable, Averages) {
    Buf d, s;
    fill(d, 3);
    fill(s, 4);
    avg_block8_mmx(d.v, s.v, 8, 16, 16);
    // Rounds up like the average SADs: (3 + 4 + 1) / 2 = 4.
    EXPECT_EQ(d.v[0], 4);
    fill(d, 254);
    fill(s, 255);
    for (auto f : {avg_block8_c, avg_block8_mmx, avg_block8_sse2}) {
        Buf dd = d;
        f(dd.v, s.v, 8, 16, 16);
        EXPECT_EQ(dd.v[7], 255);
        EXPECT_EQ(dd.v[8], 254) << "only 8 columns";
    }
    average_blocks_mmx(d.v, s.v, s.v, 8);
    EXPECT_EQ(d.v[0], 255);
}

// Every SSE2 implementation against the form it equals, on samples and on extreme values.
TEST(MotionKernelTable, Sse2ImplementationsEqualTheirForms) {
    // The sse2 functions are called directly below rather than through the table, so the CPU check
    // has to be made here.
    if (!kernels_use_sse2()) GTEST_SKIP();
    long calls = 0;
    for (int range = 0; range < 3; ++range) {
        // The three ranges are plain samples, values moderately outside them, and the whole
        // int16_t range. The last two reach the clamping and saturation where the forms stop
        // agreeing with each other, so each fast version is held to its own form.
        const int lo = range == 0 ? 0 : range == 1 ? -512 : -32768;
        const int hi = range == 0 ? 255 : range == 1 ? 767 : 32767;
        for (uint32_t seed = 1; seed < 40; ++seed) {
            Buf a, b, c;
            fill_random(a, lo, hi, seed);
            fill_random(b, lo, hi, seed + 100);
            fill_random(c, lo, hi, seed + 200);
            // Seeds 1 and 2 replace the random data with constant blocks at opposite ends of the
            // range, giving the largest difference in each direction. Random data would rarely
            // push the sums to their limits.
            if (seed == 1) fill(a, static_cast<int16_t>(hi)), fill(b, static_cast<int16_t>(lo));
            if (seed == 2) fill(a, static_cast<int16_t>(lo)), fill(b, static_cast<int16_t>(hi));
            // 0 checks the empty case and 65 is enough rows to push 16-bit lanes past 65535 when
            // the difference is 255 everywhere.
            for (int rows : {0, 1, 16, 65}) {
                ASSERT_EQ(sse2::sad16_sse(a.v, b.v, rows, 16), sad16_sse(a.v, b.v, rows, 16));
                ASSERT_EQ(sse2::sad16_mmx(a.v, b.v, rows, 16), sad16_mmx(a.v, b.v, rows, 16));
                ASSERT_EQ(sse2::sad16_buffer_sse(a.v, b.v, rows, 16), sad16_buffer_sse(a.v, b.v, rows, 16));
                ASSERT_EQ(sse2::sad16_buffer_mmx(a.v, b.v, rows, 16), sad16_buffer_mmx(a.v, b.v, rows, 16));
                ASSERT_EQ(sse2::sad16_contiguous_mmx(a.v, b.v, rows), sad16_contiguous_mmx(a.v, b.v, rows));
                ASSERT_EQ(sse2::sad16_avg2_mmx(a.v, b.v, c.v, rows, 16), sad16_avg2_mmx(a.v, b.v, c.v, rows, 16));
                ASSERT_EQ(sad_rows16_mmx_sse2(a.v, b.v, rows), sad_rows16_mmx_c(a.v, b.v, rows));
                calls += 7;
            }
            ASSERT_EQ(sse2::sad16_mmx(a.v, b.v, 16, 32), sad16_mmx(a.v, b.v, 16, 32));
            ASSERT_EQ(sse2::sad16x16_avg2_buffers_mmx(a.v, b.v, c.v, 24),
                      sad16x16_avg2_buffers_mmx(a.v, b.v, c.v, 24));
            // Nonzero starting totals show that both versions add rather than overwrite. The
            // second pair of calls carries on from these totals, which are equal by then because
            // the first comparison passed.
            int32_t r[3] = {1, 2, 3}, f[3] = {1, 2, 3};
            block_diff_energy_mmx(a.v, b.v, &r[0], &r[1], &r[2]);
            sse2::block_diff_energy_mmx(a.v, b.v, &f[0], &f[1], &f[2]);
            ASSERT_EQ(std::memcmp(r, f, sizeof r), 0);
            block_diff_energy_sse2(a.v, b.v, &r[0], &r[1], &r[2]);
            sse2::block_diff_energy_sse2(a.v, b.v, &f[0], &f[1], &f[2]);
            ASSERT_EQ(std::memcmp(r, f, sizeof r), 0);
            Buf x = a, y = a;
            clip_block_u8_mmx(x.v);
            sse2::clip_block_u8(y.v);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            // The clip above changed both copies, so they are restored before the next in-place
            // kernel.
            x = a, y = a;
            sub_block_inplace_mmx(x.v, b.v, 8);
            sse2::sub_block_inplace_sat(y.v, b.v, 8);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            if (kernels_use_avx2()) {
                for (int count : {1, 3, 8}) {  // odd counts end on a group of eight
                    Buf p = a, q = a;
                    sub_block_inplace_mmx(p.v, b.v, count);
                    avx2::sub_block_inplace_sat(q.v, b.v, count);
                    ASSERT_EQ(std::memcmp(p.v, q.v, sizeof p.v), 0) << count;
                }
            }
            if (kernels_use_avx2()) {
                for (int rows : {0, 1, 16, 65}) {
                    ASSERT_EQ(avx2::sad16_avg2_mmx(a.v, b.v, c.v, rows, 16), sad16_avg2_mmx(a.v, b.v, c.v, rows, 16))
                        << rows;
                }
            }
            // x and y need no reset here: the last comparison proved them equal, so samples beyond
            // the 64 written still match in the whole-buffer check.
            add_blocks_mmx(x.v, a.v, b.v, 8);
            sse2::add_blocks_sat(y.v, a.v, b.v, 8);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            sub_blocks_mmx(x.v, a.v, b.v, 8);
            sse2::sub_blocks_sat(y.v, a.v, b.v, 8);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            x = a, y = a;
            add_clip_block_mmx_c(x.v, b.v, 8);
            add_clip_block_mmx_sse2(y.v, b.v, 8);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            if (kernels_use_avx2()) {
                for (int count : {1, 3, 8}) {
                    Buf p = a, q = a;
                    add_clip_block_mmx_c(p.v, b.v, count);
                    avx2::add_clip_block(q.v, b.v, count);
                    ASSERT_EQ(std::memcmp(p.v, q.v, sizeof p.v), 0) << count;
                }
            }
            average_blocks_mmx_c(x.v, a.v, b.v, 8);
            average_blocks_mmx_sse2(y.v, a.v, b.v, 8);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            x = a, y = a;
            avg_block8_mmx(x.v, b.v, 8, 24, 16);
            sse2::avg_block8(y.v, b.v, 8, 24, 16);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            calls += 9;
        }
    }
    // A failed ASSERT returns from the test at once, so this line is reached only when the
    // comparisons above have passed.
    std::printf("[checkasm] motion kernels %ld comparisons, all equal\n", calls);
}

TEST(BlockKernels, Copies) {
    Buf frame, blk;
    fill_random(frame, -500, 500, 8);
    for (int stride : {8, 24, 40}) {
        Buf a, b;
        copy_block8x8_from_frame(a.v, frame.v, stride);
        copy_block8x8_from_frame_mmx(b.v, frame.v, stride);
        // The copy gathers rows that lie stride samples apart into a packed block, so row r starts
        // at 8 * r. For stride 24, a.v[9] must be frame.v[25].
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) ASSERT_EQ(a.v[8 * r + c], frame.v[r * stride + c]);
        // 128 bytes are the 64 samples of the block. The rest of a and b was never written and
        // must not be compared.
        EXPECT_EQ(std::memcmp(a.v, b.v, 128), 0);
    }
    fill_random(blk, 0, 255, 9);
    Buf plane, before;
    // -7 lies outside the block's 0..255 values, so a sample that was overwritten cannot be
    // mistaken for an untouched one.
    fill(plane, -7);
    before = plane;
    // Starting 16 samples in leaves a margin that exposes writes before the block, and keeps the
    // destination on a 16-byte boundary. A row step of 24 samples is 48 bytes, so later rows stay
    // aligned too.
    copy_block8x8_to_frame_sse2(plane.v + 16, blk.v, 24);
    for (int i = 0; i < 16 * 70; ++i) {
        int rel = i - 16, r = rel / 24, c = rel % 24;
        // Index 40 gives rel 24, row 1, column 0, and must hold blk.v[8]. The test on rel is
        // needed because division truncates toward zero: indexes below 16 would otherwise give row
        // 0 and a negative column.
        bool inside = rel >= 0 && r < 8 && c < 8;
        ASSERT_EQ(plane.v[i], inside ? blk.v[8 * r + c] : before.v[i]) << i;
    }
    char src[64], dst[64];
    for (int i = 0; i < 64; ++i) src[i] = static_cast<char>(i + 1);
    std::memset(dst, 0, sizeof dst);
    // A request for 20 bytes copies 16 and drops the remaining 4, so these helpers cannot stand in
    // for memcpy at arbitrary sizes.
    memcpy_mmx(dst, src, 20);
    EXPECT_EQ(dst[15], 16);
    EXPECT_EQ(dst[16], 0);
    alignas(16) char adst[64] = {};
    memcpy_sse2(adst, src, 40);
    EXPECT_EQ(adst[31], 32);
    EXPECT_EQ(adst[32], 0);
    // The MMX copy takes a signed count, and a negative one must copy nothing rather than turn
    // into a huge length.
    memcpy_mmx(dst + 32, src, -5);
    EXPECT_EQ(dst[32], 0);
    copy_bytes_c(dst, src, 0);
    EXPECT_EQ(dst[0], 1);
}

TEST(BlockKernels, SaturatingSadAndAddClip) {
    Buf a, b;
    fill(a, 4095);
    fill(b, -4096);
    // Each sample differs by 8191, and a lane collects 16 of them over 4 rows, or 131056. It stops
    // at the signed 16-bit limit, so this kernel tops out at 32767 per lane, not 65535 like
    // sad16_mmx.
    EXPECT_EQ(sad_rows16_mmx(a.v, b.v, 4), 4 * 32767);
    fill(a, -3);
    fill(b, 2);
    EXPECT_EQ(sad_rows16_mmx(a.v, b.v, 4), 64 * 5);
    EXPECT_EQ(sad_rows16_mmx(a.v, b.v, 0), 0);
    Buf d, s;
    fill(d, 0);
    fill(s, 0);
    d.v[0] = 250, s.v[0] = 10;
    d.v[1] = 5, s.v[1] = -10;
    d.v[2] = 100, s.v[2] = 27;
    add_clip_block_mmx(d.v, s.v, 8);
    // 250 + 10 = 260 is cut to 255 and 5 - 10 = -5 is raised to 0, while 100 + 27 = 127 is already
    // in range and stays exact.
    EXPECT_EQ(d.v[0], 255);
    EXPECT_EQ(d.v[1], 0);
    EXPECT_EQ(d.v[2], 127);
    fill(a, 1);
    fill(b, 2);
    average_blocks_mmx(d.v, a.v, b.v, 8);
    EXPECT_EQ(d.v[0], 2);
}

TEST(BlockKernels, AbsoluteAccumulation) {
    Buf a, b, c;
    fill(a, 10);
    fill(b, -3);
    abs_acc_double_mmx(a.v, b.v);
    // The absolute value is added twice: 10 + 2 * 3 = 16.
    EXPECT_EQ(a.v[0], 16);
    fill(a, 10);
    fill(b, 20);
    fill(c, -32768);
    // The kernels accumulate in place, so the second form needs its own copies of the starting
    // values.
    Buf a2 = a, b2 = b;
    abs_acc_dual_mmx(a.v, b.v, c.v);
    abs_acc_dual_sse2(a2.v, b2.v, c.v);
    // -32768 has no positive counterpart in int16_t. Wrapping would give 10 - 32768 = -32758, so
    // the sum has to saturate at 32767.
    EXPECT_EQ(a.v[0], 32767);
    EXPECT_EQ(a2.v[0], 32767);
    fill(c, -5);
    fill(a, 32760);
    abs_acc_dual_sse2(a.v, b.v, c.v);
    // 32760 + 5 = 32765 is still below the limit, so the addition must be exact here.
    EXPECT_EQ(a.v[0], 32765);
    EXPECT_EQ(a.v[64], 32760) << "64 samples only";
}

}  // namespace

namespace {

// For samples 0..255 and at most 64 rows every mode's table gives the results of the plain
// forms (mode 0).
TEST(MotionKernelTable, EveryModeAgreesWithThePlainFormsOnSamples) {
    init_motion_kernels(0);
    // A snapshot by value, since each init below rewrites the global table that t refers to.
    const MotionKernelTable plain = motion_kernel_table;
    for (int mode : {1, 2, 3, 4, 9}) {
        init_motion_kernels(mode);
        const MotionKernelTable &t = motion_kernel_table;
        for (uint32_t seed = 1; seed < 30; ++seed) {
            // Adds the mode and seed to the message of any assertion that fails in this scope.
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " seed " << seed);
            Buf a, b, c;
            fill_random(a, 0, 255, seed);
            fill_random(b, 0, 255, seed + 50);
            fill_random(c, 0, 255, seed + 90);
            // A lane of the MMX SAD adds four samples per row, so 64 rows reach at most 64 * 4 *
            // 255 = 65280, just under 65535. These row counts stay well inside that.
            for (int rows : {1, 8, 16}) {
                ASSERT_EQ(t.sad16(a.v, b.v, rows, 32), plain.sad16(a.v, b.v, rows, 32));
                ASSERT_EQ(t.sad16_buffer(a.v, b.v, rows, 24), plain.sad16_buffer(a.v, b.v, rows, 24));
                ASSERT_EQ(t.sad16_contiguous(a.v, b.v, rows), plain.sad16_contiguous(a.v, b.v, rows));
                ASSERT_EQ(t.sad16_avg2(a.v, b.v, c.v, rows, 16), plain.sad16_avg2(a.v, b.v, c.v, rows, 16));
            }
            ASSERT_EQ(t.sad16x16_avg2_buffers(a.v, b.v, c.v, 20),
                      plain.sad16x16_avg2_buffers(a.v, b.v, c.v, 20));
            int32_t r[3] = {}, f[3] = {};
            t.block_diff_energy(a.v, b.v, &f[0], &f[1], &f[2]);
            plain.block_diff_energy(a.v, b.v, &r[0], &r[1], &r[2]);
            ASSERT_EQ(std::memcmp(r, f, sizeof r), 0);
            // Overwrites the first two entries. The third still holds the total from the energy
            // call, which has already been found equal on both sides.
            t.block_sum_sumsq(a.v, &f[0], &f[1]);
            plain.block_sum_sumsq(a.v, &r[0], &r[1]);
            ASSERT_EQ(std::memcmp(r, f, sizeof r), 0);
            // Runs one operation through the plain table and the tested table on separate copies
            // of a, then compares the whole buffers. Stray writes outside the block therefore
            // count as differences.
            auto same = [&](auto &&op) {
                Buf p = a, q = a;
                op(p, plain);
                op(q, t);
                return std::memcmp(p.v, q.v, sizeof p.v) == 0;
            };
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.sub_block_inplace(d.v, b.v, 8); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.add_blocks(d.v, b.v, c.v, 8); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.sub_blocks(d.v, b.v, c.v, 8); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.avg_block8(d.v, b.v, 8, 16, 24); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.copy_block8(d.v, b.v, 8, 16, 24); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.copy_block16(d.v, b.v, 16, 20); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.load_block16(d.v, b.v, 16, 24); }));
            // The aligned load depends on Buf's 16-byte alignment and on a stride of 24 samples,
            // or 48 bytes, which keeps each row start on a 16-byte boundary.
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.load_block16_aligned(d.v, b.v, 16, 24); }));
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.store_block16(d.v, b.v, 16, 24); }));
            // The count is in bytes, so 512 moves 256 samples.
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) { k.copy_samples(d.v, b.v, 512); }));
            // Clipping leaves 0..255 unchanged, so this kernel needs input beyond both ends to be
            // tested at all. The operation copies it over the data that same() supplied.
            Buf wide;
            fill_random(wide, -300, 600, seed);
            ASSERT_TRUE(same([&](Buf &d, const MotionKernelTable &k) {
                std::memcpy(d.v, wide.v, sizeof d.v);
                k.clip_block_u8(d.v);
            }));
        }
    }
}

}  // namespace

#include <dlfcn.h>

namespace {

TEST(BlockKernels, CopyHelpersAreExported) {
    // The build must define PELORIX_SHARED_LIB as the path of the library. RTLD_LOCAL keeps its
    // symbols out of the global scope, so the lookups below go through this handle.
    void *lib = dlopen(PELORIX_SHARED_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Mmx = void *(*)(void *, const void *, int32_t);
    using Sse2 = void *(*)(void *, const void *, uint32_t);
    // dlsym searches by the plain, unmangled name, so the helpers must be exported with C linkage
    // for this to succeed.
    auto mmx = reinterpret_cast<Mmx>(dlsym(lib, "memcpy_mmx"));
    auto sse2 = reinterpret_cast<Sse2>(dlsym(lib, "memcpy_sse2"));
    ASSERT_NE(mmx, nullptr);
    ASSERT_NE(sse2, nullptr);
    alignas(16) char src[48], dst[48] = {};
    for (int i = 0; i < 48; ++i) src[i] = static_cast<char>(i + 1);
    // 47 bytes hold two whole 16-byte units, so 32 are copied and 15 are left. The return value is
    // the destination, as with memcpy.
    EXPECT_EQ(sse2(dst, src, 47), dst);
    EXPECT_EQ(dst[31], 32);
    EXPECT_EQ(dst[32], 0);
    // The function pointers become invalid once the library is unloaded, so this has to follow the
    // last call through them.
    dlclose(lib);
}

}  // namespace

namespace {

// AVX2 byte SADs and the SSE2 copies against the forms they equal, every operand value.
TEST(MotionKernelTable, Avx2AndCopyImplementationsEqualTheirForms) {
    if (!kernels_use_sse2()) GTEST_SKIP();
    long calls = 0;
    for (uint32_t seed = 1; seed < 30; ++seed) {
        Buf a, b;
        // The seed picks the range in rotation: multiples of 3 use all int16_t values, the next
        // seed plain samples, and the one after that -300..600.
        const int lo = seed % 3 == 0 ? -32768 : seed % 3 == 1 ? 0 : -300;
        const int hi = seed % 3 == 0 ? 32767 : seed % 3 == 1 ? 255 : 600;
        fill_random(a, lo, hi, seed);
        fill_random(b, lo, hi, seed + 50);
        if (kernels_use_avx2()) {
            for (int rows : {0, 1, 2, 7, 8, 16, 65}) {
                for (int stride : {16, 24, 32}) {
                    // Combinations that would run past the 1120 samples of a buffer are skipped.
                    // 65 rows fit at stride 16 (1040) but not at 24 (1560) or 32 (2080).
                    if (rows * stride > 16 * 70) continue;
                    ASSERT_EQ(avx2::sad16_sse(a.v, b.v, rows, stride), sad16_sse(a.v, b.v, rows, stride));
                    ASSERT_EQ(avx2::sad16_buffer_sse(a.v, b.v, rows, stride),
                              sad16_buffer_sse(a.v, b.v, rows, stride))
                        << rows << " " << stride;
                    // The early-stopping SAD: exact below its bound, at least the bound otherwise.
                    const int32_t full = sad16_sse(a.v, b.v, rows, stride);
                    // The bounds sit on both sides of the decision. With bound equal to full the
                    // result must be exactly full, and full + 1 is the smallest bound that full
                    // lies below. INT32_MAX never stops the sum early.
                    for (int32_t bound : {0, 1, full / 4, full / 2, full, full + 1, INT32_MAX}) {
                        const int32_t s = avx2::sad16_sse_bounded(a.v, b.v, rows, stride, bound);
                        if (full < bound)
                            ASSERT_EQ(s, full) << rows << " " << stride << " " << bound;
                        else
                            ASSERT_TRUE(s >= bound && s <= full) << rows << " " << stride << " " << bound;
                    }
                    calls += 9;
                }
            }
            // The energy sums start from what the caller holds, wrapping included.
            int32_t e0[3] = {int32_t(seed * 977u), -5, INT32_MAX - int32_t(seed)}, e1[3] = {e0[0], e0[1], e0[2]};
            block_diff_energy_sse2(a.v, b.v, &e0[0], &e0[1], &e0[2]);
            avx2::block_diff_energy_sse2(a.v, b.v, &e1[0], &e1[1], &e1[2]);
            ASSERT_EQ(std::memcmp(e0, e1, sizeof e0), 0) << seed;
            ++calls;
        }
        for (int rows : {0, 1, 8, 16}) {
            Buf x, y;
            // The same fill on both sides makes samples that neither copy touches compare equal.
            // The buffers are then reused from one kernel to the next without a reset, because
            // each comparison leaves them identical.
            fill(x, 7), fill(y, 7);
            load_block16_c(x.v, a.v, rows, 24);
            sse2::load_block16_sse2(y.v, a.v, rows, 24);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            store_block16_c(x.v, a.v, rows, 40);
            sse2::store_block16_sse2(y.v, a.v, rows, 40);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            copy_block16_c(x.v, a.v, rows, 32);
            sse2::copy_block16_mmx(y.v, a.v, rows, 32);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            // Offsets of 3 and 1 samples put both pointers off a 16-byte boundary, and the two
            // different strides would expose a mix-up between them.
            copy_block8_c(x.v + 3, a.v + 1, rows, 20, 28);
            sse2::copy_block8_sse2(y.v + 3, a.v + 1, rows, 20, 28);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0);
            calls += 4;
        }
        // The sizes fall on and just below multiples of 16 bytes, and 530 leaves 18 bytes after
        // 512. Both versions must treat such remainders the same way.
        for (int bytes : {0, 15, 16, 31, 32, 48, 256, 512, 530}) {
            Buf x, y;
            fill(x, 9), fill(y, 9);
            copy_samples_mmx(x.v, a.v, bytes);
            sse2::copy_samples_mmx(y.v, a.v, bytes);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0) << bytes;
            // The source changes to b so that this copy is visible over the data from a that the
            // previous one left behind.
            copy_samples_sse(x.v, b.v, bytes);
            sse2::copy_samples_sse(y.v, b.v, bytes);
            ASSERT_EQ(std::memcmp(x.v, y.v, sizeof x.v), 0) << bytes;
            calls += 2;
        }
    }
    std::printf("[checkasm] motion copies and AVX2 SADs %ld comparisons, all equal\n", calls);
}

// The exported copies: whole units only, the non-temporal form at any source alignment and
// at an unaligned destination too.
TEST(MotionKernelTable, MemcpyExportsCopyWholeUnits) {
    alignas(16) uint8_t src[80], dst[96];
    // The values start at 1, so a byte that was not copied stays 0 and cannot be confused with a
    // copied one.
    for (int i = 0; i < 80; ++i) src[i] = uint8_t(i + 1);
    for (int dst_offset : {0, 3}) {
        for (int src_offset : {0, 1, 8}) {
            std::memset(dst, 0, sizeof dst);
            memcpy_sse2(dst + dst_offset, src + src_offset, 40);
            for (int i = 0; i < 32; ++i) ASSERT_EQ(dst[dst_offset + i], src[src_offset + i]);
            EXPECT_EQ(dst[dst_offset + 32], 0) << "the remainder of 8 bytes is not copied";
        }
    }
    std::memset(dst, 0, sizeof dst);
    // 15 bytes are less than one 16-byte unit, so nothing is copied and dst stays cleared for the
    // MMX check that follows.
    memcpy_sse2(dst, src, 15);
    EXPECT_EQ(dst[0], 0);
    memcpy_mmx(dst, src, 20);
    EXPECT_EQ(dst[15], src[15]);
    EXPECT_EQ(dst[16], 0);
}

}  // namespace
