/*
 * Keeps settings as integers or text in a store with a user and a machine hive. The pelorix_
 * functions add app_key_path and forward to the RegistryKey functions, which choose a hive for
 * reading and write to the user hive. registry_root_int and registry_read_raw take the hive from
 * their caller instead. Both integer readers end in int_from_value, so they convert alike.
 * app_key_path is shared process state: pelorix_SetAppKey redirects the settings calls that follow
 * it.
 */
#include "foundation/registry.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/registry_store.h"

char app_key_path[256] = "SOFTWARE\\Zentravoss\\Pelorix";

namespace {

using platform::Hive;

// Largest data, in bytes, that is converted to an integer: 512 pass, 513 give the default. Raw and
// string reads do not apply this limit.
constexpr uint32_t kValueBufferSize = 512;

bool valid_text(const char* text) { return text != nullptr; }

// The hive whose key exists: the user's, else the machine's. False when neither.
bool key_hive(const char* key_path, Hive* hive)
{
    // The choice depends on the key alone. If the user key exists but lacks the wanted value, the
    // caller fails or returns its default without looking in the machine hive.
    if (platform::registry_key_exists(Hive::User, key_path)) {
        *hive = Hive::User;
        return true;
    }
    if (platform::registry_key_exists(Hive::Machine, key_path)) {
        *hive = Hive::Machine;
        return true;
    }
    return false;
}

int32_t int_from_value(const platform::RegistryValue& value, int32_t default_value)
{
    if (value.data.size() > kValueBufferSize)
        return default_value;
    // A 32-bit number must have exactly four bytes; with another size it falls through to the
    // default.
    if (value.type == platform::REG_TYPE_DWORD && value.data.size() == 4) {
        int32_t v;
        std::memcpy(&v, value.data.data(), 4);
        return v;
    }
    // The stored size bounds the parser, so the text needs no terminator. Empty or non-numeric
    // text gives 0 here, not the default.
    if (value.type == platform::REG_TYPE_STRING)
        return registry_parse_decimal(reinterpret_cast<const char*>(value.data.data()),
                                      static_cast<uint32_t>(value.data.size()));
    return default_value;
}

}  // namespace

int32_t registry_parse_decimal(const char* text, uint32_t length)
{
    uint32_t i = 0;
    // Reads past `length` yield a NUL, which ends each loop below without a separate bounds check.
    auto at = [&](uint32_t k) { return k < length ? text[k] : '\0'; };
    while (at(i) == ' ' || at(i) == '\t' || at(i) == '\n' || at(i) == '\r' || at(i) == '\v' || at(i) == '\f')
        ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    int64_t value = 0;
    while (at(i) >= '0' && at(i) <= '9') {
        value = value * 10 + (at(i) - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing on long input. The
        // limit is one above INT32_MAX so that "-2147483648" stays exact; a positive 2147483648 is
        // lowered to INT32_MAX further down.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
        ++i;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

int32_t registry_read_raw(int hive, const char* key_path, const char* value_name, uint32_t* type,
                          void* data, uint32_t* size)
{
    if (!valid_text(key_path) || !valid_text(value_name) || (hive != 0 && hive != 1))
        return -1;
    platform::RegistryValue value;
    if (!platform::registry_get_value(static_cast<Hive>(hive), key_path, value_name, &value))
        return -1;
    if (type)
        *type = value.type;
    // On input *size is the capacity, on output the full data size, even when the buffer is too
    // small and -1 is returned. A null `data` therefore asks for the size only; without `size`
    // nothing is copied.
    if (size) {
        const uint32_t capacity = *size;
        *size = static_cast<uint32_t>(value.data.size());
        if (data) {
            if (value.data.size() > capacity)
                return -1;
            std::memcpy(data, value.data.data(), value.data.size());
        }
    }
    return 0;
}

int registry_hive_of_root(const void* root)
{
    // Handles are compared by identity only; they are not dereferenced.
    if (root == PELORIX_HKEY_CURRENT_USER)
        return 0;
    if (root == PELORIX_HKEY_LOCAL_MACHINE)
        return 1;
    return -1;
}

int32_t registry_root_int(const void* root, const char* key_path, const char* value_name,
                          int32_t default_value)
{
    const int hive = registry_hive_of_root(root);
    if (hive < 0 || !valid_text(key_path) || !valid_text(value_name))
        return default_value;
    platform::RegistryValue value;
    if (!platform::registry_get_value(static_cast<Hive>(hive), key_path, value_name, &value))
        return default_value;
    return int_from_value(value, default_value);
}

extern "C" int32_t getRegistryKeyInt(const char* key_path, const char* value_name, int32_t default_value)
{
    if (!valid_text(key_path) || !valid_text(value_name))
        return default_value;
    Hive hive;
    if (!key_hive(key_path, &hive))
        return default_value;
    platform::RegistryValue value;
    if (!platform::registry_get_value(hive, key_path, value_name, &value))
        return default_value;
    return int_from_value(value, default_value);
}

extern "C" int32_t setRegistryKeyInt(const char* key_path, const char* value_name, int32_t value)
{
    // The given value is returned whether or not it was stored, so the result does not report a
    // failed write.
    if (valid_text(key_path) && valid_text(value_name))
        platform::registry_set_value(Hive::User, key_path, value_name,
                                     platform::registry_dword(static_cast<uint32_t>(value)));
    return value;
}

extern "C" int32_t getRegistryKeyString(const char* key_path, const char* value_name, char* buffer,
                                        int32_t buffer_size)
{
    if (!buffer || buffer_size <= 0)
        return -1;
    // Clearing the buffer first leaves an empty string on each later failure.
    buffer[0] = '\0';
    if (!valid_text(key_path) || !valid_text(value_name))
        return -1;
    Hive hive;
    if (!key_hive(key_path, &hive))
        return -1;
    platform::RegistryValue value;
    if (!platform::registry_get_value(hive, key_path, value_name, &value))
        return -1;
    // The data and the terminator must fit.
    if (value.data.size() >= static_cast<size_t>(buffer_size))
        return -1;
    if (!value.data.empty())  // an empty value may have no storage at all
        std::memcpy(buffer, value.data.data(), value.data.size());
    buffer[value.data.size()] = '\0';
    return 0;
}

extern "C" int32_t setRegistryKeyString(const char* key_path, const char* value_name, const char* text)
{
    if (!valid_text(key_path) || !valid_text(value_name) || !text)
        return -1;
    return platform::registry_set_value(Hive::User, key_path, value_name, platform::registry_string(text)) ? 0 : -1;
}

extern "C" int32_t pelorix_GetConfigValue(const char* value_name, int32_t default_value)
{
    return getRegistryKeyInt(app_key_path, value_name, default_value);
}

extern "C" int32_t pelorix_SetConfigValue(const char* value_name, int32_t value)
{
    return setRegistryKeyInt(app_key_path, value_name, value);
}

extern "C" int32_t pelorix_GetConfigString(const char* value_name, char* buffer, int32_t buffer_size)
{
    return getRegistryKeyString(app_key_path, value_name, buffer, buffer_size);
}

extern "C" int32_t pelorix_SetConfigString(const char* value_name, const char* text)
{
    return setRegistryKeyString(app_key_path, value_name, text);
}

extern "C" int32_t pelorix_SetAppKey(const char* key_path)
{
    // A null path keeps the current key; a longer one is cut to 255 characters.
    if (key_path)
        std::snprintf(app_key_path, sizeof app_key_path, "%s", key_path);
    return 0;
}
