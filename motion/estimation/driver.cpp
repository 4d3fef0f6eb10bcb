// Picture-level motion estimation driver: chooses the pass and the reference
// pictures of each picture (or field), runs the estimator into the picture's vector
// field, and sets the f_code values from the largest components, within what the
// stream may carry.
#include <algorithm>
#include <cstdio>

#include "records/session_values.h"
#include "records/sequence_records.h"
#include "records/internals.h"
#include "records/pipeline_state.h"
#include "foundation/debug_files.h"
#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/messages.h"
#include "input/frame_store.h"
#include "motion/estimation/fast_estimator.h"
#include "pelorix/encoder.h"

// The driver casts the macroblock record array to FmeVector and writes vectors straight into it,
// so both types must step through memory by the same number of bytes.
static_assert(sizeof(FmeVector) == sizeof(MacroblockRecord), "vector entries and macroblock records agree");

namespace {

Frame* store_picture(int32_t n) { return get_pic(picture_range_reader, n); }
// Holds the picture source in use. It is not null, since fme_set_picture_source puts store_picture
// back for a null argument, so the driver calls it without a test.
FmePictureSource g_source = store_picture;

void estimate_picture_hook(EncoderContext* context, int32_t picture_number, int32_t type, int32_t display_index,
                           int32_t gop_offset) {
    // The internals are read here to get the estimator, so both pointers must be tested before the
    // call; a null estimator is caught inside motion_estimation_picture.
    if (!context || !context->internals) return;
    motion_estimation_picture(context, context->internals->fast_estimator, picture_number, type, display_index,
                              gop_offset);
}

// The pipeline finds the estimator through its motion services from load time on.
struct Registrar {
    Registrar() { register_motion_estimation(); }
} registrar;

// Vector dump (developer aid): the file "mv.log" in the debug directory, else
// standard error; opened on first use and kept.
FILE* g_dump = nullptr;
bool g_dump_open = false;

FILE* dump_stream() {
    if (!g_dump_open) {
        // A failed open is remembered as standard error, so later dumps do not try the file again.
        g_dump = open_debug_file("mv.log", false);
        if (!g_dump) g_dump = stderr;
        g_dump_open = true;
    }
    return g_dump;
}

// Prints one line of 24 consecutive 16-bit values per macroblock in plain memory order, whatever
// pass filled the field. Macroblock 2 thus starts at value 48, and the lines do not follow the
// planes of the passes.
void dump_vectors(FILE* out, const FmeVector* field, int32_t macroblocks) {
    const int16_t* v = reinterpret_cast<const int16_t*>(field);
    // The widest value, "-32768 ", takes 7 characters: 4 for the prefix and 168 for 24 values
    // leave 2 bytes, enough for the terminator.
    char line[4 + 24 * 7 + 2];
    for (int32_t i = 0; i < macroblocks; ++i) {
        int pos = std::snprintf(line, sizeof line, "mv: ");
        for (int k = 0; k < 24; ++k)
            pos += std::snprintf(line + pos, sizeof line - size_t(pos), "%d ", int(v[24 * size_t(i) + k]));
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

// MPEG-1 carries one code per direction: the larger of the pair, at most 7.
int32_t fold_mpeg1(int32_t horizontal, int32_t vertical, const char* name) {
    int32_t f = std::max(horizontal, vertical);
    if (f > 7) {
        msg_info(kEncoderModuleTag, "Error: p->%s_f_code = %d (>7)", name, f);
        f = 7;
    }
    return f;
}

}  // namespace

void register_motion_estimation() { motion_services.estimate_picture = estimate_picture_hook; }

// Returns null both when construction throws and when it ends with valid() false, so a non-null
// result has all its tables. The caller owns the object and ends it with destroy_fast_estimator.
FastMotionEstimator* create_fast_estimator(int32_t m, int32_t prog, int32_t height, int32_t width, int32_t pic_st,
                                           int32_t threads, int32_t mmx, int32_t search_area) {
    register_motion_estimation();
    FastMotionEstimator* e = nullptr;
    try {
        e = new FastMotionEstimator(m, prog, height, width, pic_st, threads, mmx, search_area);
    } catch (...) {
        return nullptr;
    }
    // A table allocation that returns null does not throw; it leaves a complete object with
    // valid() false, whose destructor frees whatever was obtained.
    if (!e->valid()) {
        delete e;
        return nullptr;
    }
    return e;
}

void destroy_fast_estimator(FastMotionEstimator* estimator) { delete estimator; }

// Returns the previous source so that a caller can put it back later. The setting is shared by all
// contexts and takes effect at the next fetch.
FmePictureSource fme_set_picture_source(FmePictureSource source) {
    FmePictureSource old = g_source;
    g_source = source ? source : store_picture;
    return old;
}

// Finds the smallest code f with r at most 4 << f. A range of 20 fails against 8 and 16 and fits
// 32, giving 3. Above 2048 no code fits and 15 comes back, which the driver's caps then lower.
int32_t fme_f_code_for_range(int32_t r) {
    int32_t bound = 8;
    for (int32_t f = 1; f <= 9; ++f, bound *= 2)
        if (r <= bound) return f;
    return 15;
}

// Same search with half the bounds, for vertical components in interlaced frame pictures, where
// field vectors have only half the range of a code. A range of 20 passes 4, 8 and 16 and fits 32,
// giving 4 instead of 3.
int32_t fme_f_code_for_range_halved(int32_t r) {
    int32_t bound = 4;
    for (int32_t f = 1; f <= 9; ++f, bound *= 2)
        if (r <= bound) return f;
    return 15;
}

void fme_f_code_limits(int32_t mpeg2, int32_t profile_and_level, int32_t* horizontal, int32_t* vertical) {
    if (!mpeg2) {
        *horizontal = *vertical = 7;
        return;
    }
    // The low four bits carry the level. With bit 7 set the numbering differs and is mapped to the
    // ordinary one first: 0x85 becomes level 8 and yields 8 and 5, as 0x48 does directly.
    int32_t level = profile_and_level & 0x0F;
    if (profile_and_level & 0x80) {
        // Escaped profiles: 4:2:2 at main level (5) and at high level (2).
        level = level == 5 ? 8 : level == 2 ? 4 : 0;
    }
    switch (level) {
        case 10: *horizontal = 7, *vertical = 4; break;  // low
        case 8: *horizontal = 8, *vertical = 5; break;   // main
        case 6:                                          // high-1440
        case 4: *horizontal = 9, *vertical = 5; break;   // high
        default: *horizontal = *vertical = 9; break;     // no level known: the syntax limit
    }
}

// Takes the vertical code before the horizontal one, the reverse of fme_f_code_limits. Code 5
// allows -128 to 127. The upper bound is one less than the lower one's size, matching how
// maxima_of_rows counts a positive component as one more.
void fme_clamp_vectors(FmeVector* vectors, size_t count, int32_t f_code_vertical, int32_t f_code_horizontal) {
    const int32_t rv = 4 << std::clamp(f_code_vertical, 1, 9);
    const int32_t rh = 4 << std::clamp(f_code_horizontal, 1, 9);
    for (size_t i = 0; i < count; ++i) {
        vectors[i].dy = static_cast<int16_t>(std::clamp<int32_t>(vectors[i].dy, -rv, rv - 1));
        vectors[i].dx = static_cast<int16_t>(std::clamp<int32_t>(vectors[i].dx, -rh, rh - 1));
    }
}

void motion_estimation_picture(EncoderContext* context, FastMotionEstimator* estimator, int32_t n, int32_t type,
                               int32_t display_index, int32_t i_picture_offset) {
    if (!context || !estimator || !context->internals || !context->sequence) return;
    qveInternals* in = context->internals;
    MPEG2Sequence* seq = context->sequence;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    PictureHeaderParams* ph = seq->picture_header;
    FmeVector* vf = reinterpret_cast<FmeVector*>(in->macroblock_records);
    if (!pce || !ph || !vf) return;

    // References lie at the anchor distance of the picture's GOP (1 in a short last
    // GOP coded as I P P ...), not always at the run's M.
    const int32_t M = in->anchor_distance > 0 ? in->anchor_distance : context->M;
    const bool is_b = type == 3;
    const bool is_i = type == 1;
    const bool interlaced = context->input_format.interlace_mode != 0;
    const int32_t ps = pce->picture_structure;
    const int32_t tff = pce->top_field_first;
    // The kind of the picture being coded decides frame or field passes (the
    // structure option may code some frames as fields and others as frames).
    const bool frame_picture = ps == 3;
    const int32_t first = in->first_picture;
    // In field structure n counts fields, two per frame, so the run's first picture number is
    // doubled before it is compared with field numbers.
    const int32_t first_field = 2 * first;
    const int32_t mbc = estimator->mb_rows() * estimator->mb_cols();
    // One section holds the vectors of a field picture against one reference field: one and a half
    // times the macroblock rows of the frame, so 45 rows for a frame of 30.
    const size_t section = size_t(estimator->section_rows()) * size_t(estimator->mb_cols());

    int32_t d = 0;
    if (is_b) {
        // Distance of a B picture from its past reference, which also selects its history slot.
        // With M 3 and no offset, display index 4 gives 1; with an offset, index 3 gives 1 as
        // well.
        d = M > 0 ? (i_picture_offset != 0 ? (display_index + 1) % M : display_index % M) : 0;
    }
    // Reference numbers of the dump lines.
    int32_t past = n - M, future = 0;
    if (is_b) past = n - d, future = n - d + M;

    // Vertical and horizontal maxima alternate, one pair per reference or direction. Starting at 1
    // gives the smallest code for a pair that a pass leaves unwritten.
    int32_t maxima[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    bool estimated = false;
    // Which entries of the vector field each direction filled.
    size_t forward_entries = 0, backward_entries = 0;
    // Records which pass ran, since the meaning of the maxima pairs differs from pass to pass.
    enum { kFrameP, kFieldP2, kFieldP1, kFrameB, kFieldB } pass = kFrameP;

    // Stops at the first picture that is missing or has no luma plane. The callers then return at
    // once, before any pass has changed the vectors or the history.
    auto fetch = [&](const int32_t* numbers, int count, Frame** frames) {
        for (int i = 0; i < count; ++i) {
            frames[i] = g_source(numbers[i]);
            if (!frames[i] || !frames[i]->y) {
                DbgLog(LOG_TRACE, 0, "Could not load frame %d!", numbers[i]);
                return false;
            }
        }
        return true;
    };

    // With M 3 only distances 1 and 2 go on; with M 1 the distance is 0 and no B picture is
    // estimated. History slot 0 belongs to the P passes.
    if (is_b && (d < 1 || d > M - 1)) {
        // An irregular GOP would make the picture its own reference or use the P history.
        DbgLog(LOG_TRACE, 1, "motion estimation skipped: B distance %d with M %d", d, M);
    } else if (!is_b && frame_picture) {
        // The reference must not lie before the run's first picture: with first 0 and M 3, picture
        // 3 is the earliest one estimated.
        if (n > first && n - M >= first) {
            const int32_t numbers[2] = {n - M, n};
            Frame* f[2];
            if (!fetch(numbers, 2, f)) return;
            estimator->fme_frame_pass(f[0], f[1], vf, maxima);
            pass = kFrameP;
            // Five planes of one vector per macroblock: four for field predictions, then the frame
            // plane.
            forward_entries = 5 * size_t(mbc);
            estimated = true;
        }
    } else if (!is_b) {
        // The field coded first in its frame is the top one when top_field_first is set, else the
        // bottom one. It cannot refer to the other field of its own frame, which is coded after
        // it.
        const bool first_in_frame = (tff && ps == 1) || (!tff && ps == 2);
        // b is the nearest field of opposite parity, a the field of the same parity one anchor
        // back. With M 3, first field 12 uses b 7 and a 6; second field 13 uses b 12, its own
        // frame's first field, and a 7.
        const int32_t b = first_in_frame ? n - 2 * M + 1 : n - 1;
        const int32_t a = n - 2 * M;
        // No estimation while a needed reference field lies before the run's first field.
        if (b >= first_field) {
            past = b;
            if (a >= first_field && a > 0) {
                msg_info2(kEncoderModuleTag, "motion estimation P: %d<-%d / %d<-%d", a, n, b, n);
                const int32_t numbers[3] = {a, b, n};
                Frame* f[3];
                if (!fetch(numbers, 3, f)) return;
                // The same-parity field goes in as the second reference and the nearer one as the
                // reference; the pass itself sorts them into top and bottom order.
                estimator->fme_field_pass(f[0], f[1], f[2], vf, ps, maxima);
                pass = kFieldP2;
                forward_entries = 2 * section;
            } else {
                msg_info2(kEncoderModuleTag, "motion estimation P: %d<-%d", b, n);
                const int32_t numbers[2] = {b, n};
                Frame* f[2];
                if (!fetch(numbers, 2, f)) return;
                // A null second reference makes the pass fill one section only, hence the single
                // section counted below.
                estimator->fme_field_pass(nullptr, f[0], f[1], vf, ps, maxima);
                pass = kFieldP1;
                forward_entries = section;
            }
            estimated = true;
        }
    } else if (frame_picture) {
        if (n - d >= first) {
            // For M 3, picture 4 at distance 1 lies between references 3 and 6.
            const int32_t numbers[3] = {n - d, n, n - d + M};
            Frame* f[3];
            if (!fetch(numbers, 3, f)) return;
            estimator->fme_frame_pass_b(f[0], f[1], f[2], d, vf, maxima);
            pass = kFrameB;
            forward_entries = backward_entries = 5 * size_t(mbc);
            estimated = true;
        }
    } else {
        const bool first_in_frame = (tff && ps == 1) || (!tff && ps == 2);
        // j is the first field of the past reference frame. At distance 1, fields 8 and 9 both
        // give 6, so both fields of a B frame share their references.
        const int32_t j = first_in_frame ? n - 2 * d : n - 2 * d - 1;
        if (j >= first_field) {
            // Sorts the pair by parity: field j is the top one only if top fields come first. The
            // future pair lies 2 * M fields later, with the same parities.
            const int32_t pt = tff ? j : j + 1, pb = tff ? j + 1 : j;
            const int32_t numbers[5] = {pt, pb, n, pt + 2 * M, pb + 2 * M};
            Frame* f[5];
            if (!fetch(numbers, 5, f)) return;
            estimator->fme_field_pass_b(f[0], f[1], f[2], f[3], f[4], d, ps, vf, maxima);
            pass = kFieldB;
            forward_entries = backward_entries = 2 * section;
            past = pt;
            future = pt + 2 * M;
            msg_info2(kEncoderModuleTag, "motion estimation B: %d<-%d<-%d->%d->%d", pt, pb, n, pt + 2 * M,
                      pb + 2 * M);
            estimated = true;
        }
    }

    if (estimated) {
        auto normal = fme_f_code_for_range;
        // The choice depends on the pass as well as on interlace: field pictures of an interlaced
        // source still use the full range.
        auto vertical_rule = (interlaced && (pass == kFrameP || pass == kFrameB)) ? fme_f_code_for_range_halved
                                                                                   : fme_f_code_for_range;
        // The backward codes start from the values already set, so the passes without a backward
        // direction have something valid to carry along; they are stored for B pictures only.
        int32_t fv, fh, bv = pce->f_code_backward_vertical, bh = pce->f_code_backward_horizontal;
        switch (pass) {
            case kFrameP:
            case kFieldP1:
                fv = vertical_rule(maxima[0]);
                fh = normal(maxima[1]);
                break;
            case kFieldP2:
                // One code pair serves both reference fields, so it must cover the larger of their
                // maxima.
                fv = normal(std::max(maxima[0], maxima[2]));
                fh = normal(std::max(maxima[1], maxima[3]));
                break;
            case kFrameB:
                fv = vertical_rule(maxima[0]);
                fh = normal(maxima[1]);
                bv = vertical_rule(maxima[2]);
                bh = normal(maxima[3]);
                break;
            case kFieldB:
            default:
                // The first two pairs come from the past top and bottom fields, the last two from
                // the future ones; each direction gets one code pair for both.
                fv = normal(std::max(maxima[0], maxima[2]));
                fh = normal(std::max(maxima[1], maxima[3]));
                bv = normal(std::max(maxima[4], maxima[6]));
                bh = normal(std::max(maxima[5], maxima[7]));
                break;
        }
        // Codes the stream cannot carry are capped, and the candidate vectors that
        // the cap leaves out of range are pulled back inside it (towards zero, which
        // keeps every block inside the picture).
        int32_t lh, lv;
        // Without a sequence extension the value 0 names no level, and the limits become 9 and 9.
        const int32_t pli = seq->sequence_extension ? seq->sequence_extension->profile_and_level_indication : 0;
        fme_f_code_limits(mpeg2_flag, pli, &lh, &lv);
        if (mpeg2_flag) {
            // At a horizontal limit of 8, a code of 9 becomes 8 and dx is held to -1024 to 1023.
            // The component that was not over its limit already fits its code, so clamping it with
            // the same call changes nothing.
            if (fh > lh || fv > lv) {
                fh = std::min(fh, lh);
                fv = std::min(fv, lv);
                fme_clamp_vectors(vf, forward_entries, fv, fh);
            }
            if (backward_entries && (bh > lh || bv > lv)) {
                bh = std::min(bh, lh);
                bv = std::min(bv, lv);
                // Backward vectors follow the forward ones directly, so the number of forward
                // entries is also their offset.
                fme_clamp_vectors(vf + forward_entries, backward_entries, bv, bh);
            }
        }
        // An MPEG-1 sequence within the constrained parameters keeps its f_codes at 4 or
        // below (the header's flag says so).
        if (!mpeg2_flag && seq->sequence_header && seq->sequence_header->constrained_parameters_flag) {
            constexpr int32_t kConstrained = 4;
            if (fh > kConstrained || fv > kConstrained) {
                fh = std::min(fh, kConstrained);
                fv = std::min(fv, kConstrained);
                fme_clamp_vectors(vf, forward_entries, fv, fh);
            }
            if (backward_entries && (bh > kConstrained || bv > kConstrained)) {
                bh = std::min(bh, kConstrained);
                bv = std::min(bv, kConstrained);
                fme_clamp_vectors(vf + forward_entries, backward_entries, bv, bh);
            }
        }
        // MPEG-1 folds each pair below, where its limit 7 applies.
        pce->f_code_forward_horizontal = fh;
        pce->f_code_forward_vertical = fv;
        if (is_b) {
            pce->f_code_backward_horizontal = bh;
            pce->f_code_backward_vertical = bv;
        }
        if (pass == kFrameP && !is_i)
            msg_info2(kEncoderModuleTag, "motion estimation P: %d<-%d, f %d/%d", n - M, n, fh, fv);
        else if (pass == kFrameB)
            msg_info2(kEncoderModuleTag, "motion estimation B: %d<-%d->%d, f %d/%d, %d/%d", n - d, n, n - d + M, fh,
                      fv, bh, bv);
    }

    // Folding does not depend on estimation: codes already present are folded for a skipped
    // picture too, while its vectors are left alone.
    if (!mpeg2_flag && !is_i) {
        const int32_t f = fold_mpeg1(pce->f_code_forward_horizontal, pce->f_code_forward_vertical, "forward");
        // True only if folding lowered the larger code to 7. The test must come before the next
        // assignment, which overwrites the codes it compares with.
        if (estimated && f < std::max(pce->f_code_forward_horizontal, pce->f_code_forward_vertical))
            fme_clamp_vectors(vf, forward_entries, f, f);
        ph->forward_f_code = pce->f_code_forward_horizontal = pce->f_code_forward_vertical = f;
        if (is_b) {
            const int32_t g = fold_mpeg1(pce->f_code_backward_horizontal, pce->f_code_backward_vertical, "backward");
            if (estimated && g < std::max(pce->f_code_backward_horizontal, pce->f_code_backward_vertical))
                fme_clamp_vectors(vf + forward_entries, backward_entries, g, g);
            ph->backward_f_code = pce->f_code_backward_horizontal = pce->f_code_backward_vertical = g;
        }
    }

    // Skipped pictures are dumped as well, with whatever vectors the field holds at that time.
    if (context->log_flags & 0x10) {
        FILE* out = dump_stream();
        if (is_i) {
            std::fputs("I\n", out);
        } else {
            if (is_b)
                std::fprintf(out, "B: %d<-%d->%d, f %d/%d, %d/%d - count %d\n", past, n, future,
                             pce->f_code_forward_horizontal, pce->f_code_forward_vertical,
                             pce->f_code_backward_horizontal, pce->f_code_backward_vertical, picture_counter);
            else
                std::fprintf(out, "P: %d<-%d, f %d/%d - count %d\n", past, n, pce->f_code_forward_horizontal,
                             pce->f_code_forward_vertical, picture_counter);
            dump_vectors(out, vf, in->macroblock_count);
        }
        std::fflush(out);
    }
}
