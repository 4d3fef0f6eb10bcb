// Bit writer and bit reader.
#include "bitstream/bitstream.h"

#include <cstdlib>
#include <cstdarg>
#include <cstring>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"


namespace {

// The swap is its own inverse, so writer and reader share it. On a little-endian host the word
// 0x000001B3 becomes the bytes 00 00 01 B3 in memory, the order of the stream.
inline uint32_t to_big_endian(uint32_t w) { return __builtin_bswap32(w); }

void swap_words(uint32_t *words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) words[i] = to_big_endian(words[i]);
}

// The buffer part of set-up: capacity, buffer, first word, flush limit, rewind.
void setup_buffer(Bitstream *bs) {
    // Capacity, buffer and own_buffer are read before they are set, so a new record must arrive
    // with these fields zeroed or filled in by the caller.
    if (bs->capacity == 0) bs->capacity = kBitstreamDefaultCapacity;
    if (bs->capacity < kBitstreamMinCapacity) {
        syntax_log::error("bitstream", "bit buffer of %u words is too small (at least %u)",
                          bs->capacity, kBitstreamMinCapacity);
        throw QORA_PARAMETERS_INVALID;
    }
    if (bs->buffer == nullptr) {
        if (bs->own_buffer == nullptr) {
            bs->own_buffer = static_cast<uint32_t *>(syntax_log::alloc_aligned(size_t(bs->capacity) * 4));
            if (bs->own_buffer == nullptr) throw QORA_MEMORY_ERROR;
        }
        bs->buffer = bs->own_buffer;
    }
    // Puts OR their bits into the current word, so it must be zero before the first one; later
    // words are cleared as the writer enters them.
    bs->buffer[0] = 0;
    // The two spare words let put and read touch words ahead without a test of their own. With
    // capacity 1024, a read at word 1021 with no unread bits left may use words 1022 and 1023, the
    // last one.
    bs->flush_limit = bs->capacity - 2;
    bs->end_of_stream = 0;
    bs->word_index = 0;
    bs->free_bits = 32;
    bs->bit_count = 0;
    bs->byte_total = 0;
    bs->write_failed = 0;
    bs->bytes_delivered = 0;
    bs->bytes_loaded = 0;
    bs->input_exhausted = 0;
    bs->hold_flushes = 0;
}

void free_own_buffer(Bitstream *bs) {
    if (bs->own_buffer) {
        if (bs->buffer == bs->own_buffer) bs->buffer = nullptr;
        syntax_log::free_aligned(bs->own_buffer);
        bs->own_buffer = nullptr;
    }
}

// Reader: moves the unread words to the front and fills the rest of the buffer.
void refill(Bitstream *bs) {
    uint32_t cap = bs->capacity;
    // A reader that was just opened has word_index equal to capacity, so nothing is kept; the
    // clamp stops the subtraction below from wrapping.
    uint32_t wi = bs->word_index > cap ? cap : bs->word_index;
    uint32_t keep = cap - wi;
    if (keep) std::memmove(bs->buffer, bs->buffer + wi, size_t(keep) * 4);
    uint32_t want_words = cap - keep;
    // Taken before the counters change, because the position is derived from bytes_loaded and
    // word_index together.
    uint64_t position = bitstream_read_position_bytes(bs);
    int got = 0;
    if (bs->read_routine && !bs->input_exhausted)
        got = bs->read_routine(bs, bs->buffer + keep, 4, int(want_words));
    if (got <= 0) {
        bs->input_exhausted = 1;
        // Running dry is an error only when all delivered bytes are consumed. An empty input gives
        // 0 >= 0 and raises on the first read.
        if (position >= bs->bytes_delivered) {
            bs->end_of_stream = 1;
            syntax_log::warning("bitstream", "endof(bitstream)");
            throw QORA_INTERRUPT;
        }
        got = 0;  // the last delivered bytes are still in the buffer: go on over zero bits
    }
    size_t want_bytes = size_t(want_words) * 4;
    size_t got_bytes = size_t(got) > want_bytes ? want_bytes : size_t(got);
    // The tail of a short last block reads as zero bits, which cannot form a start code.
    std::memset(reinterpret_cast<uint8_t *>(bs->buffer + keep) + got_bytes, 0, want_bytes - got_bytes);
    // Only the new words are swapped; the kept ones were already put in host order by an earlier
    // refill.
    swap_words(bs->buffer + keep, want_words);
    bs->bytes_delivered += got_bytes;
    // The zero fill counts as loaded, since the read position is measured back from the end of the
    // buffer.
    bs->bytes_loaded += want_bytes;
    // free_bits stays as it is: a partly read word has moved to index 0 with the same bits unread.
    bs->word_index = 0;
}

inline void refill_check(Bitstream *bs) {
    if (bs->word_index >= bs->flush_limit) refill(bs);
}

// Reads n bits (1..32) at the current position; consumes them when `consume`.
uint32_t read_bits(Bitstream *bs, uint32_t n, bool consume) {
    refill_check(bs);
    uint32_t wi = bs->word_index;
    uint32_t f = bs->free_bits;
    // A field that ends exactly on a word boundary leaves free_bits at 0 without advancing; the
    // step to the next word is made here, and stored only when consuming.
    if (f == 0) {
        wi += 1;
        f = 32;
    }
    uint32_t w = bs->buffer[wi];
    uint32_t result;
    if (n <= f) {
        uint32_t shifted = w >> (f - n);
        // A shift by 32 is undefined in C++, so a full word skips the mask.
        result = n == 32 ? shifted : shifted & ((1u << n) - 1u);
        if (consume) {
            bs->word_index = wi;
            bs->free_bits = f - n;
        }
    } else {
        // The field straddles two words. With f = 4 and n = 12, r is 8: the low 4 bits of this
        // word move up by 8, the top 8 bits of the next fill in below, and 24 bits stay unread
        // there.
        uint32_t r = n - f;
        uint32_t low = f == 32 ? w : w & ((1u << f) - 1u);
        result = (low << r) | (bs->buffer[wi + 1] >> (32 - r));
        if (consume) {
            bs->word_index = wi + 1;
            bs->free_bits = 32 - r;
        }
    }
    return result;
}

}  // namespace

// Installs the file routines, so a host callback has to be set after this call. The file handle is
// overwritten without being closed.
void bitstream_init(Bitstream *bs) {
    setup_buffer(bs);
    bs->read_routine = bitstream_file_read;
    bs->write_routine = bitstream_file_write;
    bs->file_name = nullptr;
    bs->file_handle = nullptr;
    bs->is_open = 0;
}

int bitstream_init_writer(Bitstream *bs) {
    bitstream_init(bs);
    bs->word_index = 0;
    return 0;
}

int bitstream_init_default(Bitstream *bs) {
    // A caller's buffer is merely forgotten, while an own one is freed; the zero capacity and null
    // buffer then make set-up allocate the default size.
    if (bs->buffer == bs->own_buffer) bs->buffer = nullptr;
    free_own_buffer(bs);
    bs->capacity = 0;
    bs->buffer = nullptr;
    bitstream_init(bs);
    return 0;
}

int bitstream_open_write(Bitstream *bs, const char *file_name) {
    if (bs->is_open) {
        setup_buffer(bs);
        return 0;
    }
    if (file_name == nullptr || *file_name == '\0') return -1;
    std::FILE *f = std::fopen(file_name, "wb");
    if (!f) return -1;
    // Only the pointer is kept, so the string must outlive its use by the record. The buffer is
    // not touched on this path and must have been set up before.
    bs->file_name = file_name;
    bs->file_handle = f;
    bs->is_open = 1;
    return 0;
}

int bitstream_open_read(Bitstream *bs) {
    if (!bs->is_open && bs->file_name && *bs->file_name) {
        // Saved first, because the set-up below clears file_name.
        const char *name = bs->file_name;
        bitstream_release(bs);
        bitstream_init_default(bs);
        bs->file_name = name;
        std::FILE *f = std::fopen(name, "rb");
        if (!f) return -1;
        bs->file_handle = f;
        bs->is_open = 1;
    } else {
        bs->is_open = 1;
        setup_buffer(bs);
    }
    // Marks the buffer as empty, so the first read goes straight to refill, and the position
    // computes as 0.
    bs->word_index = bs->capacity;
    bs->free_bits = 32;
    return 0;
}

// Drops words still waiting in the buffer; a writer that wants them in the output uses
// bitstream_close instead.
int bitstream_release(Bitstream *bs) {
    if (bs->is_open) {
        if (bs->file_handle) std::fclose(bs->file_handle);
        bs->file_handle = nullptr;
        bs->is_open = 0;
    }
    if (bs->buffer && bs->own_buffer) {
        free_own_buffer(bs);
        bs->buffer = nullptr;
    }
    return 0;
}

int bitstream_flush(Bitstream *bs) {
    if (bs->write_failed) return 0;
    uint32_t words = bs->word_index;
    if (words == 0) {
        syntax_log::trace("Write 0 bits!");
        return 1;
    }
    if (bs->write_routine == nullptr) {
        syntax_log::error("bitstream", "abnormal error: write routine is empty");
        syntax_log::trace("Bitstream: could not write");
        bs->write_failed = 1;
        return 0;
    }
    int bytes = int(words * 4);
    // Swapped in place to avoid a second buffer. The partial word at index `words` is left in host
    // order, as later puts still add to it.
    swap_words(bs->buffer, words);
    int taken = bs->write_routine(bs, bs->buffer, 1, bytes);
    if (taken != bytes) {
        // A partial write lost bytes just as a refused one: the output is no longer whole.
        swap_words(bs->buffer, words);  // leave the buffer as it was
        syntax_log::trace("Bitstream: could not write");
        bs->write_failed = 1;
        return 0;
    }
    // The partial word becomes the first word and free_bits still describes it, so writing goes on
    // in mid-word.
    bs->buffer[0] = bs->buffer[words];
    bs->word_index = 0;
    return taken;
}

namespace {
// Doubles the buffer, keeping every word written so far.
void grow_buffer(Bitstream *bs) {
    uint64_t bigger = uint64_t(bs->capacity) * 2;
    if (bigger > 0x40000000u) throw QORA_MEMORY_ERROR;
    uint32_t *p = static_cast<uint32_t *>(syntax_log::alloc_aligned(size_t(bigger) * 4));
    if (!p) throw QORA_MEMORY_ERROR;
    // The extra word is the partial one. The rest of the new buffer stays uninitialised, which is
    // fine because a put assigns the next word before bits are ORed into it.
    std::memcpy(p, bs->buffer, (size_t(bs->word_index) + 1) * 4);
    if (bs->own_buffer) syntax_log::free_aligned(bs->own_buffer);  // a caller's buffer stays the caller's
    bs->own_buffer = p;
    bs->buffer = p;
    bs->capacity = uint32_t(bigger);
    bs->flush_limit = bs->capacity - 2;
}
}  // namespace

// Either way word_index ends below flush_limit, so the put can go on; it must load bs->buffer
// after this call, since growing replaces the buffer.
void bitstream_flush_full(Bitstream *bs) {
    if (bs->hold_flushes) {
        grow_buffer(bs);
        return;
    }
    if (bitstream_flush(bs) == 0) throw QORA_WRITE_ERROR;
}

void bitstream_hold_flushes(Bitstream *bs, int32_t hold) { bs->hold_flushes = hold ? 1 : 0; }

int bitstream_close(Bitstream *bs) {
    if (!bs->is_open) return 0;
    int result = bitstream_flush(bs);
    if (result && bs->free_bits < 32 && bs->write_routine) {
        // Rounds the used bits up to bytes: 13 free bits mean 19 used, hence 3 bytes, the last
        // padded with zeros.
        uint32_t n = (32 - bs->free_bits + 7) / 8;
        uint8_t tail[4];
        uint32_t w = bs->buffer[0];
        // Takes bytes from the top of the word down, which gives stream order without a swap.
        for (uint32_t i = 0; i < n; ++i) tail[i] = uint8_t(w >> (24 - 8 * i));
        if (bs->write_routine(bs, tail, 1, int(n)) != int(n)) {
            syntax_log::trace("Bitstream: could not write");
            bs->write_failed = 1;
            result = 0;
        } else {
            bs->buffer[0] = 0;
            bs->free_bits = 32;
        }
    }
    if (bs->file_handle) {
        // fclose writes out what stdio still buffers, so a full disk may show only here.
        if (std::fclose(bs->file_handle) != 0) result = 0;
    }
    bs->file_handle = nullptr;
    bs->is_open = 0;
    free_own_buffer(bs);
    return result;
}

// Does not clear write_failed, so a stream that lost bytes stays failed after a rewind.
void bitstream_reset(Bitstream *bs) {
    bs->word_index = 0;
    bs->free_bits = 32;
    bs->bit_count = 0;
    bs->buffer[0] = 0;
}

void bitstream_add_to_total(Bitstream *bs) {
    // Whole bytes only: a count of 1001 bits adds 125 and the odd bit is dropped, so totals are
    // exact when this is called on byte boundaries.
    bs->byte_total += bs->bit_count / 8;
    bs->bit_count = 0;
}

int bitstream_file_write(Bitstream *bs, void *buffer, int element_size, int element_count) {
    if (!bs->file_handle || element_size <= 0 || element_count < 0) return 0;
    size_t n = std::fwrite(buffer, size_t(element_size), size_t(element_count), bs->file_handle);
    // fwrite counts elements while the flush compares bytes, hence the product.
    return int(n * size_t(element_size));
}

int bitstream_file_read(Bitstream *bs, void *buffer, int element_size, int element_count) {
    if (!bs->file_handle || element_size <= 0 || element_count <= 0) return 0;
    size_t total = size_t(element_size) * size_t(element_count);
    // Reading with element size 1 keeps a short tail: a 10-byte file asked for in words of 4
    // returns 10 rather than 8, and refill zeroes the rest.
    size_t n = std::fread(buffer, 1, total, bs->file_handle);
    return int(n);
}

// Consumes nothing, but may refill the buffer and so can raise QORA_INTERRUPT like a real read.
uint32_t bitstream_show_bits(Bitstream *bs, uint32_t n) { return read_bits(bs, n, false); }

uint32_t bitstream_get_bits(Bitstream *bs, uint32_t n) {
    bs->bit_count += n;
    return read_bits(bs, n, true);
}

bool bitstream_at_end(Bitstream *bs) {
    if (bs->end_of_stream) return true;
    // Refilling first matters on a new reader, where position and delivered bytes are both 0 and
    // would look like the end.
    if (bs->word_index >= bs->flush_limit) {
        try {
            refill(bs);
        } catch (...) {
            // the input is exhausted: what is left in the buffer decides
        }
    }
    return bitstream_read_position_bytes(bs) >= bs->bytes_delivered;
}

uint64_t bitstream_read_position_bytes(const Bitstream *bs) {
    // free_bits covers the current word, the product the words after it. With capacity 1024, 4096
    // bytes loaded, word 10 and 8 bits unread, 32424 bits remain, so 344 bits or 43 bytes are
    // consumed.
    int64_t unread = int64_t(bs->free_bits) + (int64_t(bs->capacity) - 1 - int64_t(bs->word_index)) * 32;
    if (unread < 0) unread = 0;
    int64_t consumed = int64_t(bs->bytes_loaded) * 8 - unread;
    return consumed < 0 ? 0 : uint64_t(consumed) / 8;
}

void next_start_code(Bitstream *bs) {
    // Words fill from the top, so the unread bits modulo 8 are the rest of the current byte: 13
    // unread bits skip 5.
    uint32_t pad = bs->free_bits % 8;
    if (pad) bitstream_get_bits(bs, pad);
    while (!bs->end_of_stream) {
        // Tested before each look ahead, so that running out of input ends the search instead of
        // raising from the read.
        if (bitstream_at_end(bs)) {
            bs->end_of_stream = 1;
            break;
        }
        if (bitstream_show_bits(bs, 24) == 0x000001) break;
        bitstream_get_bits(bs, 8);
    }
}

// The bits are consumed even on a mismatch, so the caller continues behind the field.
int bitstream_expect_bits(Bitstream *bs, uint32_t n, uint32_t expected, const char *name) {
    uint32_t v = bitstream_get_bits(bs, n);
    if (v == expected) return 0;
    std::fprintf(stderr, "position=%d\n", int(bs->bit_count - n));
    std::fprintf(stderr, "%s not received correctly - Trying to resynchronize\n", name ? name : "");
    return -1;
}

// --- messages and memory ----------------------------------------------------------------

namespace syntax_log {

namespace {
void message(const char *module, int32_t level, const char *format, va_list ap) {
    // Looked up for each message, so a handler change takes effect at once; with none set the
    // message is dropped.
    MessageHandler handler = get_message_handler();
    if (handler) handler(module, level, format, ap);
}
}  // namespace

void trace(const char *format, ...) {
    // Checked first, so a disabled trace costs no formatting.
    if (!DbgCheckLevel(LOG_TRACE, 1)) return;
    va_list ap;
    va_start(ap, format);
    DbgWriteLine(LOG_TRACE, 1, format, ap);
    va_end(ap);
}

void info(const char *module, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    message(module, 0, format, ap);
    va_end(ap);
}

void warning(const char *module, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    message(module, 2, format, ap);
    va_end(ap);
}

void error(const char *module, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    message(module, 3, format, ap);
    va_end(ap);
}

// Memory from here goes back through free_aligned, which pairs checked_free with checked_alloc.
void *alloc_aligned(size_t bytes) { return checked_alloc(bytes, "Bitstream"); }

void free_aligned(void *p) { checked_free(p); }

}  // namespace syntax_log
