// CPU detection and the process-wide CPU mode. The mode is an arithmetic profile:
// kernel tables pick the forms of a mode, and lay accelerated code over them only
// where cpu_simd_support() says the instructions run here.
#pragma once

#include <cstdint>

#include "pelorix/foundation.h"  // CheckMMXTechnology, CPU_SetupFeatureFlag, CheckCPUs, IsLittleEndian

enum CpuMode : int32_t {
    CPU_MODE_PLAIN = 0,
    CPU_MODE_MMX = 1,
    CPU_MODE_SSE = 2,
    CPU_MODE_3DNOW = 3,
    CPU_MODE_SSE2 = 4,
};

// Feature mask of detectCpuFeatures (also the OS-support mask).
enum CpuFeature : uint32_t {
    CPU_FEATURE_MMX = 1,
    CPU_FEATURE_SSE = 2,
    CPU_FEATURE_SSE2 = 4,
    CPU_FEATURE_3DNOW = 8,
};

// Process-wide CPU mode (written by CheckMMXTechnology and by the session set-up).
extern int32_t cpu_mode;
// Accumulated word of CPU_SetupFeatureFlag.
extern uint32_t cpu_feature_flags;

struct CpuInfo {
    char vendor[13];
    char model_name[30];
    int32_t family;
    int32_t model;
    int32_t stepping;
    uint32_t features;
    uint32_t os_support;
    uint32_t checks;  // 15 after a fill
};

struct CpuFreqInfo {
    uint32_t total_cycles;
    uint32_t total_microseconds;
    uint32_t raw_mhz;
    uint32_t normalised_mhz;
};

int32_t detectCpuFeatures(CpuInfo* info);
int32_t osSupportsFeature(uint32_t feature);
int32_t isCpuidSupported();
void mapCpuModelName(int32_t family, int32_t model, const char* vendor, char* model_name);
uint32_t getCpuType();
uint32_t getCpuFeatureBits();
int32_t get_cpu_mhz();
CpuFreqInfo time_cpu_clock_qpc();

// Instruction sets this machine executes (for the accelerated forms of the kernels).
enum CpuSimd : uint32_t {
    CPU_SIMD_SSE2 = 1,
    CPU_SIMD_SSSE3 = 2,
    CPU_SIMD_SSE41 = 4,
    CPU_SIMD_AVX2 = 8,
};
// Detected sets, intersected with the limit below.
uint32_t cpu_simd_support();
// Limits the sets that cpu_simd_support reports (e.g. 0 to run only the plain
// references); returns the previous limit. All bits at load.
uint32_t cpu_limit_simd(uint32_t mask);
