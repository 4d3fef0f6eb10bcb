// Bit writer and bit reader of the video elementary stream.
//
// The writer collects fields in a buffer of 32-bit words filled from the most significant
// bit and hands complete words, in big-endian byte order, to a write routine (a file by
// default, the host's write callback in normal operation). The reader refills the same
// kind of buffer from a read routine and extracts fields with fixed bit counts.
//
// Failures: a write routine that does not take every byte it was handed is a write error
// (`bitstream_flush` returns 0 and the record remembers the failure, so nothing written
// later reaches the output); the flush inside a put raises QORA_WRITE_ERROR. The reader
// raises QORA_INTERRUPT when its input is exhausted.
#ifndef PELORIX_ENCODER_BITSTREAM_H
#define PELORIX_ENCODER_BITSTREAM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pelorix/encoder.h"

#include "pelorix/result.h"

// (record, buffer, element size, element count) -> number of bytes taken or delivered,
// 0 on failure or at the end of the input. The host's callbacks have this type.
using BitstreamIoRoutine = BitstreamIoCallback;

struct Bitstream {
    int32_t is_open;             // 1 while open (file, or marked open for callback operation)
    uint32_t *buffer;            // word buffer in use (caller's or own_buffer)
    uint32_t word_index;         // current word
    uint32_t free_bits;          // writer: free bits of the current word (32..1); reader: unread bits (32..0)
    uint32_t bit_count;          // bits written or read since the last add_to_total or rewind
    uint64_t byte_total;         // bytes accounted by bitstream_add_to_total
    uint32_t capacity;           // buffer size in words; 0 = default (32768)
    uint32_t flush_limit;        // capacity - 2
    int32_t end_of_stream;       // reader: the read routine delivered nothing
    BitstreamIoRoutine read_routine;
    BitstreamIoRoutine write_routine;
    const char *file_name;       // not owned
    std::FILE *file_handle;
    uint32_t *own_buffer;        // allocated by set-up when no buffer was supplied
    // Set once a write failed: later flushes and the close fail too, so a stream that lost
    // bytes is never completed and reported whole.
    int32_t write_failed;
    // Reader: bytes the read routine delivered in total, and bytes loaded into the buffer
    // (delivered plus the zero fill of a short last block); they give the read position.
    uint64_t bytes_delivered;
    uint64_t bytes_loaded;
    // Reader: the read routine has delivered nothing more; the buffer holds the last bytes.
    int32_t input_exhausted;
    // Writer: while set, a full buffer grows instead of being flushed, so that data put
    // since the last flush can still be rewound (a picture that is coded again).
    int32_t hold_flushes;
};

constexpr uint32_t kBitstreamDefaultCapacity = 32768;  // words (128 KiB)
// Smallest buffer the writer accepts: the macroblock layer flushes when fewer than
// 250 words are left, so a buffer must hold well more than that.
constexpr uint32_t kBitstreamMinCapacity = 1024;

// --- set-up and opening ---------------------------------------------------------------

// Set-up: default capacity when 0, own buffer when none supplied, first word cleared,
// flush limit, rewind, default file routines; clears file_name, file_handle, is_open.
// Raises QORA_PARAMETERS_INVALID for a capacity below kBitstreamMinCapacity and
// QORA_MEMORY_ERROR when the buffer cannot be allocated.
void bitstream_init(Bitstream *bs);
int bitstream_init_writer(Bitstream *bs);   // set-up, word_index 0; returns 0
int bitstream_init_default(Bitstream *bs);  // own buffer of the default size; returns 0
// Creates (truncates) the named file for writing; 0 or -1. On an open record: sets the
// buffer up again (unflushed data discarded) and returns 0.
int bitstream_open_write(Bitstream *bs, const char *file_name);
// Opens file_name for reading, or (no name / already open) marks the record open for a
// caller-installed read routine; 0 or -1. The buffer starts empty.
int bitstream_open_read(Bitstream *bs);
int bitstream_release(Bitstream *bs);

// --- writing ----------------------------------------------------------------------------

// Hands all complete words to the write routine, keeps the partial word. Nonzero on
// success (1 when there was nothing complete to write), 0 on failure.
int bitstream_flush(Bitstream *bs);
// The flush of a put: raises QORA_WRITE_ERROR when the flush fails.
void bitstream_flush_full(Bitstream *bs);
// Flush (with the raising semantics) when fewer than `spare_words` words are left before
// the flush limit; used before fields that are put without the flush test.
inline void bitstream_flush_if_near_full(Bitstream *bs, uint32_t spare_words) {
    if (bs->word_index + spare_words > bs->flush_limit) bitstream_flush_full(bs);
}
// Final flush plus the bytes of the partial word; closes the file and releases the own
// buffer. Returns the flush result (0 when any byte could not be written), 0 when not open.
int bitstream_close(Bitstream *bs);
// Rewind of the writer: data since the last flush is discarded. The byte total of what was
// accounted before stays (it counts bytes already handed out).
void bitstream_reset(Bitstream *bs);
// While `hold` is nonzero no put flushes: the buffer grows (into a buffer of the record's
// own when the caller supplied one) and everything since the last flush stays in memory
// until the caller flushes. Raises QORA_MEMORY_ERROR when it cannot grow.
void bitstream_hold_flushes(Bitstream *bs, int32_t hold);
inline uint32_t bitstream_bit_count(const Bitstream *bs) { return bs->bit_count; }
void bitstream_add_to_total(Bitstream *bs);
// Default routines over file_handle.
int bitstream_file_write(Bitstream *bs, void *buffer, int element_size, int element_count);
int bitstream_file_read(Bitstream *bs, void *buffer, int element_size, int element_count);

// Appends the n low-order bits of value (1 <= n <= 32), most significant first. Bits of
// value above n are ignored, so a value wider than its field cannot corrupt earlier fields.
inline void bitstream_put_bits(Bitstream *bs, uint32_t value, uint32_t n) {
    if (n < 32) value &= (1u << n) - 1u;
    bs->bit_count += n;
    if (bs->word_index >= bs->flush_limit) bitstream_flush_full(bs);
    uint32_t f = bs->free_bits;
    uint32_t *w = bs->buffer + bs->word_index;
    if (n < f) {
        f -= n;
        *w |= value << f;
        bs->free_bits = f;
    } else if (n > f) {
        uint32_t r = n - f;
        *w |= value >> r;
        bs->word_index += 1;
        f = 32 - r;
        w[1] = value << f;
        bs->free_bits = f;
    } else {
        *w |= value;
        bs->word_index += 1;
        w[1] = 0;
        bs->free_bits = 32;
    }
}

// Appends `count` zero words (32 bits each), as as many bitstream_put_bits(bs, 0, 32) do,
// clearing whole runs of words at once (stuffing). The bits after the write position are
// always zero, so a run leaves the position within its word as it was.
inline void bitstream_put_zero_words(Bitstream *bs, int64_t count) {
    while (count > 0) {
        if (bs->word_index >= bs->flush_limit) {
            bitstream_put_bits(bs, 0, 32);
            --count;
            continue;
        }
        const uint32_t k = uint32_t(std::min<int64_t>(count, bs->flush_limit - bs->word_index));
        std::memset(bs->buffer + bs->word_index + 1, 0, size_t(k) * sizeof(uint32_t));
        bs->word_index += k;
        bs->bit_count += 32u * k;
        count -= k;
    }
}

// Pads with zero bits to the next byte boundary; 1 when padding was added.
inline int bitstream_align_byte(Bitstream *bs) {
    uint32_t pad = bs->free_bits % 8;
    if (pad == 0) return 0;
    bitstream_put_bits(bs, 0, pad);
    return 1;
}
// Pads with zero bits to the next word boundary; returns 0.
inline int bitstream_align_word(Bitstream *bs) {
    uint32_t pad = bs->free_bits % 32;
    if (pad) bitstream_put_bits(bs, 0, pad);
    return 0;
}
inline bool bitstream_byte_aligned(const Bitstream *bs) { return bs->free_bits % 8 == 0; }

// Position of the writer in bits from the start of the buffer (since the last flush).
inline uint64_t bitstream_buffered_bits(const Bitstream *bs) {
    return uint64_t(bs->word_index) * 32 + (32 - bs->free_bits);
}

// --- reading ----------------------------------------------------------------------------

uint32_t bitstream_show_bits(Bitstream *bs, uint32_t n);
uint32_t bitstream_get_bits(Bitstream *bs, uint32_t n);
// Skips to the next byte boundary, then byte by byte to the next 00 00 01 prefix (or the
// end of the input, leaving end_of_stream set); stops in front of the prefix.
void next_start_code(Bitstream *bs);
// Gets n bits; -1 (with two lines on stderr) when they differ from `expected`.
int bitstream_expect_bits(Bitstream *bs, uint32_t n, uint32_t expected, const char *name);
// Reader: true once every delivered byte has been consumed (bits past the end of the
// input read as zero until then).
bool bitstream_at_end(Bitstream *bs);
// Reader: number of bytes consumed so far from the start of the input, rounded down.
uint64_t bitstream_read_position_bytes(const Bitstream *bs);

// Messages and memory of the syntax writers (module tag given by the caller); routed to
// the library's message handler, debug log and aligned allocator.
namespace syntax_log {
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void info(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void warning(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void error(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void *alloc_aligned(size_t bytes);
void free_aligned(void *p);
}  // namespace syntax_log

#endif
