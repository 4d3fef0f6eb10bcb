// A forced CPU mode is honoured on any processor: the kernel tables it selects run,
// whatever instruction sets the machine has (3DNow exists on no current processor).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "foundation/cpu.h"
#include "foundation/foundation_fixture.h"
#include "foundation/registry.h"
#include "kernels/kernels.h"
#include "transform/transform.h"

namespace {

// The SIMD limit and the kernel tables are process-wide. TearDown lifts the limit before it
// selects mode 4 again, so that tests run later do not inherit the last forced mode.
class ForcedMode : public foundation_test::FoundationTest {
protected:
    void TearDown() override
    {
        cpu_limit_simd(0xFFFFFFFFu);
        InitDCT(4, 2, 0, matrix_, matrix_, 0);
        init_motion_kernels(4);
        FoundationTest::TearDown();
    }
    uint16_t matrix_[64];
};

// Holds copies of one run's results, so two runs can be compared after the tables have been
// selected anew.
struct Outputs {
    int16_t coefficients[64];
    int16_t reconstruction[64];
    int32_t sad;
};

// Selects the tables for the mode and runs them on fixed input, so two calls with the same mode
// can differ just through the SIMD limit in force.
Outputs run_kernels(int32_t mode, const uint16_t* matrix)
{
    InitDCT(mode, 2, 0, matrix, matrix, 0);
    init_motion_kernels(mode);
    // Aligned SSE loads and stores fault on addresses that are not multiples of 16.
    alignas(16) int16_t block[64], coefficients[64], reconstruction[64];
    // Samples cover -128 to 127: i = 9 gives (333 + 11) % 256 - 128 = -40.
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<int16_t>((i * 37 + (i >> 3) * 11) % 256 - 128);
    transform_slots.fdct_func(coefficients, block);
    transform_slots.idct_func(reconstruction, coefficients);
    alignas(16) int16_t cur[16 * 16], ref[16 * 16];
    for (int i = 0; i < 256; ++i) {
        cur[i] = static_cast<int16_t>(i % 256);
        ref[i] = static_cast<int16_t>((i * 7) % 256);
    }
    Outputs out;
    std::memcpy(out.coefficients, coefficients, sizeof coefficients);
    std::memcpy(out.reconstruction, reconstruction, sizeof reconstruction);
    out.sad = motion_kernel_table.sad16(cur, ref, 16, 16);
    // A plain sum serves as an independent reference, so two kernels that agree on a wrong result
    // still fail.
    int32_t expected_sad = 0;
    for (int i = 0; i < 256; ++i)
        expected_sad += std::abs(cur[i] - ref[i]);
    EXPECT_EQ(out.sad, expected_sad) << "mode " << mode;
    // Rounding in the two transforms may shift a sample, hence a tolerance instead of equality.
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(reconstruction[i], block[i], 8) << "mode " << mode << " sample " << i;
    return out;
}

TEST_F(ForcedMode, EveryForcedModeRunsAndAcceleratedFormsAgreeWithThePlainOnes)
{
    for (auto& m : matrix_)
        m = 16;
    for (int32_t forced : {0, 1, 2, 3, 4, 7}) {
        setRegistryKeyInt(kProductKey, "ForceMMX", forced);
        const int32_t mode = CheckMMXTechnology();
        ASSERT_EQ(mode, forced);
        const Outputs accelerated = run_kernels(mode, matrix_);
        // The limit has to be in place before run_kernels selects the tables, and lifted again
        // before the next mode, whose first run would otherwise be a plain one too.
        const uint32_t previous = cpu_limit_simd(0);
        const Outputs plain = run_kernels(mode, matrix_);
        cpu_limit_simd(previous);
        EXPECT_EQ(std::memcmp(accelerated.coefficients, plain.coefficients, sizeof plain.coefficients), 0) << mode;
        EXPECT_EQ(std::memcmp(accelerated.reconstruction, plain.reconstruction, sizeof plain.reconstruction), 0) << mode;
        EXPECT_EQ(accelerated.sad, plain.sad) << mode;
    }
}

}  // namespace
