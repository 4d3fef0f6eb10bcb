// The plug-in manager: where it looks, which libraries it accepts, which format takes a
// file; and image files on plug-in formats (reading, widening, failures).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cpu.h"
#include "plugins/plugins.h"
#include "plugin_test_support.h"
#include "test_plugin_source.h"

namespace {

using plugin_test::MessageCapture;
using plugin_test::TempDir;

// Test plug-ins, compiled once for the whole program.
class Plugins : public ::testing::Test {
public:
    // Compiled plug-ins are kept in the build tree (named by a hash of their source and
    // definitions), so that the test processes of one run compile each only once.
    static void SetUpTestSuite() {
        const std::string cache = std::string(PELORIX_BINARY_DIR) + "/tests/plugin-cache";
        // The error_code overloads put failures in ec instead of throwing, so a file system
        // problem ends up as text in compile_error_ and not as an exception out of the suite
        // setup.
        std::error_code ec;
        std::filesystem::create_directories(cache, ec);
        const std::string source = plugin_test::test_plugin_source();
        // Every variant is the same source built with other definitions. The key is the name that
        // directory_with() looks up and also the start of the cached file name. The single quotes
        // are meant for a shell; the double quotes inside them turn the macro into a C string
        // literal.
        const std::map<std::string, std::string> variants = {
            {"good", ""},
            {"good_b", "-DFORMAT_NAME='\"B\"'"},
            {"read16", "-DREAD16 -DSUFFIX='\".t16\"' -DFORMAT_NAME='\"T16\"'"},
            {"old_version", "-DVERSION=2400"},
            {"no_version", "-DOMIT_VERSION"},
            {"version_throws", "-DTHROW_VERSION"},
            {"old_version_b", "-DVERSION=2400 -DFORMAT_NAME='\"OLD\"' -DSUFFIX='\".old\"'"},
            {"no_query", "-DOMIT_QUERY"},
            {"init_fails", "-DINIT_RESULT=7"},
            {"init_throws", "-DTHROW_INIT"},
            {"huge_table", "-DFORMAT_COUNT=100000"},
            {"null_probe", "-DFORMAT_COUNT=2 -DNULL_PROBE -DFORMAT_NAME='\"NP\"' -DSUFFIX='\".np\"'"},
        };
        for (const auto& [name, defines] : variants) {
            // The key covers source and definitions together, so a change to either gives a new
            // file name and therefore a new compile.
            const size_t key = std::hash<std::string>{}(source + "|" + defines);
            const std::string out = cache + "/" + name + "-" + std::to_string(key) + ".so";
            // Entered before the existence check, so that a variant already in the cache can be
            // looked up too.
            built_[name] = out;
            if (std::filesystem::exists(out)) continue;
            // Compiled beside and renamed into place: a concurrent test never sees half a file.
            TempDir work;
            const std::string src = work.file("test_plugin.cpp"), tmp = work.file("plugin.so");
            plugin_test::write_file(src, source);
            std::string log;
            // A failed compile is noted and the loop goes on, so one run reports every broken
            // variant. SetUp() then fails each test with the collected text.
            if (!plugin_test::compile_plugin(src, tmp, defines, &log)) {
                compile_error_ += name + ": " + log + "\n";
                continue;
            }
            // The staged copy lies in the cache directory itself because a rename replaces its
            // target in one step only within one file system, and the temporary directory may be
            // on another. The process id keeps two processes from staging to the same name.
            const std::string staged = out + ".tmp" + std::to_string(getpid());
            std::filesystem::copy_file(tmp, staged, std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::rename(staged, out, ec);
            if (ec) compile_error_ += name + ": cannot store " + out + "\n";
        }
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(compile_error_.empty()) << "test plug-ins did not compile:\n" << compile_error_;
        // A manager built while another is alive loads nothing, so one left over from an earlier
        // test would show up here and not as a puzzling library count later.
        ASSERT_EQ(plugin_manager_count, 0);
    }
    void TearDown() override { qve_FileClose(nullptr); }

    // A directory holding the named variants under the given file names.
    static std::unique_ptr<TempDir> directory_with(const std::vector<std::pair<std::string, std::string>>& files) {
        auto d = std::make_unique<TempDir>();
        // An unknown variant name makes at() throw, and copy_file() without options refuses an
        // existing target, so the file names in one list must differ.
        for (const auto& [variant, file_name] : files)
            std::filesystem::copy_file(built_.at(variant), d->file(file_name));
        return d;
    }

    // Static because SetUpTestSuite() fills it before any fixture object exists. GoogleTest runs
    // that function again for the derived fixture's suite, which then finds the compiled files in
    // the cache.
    static std::map<std::string, std::string> built_;
    static std::string compile_error_;
};

std::map<std::string, std::string> Plugins::built_;
std::string Plugins::compile_error_;

TEST(PluginFileName, OnlyTheExactFormIsAccepted) {
    // The prefix and the suffix are both case-sensitive, and they must stand at the very start and
    // the very end: "SEplugin_a.so.1" fails on its end, "xSEplugin_a.so" on its start. Nothing is
    // needed between them.
    const std::pair<const char*, bool> cases[] = {
        {"SEplugin.so", true},       {"SEplugin_y4m.so", true}, {"seplugin_a.so", false},
        {"SEplugin_a.SO", false},    {"SEplugin_a.so.1", false}, {"SEplugin_a.dll", false},
        {"xSEplugin_a.so", false},   {"SEplugin", false},        {".so", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_plugin_file_name(name), ok) << name;
}

TEST_F(Plugins, FindsTheShippedPluginInTheGivenDirectory) {
    ASSERT_TRUE(std::filesystem::exists(plugin_test::shipped_plugin_path()))
        << "build the SEplugin_y4m target first: " << plugin_test::shipped_plugin_path();
    TempDir files;
    plugin_test::Y4mSpec spec;
    plugin_test::write_file(files.file("clip.y4m"), plugin_test::y4m_bytes(spec));
    // One headerless 4:2:0 picture of 16 by 16: 256 luma bytes and twice 64 chroma bytes, 384 in
    // all.
    plugin_test::write_file(files.file("clip.yuv"), std::string(16 * 16 * 3 / 2, '\x10'));
    plugin_test::write_file(files.file("clip.txt"), "nothing");
    // A y4m file under another name is still recognised by its signature.
    plugin_test::write_file(files.file("clip.yuv.bin"), plugin_test::y4m_bytes(spec));

    PluginManager m(plugin_test::shipped_plugin_dir().c_str());
    // Libraries and formats are counted apart: the one shared object gives one record, and that
    // record holds two formats.
    ASSERT_EQ(m.libraryCount(), 1u);
    ASSERT_EQ(m.records()[0]->plugins.size(), 2u);
    ImagePlugin* p = m.findPlugin(files.file("clip.y4m").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "YUV4MPEG2");
    p = m.findPlugin(files.file("clip.yuv").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "Planar YUV");
    p = m.findPlugin(files.file("clip.yuv.bin").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "YUV4MPEG2");
    // A file that exists but that no format takes gives null, and so do an empty and a null name;
    // callers need no check of their own first.
    EXPECT_EQ(m.findPlugin(files.file("clip.txt").c_str()), nullptr);
    EXPECT_EQ(m.findPlugin(""), nullptr);
    EXPECT_EQ(m.findPlugin(nullptr), nullptr);
}

TEST_F(Plugins, NeverSearchesTheWorkingDirectory) {
    // The file name is an acceptable one, so only the place of the file can keep it from being
    // loaded.
    auto d = directory_with({{"good", "SEplugin_cwd.so"}});
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    const char* env = std::getenv("SE_LIBRARY_PATH");
    // Copied at once, because the pointer from getenv() need not stay valid after the variable is
    // changed. From here on env only tells whether the variable was set at all.
    const std::string saved_env = env ? env : "";
    unsetenv("SE_LIBRARY_PATH");
    ASSERT_EQ(chdir(d->path().c_str()), 0);
    {
        MessageCapture capture;
        // With neither a directory argument nor the variable, the manager still constructs; it
        // holds no libraries and reports an error.
        PluginManager m;
        EXPECT_EQ(m.libraryCount(), 0u);
        EXPECT_TRUE(capture.has("No Image Plugins found.", MSG_LEVEL_ERROR)) << capture.dump();
    }
    {
        // The same directory named by SE_LIBRARY_PATH is searched.
        setenv("SE_LIBRARY_PATH", d->path().c_str(), 1);
        // This manager can load only because the one above was destroyed at the end of its block.
        PluginManager m;
        EXPECT_EQ(m.libraryCount(), 1u);
    }
    // The blocks above use EXPECT and not ASSERT, so a failed check there still reaches these
    // lines and later tests get back their directory and environment.
    EXPECT_EQ(chdir(old_cwd), 0);
    if (env)
        setenv("SE_LIBRARY_PATH", saved_env.c_str(), 1);
    else
        unsetenv("SE_LIBRARY_PATH");
}

TEST_F(Plugins, GivenDirectoryComesBeforeTheEnvironment) {
    auto given = directory_with({{"good", "SEplugin_a.so"}});
    // The two directories hold different numbers of plug-ins, so the count alone tells which one
    // was used: 1 for the given one, 2 for the one from the environment.
    auto other = directory_with({{"good", "SEplugin_a.so"}, {"good_b", "SEplugin_b.so"}});
    const char* env = std::getenv("SE_LIBRARY_PATH");
    const std::string saved_env = env ? env : "";
    setenv("SE_LIBRARY_PATH", other->path().c_str(), 1);
    {
        PluginManager m(given->path().c_str());
        EXPECT_EQ(m.libraryCount(), 1u);  // the search stops at the first directory with plug-ins
    }
    {
        auto empty = std::make_unique<TempDir>();
        // A given directory without plug-ins does not end the search; it goes on to
        // SE_LIBRARY_PATH and finds both libraries there.
        PluginManager m(empty->path().c_str());
        EXPECT_EQ(m.libraryCount(), 2u);
    }
    if (env)
        setenv("SE_LIBRARY_PATH", saved_env.c_str(), 1);
    else
        unsetenv("SE_LIBRARY_PATH");
}

TEST_F(Plugins, BadLibrariesAreSkippedWithoutHarm) {
    // Each rejected file has one defect of its own, so each message below can be traced to one
    // file. The last two are sound libraries whose names alone rule them out.
    auto d = directory_with({{"good", "SEplugin_good.so"},
                             {"old_version", "SEplugin_old.so"},
                             {"no_version", "SEplugin_nover.so"},
                             {"version_throws", "SEplugin_verthrows.so"},
                             {"no_query", "SEplugin_noquery.so"},
                             {"init_fails", "SEplugin_initfails.so"},
                             {"init_throws", "SEplugin_initthrows.so"},
                             {"huge_table", "SEplugin_huge.so"},
                             {"good", "seplugin_lower.so"},
                             {"good", "SEplugin_upper.SO"}});
    plugin_test::write_file(d->file("SEplugin_text.so"), "this is not a shared object\n");
    plugin_test::write_file(d->file("SEplugin_empty.so"), "");
    // A directory with an acceptable plug-in name must be passed over as well.
    std::filesystem::create_directory(d->file("SEplugin_dir.so"));
    MessageCapture capture;
    PluginManager m(d->path().c_str());
    // A plug-in older than the interface is used with a warning (the next test).
    ASSERT_EQ(m.libraryCount(), 2u) << capture.dump();
    // Records follow the order of the file names, "good" before "old", whatever order the
    // directory lists them in.
    EXPECT_NE(m.records()[0]->path.find("SEplugin_good.so"), std::string::npos);
    EXPECT_NE(m.records()[1]->path.find("SEplugin_old.so"), std::string::npos);
    // The two failures are the text file and the empty file. A third would mean that the directory
    // had been handed to dlopen() too.
    EXPECT_EQ(capture.count("checkPlugin: dlopen(): error in dynamic library loading."), 2u) << capture.dump();
    EXPECT_TRUE(capture.has("Plugin Version too old: " + d->file("SEplugin_old.so"), MSG_LEVEL_WARNING));
    // The text is the same as for the old version, and only the level differs: a low version
    // number is a warning and the library stays, while a missing version function is an error and
    // the library is dropped.
    EXPECT_TRUE(capture.has("Plugin Version too old: " + d->file("SEplugin_nover.so"), MSG_LEVEL_ERROR));
    EXPECT_TRUE(capture.has("seplgin_version: no version today", MSG_LEVEL_ERROR)) << capture.dump();
    EXPECT_TRUE(capture.has("has no entry point seplgin_query"));
    // The 7 is the INIT_RESULT compiled into this variant, so the message carries the plug-in's
    // own return value.
    EXPECT_TRUE(capture.has("SEplugin_initfails.so failed to initialize (7)"));
    EXPECT_TRUE(capture.has("test plug-in refuses to start"));  // the xlogic text
    EXPECT_TRUE(capture.has("invalid format table (100000 entries)"));
    // Rejected libraries are unloaded again.
    for (const char* name : {"SEplugin_initfails.so", "SEplugin_huge.so", "SEplugin_verthrows.so"}) {
        // RTLD_NOLOAD loads nothing and returns a handle only if the library is still in the
        // process, so null shows that it was unloaded. A handle that does come back counts as a
        // new reference and has to be closed.
        void* h = dlopen(d->file(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(h, nullptr) << name;
        if (h) dlclose(h);
    }
}

// A plug-in that reports a version below the interface's gets a warning and is used: its
// format takes its files and reads them.
TEST_F(Plugins, OlderPluginIsUsedWithAWarning) {
    auto d = directory_with({{"old_version_b", "SEplugin_old.so"}});
    TempDir files;
    // Files of the test format are one line of text: width, height, frame rate, and a number that
    // selects a failure, with 0 for none. A -1 leaves a value open.
    plugin_test::write_file(files.file("a.old"), "16 16 25000 0");
    MessageCapture capture;
    PluginManager m(d->path().c_str());
    ASSERT_EQ(m.libraryCount(), 1u) << capture.dump();
    EXPECT_TRUE(capture.has("Plugin Version too old: " + d->file("SEplugin_old.so"), MSG_LEVEL_WARNING));
    EXPECT_FALSE(capture.has("Plugin Version too old", MSG_LEVEL_ERROR));
    // An outdated plug-in counts as found, so the error for an empty search must not appear beside
    // the warning.
    EXPECT_FALSE(capture.has("No Image Plugins found."));
    ImagePlugin* p = m.findPlugin(files.file("a.old").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "OLD");
    ImageFormatInfo given;
    ImageFormatInfoInit(&given);
    std::unique_ptr<ImageFile> f(open_image_file(files.file("a.old").c_str(), &given, &m));
    ASSERT_NE(f, nullptr) << capture.dump();
    EXPECT_EQ(given.width, 16);
    // A 16 by 16 picture in 4:2:0 has 256 luma samples and 8 * 8 = 64 in each chroma plane.
    std::vector<int16_t> y(256), u(64), v(64);
    ASSERT_EQ(f->readFrame(1, y.data(), u.data(), v.data()), 0);
    // The expected value depends on picture number, plane and sample index, so a wrong picture, a
    // swapped plane or a shifted row would be noticed.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], plugin_test::test_sample(1, 0, long(i))) << i;
}

TEST_F(Plugins, OneManagerAtATime) {
    auto d = directory_with({{"good", "SEplugin_a.so"}});
    auto first = std::make_unique<PluginManager>(d->path().c_str());
    EXPECT_EQ(first->libraryCount(), 1u);
    {
        MessageCapture capture;
        // The refusal does not throw: the object exists, but it is empty and has logged an error.
        PluginManager second(d->path().c_str());
        EXPECT_EQ(second.libraryCount(), 0u);
        EXPECT_TRUE(capture.has("only one PluginManager per address space allowed", MSG_LEVEL_ERROR));
    }
    // Deleting the refused manager does not free the place of the first.
    EXPECT_EQ(plugin_manager_count, 1);
    {
        // Refused again after the second one is gone, which shows that only the manager that got
        // the place can give it back.
        PluginManager third(d->path().c_str());
        EXPECT_EQ(third.libraryCount(), 0u);
    }
    // Destroying the holder brings the count to 0, and the next manager loads normally.
    first.reset();
    EXPECT_EQ(plugin_manager_count, 0);
    PluginManager fourth(d->path().c_str());
    EXPECT_EQ(fourth.libraryCount(), 1u);
}

TEST_F(Plugins, FirstLoadedFormatWinsAndIncompleteEntriesAreSkipped) {
    // Listed out of order on purpose: the load order must come from the file names, not from the
    // order in which the files were created. "good" and "good_b" both take .tst files and differ
    // only in the format name.
    auto d = directory_with({{"good_b", "SEplugin_2.so"}, {"good", "SEplugin_1.so"}, {"null_probe", "SEplugin_3.so"}});
    TempDir files;
    plugin_test::write_file(files.file("a.tst"), "16 16 25000 0");
    plugin_test::write_file(files.file("a.np"), "16 16 25000 0");
    PluginManager m(d->path().c_str());
    ASSERT_EQ(m.libraryCount(), 3u);
    ImagePlugin* p = m.findPlugin(files.file("a.tst").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "TESTFMT");  // from SEplugin_1.so, loaded before SEplugin_2.so
    // The library announces two formats, and one bad entry costs only that entry, not the library.
    EXPECT_EQ(m.records()[2]->plugins.size(), 1u);  // the entry without probe is not used
    p = m.findPlugin(files.file("a.np").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "NP");
    EXPECT_EQ(p->createImageFile(1), nullptr);
    // The ImagePlugin object outlives its entry; once the entry is cleared it answers
    // createImageFile() with null.
    p->clearEntry();
    EXPECT_EQ(p->createImageFile(0), nullptr);
}

// ---- Image files on the test format --------------------------------------------------

class TestFormatFiles : public Plugins {
protected:
    void SetUp() override {
        Plugins::SetUp();
        // A failed ASSERT in the base SetUp() only returns from that function, so without this
        // check the code below would go on with plug-ins that may not exist.
        if (HasFatalFailure()) return;
        // One library offers only byte reads for .tst files, the other also has read16 for .t16
        // files.
        libs_ = directory_with({{"good", "SEplugin_t.so"}, {"read16", "SEplugin_t16.so"}});
        manager_ = std::make_unique<PluginManager>(libs_->path().c_str());
        ASSERT_EQ(manager_->libraryCount(), 2u);
    }
    void TearDown() override {
        // The manager has to go before the next test starts, since SetUp() demands a count of 0.
        manager_.reset();
        Plugins::TearDown();
    }
    std::string make(const std::string& name, const std::string& content) {
        plugin_test::write_file(files_.file(name), content);
        return files_.file(name);
    }
    std::unique_ptr<TempDir> libs_;
    std::unique_ptr<PluginManager> manager_;
    TempDir files_;
};

struct Planes {
    // The default fill of -7 can't come from a widened byte, which lies between 0 and 255, so a
    // sample that still has it was not written.
    Planes(size_t luma, size_t chroma, int16_t fill = -7) : y(luma, fill), u(chroma, fill), v(chroma, fill) {}
    std::vector<int16_t> y, u, v;
};

TEST_F(TestFormatFiles, EightBitFramesAreWidenedExactlyInEveryCpuMode) {
    const std::string name = make("big.tst", "720 576 25000 0");
    const int32_t saved_mode = cpu_mode;
    for (int32_t mode : {0, 1, 2, 4}) {
        // Set before the file is opened, so that opening and reading both run under the mode being
        // tested.
        cpu_mode = mode;
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(f.width, 720);
        ASSERT_EQ(f.chroma_width, 360);
        // The plane sizes are 414720 luma samples and 103680 in each chroma plane. The buffers are
        // new for each mode, so results of the previous mode can't hide a missing write.
        Planes p(720 * 576, 360 * 288);
        ASSERT_EQ(file->readFrame(3, p.y.data(), p.u.data(), p.v.data()), 0);
        for (size_t i = 0; i < p.y.size(); ++i)
            ASSERT_EQ(p.y[i], plugin_test::test_sample(3, 0, long(i))) << "mode " << mode << " sample " << i;
        for (size_t i = 0; i < p.u.size(); ++i) {
            ASSERT_EQ(p.u[i], plugin_test::test_sample(3, 1, long(i))) << i;
            ASSERT_EQ(p.v[i], plugin_test::test_sample(3, 2, long(i))) << i;
        }
    }
    cpu_mode = saved_mode;
}

TEST_F(TestFormatFiles, SixteenBitReadIsTakenAsItIs) {
    const std::string name = make("a.t16", "32 16 25000 0");
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
    ASSERT_NE(file, nullptr);
    Planes p(32 * 16, 16 * 8);
    ASSERT_EQ(file->readFrame(1, p.y.data(), p.u.data(), p.v.data()), 0);
    // This variant adds 256 in its read16. A value above 255 can't come from a widened byte, which
    // proves that read16 was used and that its samples were passed on unchanged.
    EXPECT_EQ(p.y.back(), plugin_test::test_sample(1, 0, 32 * 16 - 1) + 256);
    EXPECT_EQ(p.v[5], plugin_test::test_sample(1, 2, 5) + 256);
}

TEST_F(TestFormatFiles, ReadFailuresAreReported) {
    struct Case {
        const char* content;
        const char* message;
        // True if the planes must be zero after the failure, false if they must still hold the
        // fill value.
        bool zeroed;
    };
    // The last number of the content picks the failure. The caller gets IMAGE_FILE_READ_FAILED
    // each time; only the warning and the state of the planes tell the cases apart.
    const Case cases[] = {
        {"16 16 25000 2", "Exception: Could not read frame 2", true},
        {"16 16 25000 3", "ImageFile returns error 3", false},
        {"16 16 25000 4", "does not match the open file", false},
    };
    for (const Case& c : cases) {
        const std::string name = make("bad.tst", c.content);
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
        ASSERT_NE(file, nullptr) << c.content;
        Planes p(16 * 16, 8 * 8);
        // Created after the file is opened, so only messages from the read are examined.
        MessageCapture capture;
        EXPECT_EQ(file->readFrame(2, p.y.data(), p.u.data(), p.v.data()), IMAGE_FILE_READ_FAILED) << c.content;
        EXPECT_TRUE(capture.has(c.message, MSG_LEVEL_WARNING)) << c.content << "\n" << capture.dump();
        EXPECT_EQ(p.y[0], c.zeroed ? 0 : -7) << c.content;
        EXPECT_EQ(p.y.back(), c.zeroed ? 0 : -7) << c.content;
    }
}

// A plug-in whose write throws: the failure is reported on standard error, never on
// standard output (which may carry a stream).
TEST_F(TestFormatFiles, WriteExceptionIsReportedOnStandardError) {
    const std::string name = make("w.tst", "16 16 25000 2");
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
    ASSERT_NE(file, nullptr);
    const std::string out_path = files_.path() + "/stdout.txt", err_path = files_.path() + "/stderr.txt";
    // Text buffered so far must leave before the descriptors change, or it would land in the
    // capture files.
    std::fflush(nullptr);
    const int saved_out = dup(1), saved_err = dup(2);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before the redirection, so that a failure here is still printed where it can be
    // seen.
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const int32_t r = file->writeFrame(0, 0, 0, 0);
    // Flushed while the files are still in place; otherwise buffered output would go to the real
    // streams and the checks below would miss it.
    std::fflush(nullptr);
    // Restored before the first EXPECT, because GoogleTest prints its own messages to standard
    // output.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out_fd, err_fd}) close(fd);
    EXPECT_EQ(r, IMAGE_FILE_WRITE_FAILED);
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text(out_path), "");
    EXPECT_NE(text(err_path).find("Internal Error: ImageFile::write"), std::string::npos);
}

TEST_F(TestFormatFiles, ClosedFileIsNotRead) {
    const std::string name = make("a.tst", "16 16 25000 0");
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->close(), 0);
    // Closing twice is allowed, and the second call reports success too.
    EXPECT_EQ(file->close(), 0);
    Planes p(256, 64);
    EXPECT_EQ(file->readFrame(1, p.y.data(), p.u.data(), p.v.data()), IMAGE_FILE_NOT_OPEN);
    // The planes of a refused read are left as they were, not zeroed.
    EXPECT_EQ(p.y[0], -7);
    EXPECT_EQ(file->getFormat(&f), IMAGE_FILE_NOT_OPEN);
    // Five characters of "TESTC" and the terminator fill this exactly. The compression name stays
    // available after close(), unlike the format.
    char text[6];
    EXPECT_EQ(file->getCompression(text), 0);
    EXPECT_STREQ(text, "TESTC");
}

TEST_F(TestFormatFiles, OpeningCompletesTheFormatFromTheCaller) {
    struct Case {
        const char* content;
        int given_chroma;
        int given_rate;
        int width, height, cw, ch, rate;
    };
    // A size or rate in the file beats the caller's, and a -1 lets the caller's stand: 12000 wins
    // over 25000, while 29970 is kept. With neither given, the rate becomes 25000 for 352 by 288
    // and 30000 for 64 by 48. Chroma follows the resulting size: 4:2:2 halves only the width,
    // giving 176 by 288, and 4:2:0 halves both, giving 176 by 144.
    const Case cases[] = {
        {"-1 0 -1 0", 420, -1, 352, 288, 176, 144, 25000},
        {"-1 0 -1 0", 422, -1, 352, 288, 176, 288, 25000},
        {"-1 0 -1 0", 420, 29970, 352, 288, 176, 144, 29970},
        {"-1 0 12000 0", 420, 25000, 352, 288, 176, 144, 12000},
        {"64 48 -1 0", 420, -1, 64, 48, 32, 24, 30000},
    };
    for (const Case& c : cases) {
        const std::string name = make("c.tst", c.content);
        ImageFormatInfo given;
        ImageFormatInfoInit(&given);
        given.width = 352;
        given.height = 288;
        given.chroma_format = c.given_chroma;
        given.frame_rate = c.given_rate;
        // The structure is both input and output: it carries the caller's wishes in and comes back
        // with the completed format.
        std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &given, manager_.get()));
        ASSERT_NE(file, nullptr) << c.content;
        EXPECT_EQ(given.width, c.width) << c.content;
        EXPECT_EQ(given.height, c.height) << c.content;
        EXPECT_EQ(given.chroma_width, c.cw) << c.content;
        EXPECT_EQ(given.chroma_height, c.ch) << c.content;
        EXPECT_EQ(given.frame_rate, c.rate) << c.content;
    }
}

TEST_F(TestFormatFiles, RateLeftOpenByThePluginKeepsTheCallersRate) {
    const std::string name = make("r.tst", "16 16 -1 0");
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    std::unique_ptr<ImageFile> file(open_image_file(name.c_str(), &f, manager_.get()));
    ASSERT_NE(file, nullptr);
    ImageFormatInfo g;
    ImageFormatInfoInit(&g);
    // Set beforehand because getFormat() leaves a value alone that the plug-in does not know,
    // while frame_count is overwritten with the plug-in's 5.
    g.frame_rate = 25000;
    EXPECT_EQ(file->getFormat(&g), 0);
    EXPECT_EQ(g.frame_rate, 25000);
    EXPECT_EQ(g.frame_count, 5);
    // setFormat fills in what the caller left open.
    ImageFormatInfo s;
    ImageFormatInfoInit(&s);
    EXPECT_EQ(file->setFormat(&s), 0);
    EXPECT_EQ(s.interlace_mode, 0);
    EXPECT_EQ(s.top_field_first, 1);
}

TEST_F(TestFormatFiles, MissingOrUnknownFilesGiveNoFile) {
    MessageCapture capture;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    EXPECT_EQ(open_image_file(nullptr, &f, manager_.get()), nullptr);
    EXPECT_TRUE(capture.has("No Inputfile", MSG_LEVEL_ERROR));
    // A missing file and a file that no format takes both end in null, without an exception.
    EXPECT_EQ(open_image_file(files_.file("none.tst").c_str(), &f, manager_.get()), nullptr);
    EXPECT_EQ(open_image_file(make("x.other", "16 16 0 0").c_str(), &f, manager_.get()), nullptr);
    // The plug-in cannot parse it: "Could not open".
    EXPECT_EQ(open_image_file(make("x.tst", "garbage").c_str(), &f, manager_.get()), nullptr);
    EXPECT_TRUE(capture.has("Could not open " + files_.file("x.tst"), MSG_LEVEL_WARNING)) << capture.dump();
}

TEST_F(TestFormatFiles, ExceptionsFromThePluginStayInsideTheLibrary) {
    MessageCapture capture;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    // The .boom suffix makes the probe throw. findPlugin() logs the text and treats the format as
    // one that does not take the file.
    const std::string boom = make("x.boom", "16 16 25000 0");
    EXPECT_EQ(manager_->findPlugin(boom.c_str()), nullptr);
    EXPECT_TRUE(capture.has("probe failed")) << capture.dump();
    // The 9 makes the plug-in's open throw after its probe has accepted the file. Two messages
    // result, the exception's text and the general warning with the file name.
    const std::string thrower = make("y.tst", "16 16 25000 9");
    EXPECT_EQ(open_image_file(thrower.c_str(), &f, manager_.get()), nullptr);
    EXPECT_TRUE(capture.has("open: cannot open")) << capture.dump();
    EXPECT_TRUE(capture.has("Could not open " + thrower, MSG_LEVEL_WARNING));
}

}  // namespace
