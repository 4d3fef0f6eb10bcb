/*
 * Exercises the registry readers and writers, and the settings calls that work relative to the
 * application key. Tests seed a hive through the platform layer and read it back by the public
 * functions, or write by the public functions and inspect the hive directly. The application key
 * is process-wide state, so the fixture sets it to the product key before a test body and puts the
 * earlier path back afterwards. The last test spreads writing and reading over forked processes,
 * so the values have to travel through the store and not through memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/foundation_fixture.h"
#include "foundation/registry.h"
#include "platform/registry_store.h"

using foundation_test::FoundationTest;
using platform::Hive;

namespace {

class Settings : public FoundationTest {
protected:
    void SetUp() override
    {
        FoundationTest::SetUp();
        // Must run before pelorix_SetAppKey overwrites the global path. The array's 256 bytes
        // match the 255 characters a key is cut to, plus the terminator.
        std::snprintf(saved_app_key_, sizeof saved_app_key_, "%s", app_key_path);
        pelorix_SetAppKey(kProductKey);
    }
    void TearDown() override
    {
        pelorix_SetAppKey(saved_app_key_);
        FoundationTest::TearDown();
    }
    void put(Hive hive, const char* key, const char* name, const platform::RegistryValue& v)
    {
        // A fatal assertion in a helper leaves the helper, not the calling test: a refused write
        // is reported as a failure, but the test still goes on to its reads.
        ASSERT_TRUE(platform::registry_set_value(hive, key, name, v));
    }
    char saved_app_key_[256];
};

TEST_F(Settings, ApplicationKeyStartsAsTheProductKey)
{
    // Looks at the saved copy because SetUp has already replaced app_key_path; comparing the
    // global here would just confirm the fixture's own assignment.
    EXPECT_STREQ(saved_app_key_, "SOFTWARE\\Zentravoss\\Pelorix");
    EXPECT_STREQ(kProductKey, "SOFTWARE\\Zentravoss\\Pelorix");
}

TEST_F(Settings, IntegerReadsByValueType)
{
    // The bytes spell 42, yet the integer read is expected to give the default: the value's type
    // decides, not whether its content would parse.
    platform::RegistryValue raw;
    raw.type = platform::REG_TYPE_BINARY;
    raw.data = {'4', '2'};
    // Fails as a whole and gives the default, unlike "huge" below, which fits the buffer and is
    // clamped to the largest int32.
    platform::RegistryValue big = platform::registry_string(std::string(600, '7'));
    const struct {
        const char* name;
        platform::RegistryValue value;
        // An expected -5 is the default passed to the read, so the value was unusable or absent; 0
        // means a string was found but held no number.
        int32_t expected;
    } cases[] = {
        {"dword", platform::registry_dword(0xFFFFFFFFu), -1},
        {"dword2", platform::registry_dword(123456), 123456},
        {"minus", platform::registry_string(" -12ab"), -12},
        {"plus", platform::registry_string("\t+7"), 7},
        {"letters", platform::registry_string("abc"), 0},
        {"empty", platform::registry_string(""), 0},
        {"huge", platform::registry_string("99999999999"), 2147483647},
        {"tiny", platform::registry_string("-99999999999"), -2147483647 - 1},
        {"raw", raw, -5},
        {"big", big, -5},  // larger than the 512-byte value buffer
        {"missing", platform::RegistryValue{}, -5},
    };
    // "missing" is left out so that its read finds an existing key without that value, a different
    // path from the absent key tested further down.
    for (const auto& c : cases)
        if (std::strcmp(c.name, "missing") != 0)
            put(Hive::User, "App\\Key", c.name, c.value);
    for (const auto& c : cases)
        EXPECT_EQ(getRegistryKeyInt("App\\Key", c.name, -5), c.expected) << c.name;
    // A default other than the -5 above shows that the result comes from this call's argument. A
    // null key or name takes the same way out.
    EXPECT_EQ(getRegistryKeyInt("No\\Such\\Key", "dword", -9), -9);
    EXPECT_EQ(getRegistryKeyInt(nullptr, "dword", -9), -9);
    EXPECT_EQ(getRegistryKeyInt("App\\Key", nullptr, -9), -9);
    // A string value holding raw bytes: the integer read gives the default, the string read the bytes.
    char buffer[16];
    EXPECT_EQ(getRegistryKeyString("App\\Key", "raw", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "42");
}

TEST_F(Settings, UserKeyHidesTheMachineKey)
{
    // Two names under one machine key: "both" later gets a user value and "only_machine" does not,
    // which tells a fall-back by key from a fall-back by value.
    put(Hive::Machine, "Shared\\Key", "only_machine", platform::registry_dword(11));
    put(Hive::Machine, "Shared\\Key", "both", platform::registry_dword(12));
    put(Hive::Machine, "Machine\\Only", "v", platform::registry_string("machine text"));
    // Without a user key the machine's values are read.
    EXPECT_EQ(getRegistryKeyInt("Shared\\Key", "only_machine", -1), 11);
    char buffer[64];
    // Stored as "Machine\\Only" and "v" but asked for in other case, so this also covers matching
    // of key and value names without regard to case.
    EXPECT_EQ(getRegistryKeyString("machine\\only", "V", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "machine text");
    // Once the key exists for the user, the fall-back is decided by the key alone.
    put(Hive::User, "Shared\\Key", "both", platform::registry_dword(21));
    EXPECT_EQ(getRegistryKeyInt("Shared\\Key", "both", -1), 21);
    // The user key now exists but lacks this name, so the default is returned although the machine
    // hive still holds 11.
    EXPECT_EQ(getRegistryKeyInt("Shared\\Key", "only_machine", -1), -1);
    EXPECT_EQ(getRegistryKeyString("Shared\\Key", "only_machine", buffer, sizeof buffer), -1);
}

TEST_F(Settings, StringReadsAreAlwaysTerminated)
{
    put(Hive::User, "K", "s", platform::registry_string("abcdef"));
    char buffer[7];
    // The filler makes sure that a terminator found afterwards was written by the call: six
    // characters plus the terminator fill the seven bytes exactly.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(getRegistryKeyString("K", "s", buffer, 7), 0);
    EXPECT_STREQ(buffer, "abcdef");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(getRegistryKeyString("K", "s", buffer, 6), -1);  // no room for the terminator
    // A failed read leaves an empty string, so a caller that ignores the -1 does not see part of
    // the value.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(getRegistryKeyString("K", "missing", buffer, 7), -1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(getRegistryKeyString("K", "s", nullptr, 7), -1);
    EXPECT_EQ(getRegistryKeyString("K", "s", buffer, 0), -1);
    // The string read copies a number's stored bytes, lowest first (41 42 43 00), and does not
    // format it as decimal text.
    put(Hive::User, "K", "n", platform::registry_dword(0x00434241));  // "ABC\0" as bytes
    char four[8];
    EXPECT_EQ(getRegistryKeyString("K", "n", four, sizeof four), 0);
    EXPECT_STREQ(four, "ABC");
}

TEST_F(Settings, WritesGoToTheUserHive)
{
    // The integer setter returns the value passed in, while the string setter returns 0 or -1. No
    // parent key is created beforehand.
    EXPECT_EQ(setRegistryKeyInt("New\\Deep\\Key", "Count", 77), 77);
    EXPECT_TRUE(platform::registry_key_exists(Hive::User, "new\\deep\\key"));
    EXPECT_FALSE(platform::registry_key_exists(Hive::Machine, "new\\deep\\key"));
    EXPECT_EQ(getRegistryKeyInt("NEW\\DEEP\\KEY", "count", 0), 77);
    EXPECT_EQ(setRegistryKeyString("New\\Deep\\Key", "Name", "text \"q\""), 0);
    platform::RegistryValue v;
    // Read through the platform layer because getRegistryKeyString adds a terminator and would
    // hide how the text is stored.
    ASSERT_TRUE(platform::registry_get_value(Hive::User, "New\\Deep\\Key", "Name", &v));
    EXPECT_EQ(v.type, platform::REG_TYPE_STRING);
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "text \"q\"");  // stored without terminator
    EXPECT_EQ(setRegistryKeyString("K", "n", nullptr), -1);
}

TEST_F(Settings, RefusedWritesFailCleanly)
{
    // A directory under the lock file's name makes the writes fail. The unlink result is ignored
    // because the lock file need not exist yet.
    unlink(path("user.reg.lock").c_str());
    ASSERT_EQ(mkdir(path("user.reg.lock").c_str(), 0755), 0);
    EXPECT_EQ(setRegistryKeyInt("K", "v", 5), 5);  // returns its value even when refused
    // Since the setter's result looks like success, reading back is what reveals the refused
    // write.
    EXPECT_EQ(getRegistryKeyInt("K", "v", -1), -1);
    EXPECT_EQ(setRegistryKeyString("K", "s", "x"), -1);
    EXPECT_EQ(pelorix_SetConfigString("s", "x"), -1);
    EXPECT_EQ(pelorix_SetConfigValue("v", 9), 9);
}

TEST_F(Settings, ApplicationKeySelectsWhereSettingsLive)
{
    // The same name with different numbers under two keys, so the number returned tells which key
    // was used.
    setRegistryKeyInt(kProductKey, "ForceLog", 1);
    setRegistryKeyInt("SOFTWARE\\Host\\Settings", "ForceLog", 2);
    EXPECT_EQ(pelorix_GetConfigValue("ForceLog", -1), 1);
    EXPECT_EQ(pelorix_SetAppKey("SOFTWARE\\Host\\Settings"), 0);
    EXPECT_EQ(pelorix_GetConfigValue("ForceLog", -1), 2);
    EXPECT_EQ(pelorix_SetConfigValue("Other", 3), 3);
    EXPECT_EQ(getRegistryKeyInt("SOFTWARE\\Host\\Settings", "Other", 0), 3);
    EXPECT_EQ(pelorix_SetConfigString("Name", "host"), 0);
    char buffer[8];
    EXPECT_EQ(pelorix_GetConfigString("Name", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "host");
    // The write went to the selected key alone; the product key did not receive a copy.
    EXPECT_EQ(getRegistryKeyString(kProductKey, "Name", buffer, sizeof buffer), -1);
    // Over-long paths are cut to 255 characters; null changes nothing.
    const std::string long_path(300, 'k');
    EXPECT_EQ(pelorix_SetAppKey(long_path.c_str()), 0);
    EXPECT_EQ(std::string(app_key_path), long_path.substr(0, 255));
    EXPECT_EQ(pelorix_SetAppKey(nullptr), 0);
    EXPECT_EQ(std::string(app_key_path), long_path.substr(0, 255));
}

TEST_F(Settings, RootHandlesOfHosts)
{
    // A number in one hive and text in the other: the result names the hive that was read, and the
    // 9 shows that text is parsed here too.
    put(Hive::User, "Opt", "N", platform::registry_dword(15));
    put(Hive::Machine, "Opt", "N", platform::registry_string("9"));
    EXPECT_EQ(registry_hive_of_root(PELORIX_HKEY_CURRENT_USER), 0);
    EXPECT_EQ(registry_hive_of_root(PELORIX_HKEY_LOCAL_MACHINE), 1);
    EXPECT_EQ(registry_hive_of_root(nullptr), -1);
    EXPECT_EQ(registry_root_int(PELORIX_HKEY_CURRENT_USER, "Opt", "N", -1), 15);
    EXPECT_EQ(registry_root_int(PELORIX_HKEY_LOCAL_MACHINE, "Opt", "N", -1), 9);
    EXPECT_EQ(registry_root_int(reinterpret_cast<void*>(0x1234), "Opt", "N", -1), -1);
    uint32_t type = 0, size = 4;
    uint32_t data = 0;
    // The size argument works both ways: it passes in the capacity of the data buffer and comes
    // back as the value's length.
    EXPECT_EQ(registry_read_raw(0, "Opt", "N", &type, &data, &size), 0);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(data, 15u);
    // The machine value is the text "9", stored without terminator, so a capacity of 0 fails and
    // the needed length of 1 is reported.
    size = 0;
    EXPECT_EQ(registry_read_raw(1, "Opt", "N", &type, &data, &size), -1);  // too small
    EXPECT_EQ(size, 1u);
}

// A value written by one process is read by the next one.
TEST_F(Settings, ValueWrittenByOneProcessIsReadByTheNext)
{
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A failed gtest assertion in the child would be recorded in the child's memory and lost,
        // so the outcome is passed on as the exit code.
        int ok = pelorix_SetConfigValue("Handover", 4242) == 4242 &&
                 pelorix_SetConfigString("HandoverText", "from the writer") == 0;
        // _exit ends the child without running TearDown or exit handlers, which would otherwise
        // clean up state the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting here fixes the order: the writer has finished before the reader is forked, and the
    // reader inherits nothing from the writer's memory.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        char text[32];
        int ok = pelorix_GetConfigValue("Handover", -1) == 4242 &&
                 pelorix_GetConfigString("HandoverText", text, sizeof text) == 0 &&
                 std::strcmp(text, "from the writer") == 0;
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent did not write the value either, so it too has to pick up what another process
    // stored.
    EXPECT_EQ(pelorix_GetConfigValue("Handover", -1), 4242);
}

}  // namespace
