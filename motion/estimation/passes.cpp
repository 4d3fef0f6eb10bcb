// P and B passes: lay the pictures' luma lines into the line tables, estimate every
// kind of prediction the macroblock stage may choose in place over the history
// slot of the picture's distance, copy the planes into the picture's vector field
// and report the largest components.
#include <cstring>

#include "foundation/frame.h"
#include "motion/estimation/fast_estimator.h"

namespace {

// Each pass repoints the shared line tables, then runs the estimators with one history field as
// both input and output, so the vectors left by one call are the starting history of the next call
// on the same slot. P passes use forward slot 0, and B passes use slot k of both directions. The
// finished rows are then copied out as one contiguous run and measured. Tables and fields belong
// to the estimator, so two passes on one object must not overlap.
void copy_entries(FmeVector* dst, const FmeVector* src, size_t count) {
    if (count) std::memcpy(dst, src, count * sizeof(FmeVector));
}

}  // namespace

// Both row tables hold five planes of mb_rows_ rows, the four field planes first and the frame
// plane last. With 30 macroblock rows the planes start at rows 0, 30, 60, 90 and 120.
void FastMotionEstimator::fme_frame_pass_ref(int16_t* const* current_rows, int16_t* const* current_top_rows,
                                             int16_t* const* current_bottom_rows, int16_t* const* reference_rows,
                                             int16_t* const* reference_top_rows,
                                             int16_t* const* reference_bottom_rows, FmeVector** history,
                                             FmeVector** output) {
    // When prog_ is set, planes 0 to 3 keep whatever the field already held, yet the callers still
    // copy and measure all five planes.
    if (!prog_) {
        // 16x8 field blocks: top from top, top from bottom, bottom from bottom, bottom from top.
        int16_t* const* cur[4] = {current_top_rows, current_top_rows, current_bottom_rows, current_bottom_rows};
        int16_t* const* ref[4] = {reference_top_rows, reference_bottom_rows, reference_bottom_rows,
                                  reference_top_rows};
        // Blocks of 8 lines over half the height give as many block rows as 16-line blocks over
        // the full height, so every plane has the same size: for 480 lines, 240 / 8 = 480 / 16 =
        // 30.
        for (int p = 0; p < 4; ++p)
            fme_estimate_rows(cur[p], ref[p], history + p * mb_rows_, output + p * mb_rows_, 8, 16, height_ / 2,
                              width_, 0, height_ / 2);
    }
    estimate_frame_plane(current_rows, reference_rows, history + 4 * mb_rows_, output + 4 * mb_rows_);
}

void FastMotionEstimator::fme_frame_pass(const Frame* reference, const Frame* current, FmeVector* vector_field,
                                         int32_t* maxima) {
    // Table 0 holds the current picture here but the future reference in the B pass, so no pass
    // can rely on tables filled by an earlier one.
    fill_frame_rows(frame_rows_[0], current);
    fill_frame_rows(frame_rows_[2], reference);
    if (!prog_) {
        fill_field_rows(frame_field_rows_[0], current, 0);
        fill_field_rows(frame_field_rows_[1], current, 1);
        fill_field_rows(frame_field_rows_[4], reference, 0);
        fill_field_rows(frame_field_rows_[5], reference, 1);
    }
    MotionVectorField& f = forward_fields_[0];
    fme_frame_pass_ref(frame_rows_[0], frame_field_rows_[0], frame_field_rows_[1], frame_rows_[2],
                       frame_field_rows_[4], frame_field_rows_[5], f.rows, f.rows);
    const size_t count = size_t(mb_rows_) * size_t(mb_cols_);
    // The planes lie back to back in the field's data, so a single copy moves all five and
    // vector_field needs room for 5 * count entries.
    copy_entries(vector_field, f.data, 5 * count);
    maxima_of_rows(f.rows, 0, 5 * mb_rows_, mb_cols_, &maxima[0], &maxima[1]);
}

void FastMotionEstimator::fme_field_pass(const Frame* second_reference, const Frame* reference, const Frame* current,
                                         FmeVector* vector_field, int32_t picture_structure, int32_t* maxima) {
    fill_plane_rows(field_rows_[1], reference);
    fill_plane_rows(field_rows_[2], current);
    // Without a second reference, table 0 may still point at an earlier picture's lines; the
    // single-reference branch below reads only tables 1 and 2.
    if (second_reference) fill_plane_rows(field_rows_[0], second_reference);
    MotionVectorField& f = forward_fields_[0];
    const int32_t S = section_rows_;
    const size_t section = size_t(S) * size_t(mb_cols_);
    const bool top = picture_structure == 1;
    auto estimate = [&](int32_t s, int16_t* const* ref) {
        fme_estimate_field_rows(field_rows_[2], ref, f.rows + s * S, f.rows + s * S, 16, 16, height_ / 2, width_);
    };
    if (second_reference) {
        // Against the top reference field first, the bottom one second.
        const int32_t s = top ? 0 : 2;
        // The second reference has the parity of the current field and `reference` the opposite
        // one, so which of them is the top field depends on the picture being estimated.
        int16_t* const* first = top ? field_rows_[0] : field_rows_[1];
        int16_t* const* second = top ? field_rows_[1] : field_rows_[0];
        estimate(s, first);
        estimate(s + 1, second);
        // Sections 0 and 1 belong to top pictures, 2 and 3 to bottom ones. With S = 15 and 45
        // columns a section is 675 entries, so a bottom picture copies entries 1350 to 2699.
        copy_entries(vector_field, f.data + s * section, 2 * section);
        maxima_of_rows(f.rows, s * S, S, mb_cols_, &maxima[0], &maxima[1]);
        maxima_of_rows(f.rows, (s + 1) * S, S, mb_cols_, &maxima[2], &maxima[3]);
    } else {
        // These are the sections that `reference` also uses in the two-reference branch, so the
        // history keeps following the same pairing of parities. Only one section and maxima[0] and
        // maxima[1] are written.
        const int32_t s = top ? 1 : 2;
        estimate(s, field_rows_[1]);
        copy_entries(vector_field, f.data + s * section, section);
        maxima_of_rows(f.rows, s * S, S, mb_cols_, &maxima[0], &maxima[1]);
    }
}

void FastMotionEstimator::fme_frame_pass_b(const Frame* past_reference, const Frame* current,
                                           const Frame* future_reference, int32_t k, FmeVector* vector_field,
                                           int32_t* maxima) {
    // Slot 0 is kept for P pictures, so with m_ = 3 only k = 1 and 2 are accepted. A rejected call
    // leaves vector_field and maxima untouched.
    if (k < 1 || k >= m_) return;
    fill_frame_rows(frame_rows_[0], future_reference);
    fill_frame_rows(frame_rows_[1], current);
    fill_frame_rows(frame_rows_[2], past_reference);
    if (!prog_) {
        fill_field_rows(frame_field_rows_[0], future_reference, 0);
        fill_field_rows(frame_field_rows_[1], future_reference, 1);
        fill_field_rows(frame_field_rows_[2], current, 0);
        fill_field_rows(frame_field_rows_[3], current, 1);
        fill_field_rows(frame_field_rows_[4], past_reference, 0);
        fill_field_rows(frame_field_rows_[5], past_reference, 1);
    }
    const size_t count = size_t(mb_rows_) * size_t(mb_cols_);
    MotionVectorField& fw = forward_fields_[k];
    fme_frame_pass_ref(frame_rows_[1], frame_field_rows_[2], frame_field_rows_[3], frame_rows_[2],
                       frame_field_rows_[4], frame_field_rows_[5], fw.rows, fw.rows);
    copy_entries(vector_field, fw.data, 5 * count);
    maxima_of_rows(fw.rows, 0, 5 * mb_rows_, mb_cols_, &maxima[0], &maxima[1]);

    // The backward direction reuses the current picture's tables and changes only the reference
    // tables and the history field.
    MotionVectorField& bw = backward_fields_[k];
    fme_frame_pass_ref(frame_rows_[1], frame_field_rows_[2], frame_field_rows_[3], frame_rows_[0],
                       frame_field_rows_[0], frame_field_rows_[1], bw.rows, bw.rows);
    copy_entries(vector_field + 5 * count, bw.data, 5 * count);
    maxima_of_rows(bw.rows, 0, 5 * mb_rows_, mb_cols_, &maxima[2], &maxima[3]);
}

void FastMotionEstimator::fme_field_pass_b(const Frame* past_top, const Frame* past_bottom, const Frame* current,
                                           const Frame* future_top, const Frame* future_bottom, int32_t k,
                                           int32_t picture_structure, FmeVector* vector_field, int32_t* maxima) {
    if (k < 1 || k >= m_) return;
    fill_plane_rows(field_rows_[0], past_top);
    fill_plane_rows(field_rows_[1], past_bottom);
    fill_plane_rows(field_rows_[2], current);
    fill_plane_rows(field_rows_[3], future_top);
    fill_plane_rows(field_rows_[4], future_bottom);
    const int32_t S = section_rows_;
    const size_t section = size_t(S) * size_t(mb_cols_);
    // The two fields of a frame share slot k but use separate section pairs, so neither overwrites
    // the other's history.
    const int32_t s = picture_structure == 1 ? 0 : 2;
    MotionVectorField& fw = forward_fields_[k];
    MotionVectorField& bw = backward_fields_[k];
    struct Job {
        MotionVectorField* field;
        int32_t section;
        int16_t* const* ref;
    };
    // The order of the jobs fixes the layout of maxima: job 2, backward against the top field,
    // writes maxima[4] and maxima[5].
    const Job jobs[4] = {{&fw, s, field_rows_[0]}, {&fw, s + 1, field_rows_[1]}, {&bw, s, field_rows_[3]},
                         {&bw, s + 1, field_rows_[4]}};
    for (int i = 0; i < 4; ++i) {
        // The estimator takes a table that already starts at the section, while maxima_of_rows
        // takes the whole table and a first row.
        FmeVector** rows = jobs[i].field->rows + jobs[i].section * S;
        fme_estimate_field_rows(field_rows_[2], jobs[i].ref, rows, rows, 16, 16, height_ / 2, width_);
        maxima_of_rows(jobs[i].field->rows, jobs[i].section * S, S, mb_cols_, &maxima[2 * i], &maxima[2 * i + 1]);
    }
    copy_entries(vector_field, fw.data + s * section, 2 * section);
    copy_entries(vector_field + 2 * section, bw.data + s * section, 2 * section);
}
