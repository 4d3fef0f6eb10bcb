// The fast motion estimator object: geometry, line tables, history fields and the
// two worker slots that share the 16x16 frame plane of a frame picture.
#include "motion/estimation/fast_estimator.h"

#include <algorithm>
#include <cstring>

#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "motion/estimation/refinement.h"

// A request for zero bytes still asks for 16, so a null result can be read as failure and not as
// an empty block.
void* fme_alloc(size_t size) { return checked_alloc(size ? size : 16, "c++New"); }
void fme_free(void* block) { checked_free(block); }

namespace {

// Tables hold line pointers and start out zeroed; the passes fill them again for each picture.
// There is at least one entry, even for a height of zero.
int16_t** alloc_table(int32_t entries) {
    const size_t n = size_t(std::max(entries, 1));
    void* p = fme_alloc(n * sizeof(int16_t*));
    if (p) std::memset(p, 0, n * sizeof(int16_t*));
    return static_cast<int16_t**>(p);
}

// Sets up one contiguous block of vectors and a table of pointers to its rows. The passes rely on
// both views: they estimate through the rows and copy whole planes from the block. On failure it
// returns false and leaves any block it did get for release().
bool alloc_field(MotionVectorField& f, int32_t rows, int32_t columns) {
    f.row_count = rows;
    f.columns = columns;
    const size_t entries = size_t(std::max(rows, 0)) * size_t(std::max(columns, 0));
    // Six planes of vectors, of which a progressive run writes only the frame plane: the
    // untouched ones take no memory.
    f.data = static_cast<FmeVector*>(zeroed_alloc(std::max<size_t>(entries, 1) * sizeof(FmeVector), "c++New"));
    f.rows = static_cast<FmeVector**>(fme_alloc(size_t(std::max(rows, 1)) * sizeof(FmeVector*)));
    if (!f.data || !f.rows) return false;
    for (int32_t r = 0; r < rows; ++r) f.rows[r] = f.data + size_t(r) * size_t(columns);
    // With no rows the table still has one entry, which is given a valid address.
    if (rows == 0) f.rows[0] = f.data;
    return true;
}

void free_field(MotionVectorField& f) {
    fme_free(f.data);
    fme_free(f.rows);
    f.data = nullptr;
    f.rows = nullptr;
}

}  // namespace

// Works out the geometry, allocates everything, and starts the workers last. A failed allocation
// is not thrown but recorded in valid_, and the object must then only be destroyed.
FastMotionEstimator::FastMotionEstimator(int32_t m, int32_t prog, int32_t height, int32_t width, int32_t pic_st,
                                         int32_t threads, int32_t mmx, int32_t search_area) {
    // The four events exist from here (slot 1 start and done, slot 2 start and done).
    m_ = std::max(m, 1);
    prog_ = prog;
    pic_st_ = pic_st;
    threads_ = threads;
    search_area_ = search_area;
    mmx_ = mmx == -1 ? 1 : mmx;
    kernels_ = fme_kernels_for_mode(mmx_);
    // The stride keeps the full width while width_ is rounded down to whole macroblocks: with 725,
    // lines are 725 samples apart but only 720 are searched.
    stride_ = std::max(width, 0);
    height_ = std::max(height, 0) / 16 * 16;
    width_ = std::max(width, 0) / 16 * 16;
    block_height_ = block_width_ = 16;
    mb_cols_ = width_ / 16;
    mb_rows_ = height_ / 16;
    // Rows of one field section. A height of 480 gives 30 macroblock rows and 45 section rows,
    // three times the 15 macroblock rows of a field.
    section_rows_ = (mb_rows_ * 3) / 2;
    DbgLog(LOG_TRACE, 0, "fme: m=%d, prog=%d, %dx%d block %dx%d, pic_st=%d, threads=%d, mmx=%d, SearchArea = %d, ", m_,
           prog_, width_, height_, mb_cols_, mb_rows_, pic_st_, threads_, mmx_, search_area_);

    // Every table is allocated whatever the construction arguments, so that the
    // driver may run frame and field passes alike (the structure can change per
    // picture in adaptive mode).
    bool ok = true;
    // The allocation stands before "&& ok", so it runs even after an earlier failure. With the
    // operands swapped, the remaining tables would be skipped.
    for (auto& t : frame_rows_) ok = (t = alloc_table(height_)) != nullptr && ok;
    for (auto& t : frame_field_rows_) ok = (t = alloc_table(height_ / 2)) != nullptr && ok;
    for (auto& t : field_rows_) ok = (t = alloc_table(height_ / 2)) != nullptr && ok;
    forward_fields_ = static_cast<MotionVectorField*>(fme_alloc(size_t(m_) * sizeof(MotionVectorField)));
    backward_fields_ = static_cast<MotionVectorField*>(fme_alloc(size_t(m_) * sizeof(MotionVectorField)));
    if (forward_fields_ && backward_fields_) {
        for (int32_t i = 0; i < m_; ++i) {
            // The arrays are raw memory, so each slot is constructed in place. This is finished
            // for all slots before the first alloc_field, so release() can walk them all after a
            // failure.
            new (&forward_fields_[i]) MotionVectorField();
            new (&backward_fields_[i]) MotionVectorField();
        }
        for (int32_t i = 0; i < m_; ++i) {
            // Six planes hold either layout: a frame pass uses five, a field pass works within
            // four sections of one and a half planes each. For 30 macroblock rows that is 150 and
            // 180 of the 180 rows.
            ok = alloc_field(forward_fields_[i], 6 * mb_rows_, mb_cols_) && ok;
            ok = alloc_field(backward_fields_[i], 6 * mb_rows_, mb_cols_) && ok;
        }
    } else {
        fme_free(forward_fields_);
        fme_free(backward_fields_);
        forward_fields_ = backward_fields_ = nullptr;
        ok = false;
    }
    valid_ = ok;
    // Leaving here keeps the threads from starting on an estimator with missing tables.
    if (!ok) return;

    if (threads_ > 1) {
        // Two workers are tried for any thread count above 1, since the frame plane is split in
        // two. Each thread keeps pointers to its slot and to this object, so the estimator must
        // stay at its address while they run.
        for (FmeWorkerSlot& s : slots_) {
            s.estimator = this;
            FmeWorkerSlot* slot = &s;
            // A worker that cannot start leaves its range to the calling thread.
            s.running = s.thread.start([slot]() -> uint32_t {
                fme_worker_thread(slot);
                return 0;
            });
        }
    }
}

FastMotionEstimator::~FastMotionEstimator() {
    for (FmeWorkerSlot& s : slots_) {
        if (!s.running) continue;
        // The flag must be set before the event: the worker looks at it right after waking and
        // would otherwise run its old range again. Joining before release() ensures that no worker
        // still reads the tables.
        s.stop = true;
        s.start_event.Set();
        s.thread.join();
        s.running = false;
    }
    release();
}

// Frees the contents of each history slot before the arrays that hold the slots, and clears the
// pointers. It relies on m_ being unchanged since construction.
void FastMotionEstimator::release() {
    for (auto& t : frame_rows_) fme_free(t), t = nullptr;
    for (auto& t : frame_field_rows_) fme_free(t), t = nullptr;
    for (auto& t : field_rows_) fme_free(t), t = nullptr;
    if (forward_fields_ && backward_fields_) {
        for (int32_t i = 0; i < m_; ++i) {
            free_field(backward_fields_[i]);
            free_field(forward_fields_[i]);
        }
    }
    fme_free(forward_fields_);
    fme_free(backward_fields_);
    forward_fields_ = backward_fields_ = nullptr;
}

int32_t FastMotionEstimator::workers_running() const {
    return int32_t(slots_[0].running) + int32_t(slots_[1].running);
}

// Stores addresses and copies no samples, so the frame must stay in memory until the pass that
// uses the table has ended.
void FastMotionEstimator::fill_frame_rows(int16_t** table, const Frame* frame) const {
    for (int32_t i = 0; i < height_; ++i) table[i] = frame->y + size_t(i) * size_t(stride_);
}

void FastMotionEstimator::fill_field_rows(int16_t** table, const Frame* frame, int32_t parity) const {
    for (int32_t i = 0; i < height_ / 2; ++i) table[i] = frame->y + size_t(2 * i + parity) * size_t(stride_);
}

void FastMotionEstimator::fill_plane_rows(int16_t** table, const Frame* frame) const {
    for (int32_t i = 0; i < height_ / 2; ++i) table[i] = frame->y + size_t(i) * size_t(stride_);
}

// Keeps the split on a macroblock border. A height of 480 splits at 240; 1072 has its half at 536,
// which leaves a remainder of 8, so the split moves to 544. As the height is a multiple of 16, the
// remainder can only be 0 or 8.
int32_t FastMotionEstimator::frame_plane_split() const {
    int32_t split = height_ / 2;
    if (split % block_height_ != 0) split += block_height_ / 2;
    return split;
}

void FastMotionEstimator::estimate_frame_plane(int16_t* const* cur_rows, int16_t* const* ref_rows,
                                               FmeVector** history, FmeVector** output) {
    // One thread: one range over the whole height. With workers the plane is split
    // in two ranges; the lower one starts its scan left to right without the
    // candidate from above (a worker that could not start leaves its range to the
    // calling thread, so the result does not depend on that).
    if (threads_ <= 1) {
        fme_estimate_rows(cur_rows, ref_rows, history, output, block_height_, block_width_, height_, width_, 0,
                          height_);
        return;
    }
    const int32_t split = frame_plane_split();
    const int32_t begin[2] = {0, split};
    const int32_t end[2] = {split, height_};
    bool started[2] = {false, false};
    for (int s = 0; s < 2; ++s) {
        FmeWorkerSlot& slot = slots_[s];
        if (!slot.running) continue;
        // The job is written into the slot before its start event is set, because the worker reads
        // these fields as soon as it wakes.
        slot.row_begin = begin[s];
        slot.row_end = end[s];
        slot.cur_rows = cur_rows;
        slot.ref_rows = ref_rows;
        slot.history = history;
        slot.output = output;
        slot.height = height_;
        slot.width = width_;
        slot.block_height = block_height_;
        slot.block_width = block_width_;
        slot.estimator = this;
    }
    for (int s = 0; s < 2; ++s) {
        if (!slots_[s].running) continue;
        slots_[s].start_event.Set();
        started[s] = true;
    }
    // Ranges without a worker are done here before waiting, so they run alongside the range of a
    // worker that did start.
    for (int s = 0; s < 2; ++s) {
        if (started[s]) continue;
        fme_estimate_rows(cur_rows, ref_rows, history, output, block_height_, block_width_, height_, width_, begin[s],
                          end[s]);
    }
    // Both ranges must be complete before returning: the caller goes on to copy and measure the
    // vectors, and the next pass refills the line tables.
    for (int s = 0; s < 2; ++s)
        if (started[s]) slots_[s].done_event.Wait();
    // Clears the finished signal so that the wait of the next call cannot pass on it.
    for (int s = 0; s < 2; ++s)
        if (started[s]) slots_[s].done_event.Reset();
}

// Serves one range per start event until it is told to stop. Waking with the stop flag set ends
// the loop without a done event, so the destructor joins the thread instead of waiting for that
// event.
void fme_worker_thread(FmeWorkerSlot* slot) {
    for (;;) {
        slot->start_event.Wait();
        slot->start_event.Reset();
        if (slot->stop) return;
        slot->estimator->fme_estimate_rows(slot->cur_rows, slot->ref_rows, slot->history, slot->output,
                                           slot->block_height, slot->block_width, slot->height, slot->width,
                                           slot->row_begin, slot->row_end);
        // Set only after the last row is written, since the waiting thread reads the vectors right
        // afterwards.
        slot->done_event.Set();
    }
}

// Finds the largest range needed by the given rows, vertical and horizontal apart, and reports at
// least 1.
void FastMotionEstimator::maxima_of_rows(FmeVector* const* rows, int32_t first_row, int32_t row_count,
                                         int32_t columns, int32_t* vertical, int32_t* horizontal) {
    // Counts a positive component as one more, as the range of a code is lopsided: -8 and 7 both
    // measure 8 and fit code 1, while 8 measures 9 and needs code 2.
    auto measure = [](int32_t v) { return v > 0 ? v + 1 : -v; };
    int32_t mv = 0, mh = 0;
    for (int32_t r = first_row; r < first_row + row_count; ++r) {
        const FmeVector* row = rows[r];
        for (int32_t c = 0; c < columns; ++c) {
            mv = std::max(mv, measure(row[c].dy));
            mh = std::max(mh, measure(row[c].dx));
        }
    }
    *vertical = mv > 0 ? mv : 1;
    *horizontal = mh > 0 ? mh : 1;
}

// ---- Passes ------------------------------------------------------------------------
// P and B passes: lay the pictures' luma lines into the line tables, estimate every
// kind of prediction the macroblock stage may choose in place over the history
// slot of the picture's distance, copy the planes into the picture's vector field
// and report the largest components.
namespace {

void copy_entries(FmeVector* dst, const FmeVector* src, size_t count) {
    if (count) std::memcpy(dst, src, count * sizeof(FmeVector));
}

}  // namespace

// Runs the predictions against one reference picture into five planes of mb_rows_ rows each. The
// caller passes the same rows as history and output, so the vectors of the earlier picture are
// replaced as the scan goes on.
void FastMotionEstimator::fme_frame_pass_ref(int16_t* const* current_rows, int16_t* const* current_top_rows,
                                             int16_t* const* current_bottom_rows, int16_t* const* reference_rows,
                                             int16_t* const* reference_top_rows,
                                             int16_t* const* reference_bottom_rows, FmeVector** history,
                                             FmeVector** output) {
    if (!prog_) {
        // 16x8 field blocks: top from top, top from bottom, bottom from bottom, bottom from top.
        int16_t* const* cur[4] = {current_top_rows, current_top_rows, current_bottom_rows, current_bottom_rows};
        int16_t* const* ref[4] = {reference_top_rows, reference_bottom_rows, reference_bottom_rows,
                                  reference_top_rows};
        // A block of 8 field lines covers the same height as a macroblock in the frame, so each
        // plane gets one row per macroblock row: 240 field lines give 30. These planes run on the
        // calling thread.
        for (int p = 0; p < 4; ++p)
            fme_estimate_rows(cur[p], ref[p], history + p * mb_rows_, output + p * mb_rows_, 8, 16, height_ / 2,
                              width_, 0, height_ / 2);
    }
    // Plane 4 is the only one shared with the workers, and the only one written in a progressive
    // run.
    estimate_frame_plane(current_rows, reference_rows, history + 4 * mb_rows_, output + 4 * mb_rows_);
}

void FastMotionEstimator::fme_frame_pass(const Frame* reference, const Frame* current, FmeVector* vector_field,
                                         int32_t* maxima) {
    fill_frame_rows(frame_rows_[0], current);
    fill_frame_rows(frame_rows_[2], reference);
    if (!prog_) {
        fill_field_rows(frame_field_rows_[0], current, 0);
        fill_field_rows(frame_field_rows_[1], current, 1);
        fill_field_rows(frame_field_rows_[4], reference, 0);
        fill_field_rows(frame_field_rows_[5], reference, 1);
    }
    // P passes keep their history in forward slot 0, so each anchor starts from the vectors of the
    // one before it.
    MotionVectorField& f = forward_fields_[0];
    fme_frame_pass_ref(frame_rows_[0], frame_field_rows_[0], frame_field_rows_[1], frame_rows_[2],
                       frame_field_rows_[4], frame_field_rows_[5], f.rows, f.rows);
    const size_t count = size_t(mb_rows_) * size_t(mb_cols_);
    // All five planes are copied, including the field planes a progressive run does not estimate,
    // so the frame plane has the same offset in both cases.
    copy_entries(vector_field, f.data, 5 * count);
    maxima_of_rows(f.rows, 0, 5 * mb_rows_, mb_cols_, &maxima[0], &maxima[1]);
}

// Estimates a field picture against one or two reference fields. The history slot is split into
// four sections: top from top, top from bottom, bottom from top and bottom from bottom, so each
// parity pair keeps its own history.
void FastMotionEstimator::fme_field_pass(const Frame* second_reference, const Frame* reference, const Frame* current,
                                         FmeVector* vector_field, int32_t picture_structure, int32_t* maxima) {
    fill_plane_rows(field_rows_[1], reference);
    fill_plane_rows(field_rows_[2], current);
    if (second_reference) fill_plane_rows(field_rows_[0], second_reference);
    MotionVectorField& f = forward_fields_[0];
    const int32_t S = section_rows_;
    const size_t section = size_t(S) * size_t(mb_cols_);
    const bool top = picture_structure == 1;
    // Reads and writes the same section in place, always with the current field in table 2.
    auto estimate = [&](int32_t s, int16_t* const* ref) {
        fme_estimate_field_rows(field_rows_[2], ref, f.rows + s * S, f.rows + s * S, 16, 16, height_ / 2, width_);
    };
    if (second_reference) {
        // Against the top reference field first, the bottom one second.
        const int32_t s = top ? 0 : 2;
        // The second reference has the parity of the current field, so it is the top field when a
        // top field is coded and the bottom one otherwise; the plain reference takes the other
        // place.
        int16_t* const* first = top ? field_rows_[0] : field_rows_[1];
        int16_t* const* second = top ? field_rows_[1] : field_rows_[0];
        estimate(s, first);
        estimate(s + 1, second);
        copy_entries(vector_field, f.data + s * section, 2 * section);
        maxima_of_rows(f.rows, s * S, S, mb_cols_, &maxima[0], &maxima[1]);
        maxima_of_rows(f.rows, (s + 1) * S, S, mb_cols_, &maxima[2], &maxima[3]);
    } else {
        // A lone reference has the opposite parity, which means section 1 for a top field and
        // section 2 for a bottom one. Its vectors still go to the start of the vector field, and
        // the second pair of maxima is left alone.
        const int32_t s = top ? 1 : 2;
        estimate(s, field_rows_[1]);
        copy_entries(vector_field, f.data + s * section, section);
        maxima_of_rows(f.rows, s * S, S, mb_cols_, &maxima[0], &maxima[1]);
    }
}

void FastMotionEstimator::fme_frame_pass_b(const Frame* past_reference, const Frame* current,
                                           const Frame* future_reference, int32_t k, FmeVector* vector_field,
                                           int32_t* maxima) {
    // Slot 0 belongs to the P passes and slots end at m_ - 1. For a distance outside that range
    // nothing is written, neither vectors nor maxima.
    if (k < 1 || k >= m_) return;
    // The table order differs from the P pass: here 0 is the future picture, 1 the current one and
    // 2 the past one, with the field tables paired in the same order.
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
    // Each distance has its own slot, so a B picture continues from the last one that lay equally
    // far from its past reference.
    MotionVectorField& fw = forward_fields_[k];
    fme_frame_pass_ref(frame_rows_[1], frame_field_rows_[2], frame_field_rows_[3], frame_rows_[2],
                       frame_field_rows_[4], frame_field_rows_[5], fw.rows, fw.rows);
    copy_entries(vector_field, fw.data, 5 * count);
    maxima_of_rows(fw.rows, 0, 5 * mb_rows_, mb_cols_, &maxima[0], &maxima[1]);

    // The backward search uses the same current lines with the future tables, and keeps a history
    // apart from the forward one.
    MotionVectorField& bw = backward_fields_[k];
    fme_frame_pass_ref(frame_rows_[1], frame_field_rows_[2], frame_field_rows_[3], frame_rows_[0],
                       frame_field_rows_[0], frame_field_rows_[1], bw.rows, bw.rows);
    // Backward vectors start after all five forward planes, the offset the driver assumes when it
    // clamps them.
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
    // Selects the pair of sections for the parity being coded; within the pair the top reference
    // comes first, as in the P field pass.
    const int32_t s = picture_structure == 1 ? 0 : 2;
    MotionVectorField& fw = forward_fields_[k];
    MotionVectorField& bw = backward_fields_[k];
    struct Job {
        MotionVectorField* field;
        int32_t section;
        int16_t* const* ref;
    };
    // The order of the jobs fixes the order of the maxima: forward top, forward bottom, backward
    // top, backward bottom. The driver joins pairs 0 and 1 for forward and 2 and 3 for backward,
    // so the order cannot change on one side alone.
    const Job jobs[4] = {{&fw, s, field_rows_[0]}, {&fw, s + 1, field_rows_[1]}, {&bw, s, field_rows_[3]},
                         {&bw, s + 1, field_rows_[4]}};
    for (int i = 0; i < 4; ++i) {
        FmeVector** rows = jobs[i].field->rows + jobs[i].section * S;
        fme_estimate_field_rows(field_rows_[2], jobs[i].ref, rows, rows, 16, 16, height_ / 2, width_);
        maxima_of_rows(jobs[i].field->rows, jobs[i].section * S, S, mb_cols_, &maxima[2 * i], &maxima[2 * i + 1]);
    }
    // The two sections of a parity lie side by side in the slot, so one copy per direction is
    // enough; the backward copy lands right behind the forward one.
    copy_entries(vector_field, fw.data + s * section, 2 * section);
    copy_entries(vector_field + 2 * section, bw.data + s * section, 2 * section);
}
