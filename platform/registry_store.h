// Hierarchical key store with the semantics the settings code expects: two hives
// (user, machine), backslash key paths, key and value names compared without case
// (kept as first written), string, 32-bit number and binary values.
//
// Each hive is a text file: $PELORIX_REGISTRY_DIR/{user,machine}.reg, else the user
// hive at $XDG_CONFIG_HOME/pelorix/user.reg (~/.config/pelorix/user.reg) and the
// machine hive at /etc/pelorix/machine.reg. Every write is a transaction under an
// exclusive lock on "<hive>.lock": read the file, change it, write a temporary file
// and rename it over the hive, so that concurrent writers (threads or processes)
// lose nothing and readers never see a half-written file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class Hive : int { User = 0, Machine = 1 };

enum RegistryValueType : uint32_t {
    REG_TYPE_NONE = 0,
    REG_TYPE_STRING = 1,
    REG_TYPE_BINARY = 3,
    REG_TYPE_DWORD = 4,
};

struct RegistryValue {
    uint32_t type = REG_TYPE_NONE;
    std::vector<uint8_t> data;
};

// Path of a hive file under the current environment (empty when none can be formed,
// e.g. neither HOME nor XDG_CONFIG_HOME for the user hive).
std::string registry_hive_path(Hive hive);

// True when the key exists (every component). An empty path is the hive's root,
// which exists when the hive file does.
bool registry_key_exists(Hive hive, const std::string& key_path);
// Creates every missing component. False when the hive cannot be written.
bool registry_create_key(Hive hive, const std::string& key_path);
// Reads a value of an existing key. False when the key or the value is missing.
bool registry_get_value(Hive hive, const std::string& key_path, const std::string& name,
                        RegistryValue* value);
// Writes a value, creating the key when `create_key` is set (else the key must exist).
bool registry_set_value(Hive hive, const std::string& key_path, const std::string& name,
                        const RegistryValue& value, bool create_key = true);
// Writes several values of one key in one transaction (all or none).
bool registry_set_values(Hive hive, const std::string& key_path,
                         const std::vector<std::pair<std::string, RegistryValue>>& values,
                         bool create_key = true);
// Removes a value (true when it existed and the hive was written).
bool registry_delete_value(Hive hive, const std::string& key_path, const std::string& name);

// Normalises a key path: forward slashes are not separators; runs of backslashes and
// leading or trailing ones are dropped.
std::string registry_normalise_path(const std::string& key_path);

RegistryValue registry_dword(uint32_t value);
RegistryValue registry_string(const std::string& text);

}  // namespace platform
