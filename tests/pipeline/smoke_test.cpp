/*
 * Runs the encoder once on frames and once on field pictures and leaves both streams in /tmp for
 * use by hand. The frame run checks only the encoder's result. The field run also decodes the
 * stream twice and prints PSNR figures for reading, without setting limits on them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/decoders.h"
#include "support/test_host.h"

using namespace pelorix_test;

TEST(PipelineSmoke, IntraRun) {
    HostSettings s;
    s.pictures = 3;
    // Each variable overrides one setting and leaves the others alone; atoi turns text that is no
    // number into 0.
    if (getenv("SMOKE_N")) s.N = atoi(getenv("SMOKE_N"));
    if (getenv("SMOKE_M")) s.M = atoi(getenv("SMOKE_M"));
    if (getenv("SMOKE_R")) s.repeat_sequence_header = atoi(getenv("SMOKE_R"));
    if (getenv("SMOKE_Q")) s.fixed_quant = atoi(getenv("SMOKE_Q"));
    HostRun run = encode_with_host(s);
    EXPECT_EQ(run.result, 0);
    write_file("/tmp/smoke.m2v", run.stream);
}

TEST(PipelineSmoke, FieldRun) {
    HostSettings s;
    s.pictures = 2;
    s.field_pictures = true;
    HostRun run = encode_with_host(s);
    EXPECT_EQ(run.result, 0);
    write_file("/tmp/fields.m2v", run.stream);
    DecodeResult ff = decode_with_ffmpeg(run.stream, s.width, s.height, 420, FfmpegChecks::kLenient);
    DecodeResult m2 = decode_with_mpeg2dec(run.stream, s.width, s.height, 420);
    ASSERT_EQ(ff.pictures.size(), 2u);
    for (int k = 0; k < 2; ++k)
        printf("k %d ff/recon %.2f m2/recon %.2f ff/m2 %.2f src %.2f\n", k, psnr(ff.pictures[k], run.recon[k]),
               psnr(m2.pictures[k], run.recon[k]), psnr(ff.pictures[k], m2.pictures[k]), psnr(run.source[k], run.recon[k]));
}
