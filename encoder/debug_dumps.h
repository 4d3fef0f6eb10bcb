// Developer dumps of the slice and macroblock coder: the block dump (log_flags 0x40),
// the DCT log (log_flags above 1 with 0x08) and the block log (0x80). They are written
// only when the setting "DebugDirectory" names a directory, only into it (never
// through a symbolic link, only regular files), and only from the running macroblock
// number debug_start_picture on. Without those flags nothing here runs.
#pragma once

#include <cstdint>
#include <cstdio>

struct EncoderContext;
struct mbInfo;

// One block: its 64 values, each as "%d\t", then a line end (a missing block gives
// the line end alone).
void dump_block(std::FILE* file, const int16_t* block);
// Five rows of one block (source, coefficients, levels, dequantised, reconstructed),
// headed "mb [%d]:\t", "dct[%d]:\t", "qu [%d]:\t", "qi [%d]:\t", "mbi[%d]:\t"; a row
// whose block is missing stays empty. Flushes the file.
void dump_macroblock(std::FILE* file, int32_t index, const int16_t* source, const int16_t* coefficients,
                     const int16_t* levels, const int16_t* dequantised, const int16_t* reconstructed);

// Block dump of send_slice: the macroblock's source blocks and, in P and B pictures,
// its prediction blocks.
void block_dump(const EncoderContext* context, const mbInfo* mb, bool intra_picture);

// The DCT and block logs of one call of send_macroblock.
class MacroblockDumps {
public:
    MacroblockDumps(const EncoderContext* context, const mbInfo* mb);
    bool active() const { return dct_ || blocks_; }
    // Before the transform: keeps the first six blocks as they go in.
    void before_transform();
    // After the transform: the header line, the coded flags and five rows per block.
    // `cpu` is the CPU mode the macroblock was coded in.
    void after_transform(int32_t cpu, int32_t intra, int32_t count, int32_t mquant, double unrounded, int32_t error,
                         uint32_t bits, const int32_t coded_flags[8]);
    // After the reconstruction: the prediction (inter) and the rebuilt blocks.
    void after_reconstruction(int32_t intra, int32_t coded, int32_t skipped, uint32_t bits);
    // After the coded block pattern: coefficients and levels of every block.
    void after_blocks(const int32_t coded_flags[8]);

private:
    const EncoderContext* context_;
    const mbInfo* mb_;
    bool dct_ = false;
    bool blocks_ = false;
    int16_t saved_[6][64];
};
