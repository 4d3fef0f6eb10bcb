/*
 * Drives DllMain through its attach and detach reasons, and the analysis log through its levels,
 * destinations and debug files. The entry tests store the trace settings before attaching, because
 * attaching starts the log, and then search the captured debugger text. The analysis log tests
 * mostly point the debug directory setting at a folder of their own, write lines and compare file
 * contents. Log level and open stream outlive a single call, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/analysis_log.h"
#include "foundation/debug_files.h"
#include "foundation/entry.h"
#include "foundation/foundation_fixture.h"
#include "foundation/registry.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

using foundation_test::DebugCapture;
using foundation_test::FoundationTest;

namespace {

class Entry : public FoundationTest {
protected:
    // Must run before ENTRY_PROCESS_ATTACH, since the log started there takes its destination and
    // trace level from these values.
    void configure(uint32_t trace_level)
    {
        std::string exe = platform::executable_path();
        // The key ends in the bare program name: "/build/bin/tests" gives "tests". Without a
        // slash, npos + 1 wraps to 0 and the whole string is kept.
        const std::string key = "SOFTWARE\\DebugZent\\" + exe.substr(exe.find_last_of('/') + 1);
        ASSERT_TRUE(platform::registry_set_values(
            platform::Hive::Machine, key,
            {{"LogToFile", platform::registry_string("Debugger")}, {"TRACE", platform::registry_dword(trace_level)}}));
    }
};

TEST_F(Entry, AttachAndDetachStartAndStopTheLog)
{
    configure(2);
    DebugCapture capture;
    // Any distinct non-null pointer serves as the handle, as the test just checks that it is
    // stored unchanged.
    void* instance = reinterpret_cast<void*>(&module_instance);
    EXPECT_EQ(DllMain(instance, ENTRY_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(module_instance, instance);
    EXPECT_TRUE(DbgIsInitialized());
    EXPECT_EQ(DllMain(instance, ENTRY_THREAD_ATTACH, nullptr), 1);
    EXPECT_EQ(DllMain(instance, ENTRY_THREAD_DETACH, nullptr), 1);
    // A reason outside the four named ones is accepted too and returns 1.
    EXPECT_EQ(DllMain(instance, 77, nullptr), 1);
    EXPECT_EQ(DllMain(instance, ENTRY_PROCESS_DETACH, nullptr), 1);
    EXPECT_FALSE(DbgIsInitialized());
    const std::string text = capture.text();
    const std::vector<std::string> expected = {
        "pelorix qveEncoderDLL ProcessAttach", "pelorix qveEncoderDLL ThreadAttach",
        "pelorix qveEncoderDLL ThreadDetach", "pelorix qveEncoderDLL ProcessDetach"};
    size_t at = 0;
    for (const auto& line : expected) {
        // Searching on from the previous hit forces the four lines into this order while allowing
        // others between them. The " : " and the line end pin down the complete message.
        size_t found = text.find(" : " + line + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + 1;
    }
}

TEST_F(Entry, ThreadLinesNeedTraceLevelTwo)
{
    // Level 1 lets the process lines through but not the thread lines, which the test above gets
    // with level 2.
    configure(1);
    DebugCapture capture;
    DllMain(&module_instance, ENTRY_PROCESS_ATTACH, nullptr);
    DllMain(&module_instance, ENTRY_THREAD_ATTACH, nullptr);
    DllMain(&module_instance, ENTRY_PROCESS_DETACH, nullptr);
    const std::string text = capture.text();
    EXPECT_NE(text.find("ProcessAttach"), std::string::npos);
    EXPECT_EQ(text.find("ThreadAttach"), std::string::npos);
    EXPECT_NE(text.find("ProcessDetach"), std::string::npos);
}

// Resets the analysis log on both sides of a test, so that neither a level nor an open stream
// passes from one test to the next.
class AnalysisLog : public FoundationTest {
protected:
    void SetUp() override
    {
        FoundationTest::SetUp();
        reset_analysis_log_for_testing();
    }
    void TearDown() override
    {
        // The log is reset before the base class removes the directory in which its file may lie.
        reset_analysis_log_for_testing();
        FoundationTest::TearDown();
    }
};

TEST_F(AnalysisLog, NoFileIsWrittenWithoutALevelOrADirectory)
{
    EXPECT_EQ(zent_SetLogLevel(0), 0);
    EXPECT_EQ(get_log_level(), 0);
    // Negative levels are stored as 0.
    EXPECT_EQ(zent_SetLogLevel(-5), 0);
    EXPECT_EQ(get_log_level(), 0);
    EXPECT_EQ(zent_SetLogLevel(1), 0);  // no debug directory configured: no file anywhere
    EXPECT_EQ(get_log_level(), 1);
    // Passing null asks for the current stream without changing it, so a null answer means that no
    // log is open.
    EXPECT_EQ(set_log_file(nullptr), nullptr);
    EXPECT_EQ(open_debug_file("x", false), nullptr);
}

TEST_F(AnalysisLog, LinesGoToTheConfiguredDirectory)
{
    const std::string logs = path("logs");
    ASSERT_TRUE(platform::make_directories(logs));
    ASSERT_EQ(setRegistryKeyString(kProductKey, kDebugDirectorySetting, logs.c_str()), 0);
    // The old text shows when the file is touched: it survives level 0 and is gone once level 2
    // has opened the log.
    foundation_test::write_file(logs + "/log.txt", "stale");
    EXPECT_EQ(zent_SetLogLevel(0), 0);
    EXPECT_EQ(foundation_test::read_file(logs + "/log.txt"), "stale");  // level 0 opens nothing
    EXPECT_EQ(zent_SetLogLevel(2), 0);
    ASSERT_GT(get_log_level(), 0);
    analysis_log_function(1, "stream kind %s", "video");
    // Long messages are cut to 199 characters before the newline, so 300 letters come back as 199.
    analysis_log(2, "%s", std::string(300, 'r').c_str());
    reset_analysis_log_for_testing();  // closes (flushes) the file
    EXPECT_EQ(foundation_test::read_file(logs + "/log.txt"), "stream kind video\n" + std::string(199, 'r') + "\n");
}

TEST_F(AnalysisLog, DebugFilesNeverFollowLinks)
{
    const std::string logs = path("logs");
    ASSERT_TRUE(platform::make_directories(logs));
    ASSERT_EQ(setRegistryKeyString(kProductKey, kDebugDirectorySetting, logs.c_str()), 0);
    foundation_test::write_file(path("victim"), "keep");
    // The link sits under the name the analysis log uses, so the direct opens and the logging
    // below both run into it.
    ASSERT_EQ(symlink(path("victim").c_str(), (logs + "/log.txt").c_str()), 0);
    EXPECT_EQ(open_debug_file("log.txt", false), nullptr);
    EXPECT_EQ(open_debug_file("log.txt", true), nullptr);
    // A name that climbs out of the debug directory is refused, as is an empty one.
    EXPECT_EQ(open_debug_file("../victim", false), nullptr);
    EXPECT_EQ(open_debug_file("", false), nullptr);
    zent_SetLogLevel(1);
    analysis_log(1, "line");
    EXPECT_EQ(foundation_test::read_file(path("victim")), "keep");
    FILE* f = open_debug_file("dump.bin", true);
    ASSERT_NE(f, nullptr);
    std::fputs("a", f);
    std::fclose(f);
    // Opening with true appends: "a" from the first round is kept and "b" follows it.
    f = open_debug_file("dump.bin", true);
    std::fputs("b", f);
    std::fclose(f);
    EXPECT_EQ(foundation_test::read_file(logs + "/dump.bin"), "ab");
}

TEST_F(AnalysisLog, ConsoleAndNullDestinations)
{
    open_log_file("stdout");
    // The capture works on descriptor 1, below the stdout stream, so it takes effect although the
    // log already holds that stream.
    foundation_test::FdCapture out(1);
    analysis_log(1, "to %s", "stdout");
    std::fflush(stdout);
    EXPECT_EQ(out.finish(), "to stdout\n");
    open_log_file(nullptr);
    // A null name selects a real stream other than stdout, so code that logs still has somewhere
    // to write.
    FILE* null_device = set_log_file(nullptr);
    EXPECT_NE(null_device, stdout);
    EXPECT_NE(null_device, nullptr);
    open_log_file(path("no/dir/file").c_str());  // cannot be opened: nothing changes
    EXPECT_EQ(set_log_file(nullptr), null_device);
}

}  // namespace
