/*
 * Tests the trace log from its settings to the lines it writes. A test stores values under the
 * module key or the GLOBAL key, calls DbgInitialize to read them, logs, and then inspects the
 * captured debugger text, standard error or a log file. Settings changed after initialisation take
 * effect after DbgTerminate or DbgResetForTesting, because a second DbgInitialize does nothing.
 * Further tests cover links, unwritable settings and many threads writing at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/foundation_fixture.h"
#include "foundation/log.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

using foundation_test::DebugCapture;
using foundation_test::FoundationTest;
using platform::Hive;

namespace {

// Checks "<module>(tid <hex>) <padded milliseconds> : " at the start of a line and
// returns the rest; false when the prefix does not match.
bool strip_prefix(const std::string& line, const std::string& module, std::string* body)
{
    // The 5 added to the module length is the length of "(tid ".
    if (line.compare(0, module.size() + 5, module + "(tid ") != 0)
        return false;
    size_t i = module.size() + 5, start = i;
    // Uppercase digits end the scan, so "1a2f" passes while "1A2F" stops at the A and then fails
    // the ") " check.
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
           !std::isupper(static_cast<unsigned char>(line[i])))
        ++i;
    if (i == start || line.compare(i, 2, ") ") != 0)
        return false;
    i += 2;
    // The width is counted from here, so padding and digits together must reach 8: six spaces and
    // "42" pass, and a longer number may exceed the width.
    size_t field = i;
    while (i < line.size() && line[i] == ' ')
        ++i;
    start = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
        ++i;
    // At least one digit is required, so a field of spaces alone fails. The body is written on
    // success alone and stays as it was otherwise.
    if (i == start || i - field < 8 || line.compare(i, 3, " : ") != 0)
        return false;
    *body = line.substr(i + 3);
    return true;
}

// "dd/dd/dd - dd:dd:dd" at the start of the text.
bool is_date_time(const std::string& t)
{
    // A '0' in the shape accepts any digit and the other characters must match exactly. Ranges are
    // not checked, so 99/99/99 passes, and text after the 19 characters is ignored.
    const std::string shape = "00/00/00 - 00:00:00";
    if (t.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    return true;
}

// Helpers that write and read the log's settings in the machine hive. Values written by set_module
// and set_global count from the next effective DbgInitialize on.
class DebugLog : public FoundationTest {
protected:
    // Module key of this program (the library's code is linked into it).
    std::string module_key()
    {
        // The log names its module after the running program, so the key is built from the last
        // part of the executable's path.
        std::string exe = platform::executable_path();
        return "SOFTWARE\\DebugZent\\" + exe.substr(exe.find_last_of('/') + 1);
    }
    void set_module(const char* name, const platform::RegistryValue& v)
    {
        // A failed ASSERT leaves just this helper: the failure is recorded, but the calling test
        // goes on.
        ASSERT_TRUE(platform::registry_set_value(Hive::Machine, module_key(), name, v));
    }
    void set_global(const char* name, uint32_t v)
    {
        ASSERT_TRUE(platform::registry_set_value(Hive::Machine, "SOFTWARE\\DebugZent\\GLOBAL", name,
                                                 platform::registry_dword(v)));
    }
    uint32_t machine_dword(const std::string& key, const char* name)
    {
        platform::RegistryValue v;
        EXPECT_TRUE(platform::registry_get_value(Hive::Machine, key, name, &v)) << key << " " << name;
        // This marker comes back when the value is missing, has another type or is not 4 bytes
        // long, so it cannot pass for the 0 or 0xFFFFFFFF that the tests expect.
        uint32_t x = 0xDEADBEEF;
        if (v.type == platform::REG_TYPE_DWORD && v.data.size() == 4)
            std::memcpy(&x, v.data.data(), 4);
        return x;
    }
    // Lines written to the debugger after initialisation, without the prefix.
    static std::vector<std::string> bodies(const std::string& text)
    {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            // A last line without a line end still counts. start then lands past the end of the
            // text, which stops the loop.
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            // Cutting at the first " : " keeps later ones in the message, and a line without any
            // is returned whole.
            size_t colon = line.find(" : ");
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
            start = end + 2;
        }
        return out;
    }
};

TEST_F(DebugLog, WithoutSettingsCreatesTheKeysAndStaysSilent)
{
    // The capture has to exist before initialisation, which itself writes the "no logging" line.
    DebugCapture capture;
    DbgInitialize(nullptr);
    EXPECT_TRUE(DbgIsInitialized());
    EXPECT_FALSE(DbgIsEnabled());
    const std::string module = DbgModuleName();
    EXPECT_EQ(module, platform::executable_path().substr(platform::executable_path().find_last_of('/') + 1));
    EXPECT_EQ(capture.text(), module + " - no logging\r\n\r\n");
    // Both keys receive a 0 for each category and the TIMEOUT default. LogToFile is created under
    // the module key alone, as the checks below show.
    for (const std::string& key : {module_key(), std::string("SOFTWARE\\DebugZent\\GLOBAL")}) {
        for (int i = 0; i < kDbgCategoryCount; ++i)
            EXPECT_EQ(machine_dword(key, kDbgCategoryNames[i]), 0u) << key << kDbgCategoryNames[i];
        EXPECT_EQ(machine_dword(key, "TIMEOUT"), 0xFFFFFFFFu);
    }
    platform::RegistryValue v;
    ASSERT_TRUE(platform::registry_get_value(Hive::Machine, module_key(), "LogToFile", &v));
    EXPECT_EQ(v.type, platform::REG_TYPE_STRING);
    EXPECT_TRUE(v.data.empty());
    EXPECT_FALSE(platform::registry_get_value(Hive::Machine, "SOFTWARE\\DebugZent\\GLOBAL", "LogToFile", &v));
    capture.clear();
    DbgLog(LOG_TRACE, 0, "never");
    // Level 0 is refused as well, although an enabled log admits it for any known category.
    EXPECT_EQ(DbgCheckLevel(LOG_TRACE, 0), 0);
    EXPECT_EQ(capture.text(), "");
    // A second initialisation does nothing.
    DbgInitialize(nullptr);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(DebugLog, ValuesOfTheWrongTypeAreReplaced)
{
    set_module("TRACE", platform::registry_string("7"));
    set_module("LogToFile", platform::registry_dword(1));
    DbgInitialize(nullptr);
    // The string "7" is not converted: the value is replaced by a DWORD of 0. Had it stayed a
    // string, machine_dword would return its marker.
    EXPECT_EQ(machine_dword(module_key(), "TRACE"), 0u);
    EXPECT_EQ(DbgCategoryLevel(1), 0u);
    platform::RegistryValue v;
    ASSERT_TRUE(platform::registry_get_value(Hive::Machine, module_key(), "LogToFile", &v));
    EXPECT_EQ(v.type, platform::REG_TYPE_STRING);
}

TEST_F(DebugLog, DestinationDebuggerInAnyCase)
{
    // The names differ in length as well as in case, so shortened forms select the debugger too.
    for (const char* name : {"debugger", "DEBUG", "Deb"}) {
        // Without the reset the log would stay initialised after the first round and ignore the
        // next name.
        DbgResetForTesting();
        set_module("LogToFile", platform::registry_string(name));
        DebugCapture capture;
        DbgInitialize(nullptr);
        EXPECT_TRUE(DbgIsEnabled()) << name;
        DbgLog(LOG_ERROR, 0, "value %d", 42);
        const std::string text = capture.text();
        std::string body;
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        // The line end is removed first because strip_prefix returns everything after the prefix
        // as the body.
        EXPECT_TRUE(strip_prefix(text.substr(0, text.size() - 2), DbgModuleName(), &body)) << text;
        EXPECT_EQ(body, "value 42") << name;
    }
}

TEST_F(DebugLog, AdmissionByCategoryAndLevel)
{
    set_module("LogToFile", platform::registry_string("Debugger"));
    set_module("TRACE", platform::registry_dword(1));
    set_global("TRACE", 3);
    set_module("MEMORY", platform::registry_dword(5));
    // The effective levels become 3 for TRACE, 5 for MEMORY and the maximum for LOCKING.
    // Categories not set here get 0.
    set_global("LOCKING", 0xFFFFFFFFu);
    DbgInitialize(nullptr);
    EXPECT_EQ(DbgCategoryLevel(1), 3u);  // the higher of module and global
    // A message passes if one known category in its mask has at least the asked level. TIMING |
    // MEMORY passes at 5 through MEMORY but fails at 6. The bits 64 and 128 belong to no category,
    // so even level 0 fails with them alone, while 64 | LOG_TRACE passes through TRACE.
    const struct {
        uint32_t mask, level;
        int admitted;
    } cases[] = {
        {LOG_TRACE, 3, 1}, {LOG_TRACE, 4, 0}, {LOG_TRACE, 0, 1}, {LOG_TIMING, 1, 0},
        {LOG_TIMING, 0, 1}, {LOG_TIMING | LOG_MEMORY, 5, 1}, {LOG_TIMING | LOG_MEMORY, 6, 0},
        {64, 0, 0}, {64 | 128, 0, 0}, {64 | LOG_TRACE, 2, 1}, {0, 0, 0},
        {LOG_LOCKING, 0xFFFFFFFFu, 1}, {LOG_CUSTOM1, 1, 0}, {LOG_ERROR, 0, 1},
    };
    DebugCapture capture;
    for (const auto& c : cases) {
        EXPECT_EQ(DbgCheckLevel(c.mask, c.level), c.admitted) << c.mask << "/" << c.level;
        capture.clear();
        // Each case also logs a line, so the query and the actual output must agree.
        DbgLog(c.mask, c.level, "x");
        EXPECT_EQ(!capture.text().empty(), c.admitted != 0) << c.mask << "/" << c.level;
    }
    capture.clear();
    DbgLogTrace(3, "t%d", 3);
    DbgLogTrace(4, "t%d", 4);
    EXPECT_EQ(bodies(capture.text()), (std::vector<std::string>{"t3"}));
}

TEST_F(DebugLog, BackslashContinuesTheLineAndLongLinesAreCut)
{
    set_module("LogToFile", platform::registry_string("Debugger"));
    DbgInitialize(nullptr);
    DebugCapture capture;
    // The literal ends in a single backslash, which is dropped from the output and holds back the
    // line end.
    DbgLog(LOG_TRACE, 0, "first part\\");
    DbgLog(LOG_TRACE, 0, "second");
    const std::string text = capture.text();
    // The first line end found is also the last two characters, so both calls together wrote just
    // one.
    EXPECT_EQ(text.find("\r\n"), text.size() - 2);
    EXPECT_NE(text.find("first part"), std::string::npos);
    EXPECT_EQ(text.find("\\"), std::string::npos);
    // Starting at 1 skips the module name that opens the text and finds the one in the second
    // prefix.
    const size_t second = text.find(DbgModuleName(), 1);
    ASSERT_NE(second, std::string::npos);  // the continuation has its own prefix
    EXPECT_NE(text.find(" : second\r\n", second), std::string::npos);

    capture.clear();
    const std::string long_text(5000, 'a');
    DbgLog(LOG_TRACE, 0, "%s", long_text.c_str());
    const std::string cut = capture.text();
    // The limit of 1024 includes prefix and line end, so the message gets 1022 characters less the
    // prefix.
    EXPECT_EQ(cut.size(), 1024u);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\r\n");
    capture.clear();
    // DbgLogText takes finished text, so the percent signs come out as written and no arguments
    // are read.
    DbgLogText(LOG_TRACE, 0, "100% plain %s %n");
    EXPECT_EQ(bodies(capture.text()), (std::vector<std::string>{"100% plain %s %n"}));
}

TEST_F(DebugLog, LogFileGetsBannerAndLines)
{
    const std::string file = path("trace.log");
    // Existing text must survive, which shows that the log appends.
    foundation_test::write_file(file, "old contents");
    set_module("LogToFile", platform::registry_string(file));
    DbgInitialize(nullptr);
    EXPECT_EQ(std::string(DbgLogFileName()), file);
    DbgLog(LOG_TRACE, 0, "hello %s", "file");
    // Ending the log before reading makes sure that its lines have reached the file.
    DbgTerminate();
    const std::string text = foundation_test::read_file(file);
    const std::string head = std::string("old contents\r\n\r\n") + DbgModuleName() + " =====DbgInitialize()===== ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::string rest = text.substr(head.size());
    ASSERT_TRUE(is_date_time(rest)) << text;
    // 19 is the length of the date and time that is_date_time has just matched. The three spaces
    // and two line ends behind it make up the 7 skipped next.
    rest = rest.substr(19);
    ASSERT_EQ(rest.compare(0, 7, "   \r\n\r\n"), 0) << text;
    rest = rest.substr(7);
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
    std::string body;
    EXPECT_TRUE(strip_prefix(rest.substr(0, rest.size() - 2), DbgModuleName(), &body)) << text;
    EXPECT_EQ(body, "hello file");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST_F(DebugLog, NewLogFileIsNotWorldWritable)
{
    const std::string file = path("new.log");
    set_module("LogToFile", platform::registry_string(file));
    // With the usual mask of 022 a request for 0666 would also end as 0644. Clearing the mask
    // shows the mode that the log itself asks for. It is restored before the assertions, which may
    // leave the test early.
    mode_t old = umask(0);
    DbgInitialize(nullptr);
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DebugLog, PlantedLinkOrDirectoryIsNotFollowed)
{
    const std::string target = path("target");
    foundation_test::write_file(target, "precious");
    const std::string link = path("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Neither a symbolic link nor a directory is accepted as log file. The log reports the name to
    // the debugger, stays enabled and sends later lines there.
    for (const std::string& name : {link, dir_}) {
        DbgResetForTesting();
        set_module("LogToFile", platform::registry_string(name));
        DebugCapture capture;
        DbgInitialize(nullptr);
        EXPECT_TRUE(DbgIsEnabled());
        EXPECT_EQ(capture.text(), std::string(DbgModuleName()) + " - Could not open Logfile" + name + "\r\n\r\n");
        capture.clear();
        DbgLog(LOG_TRACE, 0, "still logged");
        EXPECT_NE(capture.text().find(" : still logged\r\n"), std::string::npos);  // to the debugger
    }
    EXPECT_EQ(foundation_test::read_file(target), "precious");
}

TEST_F(DebugLog, ConsoleLinesHaveNoPrefix)
{
    set_module("LogToFile", platform::registry_string("CONSOLE"));
    // Console output goes to standard error, so descriptor 2 is captured, from before
    // initialisation on.
    foundation_test::FdCapture err(2);
    DbgInitialize(nullptr);
    EXPECT_TRUE(DbgIsConsoleMode());
    DbgLog(LOG_TRACE, 0, "plain %d", 1);
    DbgTerminate();
    // Comparing the complete text also rules out a banner or a "no logging" line in console mode.
    EXPECT_EQ(err.finish(), "plain 1\r\n");
}

TEST_F(DebugLog, LinesOfManyThreadsNeverMix)
{
    const std::string file = path("threads.log");
    set_module("LogToFile", platform::registry_string(file));
    set_module("TRACE", platform::registry_dword(2));
    DbgInitialize(nullptr);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 40 for the first to 110 for the
            // eighth, so a piece of another thread's line inside a message would show.
            const std::string filler(40 + t * 10, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                DbgLog(LOG_TRACE, 2, "thread %d line %d %s end", t, i, filler.c_str());
        });
    for (auto& th : threads)
        th.join();
    // The threads are joined first, so no line can be under way when the log is ended.
    DbgTerminate();
    const std::string text = foundation_test::read_file(file);
    std::vector<int> counts(kThreads, 0);
    // The search for the empty line starts at the banner, since the banner may itself follow line
    // ends. Adding 4 moves past both line ends to the first message.
    size_t start = text.find("\r\n\r\n", text.find("=====")) + 4;
    int lines = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string l = text.substr(start, end - start);
        std::string body;
        ASSERT_TRUE(strip_prefix(l, DbgModuleName(), &body)) << l;
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(std::sscanf(body.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << l;
        // The range is asserted before t is used as an index into counts.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(body.substr(used), std::string(40 + t * 10, static_cast<char>('a' + t)) + " end") << l;
        ++counts[t];
        ++lines;
        start = end + 2;
    }
    // Eight threads with 300 lines give 2400. The counts per thread also reveal a lost line that
    // is made up for by a doubled one elsewhere.
    EXPECT_EQ(lines, kThreads * kLines);
    for (int c : counts)
        EXPECT_EQ(c, kLines);
}

TEST_F(DebugLog, ReadOnlyMachineHiveStillConfiguresTheLog)
{
    set_module("LogToFile", platform::registry_string("Debugger"));
    set_module("TRACE", platform::registry_dword(4));
    // Storing a value also creates the GLOBAL key, so both keys exist when writing stops working.
    // The three settings have to be stored before that point.
    set_global("TRACE", 0);
    // Writes to the machine hive now fail.
    unlink(path("machine.reg.lock").c_str());
    // A directory in place of the lock file blocks the name even for a superuser, whom permission
    // bits would not stop.
    ASSERT_EQ(mkdir(path("machine.reg.lock").c_str(), 0755), 0);
    DebugCapture capture;
    DbgInitialize(nullptr);
    EXPECT_TRUE(DbgIsEnabled());
    EXPECT_EQ(DbgCategoryLevel(1), 4u);
    // The missing values could not be created: reported, nothing written.
    const std::string text = capture.text();
    // Both keys could be opened, so the complaints concern single values alone: TIMING and TIMEOUT
    // were never stored.
    EXPECT_EQ(text.find("Could not access"), std::string::npos) << text;
    EXPECT_NE(text.find(" : Could not create subkey TIMING\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" : Could not create subkey TIMEOUT\r\n"), std::string::npos);
    platform::RegistryValue v;
    EXPECT_FALSE(platform::registry_get_value(Hive::Machine, module_key(), "TIMEOUT", &v));
}

TEST_F(DebugLog, MissingKeysInUnwritableHiveAreReported)
{
    unlink(path("machine.reg.lock").c_str());
    // Here nothing was stored beforehand, so no destination can be read. The log counts as
    // initialised but stays disabled.
    ASSERT_EQ(mkdir(path("machine.reg.lock").c_str(), 0755), 0);
    DebugCapture capture;
    DbgInitialize(nullptr);
    EXPECT_TRUE(DbgIsInitialized());
    EXPECT_FALSE(DbgIsEnabled());
    EXPECT_EQ(capture.text(), "");  // the error lines find no destination
    DbgLog(LOG_ERROR, 0, "x");
    EXPECT_EQ(capture.text(), "");
}

TEST_F(DebugLog, TerminateAndInitialiseReadsTheSettingsAgain)
{
    DbgInitialize(nullptr);
    EXPECT_FALSE(DbgIsEnabled());
    // Ending the log is what makes the next DbgInitialize read the settings. The first one ran
    // without a destination, so the log was disabled.
    DbgTerminate();
    EXPECT_FALSE(DbgIsInitialized());
    set_module("LogToFile", platform::registry_string("Debugger"));
    // The first initialisation stored 0 for ERROR under both keys. The higher value counts, so 2
    // here is enough to admit level 2.
    set_global("ERROR", 2);
    DebugCapture capture;
    DbgInitialize(nullptr);
    EXPECT_TRUE(DbgIsEnabled());
    EXPECT_EQ(DbgCheckLevel(LOG_ERROR, 2), 1);
    DbgTerminate();
    // The enabled flag stays after termination: lines go to the debugger.
    EXPECT_TRUE(DbgIsEnabled());
    capture.clear();
    // Level 1 needs more than the default of 0, so the category levels remain in force after
    // termination too.
    DbgLog(LOG_ERROR, 1, "after");
    EXPECT_NE(capture.text().find(" : after\r\n"), std::string::npos);
}

}  // namespace
