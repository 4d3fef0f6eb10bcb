/*
 * Checks the platform layer against the running Linux system: events, semaphores, threads and
 * priorities, locks, clocks, debug text, message boxes and paths. Waits with a zero timeout poll a
 * state without blocking, while other threads are used where a wake-up or a hand-over is tested.
 * The debug variable and the message box responder belong to the whole process, so the tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/foundation_fixture.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/event.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/thread.h"

using namespace platform;

namespace {

TEST(PlatformEvent, ManualResetStaysSignalledUntilReset)
{
    // The first argument selects manual reset, so a successful wait leaves the event signalled;
    // the second, used further down, is the initial state.
    Event e(true);
    EXPECT_FALSE(e.wait(0));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    e.reset();
    EXPECT_FALSE(e.wait(0));
    Event initially(true, true);
    EXPECT_TRUE(initially.wait(0));
}

TEST(PlatformEvent, AutoResetReleasesOneWaitPerSet)
{
    Event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
    e.set();
    e.set();  // does not count twice
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
}

TEST(PlatformEvent, WakesWaitersOnOtherThreads)
{
    // The start event must be manual reset: one set has to release all four threads, or the joins
    // would hang. The done event is auto reset, so the four sets merge into one signal that is
    // still pending after the joins.
    Event start(true), done(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            start.wait();
            ++woken;
            done.set();
        });
    start.set();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(done.wait(kWaitInfinite));
}

TEST(PlatformSemaphore, CountsAndRespectsItsMaximum)
{
    Semaphore s(0, 3);
    EXPECT_FALSE(s.wait(0));
    int32_t previous = -1;
    EXPECT_TRUE(s.release(2, &previous));
    EXPECT_EQ(previous, 0);
    // The previous count is reported even when the release is refused. The two waits that follow
    // succeed and the third fails, which shows the count stayed at 2.
    EXPECT_FALSE(s.release(2, &previous));  // 4 > 3: refused, count unchanged
    EXPECT_EQ(previous, 2);
    EXPECT_TRUE(s.wait(0));
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));
    std::thread t([&] { s.release(); });
    EXPECT_TRUE(s.wait(kWaitInfinite));
    t.join();
}

TEST(PlatformThread, KeepsExitCodeAndId)
{
    Thread t;
    uint32_t id = 0;
    ASSERT_TRUE(t.start([&] {
        id = current_thread_id();
        return 3u;
    }));
    EXPECT_FALSE(t.start([] { return 0u; }));  // already running or not yet joined
    // The join also orders the thread's write to id before the reads below.
    EXPECT_EQ(t.join(), 3u);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, current_thread_id());
    EXPECT_EQ(current_thread_id(), static_cast<uint32_t>(getpid()));  // main thread
    Thread never;
    // Joining a thread that was never started returns 0 at once.
    EXPECT_EQ(never.join(), 0u);
}

int nice_of(int32_t tid)
{
    // On Linux a thread id here gives the nice value of that thread alone; a lower value means a
    // higher priority.
    return getpriority(PRIO_PROCESS, id_t(tid));
}

// One step up for the calling thread (where the system allows it), put back from another
// thread; a spent or unraised boost, or one whose thread has ended, changes nothing.
TEST(PlatformThread, PriorityBoostRaisesOneStepAndRestores)
{
    platform::ThreadPriorityBoost boost;
    int32_t tid = 0;
    int before = 0;
    bool can_raise = false;
    std::thread raised([&] {
        tid = int32_t(syscall(SYS_gettid));
        ASSERT_EQ(setpriority(PRIO_PROCESS, id_t(tid), 6), 0);
        before = nice_of(tid);
        // Lowering a nice value needs a privilege or a resource limit that allows it. The test
        // tries 6 to 5 itself, goes back to 6, and then expects the boost to succeed exactly when
        // the trial did.
        can_raise = setpriority(PRIO_PROCESS, id_t(tid), before - 1) == 0;
        if (can_raise) {
            ASSERT_EQ(setpriority(PRIO_PROCESS, id_t(tid), before), 0);
        }
        EXPECT_EQ(platform::raise_thread_priority(&boost), can_raise);
        EXPECT_EQ(nice_of(tid), can_raise ? before - 1 : before);
        platform::restore_thread_priority(&boost);
        EXPECT_EQ(nice_of(tid), before);
        EXPECT_FALSE(boost.raised);
        platform::restore_thread_priority(&boost);  // spent
        EXPECT_EQ(nice_of(tid), before);
        // Raised here, restored by the main thread while this one still runs.
        platform::raise_thread_priority(&boost);
    });
    raised.join();
    // The raised thread has ended: its id is no longer one of ours, nothing is touched.
    platform::restore_thread_priority(&boost);
    // Restoring clears the flag even though the thread is gone, so the same boost can be used
    // again below.
    EXPECT_FALSE(boost.raised);
    platform::restore_thread_priority(nullptr);
    EXPECT_FALSE(platform::raise_thread_priority(nullptr));

    // The two flags keep the order: the thread raises itself, the main thread restores it, and
    // only then is the level read. Without them the restore could come before the raise, or the
    // reading before the restore. Where raising is not allowed, the level is 6 throughout.
    std::atomic<bool> ready{false}, done{false};
    std::atomic<int> level{0};
    std::thread waiting([&] {
        const int32_t self = int32_t(syscall(SYS_gettid));
        setpriority(PRIO_PROCESS, id_t(self), 6);
        platform::raise_thread_priority(&boost);
        ready = true;
        while (!done) std::this_thread::yield();
        level = nice_of(self);
    });
    while (!ready) std::this_thread::yield();
    platform::restore_thread_priority(&boost);
    done = true;
    waiting.join();
    EXPECT_EQ(level.load(), 6);
}

TEST(PlatformCriticalSection, CanBeEnteredAgainByItsOwner)
{
    // A lock that its owner could not enter again would hang at the inner guard, so reaching the
    // end is the check.
    CriticalSection cs;
    CriticalSectionLock outer(cs);
    CriticalSectionLock inner(cs);
    SUCCEED();
}

TEST(PlatformClock, IsMonotonic)
{
    uint32_t a = milliseconds_now();
    int64_t c = counter_now();
    uint32_t b = milliseconds_now();
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFE to 3 gives 5.
    EXPECT_LE(b - a, 1000u);
    EXPECT_GE(counter_now(), c);
    EXPECT_EQ(counter_frequency(), 1000000000);
}

TEST(PlatformDebugOutput, SinkReceivesWholeTexts)
{
    foundation_test::DebugCapture capture;
    debug_output("one ");
    // The length of 5 counts the carriage return and the line feed.
    debug_output("two\r\n", 5);
    debug_output(nullptr);
    EXPECT_EQ(capture.text(), "one two\r\n");
}

TEST(PlatformDebugOutput, SilentUnlessTheEnvironmentAsksForStandardError)
{
    const char* saved = std::getenv(kDebugOutputVariable);
    // The value is copied because changing the environment can invalidate the pointer from getenv.
    std::string saved_value = saved ? saved : "";
    struct Case {
        const char* value;  // null: unset
        bool shown;
    };
    // The cases go from silent to shown within one process, so a setting remembered from the first
    // call would fail.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"stderr", true}, {"1", true}, {"STDERR", true}};
    for (const Case& c : cases) {
        if (c.value)
            setenv(kDebugOutputVariable, c.value, 1);
        else
            unsetenv(kDebugOutputVariable);
        foundation_test::FdCapture err(2);
        debug_output("to stderr\n");
        EXPECT_EQ(err.finish(), c.shown ? "to stderr\n" : "") << (c.value ? c.value : "(unset)");
    }
    if (saved)
        setenv(kDebugOutputVariable, saved_value.c_str(), 1);
    else
        unsetenv(kDebugOutputVariable);
}

MessageBoxAnswer answer_cancel(const char*, const char*, MessageBoxButtons) { return MB_ANSWER_CANCEL; }

TEST(PlatformMessageBox, TakesDefaultAnswerHeadless)
{
    foundation_test::FdCapture out(1);
    foundation_test::FdCapture err(2);
    EXPECT_EQ(message_box("text", "title", MB_BUTTONS_OK_CANCEL), MB_ANSWER_OK);
    EXPECT_EQ(message_box(nullptr, nullptr, MB_BUTTONS_OK), MB_ANSWER_OK);
    // Setting a responder returns the one it replaces, and null means there was none.
    EXPECT_EQ(set_message_box_responder(answer_cancel), nullptr);
    EXPECT_EQ(message_box("text", "title", MB_BUTTONS_OK_CANCEL), MB_ANSWER_CANCEL);
    EXPECT_EQ(message_box("text", "title", MB_BUTTONS_OK), MB_ANSWER_OK);  // OK only: OK
    EXPECT_EQ(set_message_box_responder(nullptr), answer_cancel);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(out.finish(), "");
}

TEST(PlatformPaths, DirectoryIsNotAFile)
{
    std::string dir = foundation_test::make_temp_dir();
    foundation_test::write_file(dir + "/f", "x");
    EXPECT_TRUE(is_regular_file(dir + "/f"));
    EXPECT_FALSE(is_regular_file(dir));
    EXPECT_TRUE(is_directory(dir));
    EXPECT_FALSE(is_directory(dir + "/f"));
    EXPECT_FALSE(is_regular_file(dir + "/missing"));
    EXPECT_FALSE(is_regular_file(""));
    EXPECT_TRUE(make_directories(dir + "/a/b/c"));
    EXPECT_TRUE(is_directory(dir + "/a/b/c"));
    struct stat st{};
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
    // Directories made on the way get the private mode too; a plain 0777 request under the common
    // umask 022 would give 0755.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(make_directories(dir + "/f/sub"));
    foundation_test::remove_tree(dir);
}

TEST(PlatformPaths, ModuleAndExecutablePaths)
{
    const std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    EXPECT_TRUE(is_regular_file(exe));
    // Linked statically, the library's code lives in the test program.
    EXPECT_EQ(library_path(), exe);
    EXPECT_EQ(module_path_of(nullptr), exe);
}

// Started by a relative name, the program must still report absolute module paths: the
// check above runs again in a child started as "<dir>/<program>" from the parent directory.
TEST(PlatformPaths, RelativeInvocationStillGivesAbsolutePaths)
{
    const std::string exe = executable_path();
    const size_t slash = exe.rfind('/');
    ASSERT_NE(slash, std::string::npos);
    const size_t parent = exe.rfind('/', slash - 1);
    // The program must lie at least two directories deep, since the child starts in the
    // grandparent. For /b/out/run the child changes to /b and starts out/run.
    ASSERT_TRUE(parent != std::string::npos && parent > 0);
    // The filter names the other test alone, so the child does not start children of its own. The
    // quotes keep paths with spaces whole.
    const std::string command = "cd '" + exe.substr(0, parent) + "' && '" + exe.substr(parent + 1) +
                                "' --gtest_filter=PlatformPaths.ModuleAndExecutablePaths > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
