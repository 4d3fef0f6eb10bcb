// User data: host bytes, the marker packet and the editing-information packets.
#include "encoder/user_data.h"

#include "encoder/headers.h"

namespace {

inline void put(Bitstream *bs, uint32_t value, uint32_t n) { bitstream_put_bits(bs, value, n); }

// Bytes go out one at a time, 8 bits each, and a zero length writes nothing.
void put_bytes(Bitstream *bs, const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i) put(bs, data[i], 8);
}

// Warn once per distinct buffer, not at every extension that repeats it.
const uint8_t *last_rejected = nullptr;
// The remembered pointer is only compared, never dereferenced, so it may outlive the buffer it
// came from.
size_t last_rejected_length = 0;

}  // namespace

// Counts zero bits rather than zero bytes, carrying the run across byte borders. For 00 00 01 the
// count goes 8, 16, then 16 + 7 = 23, which is a hit; 00 00 02 reaches only 22 and passes.
bool user_data_emulates_start_code(const uint8_t *data, size_t length) {
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (b == 0) {
            zeros += 8;
        } else {
            // Both builtins are undefined for 0, which the branch above excludes. The byte is
            // widened to 32 bits, hence the 24: 0x01 gives 31 - 24 = 7.
            zeros += __builtin_clz(uint32_t(b)) - 24;  // leading zero bits of the byte
            if (zeros >= 23) return true;
            zeros = __builtin_ctz(uint32_t(b));        // trailing zero bits start a new run
        }
        if (zeros >= 23) return true;
    }
    return false;
}

// The test runs before the first write, so a refusal leaves even the alignment of the stream
// unchanged. Empty data passes and yields a bare start code.
bool write_user_data(Bitstream *bs, const uint8_t *data, size_t length) {
    if (user_data_emulates_start_code(data, length)) {
        if (data != last_rejected || length != last_rejected_length) {
            syntax_log::warning("qve_enc", "user data of %d bytes not written: it contains a start code prefix",
                                int(length));
            last_rejected = data;
            last_rejected_length = length;
        }
        return false;
    }
    bitstream_align_byte(bs);
    put(bs, kUserDataStartCode, 32);
    put_bytes(bs, data, length);
    bitstream_align_byte(bs);
    return true;
}

void send_user_data_packet(Bitstream *bs, MPEG2Sequence *, int32_t picture_index) {
    int32_t counter = picture_index % 255;
    // The remainder keeps the sign of the index, so -1 becomes 254 and the counter stays within
    // 0..254.
    if (counter < 0) counter += 255;
    // These bytes skip the emulation test. Their longest zero run is 20 bits (0x10 and the two
    // bytes after it), and a counter of 0 makes a run of only 13.
    const uint8_t packet[24] = {0x00, 0x54, 0x00, 0x53, 0x1B, 0x4C, uint8_t(counter), 0x10, 0x00, 0x00, 0xC0, 0x01,
                                0x01, 0x00, 0x00, 0x80, 0x80, 0x00, 0x80, 0x00, 0x96, 0x00, 0x87, 0x00};
    bitstream_align_byte(bs);
    put(bs, kUserDataStartCode, 32);
    put_bytes(bs, packet, sizeof packet);
    bitstream_align_byte(bs);
}

void send_editing_item12(MPEG2Sequence *sequence, Bitstream *bs) {
    const EditingInfoParams &e = *sequence->editing_information;
    put(bs, 0x01, 8);
    put(bs, uint32_t(e.item1_value), 16);
    put(bs, 0x02, 8);
    put(bs, uint32_t(e.item2_value), 8);
}

void send_editing_time_code(MPEG2Sequence *sequence, Bitstream *bs) {
    const GopHeaderParams &g = *sequence->gop_header;
    // Digits are cut to their field widths (a picture number of 40 or more has a tens
    // digit wider than its two bits), so no digit can overwrite a neighbouring field.
    auto tens = [](int32_t v) { return uint32_t(v < 0 ? 0 : v / 10); };
    auto units = [](int32_t v) { return uint32_t(v < 0 ? 0 : v % 10); };
    put(bs, 0x03, 8);
    put(bs, 0, 1);
    put(bs, 0, 1);
    put(bs, tens(g.time_code_pictures), 2);
    put(bs, units(g.time_code_pictures), 4);
    put(bs, 0, 1);
    put(bs, tens(g.time_code_seconds), 3);
    put(bs, units(g.time_code_seconds), 4);
    // This 1 and the later single ones break up the zero runs: a time code of all zeros has 16
    // zero bits before this point and 16 more after it.
    put(bs, 1, 1);
    put(bs, 0, 1);
    put(bs, tens(g.time_code_minutes), 3);
    put(bs, units(g.time_code_minutes), 4);
    put(bs, 0, 1);
    put(bs, 0, 1);
    put(bs, tens(g.time_code_hours), 2);
    put(bs, units(g.time_code_hours), 4);
    put(bs, 1, 1);
    put(bs, 0, 16);
    put(bs, 1, 1);
    put(bs, 0, 16);
    put(bs, 1, 1);
    // These four bits bring the item to 80, so it ends on a byte boundary if it began on one.
    put(bs, 0xF, 4);
}

void send_editing_item6(MPEG2Sequence *sequence, Bitstream *bs) {
    const EditingInfoParams &e = *sequence->editing_information;
    const EditingInfoItemRecord *r = e.item6_record;
    uint32_t mode = r ? uint32_t(r->item6_mode) : 0;
    // The mask matches the 8-bit count field, so the loop below writes as many entries as the
    // field announces: 261 becomes 5 in both.
    uint32_t n = r ? uint32_t(r->item6_count) & 0xFF : 33;
    put(bs, 0x06, 8);
    put(bs, mode, 2);
    put(bs, uint32_t(sequence->sequence_header->vertical_size), 14);
    put(bs, 0x000B, 14);
    put(bs, n, 8);
    // Keeps the count's trailing zeros apart from the first entry's 22; a count of 32 would
    // otherwise give 5 + 22 = 27 zero bits.
    put(bs, 1, 1);
    for (uint32_t i = 0; i < n; ++i) put(bs, 1, 23);  // 22 zero bits and a 1
    bitstream_align_byte(bs);
}

void send_editing_info(int32_t kind, Bitstream *bs, MPEG2Sequence *sequence) {
    bitstream_align_byte(bs);
    put(bs, kUserDataStartCode, 32);
    put(bs, 0x0001, 16);
    if (kind == 0) {
        send_editing_item12(sequence, bs);
    } else if (kind == 2) {
        send_editing_time_code(sequence, bs);
        // Kind 2 needs the editing information as well as the GOP header, even when item 6 is off,
        // because the switch is read from it.
        if (sequence->editing_information->item6_enabled) send_editing_item6(sequence, bs);
    } else {
        syntax_log::warning("qve_enc", "Illegal call to send_editing_info");
    }
    bitstream_align_byte(bs);
}
