/*
 * Writes a macroblock's blocks as tab-separated text to log files, reopening the file for each
 * dump and closing it again. block_dump stands alone, while a MacroblockDumps object serves one
 * macroblock: its constructor decides from the log flags and the running number which logs are on,
 * and its later calls return at once when theirs is off. The DCT log needs before_transform to run
 * first, because after_transform prints the blocks saved there beside the results. The emptied
 * flags and line counters are plain process-wide variables, so dumps must come from one thread at
 * a time.
 */
#include "encoder/debug_dumps.h"

#include <algorithm>
#include <cstring>

#include "records/session_values.h"
#include "records/internals.h"
#include "foundation/debug_files.h"

namespace {

// Matches the six rows of saved_, so capping block_count with it also keeps before_transform
// inside that array.
constexpr int32_t kDumpedBlocks = 6;  // also in 4:2:2, as the dumps always were

// Which files have been emptied in this process, and the running line counters.
bool block_dump_emptied = false;
bool dct_log_emptied = false;
bool block_log_emptied = false;
// Stays set once after_transform has set it, so after_reconstruction picks the same file as the
// after_transform before it.
bool plain_mode_seen = false;  // a macroblock was coded in CPU mode 0: "dct_c.log" from then on
int32_t block_dump_lines = 0;
int32_t prediction_dump_lines = 0;

bool from_start_picture() { return debug_picture_number >= debug_start_picture; }

// Empties the file on the first use in the process, then opens it to append.
std::FILE* open_dump(const char* name, bool& emptied) {
    if (!emptied) {
        // Set before the attempt: if the file cannot be opened now, emptying is not tried again
        // and later calls only append.
        emptied = true;
        if (std::FILE* f = open_debug_file(name, false)) std::fclose(f);
    }
    return open_debug_file(name, true);
}

}  // namespace

void dump_block(std::FILE* file, const int16_t* block) {
    if (!file) return;
    if (block)
        for (int k = 0; k < 64; ++k) std::fprintf(file, "%d\t", block[k]);
    std::fputc('\n', file);
}

void dump_macroblock(std::FILE* file, int32_t index, const int16_t* source, const int16_t* coefficients,
                     const int16_t* levels, const int16_t* dequantised, const int16_t* reconstructed) {
    if (!file) return;
    const char* const heads[5] = {"mb [%d]:\t", "dct[%d]:\t", "qu [%d]:\t", "qi [%d]:\t", "mbi[%d]:\t"};
    const int16_t* rows[5] = {source, coefficients, levels, dequantised, reconstructed};
    for (int r = 0; r < 5; ++r) {
        std::fprintf(file, heads[r], index);
        dump_block(file, rows[r]);
    }
    std::fflush(file);
}

void block_dump(const EncoderContext* ctx, const mbInfo* mb, bool intra_picture) {
    if (!ctx || !mb || !(ctx->log_flags & 0x40)) return;
    // Opened before the start number is tested, so the file is created or emptied even while
    // nothing is dumped yet.
    std::FILE* f = open_dump("mb.log", block_dump_emptied);
    if (!f) return;  // no directory, or the file cannot be opened safely
    if (from_start_picture()) {
        const int32_t n = std::min(mb->block_count, kDumpedBlocks);
        for (int32_t b = 0; b < n; ++b) {
            // The counter advances per block, not per macroblock: two macroblocks of six blocks
            // give 0 to 5 and 6 to 11. Predictions have their own counter, which falls behind this
            // one after an intra picture.
            std::fprintf(f, "mb=%d, i=%d\n", block_dump_lines++, b);
            dump_block(f, mb->blocks[b]);
        }
        if (!intra_picture)
            for (int32_t b = 0; b < n; ++b) {
                std::fprintf(f, "mp=%d, i=%d\n", prediction_dump_lines++, b);
                dump_block(f, mb->prediction[b]);
            }
    }
    std::fclose(f);
}

MacroblockDumps::MacroblockDumps(const EncoderContext* ctx, const mbInfo* mb) : context_(ctx), mb_(mb) {
    // With a null pointer both switches stay false, and the other methods then return before they
    // touch mb_.
    if (!ctx || !mb || !(ctx->log_flags & (0x08 | 0x80))) return;
    dct_ = ctx->log_flags > 1 && (ctx->log_flags & 0x08) && from_start_picture();
    blocks_ = (ctx->log_flags & 0x80) && from_start_picture();
}

void MacroblockDumps::before_transform() {
    if (!dct_) return;
    const int32_t n = std::min(mb_->block_count, kDumpedBlocks);
    // A copy is needed because mb_->blocks holds the rebuilt values by the time after_transform
    // prints its rows.
    for (int32_t b = 0; b < n; ++b) std::memcpy(saved_[b], mb_->blocks[b], sizeof saved_[b]);
}

void MacroblockDumps::after_transform(int32_t cpu, int32_t intra, int32_t count, int32_t mquant, double unrounded,
                                      int32_t error, uint32_t bits, const int32_t coded_flags[8]) {
    if (!dct_) return;
    if (cpu == 0) plain_mode_seen = true;
    std::FILE* f = open_dump(plain_mode_seen ? "dct_c.log" : "dct.log", dct_log_emptied);
    if (!f) return;
    const int32_t n = std::min(mb_->block_count, kDumpedBlocks);
    std::fprintf(f, "mbx=%d, i=%d, intra=%d, q=%d (%.4f), err=%d, count=%d pattern ", debug_picture_number, count, intra,
                 mquant, unrounded, error, int32_t(bits));
    // The pattern has six digits whatever the block count: four blocks with flags 1, 0, 1, 1 print
    // 101100.
    for (int32_t b = 0; b < kDumpedBlocks; ++b) std::fprintf(f, "%d", b < n ? coded_flags[b] : 0);
    std::fputc('\n', f);
    for (int32_t b = 0; b < n; ++b) {
        // An uncoded block still shows its source and coefficients, but its levels, dequantised
        // and rebuilt rows stay empty.
        const bool coded = coded_flags[b] != 0;
        dump_macroblock(f, b, saved_[b], mb_->coefficients[b], coded ? mb_->levels[b] : nullptr,
                        coded ? mb_->dequantised[b] : nullptr, coded ? mb_->blocks[b] : nullptr);
    }
    std::fclose(f);
}

void MacroblockDumps::after_reconstruction(int32_t intra, int32_t coded, int32_t skipped, uint32_t bits) {
    if (!dct_) return;
    std::FILE* f = open_dump(plain_mode_seen ? "dct_c.log" : "dct.log", dct_log_emptied);
    if (!f) return;
    const int32_t n = std::min(mb_->block_count, kDumpedBlocks);
    if (!intra) {
        std::fputs("mb_pred\n", f);
        for (int32_t b = 0; b < n; ++b) dump_block(f, mb_->prediction[b]);
    }
    std::fprintf(f, "packed - intra=%d, coded=%d, skipped=%d, count=%d\n", intra, coded, skipped, int32_t(bits));
    for (int32_t b = 0; b < n; ++b) dump_block(f, mb_->blocks[b]);
    std::fclose(f);
}

// Unlike after_transform, prints the levels of uncoded blocks too; the flag in the header line
// tells them apart.
void MacroblockDumps::after_blocks(const int32_t coded_flags[8]) {
    if (!blocks_) return;
    std::FILE* f = open_dump("b01.log", block_log_emptied);
    if (!f) return;
    const int32_t n = std::min(mb_->block_count, kDumpedBlocks);
    for (int32_t b = 0; b < n; ++b) {
        std::fprintf(f, "mb=%d, i=%d, coded=%d\n", debug_picture_number, b, coded_flags[b]);
        dump_block(f, mb_->coefficients[b]);
        dump_block(f, mb_->levels[b]);
    }
    std::fclose(f);
}
