// The rate-control log: written only when the context's log_flags ask for it
// and a directory has been named for it; created owner-only, never through a
// symbolic link, never over another user's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/debug_files.h"
#include "ratecontrol/rc_internal.h"
#include "ratecontrol/rc_log.h"

// Hands out one shared log stream, rate_log_file, which other rate-control code tests and prints
// to directly. The first request that passes the flag and picture-number test opens it; from then
// on the same stream is returned, whatever mode or directory is asked for, until rc_close_rate_log
// clears the pointer. A directory must therefore be set before the first open to have an effect.
std::FILE* rate_log_file = nullptr;

namespace {

std::string g_log_directory;
// Tells an empty directory that was set on purpose (no log) from none set (fall back to
// debug_directory()).
bool g_directory_set = false;

std::string g_log_path;

std::string log_directory() {
    if (g_directory_set) return g_log_directory;
    return debug_directory();  // the product setting "DebugDirectory"
}

}  // namespace

void rc_set_log_directory(const char* directory) {
    g_directory_set = directory != nullptr;
    g_log_directory = directory ? directory : "";
}

std::FILE* rc_open_rate_log(const char* mode) {
    if (rate_log_file) return rate_log_file;
    const std::string dir = log_directory();
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/rate.log";
    g_log_path = path;
    const bool truncate = mode && mode[0] == 'w';
    // O_TRUNC is left out on purpose: the file may be emptied only after fstat has shown whose it
    // is.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rclog::warning("Cannot open the rate log %s", path.c_str());
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        rclog::warning("Rate log %s is not a file of this user - not written", path.c_str());
        ::close(fd);
        return nullptr;
    }
    if (truncate) {
        if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return nullptr;
        }
    } else {
        ::lseek(fd, 0, SEEK_END);
    }
    // fdopen with "w+" does not truncate, hence the ftruncate above. From here the stream owns fd,
    // and fclose closes both.
    std::FILE* file = ::fdopen(fd, truncate ? "w+" : "a");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    rate_log_file = file;
    return file;
}

void rc_close_rate_log() {
    if (rate_log_file) {
        std::fclose(rate_log_file);
        rate_log_file = nullptr;
    }
}

namespace rcint {

bool rate_log_asked(const EncoderContext* c, int64_t number) {
    return (c->log_flags & 4) && number >= debug_start_picture;
}

bool rate_log_asked(const EncoderContext* c) { return rate_log_asked(c, debug_picture_number); }

// After a failed open the pointer stays null, so the next call tries again.
std::FILE* rate_log_if_asked(const EncoderContext* c, int64_t number) {
    if (!rate_log_asked(c, number)) return nullptr;
    if (!rate_log_file) rc_open_rate_log("a");
    return rate_log_file;
}

std::FILE* rate_log_if_asked(const EncoderContext* c) { return rate_log_if_asked(c, debug_picture_number); }

}  // namespace rcint

// The path is kept even when the open failed; the pointer holds until the next open attempt
// assigns the string.
const char* rc_rate_log_path() { return g_log_path.c_str(); }
