// Shared helpers of the foundation tests: a private settings directory per test,
// capture of the debugger output and of standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/messages.h"
#include "platform/debug_output.h"
#include "platform/registry_store.h"

namespace foundation_test {

inline std::string make_temp_dir()
{
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a literal pointer.
    char pattern[] = "/tmp/pelorix-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

inline void remove_tree(const std::string& path)
{
    // Paths of up to 5 characters are skipped, which covers the empty result of a failed
    // make_temp_dir and "/tmp/" itself.
    if (path.size() > 5)
        std::system(("rm -rf '" + path + "'").c_str());
}

inline std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    // The stream closes at the end of the function, so the text can be read back as soon as it
    // returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Collects what goes to the debugger output while alive.
class DebugCapture {
public:
    DebugCapture() { previous_ = platform::set_debug_output_sink(&DebugCapture::sink, this); }
    ~DebugCapture() { platform::set_debug_output_sink(previous_, nullptr); }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

private:
    // Finds its object through the user pointer given at registration. The lock lets threads log
    // while the test reads or clears the text.
    static void sink(void* user, const char* text, size_t length)
    {
        auto* self = static_cast<DebugCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_.append(text, length);
    }
    std::mutex mutex_;
    std::string text_;
    platform::DebugOutputSink previous_;
};

// Redirects a file descriptor (1 or 2) into a temporary file while alive.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd)
    {
        // Flushing first sends text buffered before the capture to the old destination instead of
        // the temporary file.
        std::fflush(nullptr);
        char pattern[] = "/tmp/pelorix-capture-XXXXXX";
        int tmp = mkstemp(pattern);
        path_ = pattern;
        saved_ = dup(fd_);
        dup2(tmp, fd_);
        // After dup2 the captured descriptor keeps the file open, so this one is no longer needed.
        close(tmp);
    }
    ~FdCapture()
    {
        finish();
        unlink(path_.c_str());
    }
    // Ends the redirection and returns the captured text. saved_ of -1 marks it as ended, so
    // further calls, the destructor's included, just return the stored text.
    std::string finish()
    {
        if (saved_ >= 0) {
            // Buffered output must reach the temporary file before the descriptor is switched
            // back.
            std::fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            text_ = read_file(path_);
        }
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// Each test gets its own settings directory and a fresh trace log and message state.
class FoundationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir();
        const char* old = std::getenv("PELORIX_REGISTRY_DIR");
        had_old_ = old != nullptr;
        // The text is copied because setenv may invalidate the pointer that getenv returned.
        // had_old_ keeps a variable set to empty apart from one that was unset.
        if (old)
            old_ = old;
        setenv("PELORIX_REGISTRY_DIR", dir_.c_str(), 1);
        DbgResetForTesting();
        reset_messages_for_testing();
    }
    void TearDown() override
    {
        // The log is reset while the directory still exists, since its file may lie there.
        DbgResetForTesting();
        reset_messages_for_testing();
        if (had_old_)
            setenv("PELORIX_REGISTRY_DIR", old_.c_str(), 1);
        else
            unsetenv("PELORIX_REGISTRY_DIR");
        remove_tree(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace foundation_test
