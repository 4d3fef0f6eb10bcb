/*
 * Checks the small helpers for paths, command lines, system and module versions, files and events,
 * mostly with tables of inputs and expected results that include null, empty and too-small
 * buffers. The tests that read the debug log first write registry values under a key named after
 * the running program, then open a capture, and only then run the code that logs. File tests work
 * on paths supplied by the fixture. The helpers report failure through return values, and the
 * tests pin down which value stands for which case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/event_object.h"
#include "foundation/foundation_fixture.h"
#include "foundation/platform_helpers.h"
#include "pelorix/push_encoder.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

using foundation_test::FoundationTest;

namespace {

class Helpers : public FoundationTest {};

// Slash and backslash both separate, even mixed in one path, and the last one of either kind
// decides. A path that ends in a separator has an empty name part.
TEST_F(Helpers, FileNamePart)
{
    const struct {
        const char* path;
        const char* part;
    } cases[] = {
        {"C:\\dir/sub\\file.yuv", "file.yuv"}, {"/a/b/c", "c"}, {"name", "name"},
        {"dir/", ""}, {"", ""}, {"a\\b/c\\", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(getFileNamePart(c.path), c.part) << c.path;
    const char* p = "x/y";
    // The result points into the argument and is not a copy, so it is valid only as long as the
    // path is.
    EXPECT_EQ(getFileNamePart(p), p + 2);
    EXPECT_EQ(getFileNamePart(nullptr), nullptr);
}

// Trailing separators go first, then the last name, then the separators before it: "a//b///"
// becomes "a//b", "a//" and finally "a". A root keeps one separator of its own kind, and a path
// with nothing left becomes ".".
TEST_F(Helpers, StripFileName)
{
    const struct {
        const char* path;
        const char* result;
    } cases[] = {
        {"C:\\dir\\file", "C:\\dir"}, {"\\file", "\\"}, {"/file", "/"}, {"file", "."},
        {"dir\\", "."}, {"", "."}, {"a/b//c", "a/b"}, {"a//b///", "a"}, {"//x", "/"},
        {"/a/b/", "/a"}, {"a\\b/c", "a\\b"},
    };
    for (const auto& c : cases) {
        // The function takes a writable string, so each literal is copied with its terminator.
        // Callers must use the returned pointer, since the one-byte buffer of "" has no room for
        // ".".
        std::vector<char> buffer(c.path, c.path + std::strlen(c.path) + 1);
        EXPECT_STREQ(stripFileName(buffer.data()), c.result) << c.path;
    }
    EXPECT_STREQ(stripFileName(nullptr), ".");
}

TEST_F(Helpers, DirectoryPart)
{
    char out[64];
    EXPECT_EQ(getDirectoryPart("C:\\abc\\file.txt", out, sizeof out), 6u);
    EXPECT_STREQ(out, "C:\\abc");
    EXPECT_EQ(getDirectoryPart("file.txt", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    // A file directly under the root yields an empty directory here, whereas stripFileName keeps
    // the "/".
    EXPECT_EQ(getDirectoryPart("/x", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    char small[4];
    // The return value counts the characters stored, 3 in a 4-byte buffer, and not the 6 that the
    // full directory would need.
    EXPECT_EQ(getDirectoryPart("abcdef/g", small, sizeof small), 3u);  // cut, terminated
    EXPECT_STREQ(small, "abc");
}

// Only blanks separate arguments; tabs do not. A quote has meaning only at the start of an
// argument, and closing it does not end the argument: "a b" followed directly by c gives "a bc". A
// missing closing quote lets the argument run to the end of the text.
TEST_F(Helpers, SplitCommandLine)
{
    const struct {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"  abc \"x y\" ", {"abc", "x y"}},
        {"", {}},
        {"     ", {}},
        {"pelorix -b 1000 in.yuv", {"pelorix", "-b", "1000", "in.yuv"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"\"\" empty", {"", "empty"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"mid\"quote x", {"mid\"quote", "x"}},
        {"tab\tis\tno\tblank", {"tab\tis\tno\tblank"}},
        {"\"", {""}},
    };
    for (const auto& c : cases) {
        // Starts as a non-null but unusable pointer, so the reads below work only if the function
        // stores a real array, even when there are no arguments.
        char** argv = reinterpret_cast<char**>(1);
        int32_t argc = splitCommandLine(c.text, &argv);
        ASSERT_EQ(argc, static_cast<int32_t>(c.args.size())) << c.text;
        ASSERT_NE(argv, nullptr);
        for (int32_t i = 0; i < argc; ++i)
            EXPECT_EQ(std::string(argv[i]), c.args[i]) << c.text;
        // The array has argc + 1 entries and ends in null, like the argv of main.
        EXPECT_EQ(argv[argc], nullptr);
        freeCommandLine(argc, argv);
    }
    char** argv = nullptr;
    // Null text counts as no arguments, whereas a null place for the result is an error and gives
    // -1.
    EXPECT_EQ(splitCommandLine(nullptr, &argv), 0);
    freeCommandLine(0, argv);
    EXPECT_EQ(splitCommandLine("x", nullptr), -1);
}

TEST_F(Helpers, OsVersionText)
{
    OsVersionRecord record;
    char text[128];
    int32_t major = -1, minor = -1;
    ASSERT_EQ(getOsVersionText(&record, text, sizeof text, &major, &minor), 1);
    EXPECT_GE(major, 1);
    EXPECT_GE(minor, 0);
    // Rebuilds the text from the record and the two numbers, in the form "system major.minor
    // (release)", so the test holds on whatever system it runs.
    const std::string expected = std::string(record.system) + " " + std::to_string(major) + "." +
                                 std::to_string(minor) + " (" + record.release + ")";
    EXPECT_EQ(std::string(text), expected);
    char tiny[5];
    // A short buffer still counts as success: 5 bytes hold 4 characters and the terminator.
    EXPECT_EQ(storeOsVersionText(tiny, sizeof tiny), 1);
    EXPECT_EQ(std::strlen(tiny), 4u);
    EXPECT_EQ(getOsVersionText(nullptr, text, sizeof text, &major, &minor), 0);
}

// Creating the push encoder writes the operating-system text into the debug log.
TEST_F(Helpers, PushEncoderCreationLogsTheSystemText)
{
    const std::string exe = platform::executable_path();
    const std::string key = "SOFTWARE\\DebugZent\\" + exe.substr(exe.find_last_of('/') + 1);
    ASSERT_TRUE(platform::registry_set_values(platform::Hive::Machine, key,
                                              {{"LogToFile", platform::registry_string("Debugger")},
                                               {"TRACE", platform::registry_dword(1)}}));
    OsVersionRecord record;
    char text[256];
    int32_t major = 0, minor = 0;
    ASSERT_EQ(getOsVersionText(&record, text, sizeof text, &major, &minor), 1);
    // The capture has to be open before the encoder is created, because the line is written during
    // creation.
    foundation_test::DebugCapture capture;
    ASSERT_EQ(PushEncoder_Create(), 0);
    const std::string log = capture.text();
    const std::string line = std::string("Windows Version: ") + text + "\r\n";
    const size_t construct = log.find("Construct");
    ASSERT_NE(construct, std::string::npos) << log;
    // The search starts at "Construct", so the test also fails if the system text is logged only
    // before it.
    EXPECT_NE(log.find(line, construct), std::string::npos) << log;
    PushEncoder_ExitEncoder();
}

TEST_F(Helpers, FileWrappers)
{
    const std::string file = path("data.bin");
    foundation_test::write_file(file, "previous longer contents");
    FileHandle w = fileOpenWrite(file.c_str());
    ASSERT_NE(w, kInvalidFileHandle);
    uint32_t written = 0;
    EXPECT_NE(fileWrite(w, "hello", 5, &written), 0);
    EXPECT_EQ(written, 5u);
    EXPECT_NE(fileClose(w), 0);
    // The old contents were longer than the 5 bytes written, so any remainder would show up here.
    EXPECT_EQ(foundation_test::read_file(file), "hello");  // truncated

    FileHandle r = fileOpenRead(file.c_str());
    ASSERT_NE(r, kInvalidFileHandle);
    char buffer[16] = {};
    uint32_t got = 0;
    // Asking for 16 bytes and getting 5 is still success, so callers must go by the returned
    // count.
    EXPECT_NE(fileRead(r, buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, got), "hello");
    EXPECT_NE(fileRead(r, buffer, sizeof buffer, &got), 0);  // at the end: success, 0 bytes
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fileRewind(r), 1);
    EXPECT_NE(fileRead(r, buffer, 2, &got), 0);
    // Reading "he" shows that the rewind went back to the first byte; without it the read would
    // again give nothing.
    EXPECT_EQ(std::string(buffer, got), "he");
    EXPECT_NE(fileClose(r), 0);

    EXPECT_EQ(fileOpenRead(path("missing").c_str()), kInvalidFileHandle);
    EXPECT_EQ(fileOpenRead(nullptr), kInvalidFileHandle);
    // The other wrappers accept the handle of a failed open and return 0.
    EXPECT_EQ(fileRead(kInvalidFileHandle, buffer, 1, &got), 0);
    EXPECT_EQ(fileWrite(kInvalidFileHandle, buffer, 1, &written), 0);
    EXPECT_EQ(fileClose(kInvalidFileHandle), 0);
    EXPECT_EQ(fileRewind(kInvalidFileHandle), 0);
}

TEST_F(Helpers, FileExists)
{
    const std::string file = path("present");
    foundation_test::write_file(file, "x");
    EXPECT_EQ(fileExists(file.c_str()), 1);
    EXPECT_EQ(fileExists(dir_.c_str()), 0);  // a directory is not a file
    EXPECT_EQ(fileExists(path("absent").c_str()), 0);
    EXPECT_EQ(fileExists(nullptr), 0);
    EXPECT_EQ(fileExists(""), 0);
}

TEST_F(Helpers, ModuleVersion)
{
    EXPECT_EQ(getModuleVersion(nullptr, nullptr), kResultInvalidArgument);
    // The missing result pointer is reported ahead of the missing file: the same path with a valid
    // pointer gives kResultFail below.
    EXPECT_EQ(getModuleVersion("/definitely/missing", nullptr), kResultInvalidArgument);
    ModuleVersion v{};
    const std::string file = path("plain");
    foundation_test::write_file(file, "x");
    EXPECT_EQ(getModuleVersion(file.c_str(), &v), kResultFail);
    EXPECT_EQ(getModuleVersion("/definitely/missing", &v), kResultFail);
    // The library's own file (here the program it is linked into) has a version.
    ASSERT_EQ(getModuleVersion(platform::library_path().c_str(), &v), 0u);
    EXPECT_EQ(v.high, 1u);            // 0.1
    // Each field packs two 16-bit numbers with the first in the upper half: 0.1 is 0 * 65536 + 1,
    // and 4651.0 is 4651 * 65536 + 0.
    EXPECT_EQ(v.low, 4651u << 16);    // 4651.0
}

TEST_F(Helpers, EventObjectLogsItsLife)
{
    std::string exe = platform::executable_path();
    const std::string key = "SOFTWARE\\DebugZent\\" + exe.substr(exe.find_last_of('/') + 1);
    ASSERT_TRUE(platform::registry_set_value(platform::Hive::Machine, key, "LogToFile",
                                             platform::registry_string("Debugger")));
    ASSERT_TRUE(platform::registry_set_value(platform::Hive::Machine, key, "LOCKING", platform::registry_dword(3)));
    foundation_test::DebugCapture capture;
    DbgInitialize(nullptr);
    uint32_t handle = 0;
    {
        // This event stays set after a wait, so the two waits that follow Set both succeed until
        // Reset. The second event below starts set and is cleared by its first successful wait.
        EventObject e(true);
        handle = e.handle();
        EXPECT_FALSE(e.Wait(0));
        e.Set();
        // Has no time limit, so it returns only because Set came first.
        e.Wait();
        EXPECT_TRUE(e.Wait(10));
        e.Reset();
        EXPECT_FALSE(e.Wait(0));
        EventObject auto_event(false, true);
        EXPECT_NE(auto_event.handle(), handle);
        EXPECT_TRUE(auto_event.Wait(0));
        EXPECT_FALSE(auto_event.Wait(0));
    }
    // Read after the block above has closed, since the "Event Destroyed" text is written when the
    // object goes out of scope.
    const std::string text = capture.text();
    const std::string h = std::to_string(handle) + "l";
    // The log also holds the lines of the second event, so each expected text includes the first
    // event's handle, and the line end keeps longer lines from matching.
    for (const std::string& expected : {"Event Created " + h, "Event Set " + h, "Event Wait " + h,
                                        "Event Reset " + h, "Event Destroyed " + h})
        EXPECT_NE(text.find(" : " + expected + "\r\n"), std::string::npos) << expected << "\n" << text;
}

}  // namespace
