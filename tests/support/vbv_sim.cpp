#include "support/vbv_sim.h"

#include <algorithm>
#include <cmath>

namespace vbvsim {

Result simulate(const std::vector<Picture>& pictures, const Params& params) {
    Result r;
    if (pictures.empty()) {
        r.error = "no pictures";
        return r;
    }
    if (!(params.bit_rate > 0.0)) {
        r.error = "no bit rate";
        return r;
    }
    if (pictures[0].vbv_delay == 0xFFFF) {
        r.error = "first picture has no vbv_delay (variable bit rate)";
        return r;
    }
    const double R = params.bit_rate;
    uint64_t total = 0;
    for (const Picture& p : pictures) total += p.bits;
    r.total_bits = total;
    const double last_arrival = double(total) / R;

    uint64_t unit_start = 0;   // first bit of the current unit
    double removal = 0.0;
    for (size_t n = 0; n < pictures.size(); ++n) {
        const Picture& p = pictures[n];
        const double start_code_arrival = double(unit_start + p.start_code_end) / R;
        if (n == 0)
            removal = start_code_arrival + p.vbv_delay / 90000.0;
        else
            removal += pictures[n - 1].duration;
        PictureResult pr;
        pr.removal_time = removal;
        pr.implied_vbv_delay = (removal - start_code_arrival) * 90000.0;
        if (n > 0 && p.vbv_delay != 0xFFFF)
            r.max_vbv_delay_error = std::max(r.max_vbv_delay_error, std::fabs(pr.implied_vbv_delay - p.vbv_delay));
        const double arrived = removal >= last_arrival ? double(total) : removal * R;
        const uint64_t unit_end = unit_start + p.bits;
        pr.occupancy_before = arrived - double(unit_start);
        pr.occupancy_after = pr.occupancy_before - double(p.bits);
        // Allow a fraction of a bit for the floating-point arrival time.
        pr.underflow = arrived + 1e-6 < double(unit_end);
        pr.overflow = pr.occupancy_before > double(params.vbv_size_bits) + 1e-6;
        if (pr.underflow) ++r.underflows;
        if (pr.overflow) ++r.overflows;
        r.max_occupancy = std::max(r.max_occupancy, pr.occupancy_before);
        r.pictures.push_back(pr);
        unit_start = unit_end;
    }
    r.ok = true;
    return r;
}

Result simulate_variable(const std::vector<Picture>& pictures, const Params& params) {
    Result r;
    if (pictures.empty()) {
        r.error = "no pictures";
        return r;
    }
    if (!(params.bit_rate > 0.0) || params.vbv_size_bits == 0) {
        r.error = "no bit rate or buffer size";
        return r;
    }
    const double R = params.bit_rate, size = double(params.vbv_size_bits);
    double total = 0;
    for (const Picture& p : pictures) total += double(p.bits);
    r.total_bits = uint64_t(total);
    double arrived = 0, removed = 0;  // bits in so far; bits taken out so far
    // First removal: when the buffer is full or everything has arrived.
    double t = std::min(size, total) / R;
    arrived = std::min(size, total);
    for (size_t n = 0; n < pictures.size(); ++n) {
        if (n > 0) {
            // Fill at the bit rate while there is room and data, until the removal.
            const double dt = pictures[n - 1].duration;
            const double room = size - (arrived - removed);
            arrived += std::min({R * dt, room, total - arrived});
            t += dt;
        }
        PictureResult pr;
        const double need = removed + double(pictures[n].bits);
        if (arrived + 1e-6 < need) {
            pr.underflow = true;
            ++r.underflows;
            // The decoder waits for the picture's last bit (the buffer is not full
            // meanwhile, so bits keep arriving at the full rate).
            t += (need - arrived) / R;
            arrived = need;
        }
        pr.removal_time = t;
        pr.occupancy_before = arrived - removed;
        removed = need;
        pr.occupancy_after = arrived - removed;
        r.max_occupancy = std::max(r.max_occupancy, pr.occupancy_before);
        r.pictures.push_back(pr);
    }
    r.ok = true;
    return r;
}

namespace {

// Reads fields MSB first from a byte range.
class Bits {
public:
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const size_t byte = pos_ >> 3;
            const int bit = byte < size_ ? (data_[byte] >> (7 - (pos_ & 7))) & 1 : 0;
            v = (v << 1) | uint32_t(bit);
            ++pos_;
        }
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

double frame_rate_of(int code) {
    static const double table[9] = {0.0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                    60000.0 / 1001.0, 60.0};
    return (code >= 1 && code <= 8) ? table[code] : 0.0;
}

struct RawPicture {
    size_t unit_start = 0;     // byte offset of the unit's first start code
    size_t start_code_end = 0; // byte offset just after the picture start code
    int type = 0;
    int vbv_delay = 0xFFFF;
    int structure = 3;
    int tff = 0;
    int rff = 0;
};

}  // namespace

bool parse_stream(const uint8_t* data, size_t size, StreamInfo* info, std::string* error) {
    StreamInfo out;
    std::vector<RawPicture> raw;
    bool have_sequence = false;
    bool in_picture = false;        // picture data seen since the last unit start
    size_t pending_unit = SIZE_MAX; // start of a unit opened by a sequence or GOP header
    uint32_t rate_value = 0, rate_ext = 0, vbv_value = 0, vbv_ext = 0;
    int frame_rate_code = 0;

    for (size_t i = 0; i + 3 < size; ++i) {
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) continue;
        const uint8_t code = data[i + 3];
        Bits b(data + i + 4, size - (i + 4));
        if (code == 0xB3 || code == 0xB8) {
            if (pending_unit == SIZE_MAX) pending_unit = i;
            in_picture = false;
            if (code == 0xB3) {
                b.get(12);
                b.get(12);
                b.get(4);
                frame_rate_code = int(b.get(4));
                rate_value = b.get(18);
                b.get(1);
                vbv_value = b.get(10);
                have_sequence = true;
            }
        } else if (code == 0x00) {
            RawPicture p;
            p.unit_start = pending_unit != SIZE_MAX ? pending_unit : i;
            pending_unit = SIZE_MAX;
            p.start_code_end = i + 4;
            b.get(10);
            p.type = int(b.get(3));
            p.vbv_delay = int(b.get(16));
            raw.push_back(p);
            in_picture = true;
        } else if (code == 0xB5) {
            const uint32_t id = b.get(4);
            if (id == 1) {
                out.mpeg2 = true;
                b.get(8);
                out.progressive_sequence = int(b.get(1));
                b.get(2);
                b.get(2);
                b.get(2);
                rate_ext = b.get(12);
                b.get(1);
                vbv_ext = b.get(8);
                out.low_delay = int(b.get(1));
            } else if (id == 8 && in_picture && !raw.empty()) {
                b.get(16);
                b.get(2);
                raw.back().structure = int(b.get(2));
                raw.back().tff = int(b.get(1));
                b.get(5);  // frame_pred_frame_dct .. alternate_scan
                raw.back().rff = int(b.get(1));
            }
        } else if (code == 0xB7) {
            // sequence_end_code: belongs to the last picture
        }
        i += 3;
    }
    if (!have_sequence) {
        if (error) *error = "no sequence header";
        return false;
    }
    if (raw.empty()) {
        if (error) *error = "no pictures";
        return false;
    }
    out.params.bit_rate = double(rate_value | (rate_ext << 18)) * 400.0;
    out.params.vbv_size_bits = uint64_t(vbv_value | (vbv_ext << 10)) * 16384u;
    out.frame_rate = frame_rate_of(frame_rate_code);
    if (!(out.frame_rate > 0.0)) {
        if (error) *error = "unknown frame_rate_code";
        return false;
    }
    const double frame = 1.0 / out.frame_rate;
    const double field = frame / 2.0;

    // Display span of a picture: the time it occupies on the display.
    auto display = [&](const RawPicture& p) {
        if (out.progressive_sequence) return p.rff ? (p.tff ? 3 * frame : 2 * frame) : frame;
        if (p.structure != 3) return field;
        return p.rff ? 3 * field : 2 * field;
    };
    const RawPicture* previous_anchor = nullptr;
    for (size_t n = 0; n < raw.size(); ++n) {
        const RawPicture& p = raw[n];
        Picture q;
        const size_t unit_end = n + 1 < raw.size() ? raw[n + 1].unit_start : size;
        q.bits = uint64_t(unit_end - p.unit_start) * 8;
        q.start_code_end = uint64_t(p.start_code_end - p.unit_start) * 8;
        q.vbv_delay = p.vbv_delay;
        q.picture_coding_type = p.type;
        // Removal of a B picture (or any picture without reordering) is followed
        // by the next one after its own display span; an I or P picture after
        // the span of the anchor displayed before it.
        const bool anchor = p.type == 1 || p.type == 2;
        if (!anchor || out.low_delay || p.structure != 3) {
            q.duration = display(p);
        } else {
            q.duration = previous_anchor ? display(*previous_anchor) : display(p);
        }
        if (anchor && p.structure == 3) previous_anchor = &raw[n];
        out.pictures.push_back(q);
    }
    *info = out;
    return true;
}

Result check_stream(const uint8_t* data, size_t size, StreamInfo* info) {
    StreamInfo local;
    std::string error;
    Result r;
    if (!parse_stream(data, size, &local, &error)) {
        r.error = error;
        return r;
    }
    r = simulate(local.pictures, local.params);
    if (info) *info = local;
    return r;
}

}  // namespace vbvsim
