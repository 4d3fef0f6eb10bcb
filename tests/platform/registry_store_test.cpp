/*
 * Tests the registry store against real hive files in the fixture directory: values are written
 * through the registry calls, then checked by reading them back, by looking at the file's text, or
 * by stat. PELORIX_REGISTRY_DIR decides where both hives live, so a test that points it elsewhere
 * sets it back to dir_ before it ends. Several tests plant a hand-written hive first, to see what
 * the parser accepts and what a rewrite preserves. Failure cases put a directory or a plain file
 * where the store needs a lock or a directory, which stops even root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/foundation_fixture.h"
#include "platform/registry_store.h"

using namespace platform;
using foundation_test::FoundationTest;

namespace {

class RegistryStore : public FoundationTest {};

// Gives 0 for data that is not exactly four bytes long, so a value of the wrong size fails a
// comparison with a non-zero number instead of reading past its end.
uint32_t dword_of(const RegistryValue& v)
{
    uint32_t x = 0;
    if (v.data.size() == 4)
        std::memcpy(&x, v.data.data(), 4);
    return x;
}

// Takes every stored byte, so comparing with plain text also checks that no terminating NUL is
// kept in the data.
std::string text_of(const RegistryValue& v) { return std::string(v.data.begin(), v.data.end()); }

TEST_F(RegistryStore, HivePathsFollowTheEnvironment)
{
    EXPECT_EQ(registry_hive_path(Hive::User), dir_ + "/user.reg");
    EXPECT_EQ(registry_hive_path(Hive::Machine), dir_ + "/machine.reg");
    // With the override gone the two hives part ways: the user hive follows XDG_CONFIG_HOME, while
    // the machine hive goes to a fixed place under /etc.
    unsetenv("PELORIX_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "/cfg/x", 1);
    EXPECT_EQ(registry_hive_path(Hive::User), "/cfg/x/pelorix/user.reg");
    EXPECT_EQ(registry_hive_path(Hive::Machine), "/etc/pelorix/machine.reg");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    // The home fallback can only be checked where HOME is set, so the check is left out elsewhere.
    const char* home = getenv("HOME");
    if (home) {
        EXPECT_EQ(registry_hive_path(Hive::User), std::string(home) + "/.config/pelorix/user.reg");
    }
    unsetenv("XDG_CONFIG_HOME");
    // The environment belongs to the whole process, so the override has to be back before other
    // code asks for a hive path.
    setenv("PELORIX_REGISTRY_DIR", dir_.c_str(), 1);
}

TEST_F(RegistryStore, ValuesRoundTripWithTheirTypes)
{
    RegistryValue binary;
    binary.type = REG_TYPE_BINARY;
    // Zero and 0xff bytes show that binary data is not handled as text: a C string would end at
    // the first byte.
    binary.data = {0x00, 0xff, 0x10, 0x22};
    // Quotes, backslashes and line breaks would end or split a line of the text file if they were
    // written unescaped; the last two bytes are one UTF-8 character and must come back as the same
    // pair.
    const std::string odd = std::string("quote\" back\\slash\nnew\rline\ttab\x01\x7f end ") + "\xc3\xa9";
    // Lies above the largest signed 32-bit number, so parsing it as signed would lose the value.
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Key", "Number", registry_dword(0xFFFFFFFEu)));
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Key", "Text", registry_string(odd)));
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Key", "Raw", binary));
    // The empty name is a value of its own, stored beside the named ones.
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Key", "", registry_string("default")));
    // The name holds the characters that delimit names, data and section headers in the file, so a
    // parser that simply searched for them would cut it short.
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Key", "na\"me=with]odd", registry_dword(7)));
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\Odd]Key%", "v", registry_dword(9)));

    RegistryValue v;
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "Number", &v));
    EXPECT_EQ(v.type, REG_TYPE_DWORD);
    EXPECT_EQ(dword_of(v), 0xFFFFFFFEu);
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "Text", &v));
    EXPECT_EQ(v.type, REG_TYPE_STRING);
    EXPECT_EQ(text_of(v), odd);
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "Raw", &v));
    EXPECT_EQ(v.type, REG_TYPE_BINARY);
    EXPECT_EQ(v.data, binary.data);
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "", &v));
    EXPECT_EQ(text_of(v), "default");
    // Letters match without case even in a name that needs escaping.
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "NA\"ME=with]odd", &v));
    EXPECT_EQ(dword_of(v), 7u);
    ASSERT_TRUE(registry_get_value(Hive::User, "soft\\odd]key%", "V", &v));
    EXPECT_EQ(dword_of(v), 9u);
    // A second write replaces (also when the name differs in case).
    ASSERT_TRUE(registry_set_value(Hive::User, "SOFT\\KEY", "number", registry_dword(3)));
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\Key", "Number", &v));
    // Still reachable under the first spelling, so the write under SOFTWARE-style capitals
    // replaced the value and did not add a second one.
    EXPECT_EQ(dword_of(v), 3u);
    // The file is text and keeps the case first written.
    const std::string file = foundation_test::read_file(path("user.reg"));
    EXPECT_NE(file.find("[Soft\\Key]"), std::string::npos);
    EXPECT_NE(file.find("\"Number\"=dword:00000003"), std::string::npos);
    // The second write used the capital spelling; its absence shows that the existing section was
    // reused.
    EXPECT_EQ(file.find("SOFT\\KEY"), std::string::npos);
}

TEST_F(RegistryStore, KeysComparedWithoutCaseAndPathsNormalised)
{
    // Leading, doubled and trailing backslashes are dropped, which leaves three levels: Software,
    // Vendor and Product.
    ASSERT_TRUE(registry_create_key(Hive::User, "\\Software\\\\Vendor\\Product\\"));
    // Creating the deepest key makes its ancestors exist too, and the empty path stands for the
    // root. A partial name such as Vend does not match Vendor, and a forward slash does not
    // separate levels.
    const struct {
        const char* path;
        bool exists;
    } cases[] = {
        {"SOFTWARE\\vendor\\PRODUCT", true}, {"Software", true}, {"software\\VENDOR", true},
        {"", true}, {"Software\\Vendor\\Product\\Sub", false}, {"Software\\Vend", false},
        {"Software/Vendor", false}, {"Other", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry_key_exists(Hive::User, c.path), c.exists) << c.path;
    // The key was created in the user hive, and the two hives share nothing.
    EXPECT_FALSE(registry_key_exists(Hive::Machine, "Software"));
    EXPECT_EQ(registry_normalise_path("\\\\a\\\\b\\"), "a\\b");
}

TEST_F(RegistryStore, SetWithoutCreateNeedsTheKey)
{
    // The last argument false forbids creating the key, so the write fails and must not leave the
    // key behind as a side effect.
    EXPECT_FALSE(registry_set_value(Hive::User, "Missing\\Key", "v", registry_dword(1), false));
    EXPECT_FALSE(registry_key_exists(Hive::User, "Missing\\Key"));
    ASSERT_TRUE(registry_create_key(Hive::User, "Missing\\Key"));
    EXPECT_TRUE(registry_set_value(Hive::User, "Missing\\Key", "v", registry_dword(1), false));
    EXPECT_TRUE(registry_delete_value(Hive::User, "Missing\\Key", "V"));
    // The output pointer may be null when only the presence of a value matters.
    EXPECT_FALSE(registry_get_value(Hive::User, "Missing\\Key", "v", nullptr));
    // Deleting a value that is already gone reports failure, so callers can tell the two cases
    // apart.
    EXPECT_FALSE(registry_delete_value(Hive::User, "Missing\\Key", "v"));
}

TEST_F(RegistryStore, UnreadableLinesAreSkippedAndOthersKept)
{
    // Mixes CRLF and LF endings with lines that fail in different ways: bad digits, a string
    // without its closing quote, and a header without its bracket.
    foundation_test::write_file(path("user.reg"),
                                "; comment\r\n[A\\B]\r\n\"good\"=dword:0000002a\r\ngarbage line\r\n"
                                "\"bad\"=dword:zz\r\n\"s\"=\"unterminated\r\n[broken\n\"x\"=dword:1\n"
                                "[C]\n\"h\"=hex(3):01,02\n\"h2\"=hex(3):1\n");
    RegistryValue v;
    ASSERT_TRUE(registry_get_value(Hive::User, "a\\b", "good", &v));
    EXPECT_EQ(dword_of(v), 42u);
    EXPECT_FALSE(registry_get_value(Hive::User, "a\\b", "bad", &v));
    EXPECT_FALSE(registry_get_value(Hive::User, "a\\b", "s", &v));
    // A broken header still ends the section before it, so x must not be credited to A\B.
    EXPECT_FALSE(registry_get_value(Hive::User, "a\\b", "x", &v));
    ASSERT_TRUE(registry_get_value(Hive::User, "C", "h", &v));
    EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2}));
    // Each byte needs two hex digits: 01,02 gives the bytes 1 and 2, but a lone 1 rejects the
    // whole value.
    EXPECT_FALSE(registry_get_value(Hive::User, "C", "h2", &v));
    // A write keeps what could be read.
    ASSERT_TRUE(registry_set_value(Hive::User, "C", "n", registry_dword(5)));
    ASSERT_TRUE(registry_get_value(Hive::User, "a\\b", "good", &v));
    EXPECT_EQ(dword_of(v), 42u);
}

TEST_F(RegistryStore, WritesLeaveNoTemporaryFiles)
{
    // Repeated writes give leftovers a chance to pile up; one write might hide a name that is
    // reused.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(registry_set_value(Hive::Machine, "K", "v" + std::to_string(i), registry_dword(i)));
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    // Skips the entries for the directory itself and its parent, along with other names that begin
    // with a dot.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The lock file stays after the write, so it belongs in the expected list.
    EXPECT_EQ(names, (std::vector<std::string>{"machine.reg", "machine.reg.lock"}));
    struct stat st{};
    ASSERT_EQ(stat(path("machine.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST_F(RegistryStore, NewHiveDirectoriesReadableOnlyWhereMeant)
{
    // New directories and files have the umask applied to their mode, so it is fixed here to make
    // the expected modes independent of the caller's setting.
    const mode_t old = umask(022);
    // Neither level of this path exists yet, so the store has to create the parent as well.
    setenv("PELORIX_REGISTRY_DIR", path("machine/dir").c_str(), 1);
    ASSERT_TRUE(registry_set_value(Hive::Machine, "K", "v", registry_dword(1)));
    struct stat st{};
    ASSERT_EQ(stat(path("machine/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    setenv("PELORIX_REGISTRY_DIR", path("user/dir").c_str(), 1);
    ASSERT_TRUE(registry_set_value(Hive::User, "K", "v", registry_dword(1)));
    ASSERT_EQ(stat(path("user/dir").c_str(), &st), 0);
    // User data is closed to everyone but its owner, in contrast to the machine hive's 0755
    // directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path("user/dir/user.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The umask is shared by the whole process and would otherwise carry over into later tests.
    umask(old);
    setenv("PELORIX_REGISTRY_DIR", dir_.c_str(), 1);
}

TEST_F(RegistryStore, UnwritableHiveFailsCleanly)
{
    ASSERT_TRUE(registry_set_value(Hive::Machine, "K", "kept", registry_dword(1)));
    const std::string before = foundation_test::read_file(path("machine.reg"));
    // The lock cannot be taken (even by a privileged user) when its path is a directory.
    unlink(path("machine.reg.lock").c_str());
    // The first write left a lock file under this name, and mkdir would fail if it had not been
    // unlinked.
    ASSERT_EQ(mkdir(path("machine.reg.lock").c_str(), 0755), 0);
    EXPECT_FALSE(registry_set_value(Hive::Machine, "K", "new", registry_dword(2)));
    EXPECT_FALSE(registry_create_key(Hive::Machine, "Other\\Key"));
    EXPECT_EQ(foundation_test::read_file(path("machine.reg")), before);
    RegistryValue v;
    // Reading works although the lock cannot be taken, so readers do not depend on it.
    EXPECT_TRUE(registry_get_value(Hive::Machine, "K", "kept", &v));
    EXPECT_FALSE(registry_get_value(Hive::Machine, "K", "new", &v));
    // The other hive is unaffected.
    EXPECT_TRUE(registry_set_value(Hive::User, "K", "new", registry_dword(2)));

    // A hive whose directory cannot exist (a file in its place) fails the same way.
    foundation_test::write_file(path("blocker"), "x");
    // A path below a regular file cannot be created by any user, root included.
    setenv("PELORIX_REGISTRY_DIR", path("blocker/sub").c_str(), 1);
    EXPECT_FALSE(registry_set_value(Hive::User, "K", "v", registry_dword(1)));
    EXPECT_FALSE(registry_key_exists(Hive::User, "K"));
    setenv("PELORIX_REGISTRY_DIR", dir_.c_str(), 1);
}

TEST_F(RegistryStore, ExistingKeyInUnwritableHiveIsNotOpenedForWriting)
{
    ASSERT_TRUE(registry_create_key(Hive::Machine, "K"));
    EXPECT_TRUE(registry_create_key(Hive::Machine, "K"));
    unlink(path("machine.reg.lock").c_str());
    ASSERT_EQ(mkdir(path("machine.reg.lock").c_str(), 0755), 0);
    // Creating an existing key succeeded a moment ago; with the lock blocked it fails, though a
    // plain existence check still finds the key. Success therefore means that the hive can be
    // written, not just that the key is there.
    EXPECT_FALSE(registry_create_key(Hive::Machine, "K"));
    EXPECT_TRUE(registry_key_exists(Hive::Machine, "K"));
    // Removes the lock obstacle so that the next part depends on permissions alone.
    rmdir(path("machine.reg.lock").c_str());
    // Root passes permission checks regardless of mode bits, so this part only means something for
    // an ordinary user.
    if (geteuid() != 0) {
        chmod(path("machine.reg").c_str(), 0444);
        chmod(dir_.c_str(), 0555);
        EXPECT_FALSE(registry_create_key(Hive::Machine, "K"));
        EXPECT_TRUE(registry_key_exists(Hive::Machine, "K"));
        // Entries can be removed from the directory again only once it is writable.
        chmod(dir_.c_str(), 0755);
    }
}

// Several processes and threads write distinct values at once; none is lost.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing)
{
    // Gives 4 * 3 * 15 = 180 values in one key, each written by a separate read-modify-write of
    // the same file.
    constexpr int kProcesses = 4, kThreads = 3, kValues = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Forking comes before this test starts any threads; each child then makes its own, so
        // locking is tried both between processes and inside one.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::thread> threads;
            bool ok = true;
            std::mutex m;
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run; the rest outlives them, since they are joined below.
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kValues; ++i) {
                        std::string name = "p" + std::to_string(p) + "t" + std::to_string(t) + "v" + std::to_string(i);
                        if (!registry_set_value(Hive::User, "Shared\\Key", name, registry_dword(p * 1000 + t * 100 + i))) {
                            std::lock_guard<std::mutex> lock(m);
                            ok = false;
                        }
                    }
                });
            for (auto& th : threads)
                th.join();
            // Leaves without running destructors or exit handlers, so the child neither cleans up
            // the directory the parent still uses nor goes on to run further tests.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All writers must be finished before the values are read back.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code has meaning only after a normal exit, so a child killed by a signal counts
        // as a failure too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p)
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kValues; ++i) {
                RegistryValue v;
                std::string name = "p" + std::to_string(p) + "t" + std::to_string(t) + "v" + std::to_string(i);
                ASSERT_TRUE(registry_get_value(Hive::User, "Shared\\Key", name, &v)) << name;
                // The number identifies its writer: process 2, thread 1, value 7 gives 2107, so
                // data stored under another writer's name would show.
                EXPECT_EQ(dword_of(v), static_cast<uint32_t>(p * 1000 + t * 100 + i));
            }
}

}  // namespace

namespace {

// Splits text for comparison without regard to line endings or blank lines: "a\r\n\nb" gives "a"
// and "b". A last line without a newline is kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// True when every line of `original` appears in `rewritten`, in the same order.
bool keeps_in_order(const std::vector<std::string>& original, const std::vector<std::string>& rewritten)
{
    // Index of the next original line still to be found. Extra lines are passed over: looking for
    // a, b in a, x, b moves it 1, 1, 2, which equals the size and so succeeds.
    size_t k = 0;
    for (const std::string& line : rewritten)
        if (k < original.size() && line == original[k])
            ++k;
    return k == original.size();
}

TEST_F(RegistryStore, RewriteKeepsEveryLineItDoesNotChange)
{
    const std::string original = "; written by hand\nfree text before any section\n[Soft\\App]\n\"Bin\"=hex:01,02,03\n"
                                 "\"Level\"=dword:00000003\nnotes about this key\n\"Name\"=\"x\"\n# trailing comment\n"
                                 "[broken\n\"Hidden\"=dword:00000001\n[Other]\n\"Bad\"=dword:zz\n";
    foundation_test::write_file(path("user.reg"), original);
    std::vector<std::string> expected = lines_of(original);
    // Changing one value, adding one, adding one to another key and deleting one.
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\App", "Level", registry_dword(7)));
    ASSERT_TRUE(registry_set_value(Hive::User, "Soft\\App", "Added", registry_string("new")));
    ASSERT_TRUE(registry_set_value(Hive::User, "Other", "More", registry_dword(2)));
    std::string text = foundation_test::read_file(path("user.reg"));
    std::vector<std::string> rewritten = lines_of(text);
    std::vector<std::string> unchanged;
    // Level is left out because its text changes. The broken header and the line under it are left
    // out of the order check, and are looked for by presence alone below.
    for (const std::string& line : expected)
        if (line != "\"Level\"=dword:00000003" && line != "[broken" && line != "\"Hidden\"=dword:00000001")
            unchanged.push_back(line);
    EXPECT_TRUE(keeps_in_order(unchanged, rewritten)) << text;
    for (const char* line : {"[broken", "\"Hidden\"=dword:00000001", "\"Level\"=dword:00000007", "\"Added\"=\"new\"",
                             "\"More\"=dword:00000002"})
        EXPECT_NE(std::find(rewritten.begin(), rewritten.end(), line), rewritten.end()) << line << "\n" << text;
    // What the store reads is what it read before, plus the changes.
    RegistryValue v;
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\App", "Level", &v));
    EXPECT_EQ(dword_of(v), 7u);
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\App", "Added", &v));
    EXPECT_EQ(text_of(v), "new");
    ASSERT_TRUE(registry_get_value(Hive::User, "Other", "More", &v));
    // This line survives in the file although the store does not read it as a value, so keeping a
    // line does not depend on understanding it.
    EXPECT_FALSE(registry_get_value(Hive::User, "Soft\\App", "Bin", &v));
    // If new values pushed the broken header away from this line, Hidden would turn into a value
    // of Soft\App.
    EXPECT_FALSE(registry_get_value(Hive::User, "Soft\\App", "Hidden", &v));
    ASSERT_TRUE(registry_delete_value(Hive::User, "Soft\\App", "Level"));
    ASSERT_TRUE(registry_get_value(Hive::User, "Soft\\App", "Added", &v));
    EXPECT_FALSE(registry_get_value(Hive::User, "Soft\\App", "Hidden", &v));
    // A rewrite of a rewritten hive changes nothing else.
    const std::string before = foundation_test::read_file(path("user.reg"));
    ASSERT_TRUE(registry_set_value(Hive::User, "Other", "More", registry_dword(2)));
    // Storing the value already there must give the same bytes, so repeated rewrites cannot slowly
    // shift or multiply lines.
    EXPECT_EQ(foundation_test::read_file(path("user.reg")), before);
    std::vector<std::string> after_delete = lines_of(before);
    // Also requires the broken header to stay ahead of Hidden after the delete, which is what
    // keeps Hidden out of the section above.
    EXPECT_TRUE(keeps_in_order({"; written by hand", "free text before any section", "\"Bin\"=hex:01,02,03",
                                "notes about this key", "# trailing comment", "[broken", "\"Hidden\"=dword:00000001"},
                               after_delete))
        << before;
}

}  // namespace
