/*
 * Identifies the processor through CPUID and derives a feature mask, a process-wide arithmetic
 * mode, an accumulated flag word and a clock rate. Unless a setting forces a mode,
 * CheckMMXTechnology refreshes the flag word, asks detectCpuFeatures for the mask and ranks that
 * mask into cpu_mode. The instruction sets offered to accelerated kernels take a separate path:
 * compiler built-ins detect them and a run-time limit cuts them, without altering cpu_mode. On
 * other architectures the CPUID queries report nothing, so the mode is plain unless forced.
 */
#include "foundation/cpu.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/registry.h"
#include "platform/clock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PELORIX_X86 1
#endif

int32_t cpu_mode = CPU_MODE_PLAIN;
uint32_t cpu_feature_flags = 0;

namespace {

std::atomic<uint32_t> g_simd_limit{0xFFFFFFFFu};

// The zero defaults matter: cpuid() leaves the registers untouched on x86 when a leaf is not
// available, so callers that ignore its result then see no feature bits.
struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

bool cpuid(uint32_t leaf, CpuidRegs* r)
{
#ifdef PELORIX_X86
    // __get_cpuid checks the highest leaf of the range (standard or extended) first.
    return __get_cpuid(leaf, &r->eax, &r->ebx, &r->ecx, &r->edx) != 0;
#else
    (void)leaf;
    *r = CpuidRegs{};
    return false;
#endif
}

// The vendor text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel" gives
// "GenuineIntel". CPUID supplies no terminator, hence the thirteenth byte.
void vendor_of(const CpuidRegs& leaf0, char vendor[13])
{
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    vendor[12] = '\0';
}

}  // namespace

int32_t isCpuidSupported()
{
#ifdef PELORIX_X86
    return __get_cpuid_max(0, nullptr) != 0 ? 1 : 0;
#else
    return 0;
#endif
}

extern "C" uint32_t CPU_SetupFeatureFlag(void)
{
    if (!isCpuidSupported())
        return 0;
    CpuidRegs leaf0;
    cpuid(0, &leaf0);
    // Starts from the stored word, so repeated calls can add bits but none is cleared.
    uint32_t flags = cpu_feature_flags | 0x1;
    char vendor[13];
    vendor_of(leaf0, vendor);
    const bool amd = std::strcmp(vendor, "AuthenticAMD") == 0;
    if (leaf0.eax >= 1) {
        flags |= 0x2;
        CpuidRegs leaf1;
        cpuid(1, &leaf1);
        if (leaf1.edx & (1u << 4))
            flags |= 0x10;
        if (leaf1.edx & (1u << 23))
            flags |= 0x20;
        if (leaf1.edx & (1u << 15))
            flags |= 0x40;
        if (leaf1.edx & (1u << 12))
            flags |= 0x1000;
        if (leaf1.edx & (1u << 25))
            flags |= 0x2600;
        if (leaf1.edx & (1u << 26))
            flags |= 0x4000;
        CpuidRegs ext0;
        uint32_t max_ext = 0;
#ifdef PELORIX_X86
        max_ext = __get_cpuid_max(0x80000000u, nullptr);
#endif
        (void)ext0;
        if (max_ext > 0x80000000u) {
            flags |= 0x4;
            CpuidRegs ext1;
            cpuid(0x80000001u, &ext1);
            if (ext1.edx & (1u << 31))
                flags |= 0x80;
            if (amd && (ext1.edx & (1u << 30)))
                flags |= 0x100;
            // SSE has already set 0x200 as part of 0x2600, so this extended bit matters only on
            // AMD parts without SSE.
            if (amd && !(flags & 0x200) && (ext1.edx & (1u << 22)))
                flags |= 0x200;
        }
        // The low twelve bits are family, model and stepping, one hexadecimal digit each: 0x588 is
        // family 5, model 8, stepping 8, and the range runs to the end of family 5.
        const uint32_t signature = leaf1.eax & 0xFFF;
        if (amd && signature >= 0x588 && signature <= 0x5FF)
            flags |= 0x800;
    }
    cpu_feature_flags = flags;
    return flags;
}

int32_t osSupportsFeature(uint32_t feature)
{
    // On this architecture the operating system saves the MMX and XMM state of every
    // thread, so an instruction set that CPUID reports executes. Nothing is probed
    // by faulting.
    CpuidRegs leaf1, ext1;
    if (!isCpuidSupported() || !cpuid(1, &leaf1))
        return 0;
    switch (feature) {
    case CPU_FEATURE_MMX: return (leaf1.edx >> 23) & 1;
    case CPU_FEATURE_SSE: return (leaf1.edx >> 25) & 1;
    case CPU_FEATURE_SSE2: return (leaf1.edx >> 26) & 1;
    case CPU_FEATURE_3DNOW: return cpuid(0x80000001u, &ext1) ? (ext1.edx >> 31) & 1 : 0;
    default: return 1;  // nothing to execute
    }
}

// Some combinations return without writing, for example AMD family 5 model 4 or Intel family 15,
// so the buffer must already hold valid text; detectCpuFeatures passes one filled with zeros.
// Other vendors get "Unknown". The buffer needs 30 bytes, the size of CpuInfo::model_name.
void mapCpuModelName(int32_t family, int32_t model, const char* vendor, char* model_name)
{
    if (!model_name)
        return;
    const char* name = "Unknown";
    const bool amd = vendor && std::strncmp(vendor, "AuthenticAMD", 12) == 0;
    const bool intel = vendor && std::strncmp(vendor, "GenuineIntel", 12) == 0;
    if (amd) {
        if (family == 4)
            name = "AMD Am486";
        else if (family == 5) {
            if (model >= 0 && model <= 3)
                name = "AMD K5";
            else if (model == 4 || model == 5)
                return;
            else if (model == 6 || model == 7)
                name = "AMD K6";
            else if (model == 8)
                name = "AMD K6-2";
            else if (model >= 9 && model <= 15)
                name = "AMD K6-3";
            else
                name = "Unknown";
        } else if (family == 6)
            name = "AMD ATHLON";
        else
            return;
    } else if (intel) {
        if (family == 4) {
            static const char* const names486[] = {"INTEL 486DX", "INTEL 486DX", "INTEL 486SX",
                                                    "INTEL 486DX2", "INTEL 486SL", "INTEL 486SX2",
                                                    "Unknown", "INTEL 486DX2E", "INTEL 486DX4"};
            name = model >= 0 && model <= 8 ? names486[model] : "Unknown";
        } else if (family == 5) {
            if (model >= 1 && model <= 3)
                name = "INTEL Pentium";
            else if (model == 4)
                name = "INTEL Pentium-MMX";
            else
                name = "Unknown";
        } else if (family == 6) {
            if (model == 1)
                name = "INTEL Pentium-Pro";
            else if (model == 3 || model == 5)
                name = "INTEL Pentium-II";
            else if (model == 6)
                name = "INTEL Celeron";
            else if (model == 7)
                name = "INTEL Pentium-III";
            else
                name = "Unknown";
        } else
            return;
    }
    std::snprintf(model_name, 30, "%s", name);
}

// Returns the processor's mask; the operating-system mask is delivered only through info, which
// may be null. Without CPUID it returns 0 and leaves info untouched.
int32_t detectCpuFeatures(CpuInfo* info)
{
    if (!isCpuidSupported())
        return 0;
    CpuidRegs leaf0, leaf1, ext1;
    cpuid(0, &leaf0);
    if (leaf0.eax >= 1)
        cpuid(1, &leaf1);
    uint32_t ext_edx = 0;
    // The extended leaves have a range of their own, so its top is queried before the leaf that
    // carries the 3DNow! bit; a failure leaves ext_edx at 0.
    if (cpuid(0x80000000u, &ext1) && ext1.eax >= 0x80000000u && cpuid(0x80000001u, &ext1))
        ext_edx = ext1.edx;
    uint32_t features = 0, os = 0;
    if (leaf1.edx & (1u << 23)) {
        features |= CPU_FEATURE_MMX;
        if (osSupportsFeature(CPU_FEATURE_MMX))
            os |= CPU_FEATURE_MMX;
    }
    if (ext_edx & (1u << 31)) {
        features |= CPU_FEATURE_3DNOW;
        if (osSupportsFeature(CPU_FEATURE_3DNOW))
            os |= CPU_FEATURE_3DNOW;
    }
    if (leaf1.edx & (1u << 25)) {
        features |= CPU_FEATURE_SSE;
        if (osSupportsFeature(CPU_FEATURE_SSE))
            os |= CPU_FEATURE_SSE;
    }
    if (leaf1.edx & (1u << 26)) {
        features |= CPU_FEATURE_SSE2;
        if (osSupportsFeature(CPU_FEATURE_SSE2))
            os |= CPU_FEATURE_SSE2;
    }
    if (info) {
        std::memset(info, 0, sizeof *info);
        vendor_of(leaf0, info->vendor);
        // Only the base fields are taken, without the extended family and model bits: an EAX of
        // 0x673 gives family 6, model 7, stepping 3.
        info->family = static_cast<int32_t>((leaf1.eax >> 8) & 0xF);
        info->model = static_cast<int32_t>((leaf1.eax >> 4) & 0xF);
        info->stepping = static_cast<int32_t>(leaf1.eax & 0xF);
        info->features = features;
        info->os_support = os;
        mapCpuModelName(info->family, info->model, info->vendor, info->model_name);
        info->checks = 15;
    }
    return static_cast<int32_t>(features);
}

// Mode from a feature mask, in order of preference.
static int32_t mode_from_features(uint32_t features)
{
    // The order is not that of the CpuMode numbers: a mask with both SSE and 3DNow! gives mode 2,
    // although 3DNow! is mode 3.
    if (features & CPU_FEATURE_SSE2)
        return CPU_MODE_SSE2;
    if (features & CPU_FEATURE_SSE)
        return CPU_MODE_SSE;
    if (features & CPU_FEATURE_3DNOW)
        return CPU_MODE_3DNOW;
    if (features & CPU_FEATURE_MMX)
        return CPU_MODE_MMX;
    return CPU_MODE_PLAIN;
}

extern "C" int32_t CheckMMXTechnology(void)
{
    // A setting of 0 or more becomes the mode as it stands and skips detection, so
    // cpu_feature_flags is not refreshed then; the default of -1 leads to detection.
    int32_t mode = getRegistryKeyInt(kProductKey, "ForceMMX", -1);
    if (mode < 0) {
        CPU_SetupFeatureFlag();
        CpuInfo info;
        mode = mode_from_features(static_cast<uint32_t>(detectCpuFeatures(&info)));
    }
    cpu_mode = mode;
    return mode;
}

extern "C" int32_t CheckCPUs(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int32_t>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n);
}

extern "C" int32_t IsLittleEndian(void)
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 0;
}

uint32_t getCpuType()
{
    if (!isCpuidSupported())
        return 4 | 0x8000;  // no identification: an unrecognised part
    CpuidRegs leaf0, leaf1;
    cpuid(0, &leaf0);
    char vendor[13];
    vendor_of(leaf0, vendor);
    cpuid(1, &leaf1);
    // The low four bits hold the base family, and 0x8000 marks a vendor other than GenuineIntel:
    // family 6 gives 6 from Intel and 0x8006 otherwise.
    uint32_t type = (leaf1.eax >> 8) & 0xF;
    if (std::strcmp(vendor, "GenuineIntel") != 0)
        type += 0x8000;
    return type;
}

uint32_t getCpuFeatureBits()
{
    if (!isCpuidSupported())
        return 0;
    CpuidRegs leaf1;
    cpuid(1, &leaf1);
    return leaf1.edx;
}

// Times the timestamp counter against the system counter in up to 20 short rounds, stopping early
// once the last three estimates agree. The result comes from the totals of all rounds run, not
// from those three. All fields are 0 when either counter gives nothing or no whole microsecond was
// measured.
CpuFreqInfo time_cpu_clock_qpc()
{
    CpuFreqInfo result{};
    const int64_t frequency = platform::counter_frequency();
    if (frequency <= 0 || platform::timestamp_counter() == 0)
        return result;
    // The waits correspond to 50 and 1,000 counts of a 3.579545 MHz counter.
    const int64_t first_wait = frequency * 50 / 3579545;
    // With a 1 GHz counter the waits are 13,968 and 279,365 counts, about 14 and 279 microseconds.
    const int64_t measure_wait = frequency * 1000 / 3579545;
    uint64_t total_cycles = 0, total_us = 0;
    uint32_t history[3] = {0, 0, 0};
    for (int tries = 1; tries <= 20; ++tries) {
        int64_t t0 = platform::counter_now();
        int64_t t1;
        uint64_t start_stamp;
        // The timestamp is read just before the counter in both loops, so the gap between the two
        // reads is nearly the same at either end and largely cancels.
        do {
            start_stamp = platform::timestamp_counter();
            t1 = platform::counter_now();
        } while (t1 - t0 < first_wait);
        int64_t t2;
        uint64_t end_stamp;
        do {
            end_stamp = platform::timestamp_counter();
            t2 = platform::counter_now();
        } while (t2 - t1 < measure_wait);
        const uint32_t cycles = static_cast<uint32_t>(end_stamp - start_stamp);
        const int64_t diff = t2 - t1;
        // Multiplying by 100,000 over a tenth of the frequency stands for 1,000,000 over the
        // frequency but keeps the product smaller: 279,365 counts at 1 GHz give 279 microseconds.
        uint64_t us = static_cast<uint64_t>(diff) * 100000 / static_cast<uint64_t>(frequency / 10);
        total_cycles += cycles;
        total_us += us;
        if (us % static_cast<uint64_t>(frequency) > static_cast<uint64_t>(frequency) / 2)
            ++us;
        if (us == 0)
            continue;
        uint32_t mhz = static_cast<uint32_t>(cycles / us);
        if (cycles % us > us / 2)
            ++mhz;
        history[0] = history[1];
        history[1] = history[2];
        history[2] = mhz;
        if (tries >= 3) {
            const uint64_t sum = uint64_t(history[0]) + history[1] + history[2];
            bool close = true;
            for (uint32_t h : history) {
                // Comparing three times the estimate with the sum tests, without division, that it
                // lies within 1 MHz of the mean: 2999, 3000, 3001 pass, while 2998, 3000, 3000
                // fail because 8994 - 8998 is -4.
                const int64_t d = int64_t(h) * 3 - int64_t(sum);
                if (d < -3 || d > 3)
                    close = false;
            }
            if (close)
                break;
        }
    }
    if (total_us == 0)
        return result;
    result.total_cycles = static_cast<uint32_t>(total_cycles);
    result.total_microseconds = static_cast<uint32_t>(total_us);
    const uint64_t raw = total_cycles / total_us;
    const uint64_t tenths = total_cycles * 10 / total_us;
    const uint64_t hundredths = total_cycles * 100 / total_us - tenths * 10;
    result.raw_mhz = static_cast<uint32_t>(raw);
    // Rounds twice, each time up from 6: 299,956 cycles in 100 microseconds give raw 2999, tenths
    // 29995 and hundredths 6, hence 29996 and a result of 3000; 299,955 cycles stay at 2999.
    const int64_t rounded_tenths = int64_t(tenths) + (hundredths >= 6 ? 1 : 0);
    result.normalised_mhz = static_cast<uint32_t>(raw + ((rounded_tenths - int64_t(raw) * 10) >= 6 ? 1 : 0));
    return result;
}

int32_t get_cpu_mhz()
{
    // The clock the operating system reports for the first processor.
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[256];
        double mhz = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "cpu MHz", 7) == 0) {
                const char* colon = std::strchr(line, ':');
                if (colon)
                    mhz = std::atof(colon + 1);
                break;
            }
        }
        std::fclose(f);
        // A missing line or unreadable number leaves 0 and falls through to the timing below;
        // 2999.998 rounds to 3000.
        if (mhz >= 1.0 && mhz < 1e6)
            return static_cast<int32_t>(mhz + 0.5);
    }
    if (getCpuFeatureBits() & 0x10)
        return static_cast<int32_t>(time_cpu_clock_qpc().normalised_mhz);
    return 0;
}

uint32_t cpu_simd_support()
{
    uint32_t mask = 0;
#ifdef PELORIX_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        mask |= CPU_SIMD_SSE2;
    if (__builtin_cpu_supports("ssse3"))
        mask |= CPU_SIMD_SSSE3;
    if (__builtin_cpu_supports("sse4.1"))
        mask |= CPU_SIMD_SSE41;
    if (__builtin_cpu_supports("avx2"))
        mask |= CPU_SIMD_AVX2;
#endif
    // The limit can only remove sets, never add one that was not detected.
    return mask & g_simd_limit.load();
}

uint32_t cpu_limit_simd(uint32_t mask) { return g_simd_limit.exchange(mask); }
