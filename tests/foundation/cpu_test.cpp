/*
 * Exercises CPU mode selection, feature detection, model naming and clock measurement on the
 * machine that runs the tests. The mode tests write the ForceMMX setting and then call
 * CheckMMXTechnology, which takes up the new value at the next call and stores its result in the
 * global cpu_mode. Expectations tied to the x86 instruction sets are compiled for x86-64 alone.
 * cpu_mode, cpu_feature_flags and the SIMD limit are process-wide, so tests give them a known
 * value first or put them back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/cpu.h"
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include "foundation/foundation_fixture.h"
#include "foundation/registry.h"

namespace {

class Cpu : public foundation_test::FoundationTest {};

TEST_F(Cpu, DetectedModeIsSse2OnThisArchitecture)
{
    // -7 is no result the detection gives, so the last comparison proves that the call stored the
    // mode rather than finding a matching value left by an earlier test.
    cpu_mode = -7;
    const int32_t mode = CheckMMXTechnology();
#if defined(__x86_64__)
    EXPECT_EQ(mode, CPU_MODE_SSE2);
    EXPECT_TRUE(cpu_simd_support() & CPU_SIMD_SSE2);
#endif
    EXPECT_EQ(cpu_mode, mode);
}

TEST_F(Cpu, ForcedModesAreTakenAsTheyAre)
{
    // The user's setting wins over the machine's; any value of 0 or more is taken.
    ASSERT_EQ(setRegistryKeyInt(kProductKey, "ForceMMX", 0), 0);
    EXPECT_EQ(CheckMMXTechnology(), 0);
    const int32_t modes[] = {1, 2, 3, 4, 7};
    for (int32_t forced : modes) {
        setRegistryKeyInt(kProductKey, "ForceMMX", forced);
        EXPECT_EQ(CheckMMXTechnology(), forced);
        EXPECT_EQ(cpu_mode, forced);
    }
    // A negative setting hands the choice back to detection. The loop left 7 in force, so getting
    // 4 also shows that the setting is read again and not cached.
    setRegistryKeyInt(kProductKey, "ForceMMX", -1);
    EXPECT_EQ(CheckMMXTechnology(), 4);
}

TEST_F(Cpu, ForcedThreeDNowRunsWithoutFaulting)
{
    // 3DNow is absent from current processors: the mode is an arithmetic profile whose
    // forms run as plain code, so forcing it must neither execute 3DNow instructions
    // nor let accelerated forms claim the instruction set.
    setRegistryKeyInt(kProductKey, "ForceMMX", CPU_MODE_3DNOW);
    EXPECT_EQ(CheckMMXTechnology(), CPU_MODE_3DNOW);
    CpuInfo info;
    const int32_t features = detectCpuFeatures(&info);
    // osSupportsFeature answers 1 or 0, so the masked bit is reduced to the same form before the
    // two are compared.
    EXPECT_EQ(osSupportsFeature(CPU_FEATURE_3DNOW), (features & CPU_FEATURE_3DNOW) ? 1 : 0);
    // What the system supports must be a subset of what the processor has: features 0110 with
    // os_support 0100 leaves 0, while os_support 1000 would leave 1000 and fail.
    EXPECT_EQ(info.os_support & ~info.features, 0u);
}

TEST_F(Cpu, FeatureRecord)
{
    CpuInfo info;
    // Filling the record with 0x7F keeps leftover zeros from passing as results. The vendor length
    // of 12 then needs a terminator written by the call itself.
    std::memset(&info, 0x7F, sizeof info);
    const int32_t mask = detectCpuFeatures(&info);
    EXPECT_EQ(info.checks, 15u);
    EXPECT_EQ(std::strlen(info.vendor), 12u);
    EXPECT_EQ(static_cast<int32_t>(info.features), mask);
#if defined(__x86_64__)
    EXPECT_EQ(mask & (CPU_FEATURE_MMX | CPU_FEATURE_SSE | CPU_FEATURE_SSE2),
              CPU_FEATURE_MMX | CPU_FEATURE_SSE | CPU_FEATURE_SSE2);
    EXPECT_EQ(info.os_support & (CPU_FEATURE_MMX | CPU_FEATURE_SSE | CPU_FEATURE_SSE2),
              static_cast<uint32_t>(CPU_FEATURE_MMX | CPU_FEATURE_SSE | CPU_FEATURE_SSE2));
#endif
    EXPECT_GE(info.family, 0);
    EXPECT_LE(info.family, 15);
    // The record is optional: with null the call still returns the same mask.
    EXPECT_EQ(detectCpuFeatures(nullptr), mask);
}

TEST_F(Cpu, FeatureFlagsOnlyGrow)
{
    // The function ORs into the flags already there, so they are cleared to make the first result
    // depend on this machine alone.
    cpu_feature_flags = 0;
    const uint32_t first = CPU_SetupFeatureFlag();
    EXPECT_EQ(CPU_SetupFeatureFlag(), first);
    EXPECT_EQ(cpu_feature_flags, first);
#if defined(__x86_64__)
    // These bits add up to 0x6677. Masking the result with them before comparing lets a processor
    // report further flags without failing.
    const uint32_t required = 0x1 | 0x2 | 0x10 | 0x20 | 0x40 | 0x2600 | 0x4000 | 0x4;
    EXPECT_EQ(first & required, required);
#endif
    cpu_feature_flags = 0x80000000u;  // bits already present are never cleared
    EXPECT_EQ(CPU_SetupFeatureFlag(), first | 0x80000000u);
}

TEST_F(Cpu, ModelNames)
{
    // A row has one of three outcomes: a name, the text "Unknown", or an untouched buffer. AMD
    // family 5 shows them side by side: model 7 is named, 16 is "Unknown" and 4 writes nothing.
    const struct {
        const char* vendor;
        int family, model;
        const char* name;  // null: buffer unchanged
    } cases[] = {
        {"AuthenticAMD", 4, 9, "AMD Am486"}, {"AuthenticAMD", 5, 0, "AMD K5"}, {"AuthenticAMD", 5, 3, "AMD K5"},
        {"AuthenticAMD", 5, 4, nullptr}, {"AuthenticAMD", 5, 5, nullptr}, {"AuthenticAMD", 5, 7, "AMD K6"},
        {"AuthenticAMD", 5, 8, "AMD K6-2"}, {"AuthenticAMD", 5, 15, "AMD K6-3"}, {"AuthenticAMD", 5, 16, "Unknown"},
        {"AuthenticAMD", 6, 1, "AMD ATHLON"}, {"AuthenticAMD", 15, 1, nullptr},
        {"GenuineIntel", 4, 0, "INTEL 486DX"}, {"GenuineIntel", 4, 2, "INTEL 486SX"}, {"GenuineIntel", 4, 3, "INTEL 486DX2"},
        {"GenuineIntel", 4, 4, "INTEL 486SL"}, {"GenuineIntel", 4, 5, "INTEL 486SX2"}, {"GenuineIntel", 4, 6, "Unknown"},
        {"GenuineIntel", 4, 7, "INTEL 486DX2E"}, {"GenuineIntel", 4, 8, "INTEL 486DX4"}, {"GenuineIntel", 4, 9, "Unknown"},
        {"GenuineIntel", 5, 0, "Unknown"}, {"GenuineIntel", 5, 2, "INTEL Pentium"}, {"GenuineIntel", 5, 4, "INTEL Pentium-MMX"},
        {"GenuineIntel", 5, 5, "Unknown"}, {"GenuineIntel", 6, 1, "INTEL Pentium-Pro"}, {"GenuineIntel", 6, 3, "INTEL Pentium-II"},
        {"GenuineIntel", 6, 5, "INTEL Pentium-II"}, {"GenuineIntel", 6, 6, "INTEL Celeron"}, {"GenuineIntel", 6, 7, "INTEL Pentium-III"},
        {"GenuineIntel", 6, 8, "Unknown"}, {"GenuineIntel", 15, 2, nullptr},
        {"CyrixInstead", 5, 2, "Unknown"}, {"CentaurHauls", 6, 2, "Unknown"}, {"SomethingElse", 6, 2, "Unknown"},
    };
    for (const auto& c : cases) {
        // A new marker text for each row tells an unwritten buffer from a name left by the row
        // before. The longest names expected here have 17 characters, well within 30.
        char name[30] = "untouched";
        mapCpuModelName(c.family, c.model, c.vendor, name);
        EXPECT_STREQ(name, c.name ? c.name : "untouched") << c.vendor << " " << c.family << "/" << c.model;
    }
}

TEST_F(Cpu, ProcessorFacts)
{
    EXPECT_EQ(CheckCPUs(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(IsLittleEndian(), 1);
#if defined(__x86_64__)
    EXPECT_EQ(isCpuidSupported(), 1);
    EXPECT_NE(getCpuFeatureBits() & (1u << 26), 0u);  // SSE2
    const uint32_t type = getCpuType();
    EXPECT_GE(type & 0xFF, 6u);
    char vendor[13];
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(0, &a, &b, &c, &d);
    // CPUID leaf 0 returns the vendor in the order EBX, EDX, ECX, so d is copied before c: "Genu",
    // "ineI", "ntel".
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    // Bit 0x8000 of the type marks a vendor other than GenuineIntel. Both sides are reduced to
    // truth values, so the check works on either kind of machine.
    EXPECT_EQ((type & 0x8000) != 0, std::strcmp(vendor, "GenuineIntel") != 0);
#endif
}

TEST_F(Cpu, ClockMeasurement)
{
    const CpuFreqInfo f = time_cpu_clock_qpc();
    EXPECT_GT(f.total_microseconds, 0u);
    EXPECT_GT(f.raw_mhz, 0u);
    // Normalising may raise the measured clock by 1 MHz at most: 2999 may become 2999 or 3000.
    EXPECT_GE(f.normalised_mhz, f.raw_mhz);
    EXPECT_LE(f.normalised_mhz, f.raw_mhz + 1);
    EXPECT_GE(get_cpu_mhz(), 0);
}

TEST_F(Cpu, SimdLimitRestrictsAcceleratedForms)
{
    const uint32_t all = cpu_simd_support();
    const uint32_t previous = cpu_limit_simd(0);
    EXPECT_EQ(cpu_simd_support(), 0u);
    cpu_limit_simd(CPU_SIMD_SSE2);
    EXPECT_EQ(cpu_simd_support(), all & CPU_SIMD_SSE2);
    // The first cpu_limit_simd call returned the limit that was in force. Without putting it back,
    // later tests in this process would run with SSE2 at most.
    cpu_limit_simd(previous);
    EXPECT_EQ(cpu_simd_support(), all);
}

}  // namespace
