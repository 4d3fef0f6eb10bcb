// The rate log: only when asked, only in the named directory, opened safely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/registry.h"
#include "pelorix/foundation.h"
#include "rc_rig.h"
#include "support/decoders.h"

using rctest::Rig;

namespace {

// A file that cannot be opened yields an empty string, so a check that some text is absent proves
// something only beside one that finds other text, as the tests below pair them.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The open log and its directory are global to the process. Resetting them in a destructor also
// covers a test that a failed ASSERT ends early, so the next test does not inherit either.
struct LogDirGuard {
    ~LogDirGuard() {
        rc_close_rate_log();
        rc_set_log_directory(nullptr);
    }
};

}  // namespace

TEST(RateLog, NotWrittenUnlessAskedAndGivenADirectory) {
    LogDirGuard guard;
    pelorix_test::TempDir dir;
    rc_set_log_directory("");  // none named
    {
        Rig rig;  // asked for (log_flags 4) but no directory: nothing is opened
        rig.ctx.log_flags = 4;
        rig.start();
        EXPECT_EQ(rate_log_file, nullptr);
    }
    rc_set_log_directory(dir.path().c_str());
    {
        Rig rig;  // a directory but not asked for
        // A nonzero log_flags is not enough: 1 lacks the 4 that the other tests set.
        rig.ctx.log_flags = 1;
        rig.start();
        EXPECT_EQ(rate_log_file, nullptr);
        EXPECT_NE(access((dir.path() + "/rate.log").c_str(), F_OK), 0);
    }
}

TEST(RateLog, WrittenIntoTheNamedDirectory) {
    LogDirGuard guard;
    pelorix_test::TempDir dir;
    rc_set_log_directory(dir.path().c_str());
    Rig rig;
    rig.ctx.log_flags = 4;
    rig.start();
    ASSERT_NE(rate_log_file, nullptr);
    rig.ph.vbv_delay = 20000.0;
    // One picture's calls in coding order; the searches below look for the lines they leave in the
    // log.
    rc_vbv_control(&rig.ctx, &rig.bs, 1, 0, 300000);
    rc_pic2(&rig.ctx, &rig.bs, 1, 0);
    rc_calc_mquant(&rig.ctx, 1, 0, 1620, 5000.0, 0, &rig.bs, nullptr);
    // Setting the count by hand stands in for coding a picture; vbv_update then reports it as
    // "bits 250000".
    rig.bs.bit_count = 250000;
    vbv_update(&rig.ctx, &rig.bs);
    PicAdjust(&rig.ctx, &rig.bs, 3, 1, 0);
    // Closing flushes buffered lines, which read_text would otherwise miss because it opens the
    // file separately.
    rc_close_rate_log();
    const std::string path = dir.path() + "/rate.log";
    const std::string text = read_text(path);
    EXPECT_NE(text.find("InitialComplexity: rate control init\n"), std::string::npos);
    EXPECT_NE(text.find("d0ipb="), std::string::npos);
    EXPECT_NE(text.find("picture 0 (1), d="), std::string::npos);
    EXPECT_NE(text.find(" RC1\n"), std::string::npos);
    EXPECT_NE(text.find("bits 250000 vbv_del 20000"), std::string::npos);
    EXPECT_NE(text.find("PicAdjust d="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
    // fail.
    EXPECT_EQ(st.st_mode & 077, 0u);  // owner only
    // A new run empties it ("w+"); later openings append.
    {
        Rig again;
        again.ctx.log_flags = 4;
        again.start();
        rc_close_rate_log();
    }
    const std::string second = read_text(path);
    // Only the first run called PicAdjust, so a leftover line would mean that the old contents
    // survived.
    EXPECT_EQ(second.find("PicAdjust d="), std::string::npos);
    EXPECT_NE(second.find("InitialComplexity"), std::string::npos);
}

TEST(RateLog, NeverFollowsALinkOrTakesAnotherFile) {
    LogDirGuard guard;
    pelorix_test::TempDir dir;
    const std::string victim = dir.path() + "/victim.txt";
    {
        std::ofstream v(victim);
        v << "keep me";
    }
    // The link must exist before start(), so that the log's name is already taken when opening is
    // tried.
    ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/rate.log").c_str()), 0);
    rc_set_log_directory(dir.path().c_str());
    Rig rig;
    rig.ctx.log_flags = 4;
    rig.start();
    EXPECT_EQ(rate_log_file, nullptr);
    // Opening through the link with truncation would have emptied this file even if no line
    // followed.
    EXPECT_EQ(read_text(victim), "keep me");
    // A directory in the log's place is not a log either.
    pelorix_test::TempDir dir2;
    ASSERT_EQ(mkdir((dir2.path() + "/rate.log").c_str(), 0700), 0);
    rc_set_log_directory(dir2.path().c_str());
    // Initialising the same context again makes a second attempt to open the log, now in dir2.
    rc_init(&rig.ctx);
    EXPECT_EQ(rate_log_file, nullptr);
}

TEST(RateLog, LinesFromTheStartPictureOn) {
    LogDirGuard guard;
    pelorix_test::TempDir dir;
    rc_set_log_directory(dir.path().c_str());
    const int32_t saved = debug_start_picture;
    debug_start_picture = 100;
    {
        Rig rig;
        rig.ctx.log_flags = 4;
        rig.start();  // the run's opening lines wait for the start picture too
        EXPECT_EQ(rate_log_file, nullptr);
        // The seventh argument is the picture number compared with debug_start_picture: 99 is
        // below 100 and opens nothing.
        rc_calc_mquant(&rig.ctx, 1, 0, 1620, 5000.0, 99, &rig.bs, nullptr);
        EXPECT_EQ(rate_log_file, nullptr);
        // The limit is inclusive, and the log is opened here by the first line that is due, long
        // after start().
        rc_calc_mquant(&rig.ctx, 1, 1, 1620, 5000.0, 100, &rig.bs, nullptr);
        ASSERT_NE(rate_log_file, nullptr);
        rc_close_rate_log();
        const std::string text = read_text(dir.path() + "/rate.log");
        // The number is padded to five columns, hence two spaces before 100 here and three before
        // 99 in the next check.
        EXPECT_NE(text.find("mbx=  100, intra=1"), std::string::npos);
        EXPECT_EQ(text.find("mbx=   99"), std::string::npos);
    }
    debug_start_picture = saved;
}

TEST(RateLog, DirectoryFromTheProductSetting) {
    LogDirGuard guard;
    pelorix_test::TempDir registry, dir;
    const char* old = getenv("PELORIX_REGISTRY_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("PELORIX_REGISTRY_DIR", registry.path().c_str(), 1);
    // This must follow the setenv above, so that the key is written to the temporary registry and
    // not to the user's own.
    ASSERT_EQ(setRegistryKeyString(kProductKey, "DebugDirectory", dir.path().c_str()), 0);
    // Null drops any directory named by a call, which leaves the stored DebugDirectory to decide.
    rc_set_log_directory(nullptr);
    {
        Rig rig;
        rig.ctx.log_flags = 4;
        rig.start();
        EXPECT_NE(rate_log_file, nullptr);
        rc_close_rate_log();
    }
    EXPECT_EQ(access((dir.path() + "/rate.log").c_str(), F_OK), 0);
    // Testing the pointer and not the copy tells an unset variable from one set to an empty value.
    if (old)
        setenv("PELORIX_REGISTRY_DIR", saved.c_str(), 1);
    else
        unsetenv("PELORIX_REGISTRY_DIR");
}
