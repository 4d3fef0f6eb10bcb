// Registry helpers and the settings over the application key.
#pragma once

#include <cstdint>

#include "pelorix/foundation.h"

// Product key; "ForceMMX" is always read here and "TVStandard" under its subkey
// "CodecSettings", whatever the application key.
inline constexpr const char* kProductKey = "SOFTWARE\\Zentravoss\\Pelorix";

// Key path of the pelorix_ settings functions (256 bytes).
extern char app_key_path[256];

// Reads a value of a key of one hive (no fall-back); hive 0 user, 1 machine.
// 0 on success with the type (1 string, 3 binary, 4 32-bit number) and the data size.
int32_t registry_read_raw(int hive, const char* key_path, const char* value_name, uint32_t* type,
                          void* data, uint32_t* size);
// Hive handle given by a host (PELORIX_HKEY_CURRENT_USER / _LOCAL_MACHINE): 0 user,
// 1 machine, -1 unknown.
int registry_hive_of_root(const void* root);
// Reads an integer under `key_path` of one root handle with the rules of
// getRegistryKeyInt (32-bit numbers as they are, strings parsed as decimal text,
// other types give the default).
int32_t registry_root_int(const void* root, const char* key_path, const char* value_name,
                          int32_t default_value);
// Decimal text as getRegistryKeyInt reads a string value: leading white space, a sign,
// digits up to the first non-digit (no digits give 0); saturates at 32 bits.
int32_t registry_parse_decimal(const char* text, uint32_t length);
