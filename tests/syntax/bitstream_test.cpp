// Bit writer and bit reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "bitstream/bitstream.h"
#include "support/decoders.h"
#include "syntax_test_util.h"

using syntax_test::B;
using syntax_test::CaptureWriter;

namespace {

// A reader over bytes in memory.
struct MemReader {
    // Has to stay the first member: read() receives only the Bitstream pointer and casts it
    // straight back to the MemReader around it.
    Bitstream bs{};
    std::vector<uint8_t> data;
    size_t pos = 0;
    static int read(Bitstream *b, void *buffer, int size, int count) {
        MemReader *r = reinterpret_cast<MemReader *>(b);
        // Takes no more than what is left, so pos never passes data.size() and the subtraction
        // cannot wrap. Once all bytes are handed out, n is 0 and the reader sees an empty read.
        // The result counts bytes, not items of the given size.
        size_t n = std::min(size_t(size) * size_t(count), r->data.size() - r->pos);
        std::memcpy(buffer, r->data.data() + r->pos, n);
        r->pos += n;
        return int(n);
    }
    // The capacity is set before bitstream_init, which checks it, and the read routine is in place
    // before a test asks for the first bits.
    explicit MemReader(std::vector<uint8_t> d, uint32_t capacity = 1024) : data(std::move(d)) {
        bs.capacity = capacity;
        bitstream_init(&bs);
        bitstream_open_read(&bs);
        bs.read_routine = &MemReader::read;
    }
    // A failing ASSERT_ leaves the test early; releasing in the destructor covers that path too.
    ~MemReader() { bitstream_release(&bs); }
};

}  // namespace

TEST(BitWriter, PutsFieldsMostSignificantFirstAcrossWords) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> fields;  // (value, bits)
        std::string expected;
    };
    const Case cases[] = {
        {{{1, 1}, {0, 1}, {5, 3}}, "10101"},
        // a 32-bit put on an empty word fills it exactly
        {{{0xDEADBEEF, 32}, {1, 1}}, B("1101 1110 1010 1101 1011 1110 1110 1111 1")},
        // a field straddling two words
        {{{0, 30}, {0xB, 4}}, std::string(30, '0') + "1011"},
        // the put fills the rest of the word exactly
        {{{3, 2}, {0x3FFFFFFF, 30}, {0, 1}}, std::string(32, '1') + "0"},
        // bits above n are ignored: the earlier fields stay intact
        {{{1, 1}, {0xFF, 3}, {0, 2}}, "111100"},
    };
    for (const Case &c : cases) {
        CaptureWriter w;
        uint32_t total = 0;
        // The total grows by the field width n, whatever bits the value has above it, so {0xFF, 3}
        // adds 3.
        for (auto [v, n] : c.fields) {
            bitstream_put_bits(&w.bs, v, n);
            total += n;
        }
        EXPECT_EQ(w.bits(), c.expected);
        EXPECT_EQ(bitstream_bit_count(&w.bs), total);
        // A word that has just been filled counts as a new empty one with 32 free bits, so 0 must
        // never show up here.
        EXPECT_GE(w.bs.free_bits, 1u);
        EXPECT_LE(w.bs.free_bits, 32u);
    }
}

TEST(BitWriter, AlignmentAddsOnlyWhatIsMissing) {
    CaptureWriter w;
    // On an empty stream both alignments return 0 and add no bits, because position 0 is already a
    // boundary.
    EXPECT_EQ(bitstream_align_byte(&w.bs), 0);
    EXPECT_EQ(bitstream_align_word(&w.bs), 0);
    EXPECT_EQ(w.bits(), "");
    bitstream_put_bits(&w.bs, 1, 3);
    // The three bits 001 need five zero bits to fill the byte. The word alignment further down
    // then adds 24 more to reach 32.
    EXPECT_EQ(bitstream_align_byte(&w.bs), 1);
    EXPECT_EQ(w.bits(), "00100000");
    EXPECT_EQ(bitstream_align_byte(&w.bs), 0);
    bitstream_align_word(&w.bs);
    EXPECT_EQ(w.bits().size(), 32u);
    EXPECT_EQ(w.bs.free_bits, 32u);
}

TEST(BitWriter, CloseWritesTheBytesOfThePartialWord) {
    struct Case {
        uint32_t bits;
        size_t bytes;
    };
    // The size is the bit count rounded up to bytes: 9 bits give 2 and 33 give 5. With 0 bits
    // nothing is written, yet close still reports success.
    for (Case c : {Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{32, 4}, Case{33, 5}, Case{0, 0}}) {
        CaptureWriter w;
        for (uint32_t i = 0; i < c.bits; ++i) bitstream_put_bits(&w.bs, 1, 1);
        EXPECT_NE(bitstream_close(&w.bs), 0);
        EXPECT_EQ(w.bytes.size(), c.bytes) << c.bits;
    }
}

TEST(BitWriter, FlushWithoutCompleteWordWritesNothing) {
    CaptureWriter w;
    // 5 in 7 bits is 0000101. The 25 zero bits that follow complete the word as 0x0A000000, and
    // the single 1 after them starts the next word, where it is the top bit, 0x80000000.
    bitstream_put_bits(&w.bs, 5, 7);
    EXPECT_EQ(bitstream_flush(&w.bs), 1);
    EXPECT_EQ(w.calls, 0);
    bitstream_put_bits(&w.bs, 0, 25);
    bitstream_put_bits(&w.bs, 1, 1);
    EXPECT_NE(bitstream_flush(&w.bs), 0);
    EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0x0A, 0, 0, 0}));
    // the partial word moved to the front and keeps its bits
    EXPECT_EQ(w.bs.word_index, 0u);
    EXPECT_EQ(w.bs.buffer[0], 0x80000000u);
}

TEST(BitWriter, LargeStreamsGoOutInOrderThroughRepeatedFlushes) {
    CaptureWriter w(kBitstreamMinCapacity);
    const uint32_t n = 100000;
    // 9 shares no factor with 32, so the fields start at every bit offset of a word and many
    // straddle two words, some of them around a flush. The values repeat every 512 fields; in all
    // 900000 bits make 112500 bytes.
    for (uint32_t i = 0; i < n; ++i) bitstream_put_bits(&w.bs, i & 0x1FF, 9);
    EXPECT_NE(bitstream_close(&w.bs), 0);
    ASSERT_EQ(w.bytes.size(), (n * 9 + 7) / 8);
    EXPECT_GT(w.calls, 5);
    // read the fields back
    MemReader r(w.bytes);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(bitstream_get_bits(&r.bs, 9), i & 0x1FF) << i;
}

// Runs of zero words (stuffing) give the bytes of as many 32-bit zero puts, from any bit
// position and across flushes.
TEST(BitWriter, ZeroWordRunsEqualZeroPuts) {
    for (uint32_t lead : {0u, 3u, 8u, 31u, 32u}) {
        for (int64_t count : {int64_t(1), int64_t(5), int64_t(1021), int64_t(5000)}) {
            SCOPED_TRACE(testing::Message() << lead << " " << count);
            CaptureWriter a(kBitstreamMinCapacity), b(kBitstreamMinCapacity);
            for (CaptureWriter *w : {&a, &b}) {
                // With these 11 bits and the lead, the run starts at bit 11, 14, 19, 10 or 11 of a
                // word, so each zero word is spread over two buffer words. A lead of 0 skips the
                // put.
                bitstream_put_bits(&w->bs, 0x2B5u, 11);
                if (lead) bitstream_put_bits(&w->bs, 0xFFFFFFFFu, lead);
            }
            for (int64_t i = 0; i < count; ++i) bitstream_put_bits(&a.bs, 0, 32);
            bitstream_put_zero_words(&b.bs, count);
            // Bits put after the run show that both writers stand at the same position afterwards,
            // not just that the zeros match.
            for (CaptureWriter *w : {&a, &b}) bitstream_put_bits(&w->bs, 0x5u, 3);
            EXPECT_EQ(bitstream_bit_count(&a.bs), bitstream_bit_count(&b.bs));
            EXPECT_NE(bitstream_close(&a.bs), 0);
            EXPECT_NE(bitstream_close(&b.bs), 0);
            EXPECT_EQ(a.bytes, b.bytes);
        }
    }
}

TEST(BitWriter, WriteFailuresAreWriteErrors) {
    // accept: 0 refuses, 3 takes only part of each call; both lose bytes.
    for (int accept : {0, 3}) {
        CaptureWriter w(kBitstreamMinCapacity);
        w.accept = accept;
        bool raised = false;
        try {
            // 40000 puts of 16 bits make 80000 bytes, more than the buffer holds, so a put has to
            // flush on its own. A put has no result to report a failure with and throws; the
            // direct flush and close calls below return 0 instead.
            for (int i = 0; i < 40000; ++i) bitstream_put_bits(&w.bs, 0xABCD, 16);
        } catch (qora_return_values e) {
            raised = true;
            EXPECT_EQ(e, QORA_WRITE_ERROR);
        }
        EXPECT_TRUE(raised) << accept;
        // the failure sticks: no later flush or close reports success
        EXPECT_EQ(bitstream_flush(&w.bs), 0);
        EXPECT_EQ(bitstream_close(&w.bs), 0);
    }
}

TEST(BitWriter, FailedFlushLeavesTheBufferReadable) {
    CaptureWriter w;
    bitstream_put_bits(&w.bs, 0x11223344, 32);
    bitstream_put_bits(&w.bs, 0x55, 8);
    w.accept = 0;
    EXPECT_EQ(bitstream_flush(&w.bs), 0);
    EXPECT_EQ(w.bs.buffer[0], 0x11223344u);  // not left byte-swapped
}

TEST(BitWriter, CloseReportsAFailedTailWrite) {
    CaptureWriter w;
    bitstream_put_bits(&w.bs, 0x11223344, 32);
    bitstream_put_bits(&w.bs, 0x55, 8);
    // This flush succeeds and takes the complete word out, which leaves only the 8 bits of 0x55
    // for close. The refusal set next can therefore hit nothing but the tail write.
    EXPECT_NE(bitstream_flush(&w.bs), 0);
    w.accept = 0;
    EXPECT_EQ(bitstream_close(&w.bs), 0);
}

TEST(BitWriter, MissingWriteRoutineFailsTheFlush) {
    CaptureWriter w;
    w.bs.write_routine = nullptr;
    bitstream_put_bits(&w.bs, 0x11223344, 32);
    EXPECT_EQ(bitstream_flush(&w.bs), 0);
}

TEST(BitWriter, RewindDiscardsUnflushedDataAndRepeats) {
    CaptureWriter w;
    bitstream_put_bits(&w.bs, 0xCAFEBABE, 32);
    bitstream_put_bits(&w.bs, 3, 2);
    // The 34 bits have moved the writer into its second word, so buffer[0] is complete when it is
    // copied.
    uint32_t first = w.bs.buffer[0];
    bitstream_reset(&w.bs);
    EXPECT_EQ(bitstream_bit_count(&w.bs), 0u);
    EXPECT_EQ(w.bits(), "");
    bitstream_put_bits(&w.bs, 0xCAFEBABE, 32);
    EXPECT_EQ(w.bs.buffer[0], first);
}

TEST(BitWriter, AddToTotalDropsTheBitRemainder) {
    CaptureWriter w;
    // 20 bits are 2 whole bytes and 4 bits over. The total takes the 2 bytes, and the bit count
    // restarts at 0 without the remainder, so a caller that needs an exact total has to align
    // first.
    bitstream_put_bits(&w.bs, 0, 20);
    bitstream_add_to_total(&w.bs);
    EXPECT_EQ(w.bs.byte_total, 2u);
    EXPECT_EQ(bitstream_bit_count(&w.bs), 0u);
}

TEST(BitWriter, RejectsTooSmallBuffersAtSetUp) {
    Bitstream bs{};
    bs.capacity = 2;
    EXPECT_THROW(bitstream_init(&bs), qora_return_values);
}

TEST(BitWriter, WritesAndReadsAFile) {
    pelorix_test::TempDir dir;
    std::string name = dir.path() + "/out.bin";
    Bitstream bs{};
    bitstream_init_writer(&bs);
    ASSERT_EQ(bitstream_open_write(&bs, name.c_str()), 0);
    bitstream_put_bits(&bs, 0x000001B3, 32);
    bitstream_put_bits(&bs, 0x5, 4);
    EXPECT_NE(bitstream_close(&bs), 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pelorix_test::read_file(name, &bytes));
    // The 36 bits take 5 bytes; the last four bits land in the upper half of the final byte, hence
    // 0x50.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 1, 0xB3, 0x50}));

    Bitstream rd{};
    bitstream_init_default(&rd);
    rd.file_name = name.c_str();
    ASSERT_EQ(bitstream_open_read(&rd), 0);
    // The start code is at the very first byte, and the search must stop on it without consuming
    // it.
    next_start_code(&rd);
    EXPECT_EQ(bitstream_show_bits(&rd, 32), 0x000001B3u);
    EXPECT_EQ(bitstream_get_bits(&rd, 32), 0x000001B3u);
    EXPECT_EQ(bitstream_get_bits(&rd, 4), 5u);
    bitstream_release(&rd);

    Bitstream missing{};
    bitstream_init_default(&missing);
    std::string nowhere = dir.path() + "/none/x.bin";
    missing.file_name = nowhere.c_str();
    // The directory does not exist, so the open fails with -1 and does not throw. A null name
    // gives the same result for the writer below.
    EXPECT_EQ(bitstream_open_read(&missing), -1);
    bitstream_release(&missing);
    Bitstream unwritable{};
    bitstream_init_writer(&unwritable);
    EXPECT_EQ(bitstream_open_write(&unwritable, nowhere.c_str()), -1);
    EXPECT_EQ(bitstream_open_write(&unwritable, nullptr), -1);
    bitstream_release(&unwritable);
}

TEST(BitReader, ShowDoesNotCountGetDoes) {
    MemReader r({0xA5, 0x0F, 0xFF, 0x00, 0x12});
    EXPECT_EQ(bitstream_show_bits(&r.bs, 4), 0xAu);
    EXPECT_EQ(r.bs.bit_count, 0u);
    EXPECT_EQ(bitstream_get_bits(&r.bs, 4), 0xAu);
    // The first get took the A, so these 8 bits straddle two bytes: the 5 of 0xA5 and the 0 of
    // 0x0F. The widths 4, 8 and 28 use up all 40 bits.
    EXPECT_EQ(bitstream_get_bits(&r.bs, 8), 0x50u);
    EXPECT_EQ(bitstream_get_bits(&r.bs, 28), 0xFFF0012u & 0xFFFFFFFu);
    EXPECT_EQ(r.bs.bit_count, 40u);
}

TEST(BitReader, StartCodeSearchAndEndOfInput) {
    // garbage, a start code not on the first byte, then the end
    MemReader r({0x12, 0x34, 0x00, 0x00, 0x01, 0xB8, 0x77});
    // Leaves the reader off a byte boundary, so the search has to align before it can find the
    // code at byte 2.
    bitstream_get_bits(&r.bs, 3);
    next_start_code(&r.bs);
    EXPECT_EQ(bitstream_show_bits(&r.bs, 32), 0x000001B8u);
    EXPECT_EQ(bitstream_read_position_bytes(&r.bs), 2u);
    bitstream_get_bits(&r.bs, 32);
    // Only 0x77 is left, so there is no further start code; the search has to end by marking the
    // end of the stream.
    next_start_code(&r.bs);
    EXPECT_TRUE(bitstream_at_end(&r.bs));
    EXPECT_EQ(r.bs.end_of_stream, 1);
}

TEST(BitReader, ReadsWholeStreamsAcrossRefillsAndRaisesAfterTheEnd) {
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    MemReader r(data);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(bitstream_get_bits(&r.bs, 8), data[i]) << i;
    // Using up the last byte is already the end, before anything is read past it.
    EXPECT_TRUE(bitstream_at_end(&r.bs));
    bool raised = false;
    try {
        // The exception need not come with the first read past the end; the test asks only that it
        // comes within 2000 reads.
        for (int i = 0; i < 2000; ++i) bitstream_get_bits(&r.bs, 32);
    } catch (qora_return_values e) {
        raised = true;
        EXPECT_EQ(e, QORA_INTERRUPT);
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(r.bs.end_of_stream, 1);
}

TEST(BitReader, ExpectBitsReportsAMismatch) {
    MemReader r({0xB3, 0x00});
    EXPECT_EQ(bitstream_expect_bits(&r.bs, 8, 0xB3, "code"), 0);
    // The next four bits are 0, not 1. The mismatch is reported, but the bits are consumed all the
    // same, which makes the count 8 + 4 = 12.
    EXPECT_EQ(bitstream_expect_bits(&r.bs, 4, 0x1, "marker"), -1);
    EXPECT_EQ(r.bs.bit_count, 12u);
}

TEST(BitWriter, HeldFlushesGrowTheBufferSoAPictureCanBeRewound) {
    CaptureWriter w(kBitstreamMinCapacity);
    // This byte is added to the total but never flushed. The later reset therefore drops it from
    // the buffer while byte_total stays 1, and the final output starts with 01, not AB.
    bitstream_put_bits(&w.bs, 0xAB, 8);
    bitstream_add_to_total(&w.bs);
    bitstream_hold_flushes(&w.bs, 1);
    // far more than the buffer holds: nothing reaches the output
    for (int i = 0; i < 5000; ++i) bitstream_put_bits(&w.bs, 0xFFFFFFFF, 32);
    EXPECT_EQ(w.calls, 0);
    EXPECT_GT(w.bs.capacity, kBitstreamMinCapacity);
    // rewind and write the picture again, smaller; the total of earlier bytes stays
    bitstream_reset(&w.bs);
    EXPECT_EQ(w.bs.byte_total, 1u);
    for (int i = 0; i < 3; ++i) bitstream_put_bits(&w.bs, 0x01020304, 32);
    // Flushing is allowed again before the close, which then writes just the 12 bytes of the
    // second attempt.
    bitstream_hold_flushes(&w.bs, 0);
    EXPECT_NE(bitstream_close(&w.bs), 0);
    EXPECT_EQ(syntax_test::hex(w.bytes), "01 02 03 04 01 02 03 04 01 02 03 04");
}

TEST(BitWriter, HeldFlushesLeaveACallersBufferAlone) {
    std::vector<uint32_t> mine(kBitstreamMinCapacity, 0x5A5A5A5A);
    Bitstream bs{};
    bs.buffer = mine.data();
    bs.capacity = kBitstreamMinCapacity;
    bitstream_init_writer(&bs);
    // No file is opened here, so the stream is marked open by hand.
    bs.is_open = 1;
    bitstream_hold_flushes(&bs, 1);
    for (uint32_t i = 0; i < 3000; ++i) bitstream_put_bits(&bs, i, 32);
    // The vector owns its storage, so growing must move to a new buffer and neither resize nor
    // free the old one. The running values checked next show that the words written before the
    // move were carried over.
    EXPECT_NE(bs.buffer, mine.data());
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(bs.buffer[i], i);
    bitstream_release(&bs);
}
