/* Pelorix foundation exports: CPU facts and the registry-backed settings. Usable from C. */
#ifndef PELORIX_FOUNDATION_H
#define PELORIX_FOUNDATION_H

#include <stdint.h>

#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PELORIX_MEMORY_CALLBACK_TYPES
#define PELORIX_MEMORY_CALLBACK_TYPES
/* Allocation pair installed per session; the library passes a null context and flags 32. */
typedef void *(*MemoryAllocCallback)(void *context, uint32_t size, int32_t flags);
typedef void (*MemoryFreeCallback)(void *context, void *block);
#endif

/* Registry root handles accepted where a host names a hive. */
#define PELORIX_HKEY_CURRENT_USER ((void *)(uintptr_t)0x80000001u)
#define PELORIX_HKEY_LOCAL_MACHINE ((void *)(uintptr_t)0x80000002u)

/* CPU mode of this process: 0 plain, 1 MMX, 2 SSE, 3 3DNow, 4 SSE2. The setting "ForceMMX"
   (0 or more) under "SOFTWARE\Zentravoss\Pelorix" forces a mode; a forced mode whose
   instructions the processor lacks runs the plain forms of that mode's arithmetic. */
PELORIX_API int32_t CheckMMXTechnology(void);
/* Accumulated CPUID feature word (bits are only ever added); 0 without CPUID. */
PELORIX_API uint32_t CPU_SetupFeatureFlag(void);
/* Number of processors the operating system reports (at least 1). */
PELORIX_API int32_t CheckCPUs(void);
/* 1 on this little-endian platform. */
PELORIX_API int32_t IsLittleEndian(void);

/* Block copies for hosts: memcpy_mmx copies len / 8 units of 8 bytes (nothing for len
   below 8), memcpy_sse2 len / 16 units of 16 bytes. Both return dst. */
PELORIX_API void *memcpy_mmx(void *dst, const void *src, int32_t len);
PELORIX_API void *memcpy_sse2(void *dst, const void *src, uint32_t len);

/* Settings. Key paths use backslashes and are relative to a hive; key and value names
   compare without case. Reads look in the user hive first and fall back to the machine
   hive when the key does not exist for the user; writes go to the user hive. */
PELORIX_API int32_t getRegistryKeyInt(const char *key_path, const char *value_name, int32_t default_value);
/* Returns `value` whether or not the write succeeded. */
PELORIX_API int32_t setRegistryKeyInt(const char *key_path, const char *value_name, int32_t value);
/* 0, or -1 when the value is missing or does not fit (with its terminator) in the buffer;
   the buffer always holds a terminated text afterwards when its size is at least 1. */
PELORIX_API int32_t getRegistryKeyString(const char *key_path, const char *value_name, char *buffer,
                                         int32_t buffer_size);
/* 0, or -1 when the key cannot be created or the value cannot be written. */
PELORIX_API int32_t setRegistryKeyString(const char *key_path, const char *value_name, const char *text);

/* The same over the application key (initially "SOFTWARE\Zentravoss\Pelorix"). */
PELORIX_API int32_t pelorix_GetConfigValue(const char *value_name, int32_t default_value);
PELORIX_API int32_t pelorix_SetConfigValue(const char *value_name, int32_t value);
PELORIX_API int32_t pelorix_GetConfigString(const char *value_name, char *buffer, int32_t buffer_size);
PELORIX_API int32_t pelorix_SetConfigString(const char *value_name, const char *text);
/* Replaces the application key (cut to 255 characters); returns 0. */
PELORIX_API int32_t pelorix_SetAppKey(const char *key_path);

/* Log level of the stream analysers (0: nothing is logged); a negative level changes
   nothing. Returns 0. Lines go to the trace log and, once a level above 0 is set, to
   "log.txt" in the directory named by the setting "DebugDirectory", if any. */
PELORIX_API int32_t zent_SetLogLevel(int32_t level);

#ifdef __cplusplus
}
#endif

#endif
