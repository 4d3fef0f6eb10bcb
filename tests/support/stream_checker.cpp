// Stream checker on the library's bit reader.
#include "support/stream_checker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "bitstream/bitstream.h"
#include "encoder/vlc.h"

namespace {

// A bit reader over a byte vector: a Bitstream whose read routine copies from memory.
struct MemoryReader {
    Bitstream bs{};  // first member: the read routine gets this address back
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    // Returns the number of bytes copied, which is short for the last chunk and 0 once the vector
    // is used up. pos stays at or below size, so the subtraction cannot wrap.
    static int read(Bitstream *b, void *buffer, int element_size, int element_count) {
        MemoryReader *r = reinterpret_cast<MemoryReader *>(b);
        size_t want = size_t(element_size) * size_t(element_count);
        size_t n = std::min(want, r->size - r->pos);
        if (n) std::memcpy(buffer, r->data + r->pos, n);
        r->pos += n;
        return int(n);
    }

    // The bytes are not copied: data points into the vector, which has to outlive the reader.
    MemoryReader(const std::vector<uint8_t> &v) : data(v.data()), size(v.size()) {
        bs.capacity = 1024;
        bitstream_init(&bs);
        bs.file_name = nullptr;
        bitstream_open_read(&bs);
        // Assigned last, so that whatever routine the calls above leave in the record is replaced
        // by the one that reads from memory.
        bs.read_routine = &MemoryReader::read;
    }
    ~MemoryReader() { bitstream_release(&bs); }
    // A copy would share the contents of bs, and both destructors would then release it.
    MemoryReader(const MemoryReader &) = delete;
    MemoryReader &operator=(const MemoryReader &) = delete;

    uint32_t get(uint32_t n) { return bitstream_get_bits(&bs, n); }
    uint32_t show(uint32_t n) { return bitstream_show_bits(&bs, n); }
    size_t byte_pos() const { return size_t(bitstream_read_position_bytes(&bs)); }
    bool at_end() { return bitstream_at_end(&bs); }
};

// limits_for() fills this struct by position, so the order of the fields matters. Rates and buffer
// sizes are in plain bits, whereas the headers count in 400 bit/s and 16384 bits: a limit of
// 15000000 corresponds to a bit_rate_value of 37500, and 1835008 to a vbv_buffer_size of 112.
struct LevelLimits {
    int width, height, frame_rate_code;
    int64_t bit_rate, vbv_bits, samples_per_second;
    int f_code_h, f_code_v;
};

// Upper bounds of a profile_and_level_indication; false for one this checker does not know.
bool limits_for(int pli, LevelLimits &l, int &profile, int &max_dc_precision, bool &allow_422, bool &allow_b) {
    // These defaults fit a 4:2:0 profile with B pictures; the branches below change what differs
    // for the profile found.
    allow_b = true;
    allow_422 = false;
    max_dc_precision = 2;
    if (pli == 0x85) {  // 4:2:2 profile, Main Level
        l = {720, 608, 5, 50000000, 9437184, 11059200, 8, 5};
        profile = 0x85;
        allow_422 = true;
        max_dc_precision = 3;
        return true;
    }
    if (pli == 0x82) {  // 4:2:2 profile, High Level
        l = {1920, 1088, 8, 300000000, 47185920, 62668800, 9, 5};
        profile = 0x82;
        allow_422 = true;
        max_dc_precision = 3;
        return true;
    }
    // A byte with the top bit set does not split into profile and level. The two known ones are
    // matched whole above, so another one is refused here.
    if (pli & 0x80) return false;
    // The profile sits in bits 4 to 6 and the level in bits 0 to 3: 0x48 gives profile 4 and level
    // 8, Main profile at Main Level.
    profile = (pli >> 4) & 7;
    int level = pli & 15;
    bool high = profile == 1;
    if (profile != 1 && profile != 4 && profile != 5) return false;
    // A smaller number is a higher level: 10 is Low, 8 Main, 6 High 1440 and 4 High.
    switch (level) {
    case 10: l = {352, 288, 5, 4000000, 475136, 3041280, 7, 4}; break;
    case 8: l = {720, 576, 5, high ? 20000000 : 15000000, high ? 2441216 : 1835008, high ? 14745600 : 10368000, 8, 5}; break;
    case 6: l = {1440, 1152, 8, high ? 80000000 : 60000000, high ? 9781248 : 7340032, high ? 62668800 : 47001600, 9, 5}; break;
    case 4: l = {1920, 1152, 8, high ? 100000000 : 80000000, high ? 12222464 : 9781248, high ? 83558400 : 62668800, 9, 5}; break;
    default: return false;
    }
    if (profile == 5 && level != 8) return false;  // Simple profile: Main Level only
    if (high) {
        allow_422 = true;
        max_dc_precision = 3;
    }
    if (profile == 5) allow_b = false;
    return true;
}

// A code outside 1 to 8 gives rate 0, so products formed with it are 0 and exceed no limit;
// sequence_header() reports the bad code itself.
double frame_rate_of(int code) {
    static const double rates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    return code >= 1 && code <= 8 ? rates[code] : 0;
}

// Decoding of a variable-length code by its (length, code) list.
struct VlcDecoder {
    std::vector<std::pair<VlcCode, int>> codes;  // sorted by length
    uint32_t max_length = 0;
    void add(VlcCode c, int value) {
        codes.push_back({c, value});
        max_length = std::max<uint32_t>(max_length, c.length);
    }
    // Call it after the last add(). In a prefix-free table at most one entry matches, so sorting
    // just lets the search meet the short codes first.
    void finish() {
        std::sort(codes.begin(), codes.end(), [](const auto &a, const auto &b) { return a.first.length < b.first.length; });
    }
    // The value of the next code, consumed; false when no code matches.
    bool decode(MemoryReader &r, int &value) const {
        // Peeks at as many bits as the longest code has and compares the top c.length of them with
        // each entry: with a maximum of 11, a 3-bit code is compared with bits >> 8. Just the
        // matched length is consumed, and on failure the reader stays where it was.
        uint32_t bits = r.show(max_length);
        for (const auto &[c, v] : codes) {
            if ((bits >> (max_length - c.length)) == c.code) {
                r.get(c.length);
                value = v;
                return true;
            }
        }
        return false;
    }
};

// Both markers lie above every run * 4096 + level a coefficient can have: 1 << 20 equals 256 *
// 4096, while a run inside a block of 64 stays below 64.
constexpr int kEscapeValue = 1 << 20;
constexpr int kEndOfBlockValue = 1 << 21;

// Decoders built from the tables of encoder/vlc.h. For macroblock types and coded block patterns
// the decoded value is the table index; for increments, motion codes and DC sizes it is the number
// itself.
struct VlcSet {
    VlcDecoder increment, type_i, type_p, type_b, cbp, motion, dmv, dc_luma, dc_chroma, coef[2];
    VlcSet() {
        for (int i = 1; i <= 33; ++i) increment.add(vlc::macroblock_address_increment[i], i);
        // 100 and 101 lie outside the increments 1 to 33, so macroblocks() can tell escape and
        // stuffing from a real increment.
        increment.add(vlc::macroblock_escape, 100);
        increment.add(vlc::macroblock_stuffing, 101);
        for (int i = 0; i < 2; ++i) type_i.add(vlc::macroblock_type_i[i].code, i);
        for (int i = 0; i < 7; ++i) type_p.add(vlc::macroblock_type_p[i].code, i);
        for (int i = 0; i < 11; ++i) type_b.add(vlc::macroblock_type_b[i].code, i);
        for (int i = 0; i < 64; ++i) cbp.add(vlc::coded_block_pattern[i], i);
        // Motion code 0 is a single 1 bit without a sign. The others get a sign bit appended, 0
        // for plus and 1 for minus, so a table code 01 for m becomes 010 for +m and 011 for -m.
        motion.add({1, 1}, 0);
        for (int m = 1; m <= 16; ++m) {
            motion.add({uint8_t(vlc::motion_code[m].length + 1), vlc::motion_code[m].code << 1}, m);
            motion.add({uint8_t(vlc::motion_code[m].length + 1), (vlc::motion_code[m].code << 1) | 1}, -m);
        }
        dmv.add(vlc::dmvector[0], 0);
        dmv.add(vlc::dmvector[1], 1);
        dmv.add(vlc::dmvector[2], -1);
        for (int i = 0; i < 12; ++i) {
            dc_luma.add(vlc::dc_size_luminance[i], i);
            dc_chroma.add(vlc::dc_size_chrominance[i], i);
        }
        // coefficient codes with sign: value run * 4096 + level (signed); escape and end of
        // block get values no pair can have
        for (int t = 0; t < 2; ++t) {
            const RunLevelCode *rows = t == 0 ? vlc::dct_coefficients_0 : vlc::dct_coefficients_1;
            int n = t == 0 ? vlc::dct_coefficients_0_count : vlc::dct_coefficients_1_count;
            for (int i = 0; i < n; ++i) {
                // The sign bit makes each code one bit longer. Run 2 with level 3 is stored as
                // 8195 and with level -3 as 8189; block() splits the value again.
                uint8_t len = uint8_t(rows[i].length + 1);
                coef[t].add({len, uint32_t(rows[i].code) << 1}, rows[i].run * 4096 + rows[i].level);
                coef[t].add({len, (uint32_t(rows[i].code) << 1) | 1}, rows[i].run * 4096 - rows[i].level);
            }
            coef[t].add(vlc::coefficient_escape, kEscapeValue);
            coef[t].add(t == 0 ? vlc::end_of_block_0 : vlc::end_of_block_1, kEndOfBlockValue);
        }
        for (VlcDecoder *d : {&increment, &type_i, &type_p, &type_b, &cbp, &motion, &dmv, &dc_luma, &dc_chroma, &coef[0], &coef[1]})
            d->finish();
    }
};

// Built once, on the first call, even when several threads get here together; afterwards it is
// read-only.
const VlcSet &vlc_set() {
    static const VlcSet set;
    return set;
}

// Walks the stream from start code to start code. level_ remembers which kind of unit was read
// last, and the handlers judge from it whether the next one may stand there. They record what they
// read in res_ and add violations mostly without stopping, so one pass can report several. run()
// is good for one call, because it moves res_ out.
class Checker {
public:
    Checker(const std::vector<uint8_t> &stream, const StreamCheckOptions &opt) : r_(stream), opt_(opt) {
        res_.stream_size = stream.size();
    }

    StreamCheckResult run() {
        // An exception during reading is taken as the stream ending inside a header. What was
        // recorded until then is kept, and finish() still runs its checks on it.
        try {
            parse();
        } catch (...) {
            violation("stream ends inside a header at byte %zu", r_.byte_pos());
        }
        finish();
        return std::move(res_);
    }

private:
    // How far the parse has come. An MPEG-1 picture goes straight to PictureExt, since it has no
    // coding extension to wait for, so slice() can ask for the same level in both standards.
    enum class Level { Start, Sequence, SequenceExt, Gop, Picture, PictureExt, Slices, End };

    MemoryReader r_;
    StreamCheckOptions opt_;
    StreamCheckResult res_;
    Level level_ = Level::Start;
    // The start code before the one being handled: parse() updates it after the handler has
    // returned. -1 before the first.
    int last_code_ = -1;
    // Set by a sequence header of an MPEG-2 stream and cleared by the next extension. GOP, picture
    // and user data clear it too, once parse() has reported the missing extension, so that the
    // report does not follow every later unit.
    bool expect_sequence_extension_ = false;
    bool picture_needs_i_ = false;   // the next picture follows a GOP or sequence header
    int pending_field_ = 0;          // structure of an unpaired first field, 0 none
    int pending_field_type_ = 0;
    int vbv_mode_ = -1;              // 1 all 0xFFFF, 0 none, -1 not seen yet
    int gop_frames_ = 0;

    // The attribute lets the compiler check the arguments against the format; the numbers are 2
    // and 3 because the hidden this counts as 1. Text beyond 511 characters is cut off.
    void violation(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        res_.violations.emplace_back(text);
    }

    uint32_t get(uint32_t n) { return r_.get(n); }
    // A wrong marker bit is reported but still consumed, so the fields behind it are read from
    // their proper positions.
    void marker(const char *where) {
        if (get(1) != 1) violation("%s: marker bit is 0", where);
    }

    // seq() and pic() point into vectors, so the pointer holds until the next push_back. Both give
    // null before the first entry.
    CheckedSequence *seq() { return res_.sequences.empty() ? nullptr : &res_.sequences.back(); }
    CheckedPicture *pic() { return res_.pictures.empty() ? nullptr : &res_.pictures.back(); }

    // A picture reaches up to the next sequence, GOP or picture header or the sequence end code,
    // so its slices, extensions and user data count towards the size. The test for 0 keeps the
    // first value when a second header follows, such as a picture header after a GOP header.
    void close_picture(size_t at) {
        if (CheckedPicture *p = pic()) {
            if (p->size == 0) p->size = at - p->offset;
        }
    }

    void parse() {
        for (;;) {
            next_start_code(&r_.bs);
            if (r_.bs.end_of_stream || r_.at_end()) break;
            size_t offset = r_.byte_pos();
            uint32_t code = get(32);
            // The 32 bits are the prefix 00 00 01 and the code byte: 0x000001B3 shifted by 8
            // leaves 1, and the mask below leaves 0xB3.
            if ((code >> 8) != 1) {
                violation("no start code at byte %zu", offset);
                break;
            }
            code &= 0xFF;
            if (level_ == Level::End) violation("start code 0x%02X at byte %zu after the sequence end code", code, offset);
            if (level_ == Level::Start && code != 0xB3) {
                violation("stream does not begin with a sequence header (start code 0x%02X at byte %zu)", code, offset);
                // Goes on as if a sequence header had been seen, so that the wrong beginning is
                // reported once.
                level_ = Level::Sequence;
            }
            if (expect_sequence_extension_ && code != 0xB5)
                violation("sequence header at byte %zu of an MPEG-2 stream without a sequence extension",
                          seq() ? seq()->offset : 0);
            // Slice start codes carry their macroblock row, with 0x01 for row 0, so the whole
            // range goes to one handler.
            if (code >= 0x01 && code <= 0xAF) {
                slice(code, offset);
            } else {
                switch (code) {
                case 0x00: picture(offset); break;
                case 0xB2: user_data(offset); break;
                case 0xB3: sequence_header(offset); break;
                case 0xB5: extension(offset); break;
                case 0xB7: sequence_end(offset); break;
                case 0xB8: gop(offset); break;
                default: violation("reserved or system start code 0x%02X at byte %zu", code, offset); break;
                }
            }
            last_code_ = int(code);
        }
    }

    // Judges the slices of the last picture together, which is possible only when no more of them
    // can follow. The checks cover the order of the rows, gaps inside a row and rows without a
    // slice; most apply to MPEG-2 alone, where a slice stays within its row.
    void end_of_picture_checks() {
        CheckedPicture *p = pic();
        if (!p || p->offset == size_t(-1)) return;
        const CheckedSequence *s = seq();
        if (!s) return;
        int mb_rows = mb_rows_of(*p, *s);
        std::vector<int> seen(size_t(std::max(mb_rows, 0)), 0);
        // The large start value stands for a row without a slice, so that min() takes the first
        // real column; rows that were not seen are not judged by it.
        std::vector<int> first_column(size_t(std::max(mb_rows, 0)), 1 << 20);
        int last_row = -1;
        for (const CheckedSlice &sl : p->slices) {
            // Several slices may share a row, so an equal row is fine and only a step back is
            // reported.
            if (sl.row < last_row) violation("picture at byte %zu: slice of row %d after row %d", p->offset, sl.row, last_row);
            last_row = std::max(last_row, sl.row);
            if (sl.row >= 0 && sl.row < mb_rows) {
                seen[size_t(sl.row)] = 1;
                first_column[size_t(sl.row)] = std::min(first_column[size_t(sl.row)], sl.first_column);
            }
        }
        // MPEG-2: every macroblock of a row lies in a slice (parsed slices know their last one).
        if (res_.mpeg2 && opt_.parse_macroblocks) {
            int mb_width = (s->horizontal_size + 15) / 16;
            for (int row = 0; row < mb_rows; ++row) {
                std::vector<std::pair<int, int>> spans;
                for (const CheckedSlice &sl : p->slices)
                    if (sl.row == row && sl.last_column >= 0) spans.push_back({sl.first_column, sl.last_column});
                // A row without any slice is left to the last loop of this method, which reports
                // it as missing.
                if (spans.empty()) continue;
                std::sort(spans.begin(), spans.end());
                // covered is the last column reached without a gap. In a picture 45 macroblocks
                // wide, the spans 0..20 and 21..44 take it from -1 to 20 and then 44, and the row
                // is complete. With 22..44 as the second span the loop stops at 20, and macroblock
                // 21 is reported.
                int covered = -1;
                for (auto [a, b] : spans) {
                    if (a > covered + 1) break;
                    covered = std::max(covered, b);
                }
                if (covered < mb_width - 1) {
                    violation("picture at byte %zu: macroblocks %d.. of row %d are in no slice", p->offset, covered + 1, row);
                    // One report per picture is enough, as a systematic error would otherwise
                    // repeat for every row.
                    break;
                }
            }
        }
        // MPEG-2: the first macroblock of a row is never skipped (no slice may start with a skip).
        if (res_.mpeg2)
            for (int row = 0; row < mb_rows; ++row)
                if (seen[size_t(row)] && first_column[size_t(row)] > 0) {
                    violation("picture at byte %zu: macroblock row %d begins at column %d (the first macroblocks are skipped)",
                              p->offset, row, first_column[size_t(row)]);
                    break;
                }
        if (p->slices.empty()) violation("picture at byte %zu has no slices", p->offset);
        // MPEG-1 slices may run over several rows; MPEG-2 slices start in every row.
        if (!res_.mpeg2) return;
        for (int row = 0; row < mb_rows; ++row)
            if (!seen[size_t(row)]) {
                violation("picture at byte %zu: no slice for macroblock row %d", p->offset, row);
                break;
            }
    }

    static int mb_rows_of(const CheckedPicture &p, const CheckedSequence &s) {
        if (!s.has_extension) return (s.vertical_size + 15) / 16;
        // A sequence that is not progressive needs whole macroblocks in each field, so the height
        // is rounded up to 32 lines. 240 lines give 15 rows in a progressive sequence, but 16
        // otherwise, which is 8 for each field picture.
        int frame_rows = s.progressive_sequence ? (s.vertical_size + 15) / 16 : 2 * ((s.vertical_size + 31) / 32);
        return p.picture_structure == 3 ? frame_rows : frame_rows / 2;
    }

    // Runs at the start of each handler that ends a picture, before level_ changes and before a
    // new picture is added, because pic() must still be the old one. After a GOP header level_ is
    // no longer Slices, so the next picture header does not repeat the checks.
    void leave_picture(size_t offset) {
        if (level_ == Level::Picture || level_ == Level::PictureExt)
            violation("picture at byte %zu has no slices", pic() ? pic()->offset : 0);
        if (level_ == Level::Slices) end_of_picture_checks();
        close_picture(offset);
    }

    void sequence_header(size_t offset) {
        leave_picture(offset);
        if (level_ == Level::Sequence || level_ == Level::SequenceExt)
            violation("sequence header at byte %zu follows another sequence header without pictures", offset);
        if (pending_field_) violation("sequence header at byte %zu between the two fields of a frame", offset);
        CheckedSequence s;
        s.offset = offset;
        // In an MPEG-2 stream these are just the low bits: sequence_extension() later puts 2 more
        // bits above each size, 12 above bit_rate_value and 8 above vbv_buffer_size.
        s.horizontal_size = int(get(12));
        s.vertical_size = int(get(12));
        s.aspect_ratio_information = int(get(4));
        s.frame_rate_code = int(get(4));
        s.bit_rate_value = get(18);
        marker("sequence header");
        s.vbv_buffer_size = get(10);
        s.constrained_parameters_flag = int(get(1));
        s.load_intra_quantiser_matrix = int(get(1));
        if (s.load_intra_quantiser_matrix)
            for (int i = 0; i < 64; ++i) s.intra_matrix[i] = uint8_t(get(8));
        s.load_non_intra_quantiser_matrix = int(get(1));
        if (s.load_non_intra_quantiser_matrix)
            for (int i = 0; i < 64; ++i) s.non_intra_matrix[i] = uint8_t(get(8));
        if (s.horizontal_size == 0 || s.vertical_size == 0) violation("sequence header at byte %zu: picture size 0", offset);
        if (s.frame_rate_code < 1 || s.frame_rate_code > 8)
            violation("sequence header at byte %zu: frame_rate_code %d", offset, s.frame_rate_code);
        if (s.aspect_ratio_information == 0 || s.aspect_ratio_information == 15)
            violation("sequence header at byte %zu: aspect_ratio_information %d", offset, s.aspect_ratio_information);
        if (s.bit_rate_value == 0) violation("sequence header at byte %zu: bit_rate_value 0", offset);
        if (s.load_intra_quantiser_matrix) {
            // The standard fixes the first intra entry at 8, since the DC coefficient is not
            // quantised through the matrix.
            if (s.intra_matrix[0] != 8) violation("intra matrix at byte %zu: first value %d, not 8", offset, s.intra_matrix[0]);
            for (int i = 0; i < 64; ++i)
                if (s.intra_matrix[i] == 0) {
                    violation("intra matrix at byte %zu has a zero entry", offset);
                    break;
                }
        }
        if (s.load_non_intra_quantiser_matrix)
            for (int i = 0; i < 64; ++i)
                if (s.non_intra_matrix[i] == 0) {
                    violation("non-intra matrix at byte %zu has a zero entry", offset);
                    break;
                }
        bool first = res_.sequences.empty();
        // Added before the extension is read, because sequence_extension() completes the entry
        // that seq() returns.
        res_.sequences.push_back(s);
        if (first) {
            // MPEG-2 when the first sequence header is followed at once by an extension.
            res_.mpeg2 = r_.at_end() ? false : peek_extension_follows();
        } else if (res_.mpeg2) {
            // checked against the first after its extension
        } else {
            compare_with_first(res_.sequences.back());
        }
        // The decision made at the first header holds for the whole stream, so each repeated
        // header of an MPEG-2 stream has to bring its extension as well.
        expect_sequence_extension_ = res_.mpeg2;
        level_ = Level::Sequence;
        picture_needs_i_ = true;
    }

    bool peek_extension_follows() {
        // The extension must be the very next start code: only zero stuffing in between.
        uint32_t pad = r_.bs.free_bits % 8;
        // Moves to a byte boundary; the loop below then drops zero bytes until the prefix 00 00 01
        // is next. Only padding is consumed, so parse() meets the same start code again. 0x1B5 is
        // that prefix followed by the extension code B5.
        if (pad) get(pad);
        while (!r_.at_end() && r_.show(8) == 0 && r_.show(24) != 1) get(8);
        if (r_.at_end()) return false;
        return r_.show(32) == 0x1B5;
    }

    // For MPEG-2 this must wait until the extension has been merged in, since sizes, bit rate and
    // buffer size are split between the two headers. The quantiser matrices and the display
    // extension are not compared, so they may change at a repeated header.
    void compare_with_first(const CheckedSequence &s) {
        const CheckedSequence &f = res_.sequences.front();
        if (s.horizontal_size != f.horizontal_size || s.vertical_size != f.vertical_size ||
            s.aspect_ratio_information != f.aspect_ratio_information || s.frame_rate_code != f.frame_rate_code ||
            s.bit_rate_value != f.bit_rate_value || s.vbv_buffer_size != f.vbv_buffer_size ||
            s.constrained_parameters_flag != f.constrained_parameters_flag || s.has_extension != f.has_extension ||
            s.profile_and_level_indication != f.profile_and_level_indication ||
            s.progressive_sequence != f.progressive_sequence || s.chroma_format != f.chroma_format ||
            s.low_delay != f.low_delay)
            violation("repeated sequence header at byte %zu differs from the first", s.offset);
    }

    void extension(size_t offset) {
        uint32_t id = get(4);
        if (expect_sequence_extension_) {
            // Cleared before the identifier is looked at, so a wrong extension in this place is
            // reported once and the following ones are judged by the ordinary rules.
            expect_sequence_extension_ = false;
            if (id != 1) {
                violation("extension %u at byte %zu where the sequence extension belongs", id, offset);
                return;
            }
            sequence_extension(offset);
            return;
        }
        if (!res_.mpeg2) {
            violation("extension start code at byte %zu in an MPEG-1 stream", offset);
            return;
        }
        // Level SequenceExt lasts until the next GOP, picture or sequence header, because display
        // extensions and user data leave level_ as it is.
        bool sequence_level = level_ == Level::SequenceExt;
        bool picture_level = level_ == Level::Picture || level_ == Level::PictureExt;
        if (level_ == Level::Picture && id != 8) violation("picture at byte %zu: first extension is %u, not the picture coding extension", pic()->offset, id);
        switch (id) {
        case 1:
            violation("second sequence extension at byte %zu", offset);
            break;
        case 2:
            if (!sequence_level) violation("sequence display extension at byte %zu outside the sequence header", offset);
            else sequence_display_extension();
            break;
        case 8:
            if (level_ != Level::Picture) violation("picture coding extension at byte %zu not right after a picture header", offset);
            else picture_coding_extension(offset);
            level_ = Level::PictureExt;
            break;
        case 3:
        case 4:
        case 7:
            // In an MPEG-2 stream, level Picture means that the coding extension is still to come,
            // so these extensions are accepted only at PictureExt.
            if (!picture_level || level_ == Level::Picture)
                violation("picture-level extension %u at byte %zu outside a picture header", id, offset);
            // The matrices themselves are not read; their presence is noted and parse() passes on
            // to the next start code.
            if (id == 3 && pic()) pic()->has_quant_matrix_extension = true;
            if (id == 4) copyright_extension(offset);
            if (id == 7) picture_display_extension(offset);
            break;
        default:
            violation("extension %u at byte %zu is not one this encoder writes", id, offset);
            break;
        }
    }

    void sequence_extension(size_t offset) {
        CheckedSequence &s = *seq();
        s.has_extension = true;
        s.profile_and_level_indication = int(get(8));
        s.progressive_sequence = int(get(1));
        s.chroma_format = int(get(2));
        s.horizontal_size |= int(get(2)) << 12;
        s.vertical_size |= int(get(2)) << 12;
        // Puts the 12 high bits above the 18 from the sequence header. 300 Mbit/s is a value of
        // 750000 in units of 400 bit/s, split into 2 here and 225712 there, as 2 * 262144 + 225712
        // = 750000.
        s.bit_rate_value |= get(12) << 18;
        marker("sequence extension");
        s.vbv_buffer_size |= get(8) << 10;
        s.low_delay = int(get(1));
        s.frame_rate_extension_n = int(get(2));
        s.frame_rate_extension_d = int(get(5));
        if (s.chroma_format == 0) violation("sequence extension at byte %zu: chroma_format 0", offset);
        // MPEG-1 allows more aspect ratio codes than MPEG-2, so this waits until the stream is
        // known to be MPEG-2.
        if (s.aspect_ratio_information > 4)
            violation("sequence header at byte %zu: aspect_ratio_information %d is reserved in MPEG-2", s.offset,
                      s.aspect_ratio_information);
        if (s.constrained_parameters_flag) violation("MPEG-2 sequence header at byte %zu with constrained_parameters_flag", s.offset);
        if (s.vbv_buffer_size == 0) violation("sequence at byte %zu: vbv_buffer_size 0", s.offset);
        // Both parts of the header are joined by now, so a repeated one can be compared. The first
        // is skipped, being its own reference.
        if (res_.sequences.size() > 1) compare_with_first(s);
        level_ = Level::SequenceExt;
    }

    void copyright_extension(size_t offset) {
        get(1);   // copyright_flag
        get(8);   // copyright_identifier
        get(1);   // original_or_copy
        if (get(7) != 0) violation("copyright extension at byte %zu: reserved bits not 0", offset);
        marker("copyright extension");
        get(20);
        marker("copyright extension");
        get(22);
        marker("copyright extension");
        get(22);
    }

    void picture_display_extension(size_t offset) {
        const CheckedPicture *p = pic();
        const CheckedSequence *s = seq();
        // The extension holds one pair of offsets for each time something is displayed. In a
        // progressive sequence that is a frame shown once, twice or three times; otherwise it is
        // one for a field picture, two for the fields of a frame and three when the first field is
        // repeated.
        int n = 1;
        if (p && s) {
            if (s->progressive_sequence) n = p->repeat_first_field ? (p->top_field_first ? 3 : 2) : 1;
            else if (p->picture_structure != 3) n = 1;
            else n = p->repeat_first_field ? 3 : 2;
        }
        for (int i = 0; i < n; ++i) {
            get(16);
            marker("picture display extension");
            get(16);
            marker("picture display extension");
        }
        (void)offset;
    }

    void sequence_display_extension() {
        CheckedSequence &s = *seq();
        s.has_display_extension = true;
        s.video_format = int(get(3));
        s.colour_description = int(get(1));
        // The three colour bytes are present only when the flag is set; the display size then
        // starts 24 bits later.
        if (s.colour_description) {
            s.colour_primaries = int(get(8));
            s.transfer_characteristics = int(get(8));
            s.matrix_coefficients = int(get(8));
        }
        s.display_horizontal_size = int(get(14));
        marker("sequence display extension");
        s.display_vertical_size = int(get(14));
        if (s.video_format > 5) violation("sequence display extension: video_format %d is reserved", s.video_format);
    }

    void gop(size_t offset) {
        leave_picture(offset);
        if (level_ == Level::Start) return;
        if (expect_sequence_extension_) expect_sequence_extension_ = false;
        if (pending_field_) violation("GOP header at byte %zu between the two fields of a frame", offset);
        if (level_ == Level::Gop) violation("GOP header at byte %zu follows another GOP header", offset);
        // Has to run before the new GOP is added, because it judges the last entry of gops and the
        // pictures from its first_picture to the end.
        check_gop_temporal_references();
        CheckedGop g;
        g.offset = offset;
        g.drop_frame_flag = int(get(1));
        g.hours = int(get(5));
        g.minutes = int(get(6));
        marker("time code");
        g.seconds = int(get(6));
        g.pictures = int(get(6));
        g.closed_gop = int(get(1));
        g.broken_link = int(get(1));
        // The index the next picture will get; it equals the size of the list when the GOP turns
        // out to have no pictures.
        g.first_picture = int(res_.pictures.size());
        if (g.hours > 23 || g.minutes > 59 || g.seconds > 59 || g.pictures > 59)
            violation("GOP header at byte %zu: time code %d:%d:%d:%d out of range", offset, g.hours, g.minutes, g.seconds,
                      g.pictures);
        res_.gops.push_back(g);
        level_ = Level::Gop;
        picture_needs_i_ = true;
        gop_frames_ = 0;
    }

    void check_gop_temporal_references() {
        // Without a GOP header there is no group to number against, so such pictures are not
        // examined.
        if (res_.gops.empty()) return;
        const CheckedGop &g = res_.gops.back();
        std::vector<int> refs;
        for (size_t i = size_t(g.first_picture); i < res_.pictures.size(); ++i) {
            const CheckedPicture &p = res_.pictures[i];
            // The two fields of a frame share one temporal reference. The second is compared with
            // the picture before it and left out of the list, where it would look like a
            // duplicate.
            if (p.second_field) {
                if (i > 0 && res_.pictures[i - 1].temporal_reference != p.temporal_reference)
                    violation("second field at byte %zu: temporal_reference %d differs from its first field's %d",
                              p.offset, p.temporal_reference, res_.pictures[i - 1].temporal_reference);
                continue;
            }
            refs.push_back(p.temporal_reference);
        }
        // The references count frames in display order while pictures come in coding order, so
        // they are sorted first. 0, 3, 1, 2 sorts to 0, 1, 2, 3 and passes; 0, 3, 1, 1 sorts to 0,
        // 1, 1, 3 and fails at index 2. Gaps and duplicates both show up this way.
        std::vector<int> sorted = refs;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; k < sorted.size(); ++k)
            if (sorted[k] != int(k)) {
                violation("GOP at byte %zu: temporal references are not 0..%zu once each", g.offset, sorted.size() - 1);
                return;
            }
    }

    void picture(size_t offset) {
        leave_picture(offset);
        if (expect_sequence_extension_) expect_sequence_extension_ = false;
        if (level_ == Level::Sequence && !res_.mpeg2)
            violation("MPEG-1 picture at byte %zu without a GOP header after the sequence header", offset);
        CheckedPicture p;
        p.offset = offset;
        p.gop = int(res_.gops.size()) - 1;
        p.temporal_reference = int(get(10));
        p.picture_coding_type = int(get(3));
        p.vbv_delay = int(get(16));
        if (p.picture_coding_type == 2 || p.picture_coding_type == 3) {
            p.full_pel_forward_vector = int(get(1));
            p.forward_f_code = int(get(3));
        }
        if (p.picture_coding_type == 3) {
            p.full_pel_backward_vector = int(get(1));
            p.backward_f_code = int(get(3));
        }
        int extra = 0;
        // A 1 bit announces one more byte and a 0 bit ends the list. The limit stops a damaged
        // header from being read on through the stream; parse() then looks for the next start
        // code.
        while (get(1) == 1) {
            get(8);
            ++extra;
            if (extra > 64) break;
        }
        if (extra && res_.mpeg2) violation("picture at byte %zu: extra_information_picture in an MPEG-2 stream", offset);
        if (p.picture_coding_type < 1 || p.picture_coding_type > 3)
            violation("picture at byte %zu: picture_coding_type %d", offset, p.picture_coding_type);
        bool fwd = p.picture_coding_type == 2 || p.picture_coding_type == 3;
        bool bwd = p.picture_coding_type == 3;
        if (res_.mpeg2) {
            // MPEG-2 carries the vector ranges in the picture coding extension, so the old fields
            // hold fixed values here: 0 for the full-pel flag and binary 111, which is 7, for the
            // f_code.
            if ((fwd && (p.full_pel_forward_vector != 0 || p.forward_f_code != 7)) ||
                (bwd && (p.full_pel_backward_vector != 0 || p.backward_f_code != 7)))
                violation("MPEG-2 picture at byte %zu: header f_code fields are not 0 and 111", offset);
        } else {
            if ((fwd && p.forward_f_code == 0) || (bwd && p.backward_f_code == 0))
                violation("picture at byte %zu: f_code 0", offset);
        }
        int mode = p.vbv_delay == 0xFFFF ? 1 : 0;
        // The first picture sets the mode. After a change the new mode becomes the reference, so a
        // single odd picture in the middle gives two reports, one on the way in and one on the way
        // back.
        if (vbv_mode_ >= 0 && mode != vbv_mode_)
            violation("picture at byte %zu: vbv_delay 0x%04X mixes constant-rate and variable-rate pictures", offset,
                      p.vbv_delay);
        vbv_mode_ = mode;
        // The rule rests while a second field is due; a GOP or sequence header between two fields
        // is reported by its own handler.
        if (picture_needs_i_ && p.picture_coding_type != 1 && !pending_field_)
            violation("picture at byte %zu: the first picture after a GOP or sequence header is type %d, not I", offset,
                      p.picture_coding_type);
        picture_needs_i_ = false;
        res_.pictures.push_back(p);
        level_ = Level::Picture;
        if (!res_.mpeg2) level_ = Level::PictureExt;
    }

    void picture_coding_extension(size_t offset) {
        CheckedPicture &p = *pic();
        const CheckedSequence *s = seq();
        p.has_coding_extension = true;
        // The first index is the direction, 0 forward and 1 backward; the second is the component,
        // 0 horizontal and 1 vertical.
        for (int d = 0; d < 2; ++d)
            for (int c = 0; c < 2; ++c) p.f_code[d][c] = int(get(4));
        p.intra_dc_precision = int(get(2));
        p.picture_structure = int(get(2));
        p.top_field_first = int(get(1));
        p.frame_pred_frame_dct = int(get(1));
        p.concealment_motion_vectors = int(get(1));
        p.q_scale_type = int(get(1));
        p.intra_vlc_format = int(get(1));
        p.alternate_scan = int(get(1));
        p.repeat_first_field = int(get(1));
        p.chroma_420_type = int(get(1));
        p.progressive_frame = int(get(1));
        p.composite_display_flag = int(get(1));
        // These 20 bits describe the composite signal (1 + 3 + 1 + 7 + 8 bits) and are skipped
        // without a check.
        if (p.composite_display_flag) get(20);
        int type = p.picture_coding_type;
        bool used[2] = {type == 2 || type == 3, type == 3};
        for (int d = 0; d < 2; ++d)
            for (int c = 0; c < 2; ++c) {
                int f = p.f_code[d][c];
                if (used[d] ? (f < 1 || f > 9) : f != 15)
                    violation("picture at byte %zu: f_code[%d][%d] = %d", p.offset, d, c, f);
            }
        if (p.picture_structure == 0) violation("picture at byte %zu: picture_structure 0", p.offset);
        if (p.picture_structure != 3) {
            if (p.top_field_first || p.repeat_first_field || p.frame_pred_frame_dct || p.progressive_frame)
                violation("field picture at byte %zu: top_field_first %d repeat_first_field %d frame_pred_frame_dct %d "
                          "progressive_frame %d (all must be 0)",
                          p.offset, p.top_field_first, p.repeat_first_field, p.frame_pred_frame_dct,
                          p.progressive_frame);
        }
        if (s) {
            if (s->progressive_sequence) {
                if (p.picture_structure != 3 || !p.progressive_frame || !p.frame_pred_frame_dct)
                    violation("picture at byte %zu of a progressive sequence is not a progressive frame picture "
                              "with frame_pred_frame_dct", p.offset);
                // In a progressive sequence the two flags together say how often the frame is
                // shown: neither for once, repeat_first_field for twice and both for three times.
                // top_field_first alone has no meaning.
                if (p.top_field_first && !p.repeat_first_field)
                    violation("picture at byte %zu: top_field_first without repeat_first_field in a progressive sequence",
                              p.offset);
            } else if (!p.progressive_frame && p.repeat_first_field) {
                violation("picture at byte %zu: repeat_first_field in a frame that is not progressive", p.offset);
            }
            if (s->chroma_format == 1 && p.chroma_420_type != p.progressive_frame)
                violation("picture at byte %zu: chroma_420_type %d differs from progressive_frame %d", p.offset,
                          p.chroma_420_type, p.progressive_frame);
            if (s->chroma_format != 1 && p.chroma_420_type)
                violation("picture at byte %zu: chroma_420_type set outside 4:2:0", p.offset);
        }
        if (type == 1 && p.concealment_motion_vectors == 0) {
            // allowed
        }
        // Field pairing.
        if (p.picture_structure == 1 || p.picture_structure == 2) {
            // With no field pending, this one opens a frame, and its parity and type are kept for
            // its partner. Otherwise it must have the other parity and a matching type, and it
            // closes the pair whether or not a violation was found.
            if (pending_field_) {
                if (p.picture_structure == pending_field_)
                    violation("field picture at byte %zu has the parity of the first field of its frame", p.offset);
                bool type_ok = pending_field_type_ == 1 ? (type == 1 || type == 2) : type == pending_field_type_;
                if (!type_ok)
                    violation("second field at byte %zu: type %d after a first field of type %d", p.offset, type,
                              pending_field_type_);
                pending_field_ = 0;
                p.second_field = true;
            } else {
                pending_field_ = p.picture_structure;
                pending_field_type_ = type;
            }
        } else if (pending_field_) {
            violation("frame picture at byte %zu where the second field of a frame belongs", p.offset);
            // Gives up waiting, so that one missing field is not reported again at every later
            // picture.
            pending_field_ = 0;
        }
        (void)offset;
    }

    void user_data(size_t offset) {
        CheckedUserData u;
        u.offset = offset;
        u.after = last_code_;
        // Index of the picture whose header this follows; -1 for user data at sequence or GOP
        // level.
        u.picture = (level_ == Level::Picture || level_ == Level::PictureExt) ? int(res_.pictures.size()) - 1 : -1;
        if (level_ == Level::Slices) violation("user data at byte %zu among slices", offset);
        if (level_ == Level::Picture && res_.mpeg2)
            violation("user data at byte %zu between a picture header and its coding extension", offset);
        if (expect_sequence_extension_) expect_sequence_extension_ = false;
        // The bytes up to the next start code prefix.
        int zeros = 0;
        bool emulated = false;
        std::vector<uint8_t> bytes;
        // Stops in front of the next prefix 00 00 01 and leaves it unread for parse().
        while (!r_.at_end() && r_.show(24) != 1) {
            uint8_t b = uint8_t(get(8));
            bytes.push_back(b);
        }
        while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();  // zero stuffing
        // Counts zero bits across byte borders, since a start code prefix begins with 23 of them.
        // In 80 00 00 the first byte ends in 7 zero bits, and the two zero bytes raise the count
        // to 7 + 8 + 8 = 23.
        for (uint8_t b : bytes) {
            if (b == 0) {
                zeros += 8;
            } else {
                // Adds the leading zero bits of the byte: __builtin_clz works on 32 bits, so the
                // upper 24 are taken off. Both builtins are undefined for 0, which is why zero
                // bytes have their own branch. The count then restarts with the trailing zeros of
                // this byte.
                zeros += __builtin_clz(uint32_t(b)) - 24;
                if (zeros >= 23) emulated = true;
                zeros = __builtin_ctz(uint32_t(b));
            }
            if (zeros >= 23) emulated = true;
        }
        if (emulated) violation("user data at byte %zu contains 23 zero bits in a row (start code emulation)", offset);
        if (u.picture >= 0) res_.pictures[size_t(u.picture)].user_data_count++;
        u.bytes = std::move(bytes);
        res_.user_data.push_back(std::move(u));
    }

    void slice(uint32_t code, size_t offset) {
        CheckedPicture *p = pic();
        const CheckedSequence *s = seq();
        if (!p || !s || !(level_ == Level::PictureExt || level_ == Level::Slices)) {
            if (level_ == Level::Picture)
                violation("slice at byte %zu before the picture coding extension", offset);
            else
                violation("slice at byte %zu outside a picture", offset);
            // A misplaced slice is still read when a picture and a sequence are known, so that its
            // own errors are found too.
            if (!p || !s) return;
        }
        CheckedSlice sl;
        sl.offset = offset;
        int row = int(code) - 1;
        if (s->vertical_size > 2800) {
            if (!res_.mpeg2) violation("MPEG-1 picture taller than 2800 lines");
            // The 175 slice codes reach 175 * 16 = 2800 lines. A taller picture has three more
            // bits for the row: code 0x01 with an extension of 1 is row 0 + 128 = 128.
            row += int(get(3)) << 7;
        } else if (code > 0xAF) {
            violation("slice_vertical_position %u", code);
        }
        sl.row = row;
        int mb_rows = mb_rows_of(*p, *s);
        if (row >= mb_rows)
            violation("slice at byte %zu: macroblock row %d beyond the picture's %d rows", offset, row, mb_rows);
        sl.quantiser_scale_code = int(get(5));
        if (sl.quantiser_scale_code == 0) violation("slice at byte %zu: quantiser_scale_code 0", offset);
        bool extra = false;
        // The bit is only looked at, because a 0 here is already the end mark that the loop below
        // reads. A 1 is followed by the intra_slice bit and 7 reserved bits.
        if (res_.mpeg2 && r_.show(1) == 1) {
            get(1);  // intra_slice_flag
            get(1);  // intra_slice
            if (get(7) != 0) violation("slice at byte %zu: reserved_bits not 0", offset);
        }
        while (get(1) == 1) {
            sl.extra_information.push_back(uint8_t(get(8)));
            extra = true;
            if (sl.extra_information.size() > 4096) break;
        }
        if (extra && res_.mpeg2) violation("slice at byte %zu: extra_bit_slice 1 is reserved", offset);
        int mb_width = (s->horizontal_size + 15) / 16;
        if (opt_.parse_macroblocks) {
            macroblocks(*p, *s, sl, offset);
        } else {
            // Just the first address increment is decoded in this mode; parse() passes over the
            // rest of the slice while it searches for the next start code.
            sl.first_column = first_increment() - 1;
        }
        if (sl.first_column < 0 || sl.first_column >= mb_width)
            violation("slice at byte %zu: first macroblock column %d (picture is %d macroblocks wide)", offset,
                      sl.first_column, mb_width);
        // Added even when its macroblocks could not be read to the end, so that the row counts as
        // present in end_of_picture_checks().
        p->slices.push_back(sl);
        level_ = Level::Slices;
    }


    // The macroblock layer of one slice, up to the next start code.
    void macroblocks(const CheckedPicture &p, const CheckedSequence &s, CheckedSlice &sl, size_t offset) {
        // Follows the syntax bit by bit without rebuilding vectors or samples: what counts is that
        // each code exists and that the lengths add up. After an invalid code the position of the
        // next one is unknown, so the slice is given up and parse() goes on at the next start
        // code.
        const VlcSet &t = vlc_set();
        const bool mpeg2 = res_.mpeg2;
        const int mb_width = (s.horizontal_size + 15) / 16;
        const int type = p.picture_coding_type;
        const bool frame = p.picture_structure == 3;
        const int chroma = mpeg2 ? s.chroma_format : 1;
        // Four luma blocks, plus two chroma blocks for 4:2:0, four for 4:2:2 or eight for 4:4:4.
        const int blocks = chroma == 2 ? 8 : (chroma == 3 ? 12 : 6);
        // MPEG-1 has one f_code per direction, which is entered for both components so that the
        // vector code below works the same way for both standards.
        int f_code[2][2];
        for (int d = 0; d < 2; ++d)
            for (int c = 0; c < 2; ++c)
                f_code[d][c] = mpeg2 ? p.f_code[d][c] : (d == 0 ? p.forward_f_code : p.backward_f_code);
        // Starts one macroblock ahead of the row, so that an increment of 1 lands on column 0. In
        // row 2 of a picture 45 wide it is 89, and the first step makes it 90.
        int address = sl.row * mb_width - 1;
        bool first = true, previous_intra = false;
        auto fail = [&](const char *what) {
            violation("slice at byte %zu: %s at macroblock %d of row %d", offset, what, address - sl.row * mb_width, sl.row);
        };
        // The bound ends the loop on damaged data that keeps decoding as something.
        for (int guard = 0; guard < 1 << 20; ++guard) {
            if (r_.at_end()) {
                fail("stream ends inside the slice");
                return;
            }
            // 23 zero bits occur only ahead of a start code. The test is left out for the first
            // macroblock, because a slice must contain at least one.
            if (!first && r_.show(23) == 0) break;  // next start code
            // address increment
            int inc = 0, v = 0;
            for (;;) {
                if (!t.increment.decode(r_, v)) {
                    fail("invalid macroblock_address_increment");
                    return;
                }
                // Each escape adds 33 and another code follows: an escape and then the code for 2
                // make an increment of 35.
                if (v == 100) inc += 33;
                else if (v == 101) {
                    if (mpeg2) fail("macroblock_stuffing in an MPEG-2 stream");
                } else {
                    inc += v;
                    break;
                }
            }
            if (first) {
                // The first increment gives the starting column, so macroblocks ahead of it are
                // not counted as skipped; from the second on, an increment of n means n - 1
                // skipped macroblocks.
                sl.first_column = inc - 1;
            } else if (inc > 1) {
                sl.skipped += inc - 1;
                if (type == 1) fail("skipped macroblocks in an I picture");
                // A skipped macroblock in a B picture takes over the prediction of the one before
                // it, and an intra macroblock has none to pass on.
                if (type == 3 && previous_intra) fail("skipped macroblock after an intra macroblock in a B picture");
            }
            address += inc;
            // MPEG-1 is left out, since its slices may continue in the next row.
            if (mpeg2 && address >= (sl.row + 1) * mb_width) {
                fail("slice runs past the end of its row");
                return;
            }
            first = false;
            // macroblock_type
            const vlc::MacroblockTypeRow *row = nullptr;
            // Each picture type has its own table of macroblock types. row stays null when the
            // code does not match or the picture type is none of the three.
            if (type == 1 && t.type_i.decode(r_, v)) row = &vlc::macroblock_type_i[v];
            else if (type == 2 && t.type_p.decode(r_, v)) row = &vlc::macroblock_type_p[v];
            else if (type == 3 && t.type_b.decode(r_, v)) row = &vlc::macroblock_type_b[v];
            if (!row) {
                fail("invalid macroblock_type");
                return;
            }
            bool intra = row->intra, fwd = row->forward, bwd = row->backward, pattern = row->pattern;
            int motion_type = 2;  // frame-based / field-based
            if (mpeg2 && (fwd || bwd)) {
                // The two bits are left out when frame_pred_frame_dct already implies frame
                // prediction. In a frame picture 1 means field and 2 frame prediction; in a field
                // picture 1 means field prediction and 2 two vectors for halves of 16x8. 3 is dual
                // prime in both.
                if (!frame || !p.frame_pred_frame_dct) motion_type = int(get(2));
                if (motion_type == 0) fail("reserved motion type 0");
                if (motion_type == 3 && (type != 2)) fail("dual prime outside a P picture");
            }
            if (mpeg2 && frame && !p.frame_pred_frame_dct && (intra || pattern)) get(1);  // dct_type
            if (row->quant) {
                const int code = int(get(5));
                if (code == 0) fail("quantiser_scale_code 0");
                sl.macroblock_quantiser_codes.push_back(code);
            }
            // motion vectors
            bool concealment = intra && mpeg2 && p.concealment_motion_vectors;
            // Reads the vectors of one direction, 0 forward or 1 backward, and returns false once
            // a failure has been reported. There are two for field prediction in a frame picture
            // and for 16x8 prediction in a field picture, and one otherwise.
            auto vectors = [&](int d) {
                int count = 1;
                bool field_format = !frame, dual = false;
                if (!intra && mpeg2) {
                    if (frame) {
                        field_format = motion_type != 2;
                        count = motion_type == 1 ? 2 : 1;
                    } else {
                        count = motion_type == 2 ? 2 : 1;
                    }
                    dual = motion_type == 3;
                }
                for (int k = 0; k < count; ++k) {
                    // Dual prime has no select bit, as the fields it refers to are implied by the
                    // mode.
                    if (field_format && !dual) get(1);  // motion_vertical_field_select
                    for (int c = 0; c < 2; ++c) {
                        int code = 0;
                        if (!t.motion.decode(r_, code)) {
                            fail("invalid motion_code");
                            return false;
                        }
                        int fc = f_code[d][c];
                        if (fc < 1 || fc > 9) {
                            fail("motion vector with an unusable f_code");
                            return false;
                        }
                        // The motion code gives the coarse step and f_code - 1 further bits the
                        // remainder: an f_code of 3 adds 2 bits. Motion code 0 is a zero
                        // difference and has no remainder.
                        if (fc > 1 && code != 0) get(uint32_t(fc - 1));
                        if (dual && !t.dmv.decode(r_, v)) {
                            fail("invalid dmvector");
                            return false;
                        }
                    }
                }
                return true;
            };
            if ((fwd || concealment) && !vectors(0)) return;
            if (bwd && !vectors(1)) return;
            if (concealment && get(1) != 1) fail("concealment marker bit 0");
            // coded block pattern
            uint32_t coded = 0;
            if (intra) {
                coded = (1u << blocks) - 1;
            } else if (pattern) {
                if (!t.cbp.decode(r_, v)) {
                    fail("invalid coded_block_pattern");
                    return;
                }
                if (v == 0 && !mpeg2) fail("coded_block_pattern 0 in an MPEG-1 stream");
                // The six pattern bits move up to make room for the additional chroma blocks, so
                // that the top bit belongs to the first block. In 4:2:2 a pattern of 32 becomes
                // 128, and additional bits 01 make it 129: the first luma and the last chroma
                // block are coded.
                coded = uint32_t(v) << (blocks - 6);
                if (chroma == 2) coded |= get(2);
                if (chroma == 3) coded |= get(6);
            }
            for (int b = 0; b < blocks; ++b) {
                if (!(coded & (1u << (blocks - 1 - b)))) continue;
                // intra_vlc_format selects the second coefficient table for intra macroblocks
                // only; others stay with the first.
                if (!block(intra, b < 4, intra && mpeg2 && p.intra_vlc_format ? 1 : 0, mpeg2, fail)) return;
            }
            previous_intra = intra;
            sl.macroblocks++;
            sl.last_column = address - sl.row * mb_width;
        }
        if (!mpeg2) sl.last_column = -1;  // MPEG-1 slices may run over rows
    }

    // Reads one block up to its end code. position is the number of scan places used so far. A
    // code that cannot be decoded or a 65th coefficient returns false and ends the slice; a
    // forbidden level is reported but reading goes on, since its length is known.
    template <typename Fail>
    bool block(bool intra, bool luma, int table, bool mpeg2, Fail &fail) {
        const VlcSet &t = vlc_set();
        int v = 0, position = 0;
        // An intra block opens with a DC size and that many bits of difference, none for size 0.
        // In other blocks an end code cannot come first, because a coded block has at least one
        // coefficient; this leaves room for a shorter code in the first place.
        if (intra) {
            if (!(luma ? t.dc_luma : t.dc_chroma).decode(r_, v)) {
                fail("invalid DC size");
                return false;
            }
            if (v > 0) get(uint32_t(v));
            position = 1;
        } else if (r_.show(1) == 1) {
            // first coefficient: "1s" is run 0, level 1
            get(2);
            position = 1;
        }
        for (;;) {
            if (!t.coef[table].decode(r_, v)) {
                fail("invalid DCT coefficient code");
                return false;
            }
            if (v == kEndOfBlockValue) return true;
            int run, level;
            if (v == kEscapeValue) {
                run = int(get(6));
                if (mpeg2) {
                    level = int(get(12));
                    // The level has 12 bits in two's complement, so 2048 stands for -2048, which
                    // is not allowed, just as 0 is not.
                    if (level == 0 || level == 2048) fail("forbidden escape level");
                } else {
                    // One byte covers -127 to 127, while 0 and 128 announce a second byte for
                    // larger values. 200 alone is -56, 0 followed by 200 is 200, and 128 followed
                    // by 56 is 56 - 256 = -200.
                    level = int(get(8));
                    if (level == 0) level = int(get(8));
                    else if (level == 128) level = int(get(8)) - 256;
                    else if (level > 128) level -= 256;
                    if (level == 0) fail("forbidden escape level");
                }
            } else {
                // Adding 2048 rounds to the nearest run, which a negative level needs: run 2 with
                // level -3 is 8189, and 8189 >> 12 would give 1, but (8189 + 2048) >> 12 gives 2
                // and the level 8189 - 8192 = -3.
                run = (v + 2048) >> 12;  // v = run * 4096 + level, |level| <= 40
                level = v - run * 4096;
            }
            // The run of zeros and the coefficient itself. With position 1 after the DC value, a
            // run of 62 reaches exactly 64 and is accepted; a run of 63 reaches 65.
            position += run + 1;
            if (position > 64) {
                fail("more than 64 coefficients in a block");
                return false;
            }
        }
    }

    // The first macroblock_address_increment of a slice, escapes (and MPEG-1 stuffing)
    // included; -1 when it cannot be decoded.
    int first_increment() {
        // The codes for 1 to 33 written as bit strings, indexed by the increment; index 0 has no
        // code.
        static const char *const codes[34] = {
            nullptr,        "1",           "011",         "010",         "0011",        "0010",
            "00011",        "00010",       "0000111",     "0000110",     "00001011",    "00001010",
            "00001001",     "00001000",    "00000111",    "00000110",    "0000010111",  "0000010110",
            "0000010101",   "0000010100",  "0000010011",  "0000010010",  "00000100011", "00000100010",
            "00000100001",  "00000100000", "00000011111", "00000011110", "00000011101", "00000011100",
            "00000011011",  "00000011010", "00000011001", "00000011000"};
        int total = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            // Escape and stuffing are both 11 bits long, so one look decides between them before
            // the table is searched.
            uint32_t next11 = r_.show(11);
            if (next11 == 0x008) {  // macroblock_escape
                get(11);
                total += 33;
                continue;
            }
            if (next11 == 0x00F) {  // macroblock_stuffing (MPEG-1)
                if (res_.mpeg2) violation("macroblock_stuffing in an MPEG-2 stream");
                get(11);
                continue;
            }
            for (int inc = 1; inc <= 33; ++inc) {
                uint32_t len = uint32_t(std::strlen(codes[inc]));
                uint32_t value = 0;
                // Turns the string into a number to compare with the same count of bits from the
                // stream: 0011 becomes 3 and is compared with 4 bits.
                for (uint32_t i = 0; i < len; ++i) value = (value << 1) | uint32_t(codes[inc][i] == '1');
                if (r_.show(len) == value) {
                    get(len);
                    return total + inc;
                }
            }
            // slice() subtracts 1, so the failure arrives there as column -2 and is reported as
            // outside the picture.
            return -1;
        }
        return -1;
    }

    void sequence_end(size_t offset) {
        leave_picture(offset);
        if (pending_field_) violation("sequence end at byte %zu after an unpaired field", offset);
        res_.has_sequence_end = true;
        // Start codes after this are reported by parse(), and finish() leaves out the steps for a
        // stream that simply stops.
        level_ = Level::End;
    }

    // Does for the end of the data what leave_picture() does at a header, and also runs after an
    // exception. The last GOP is checked here because no later GOP header will do it.
    void finish() {
        if (level_ == Level::Slices) end_of_picture_checks();
        if (level_ != Level::End) close_picture(res_.stream_size);
        if (res_.sequences.empty()) violation("no sequence header");
        if (res_.pictures.empty()) violation("no pictures");
        if (pending_field_ && level_ != Level::End) violation("stream ends after an unpaired field");
        check_gop_temporal_references();
        if (opt_.require_sequence_end && !res_.has_sequence_end) violation("no sequence end code");
        if (!res_.sequences.empty()) {
            if (res_.mpeg2 && opt_.check_profile_level) check_profile_level();
            if (!res_.mpeg2) check_constrained_parameters();
        }
    }

    // Measures the first sequence header only; compare_with_first() has already reported repeated
    // headers whose values differ. An unknown profile and level ends the check, as there are no
    // limits to compare with.
    void check_profile_level() {
        const CheckedSequence &s = res_.sequences.front();
        LevelLimits l{};
        int profile = 0, max_dc = 2;
        bool allow_422 = false, allow_b = true;
        if (!limits_for(s.profile_and_level_indication, l, profile, max_dc, allow_422, allow_b)) {
            violation("profile_and_level_indication 0x%02X is not a known profile and level", s.profile_and_level_indication);
            return;
        }
        int pli = s.profile_and_level_indication;
        if (s.horizontal_size > l.width || s.vertical_size > l.height)
            violation("%dx%d exceeds the level's %dx%d (0x%02X)", s.horizontal_size, s.vertical_size, l.width, l.height, pli);
        if (s.frame_rate_code > l.frame_rate_code)
            violation("frame_rate_code %d exceeds the level (0x%02X)", s.frame_rate_code, pli);
        double samples = double(s.horizontal_size) * s.vertical_size * frame_rate_of(s.frame_rate_code);
        // The factor leaves 0.01 percent for rounding with fractional frame rates. 720x576 at 25
        // pictures gives 10368000, exactly the limit of Main profile at Main Level.
        if (samples > double(l.samples_per_second) * 1.0001)
            violation("luminance sample rate %.0f exceeds the level's %lld (0x%02X)", samples,
                      static_cast<long long>(l.samples_per_second), pli);
        // Widened before the multiplication, because a bit_rate_value of up to 30 bits times 400
        // does not fit in 32 bits.
        if (int64_t(s.bit_rate_value) * 400 > l.bit_rate)
            violation("bit rate %lld exceeds the level's %lld (0x%02X)", static_cast<long long>(int64_t(s.bit_rate_value) * 400),
                      static_cast<long long>(l.bit_rate), pli);
        if (int64_t(s.vbv_buffer_size) * 16384 > l.vbv_bits)
            violation("VBV buffer %lld bits exceeds the level's %lld (0x%02X)",
                      static_cast<long long>(int64_t(s.vbv_buffer_size) * 16384), static_cast<long long>(l.vbv_bits), pli);
        if (s.chroma_format == 3 || (s.chroma_format == 2 && !allow_422))
            violation("chroma_format %d not allowed in profile and level 0x%02X", s.chroma_format, pli);
        if (s.frame_rate_extension_n || s.frame_rate_extension_d)
            violation("frame_rate_extension set in profile and level 0x%02X", pli);
        // Stops at the first picture that breaks a limit, so an error that runs through the stream
        // gives one line instead of one per picture.
        for (const CheckedPicture &p : res_.pictures) {
            if (s.low_delay && p.picture_coding_type == 3) {
                violation("B picture at byte %zu in a low_delay sequence", p.offset);
                break;
            }
            if (!allow_b && p.picture_coding_type == 3) {
                violation("B picture at byte %zu in the Simple profile", p.offset);
                break;
            }
            if (p.intra_dc_precision > max_dc) {
                violation("picture at byte %zu: intra_dc_precision %d exceeds the profile", p.offset, p.intra_dc_precision);
                break;
            }
            bool bad = false;
            for (int d = 0; d < 2; ++d) {
                // 15 marks a direction that is not used, so it must not be taken for a range above
                // the limit.
                if (p.f_code[d][0] != 15 && p.f_code[d][0] > l.f_code_h) bad = true;
                if (p.f_code[d][1] != 15 && p.f_code[d][1] > l.f_code_v) bad = true;
            }
            if (bad) {
                violation("picture at byte %zu: f_code beyond the level's %d/%d", p.offset, l.f_code_h, l.f_code_v);
                break;
            }
        }
    }

    void check_constrained_parameters() {
        const CheckedSequence &s = res_.sequences.front();
        // The limits bind only a stream that claims to keep them by setting the flag.
        if (!s.constrained_parameters_flag) return;
        int mbw = (s.horizontal_size + 15) / 16, mbh = (s.vertical_size + 15) / 16;
        double rate = frame_rate_of(s.frame_rate_code);
        // 396 macroblocks are 352x288 (22 * 18) and may come 25 times a second. 352x240 has 22 *
        // 15 = 330, and at 30 pictures it reaches the same 9900 a second. 4640 * 400 is 1856000
        // bit/s, and 20 * 16384 is 327680 bits.
        if (s.horizontal_size > 768 || s.vertical_size > 576 || mbw * mbh > 396 || mbw * mbh * rate > 396 * 25 ||
            rate > 30 || s.bit_rate_value > 4640 || s.vbv_buffer_size > 20)
            violation("constrained_parameters_flag set for a sequence outside the constrained parameters");
        for (const CheckedPicture &p : res_.pictures)
            if ((p.forward_f_code > 4) || (p.backward_f_code > 4)) {
                violation("constrained parameters: f_code above 4 at byte %zu", p.offset);
                break;
            }
    }
};

}  // namespace

// One violation per line, each with a line feed; empty when none was found.
std::string StreamCheckResult::report() const {
    std::string s;
    for (const std::string &v : violations) {
        s += v;
        s += '\n';
    }
    return s;
}

// Two field pictures in a row make one frame, and a frame picture drops a lone field before it. A
// pair of fields, a frame and one more field therefore count as 2.
int StreamCheckResult::frame_count() const {
    int frames = 0;
    int fields = 0;
    for (const CheckedPicture &p : pictures) {
        if (p.picture_structure == 3) {
            ++frames;
            fields = 0;
        } else if (++fields == 2) {
            ++frames;
            fields = 0;
        }
    }
    return frames;
}

// The checker reads directly from the caller's bytes, which stay in place during the call. Faults
// in the stream come back as violations in the result.
StreamCheckResult check_stream(const std::vector<uint8_t> &stream, const StreamCheckOptions &options) {
    Checker c(stream, options);
    return c.run();
}

// A file that cannot be opened gives a result with one violation and no pictures, so the caller
// can treat it like a faulty stream.
StreamCheckResult check_stream_file(const std::string &path, const StreamCheckOptions &options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        StreamCheckResult r;
        r.violations.push_back("cannot open " + path);
        return r;
    }
    // istreambuf_iterator takes every byte as it is, white space included. The extra parentheses
    // keep the line from being read as a function declaration.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return check_stream(data, options);
}
