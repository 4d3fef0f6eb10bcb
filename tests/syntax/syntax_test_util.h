// Helpers of the syntax tests: a bit writer that collects its output in memory, and bit
// strings for comparing fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bitstream.h"

namespace syntax_test {

// A Bitstream whose write routine appends to `bytes`; `accept` limits what a call takes
// (-1 all, 0 refuse, n > 0 take only n bytes of each call).
struct CaptureWriter {
    Bitstream bs{};  // first member: the routine gets this address back
    std::vector<uint8_t> bytes;
    int accept = -1;
    int calls = 0;

    static int write(Bitstream *b, void *buffer, int size, int count) {
        CaptureWriter *w = reinterpret_cast<CaptureWriter *>(b);
        ++w->calls;
        int n = size * count;
        if (w->accept == 0) return 0;
        if (w->accept > 0 && w->accept < n) n = w->accept;
        const uint8_t *p = static_cast<const uint8_t *>(buffer);
        w->bytes.insert(w->bytes.end(), p, p + n);
        return n;
    }

    explicit CaptureWriter(uint32_t capacity = 0) {
        bs.capacity = capacity;
        bitstream_init_writer(&bs);
        bs.is_open = 1;
        bs.write_routine = &CaptureWriter::write;
    }
    ~CaptureWriter() {
        if (bs.own_buffer) syntax_log::free_aligned(bs.own_buffer);
    }
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // Everything written so far, the partial word included, as bytes (the stream is left
    // as it is: this reads the buffer, it does not flush).
    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> out = bytes;
        uint64_t bits = bitstream_buffered_bits(&bs);
        for (uint64_t i = 0; i < (bits + 7) / 8; ++i) {
            uint32_t w = bs.buffer[i / 4];
            out.push_back(uint8_t(w >> (24 - 8 * (i % 4))));
        }
        return out;
    }
    // The bits written since the start (for streams that were not flushed), as '0'/'1'.
    std::string bits() const {
        std::string s;
        uint64_t n = bitstream_buffered_bits(&bs);
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t w = bs.buffer[i / 32];
            s += ((w >> (31 - i % 32)) & 1) ? '1' : '0';
        }
        return s;
    }
    // Final bytes: flush and close (the partial word's bytes are written too).
    std::vector<uint8_t> finish() {
        bitstream_close(&bs);
        return bytes;
    }
};

// "0000 01" -> "000001".
inline std::string B(const std::string &s) {
    std::string r;
    for (char c : s)
        if (c == '0' || c == '1') r += c;
    return r;
}

inline std::string hex(const std::vector<uint8_t> &v) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += d[v[i] >> 4];
        s += d[v[i] & 15];
    }
    return s;
}

}  // namespace syntax_test
