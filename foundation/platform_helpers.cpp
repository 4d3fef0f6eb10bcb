/*
 * Provides path splitting, command-line splitting, operating system identification, whole-buffer
 * file reads and writes on POSIX descriptors, and a version query for this library's own file.
 * Both '/' and '\' count as path separators throughout. An argument vector comes from
 * checked_calloc and checked_alloc, so it must go back through freeCommandLine with the count that
 * splitCommandLine returned. Most calls that report status return 1 for success and 0 for failure,
 * but getModuleVersion returns 0 for success.
 */
#include "foundation/platform_helpers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "pelorix/encoder.h"
#include "platform/paths.h"

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Version numbers of this library's file: first, second, third, fourth.
constexpr uint32_t kFileVersion[4] = {0, 1, PELORIX_ENCODER_VERSION, 0};

OsVersionRecord g_os_version;
}  // namespace

const char* getFileNamePart(const char* path)
{
    if (!path)
        return path;
    const char* part = path;
    for (const char* p = path; *p; ++p)
        if (is_separator(*p))
            part = p + 1;
    return part;
}

// Cuts the path in place, so the buffer must be writable, and returns either that buffer or the
// literal ".". Trailing separators are skipped first: "a/b/" becomes "a", while "/file" keeps its
// root and becomes "/".
const char* stripFileName(char* path)
{
    if (!path || !path[0])
        return ".";
    long i = static_cast<long>(std::strlen(path)) - 1;
    while (i > 0 && is_separator(path[i]))
        --i;
    while (i >= 0 && !is_separator(path[i]))
        --i;
    if (i < 0)
        return ".";
    while (i > 0 && is_separator(path[i]))
        --i;
    path[i + 1] = '\0';
    return path;
}

// Cuts at the last separator without skipping trailing ones, so "a/b/" gives "a/b". The result is
// shortened to fit and terminated, and the return value is the length actually stored.
size_t getDirectoryPart(const char* path, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = '\0';
    if (!path)
        return 0;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (is_separator(*p))
            last = p;
    if (!last)
        return 0;
    size_t length = static_cast<size_t>(last - path);
    if (length >= out_size)
        length = out_size - 1;
    std::memcpy(out, path, length);
    out[length] = '\0';
    return length;
}

namespace {
// A quote is special only at the start of an argument, and text directly after the closing quote
// joins it: "a b"c d gives a bc and d. An empty pair of quotes yields an empty argument, and an
// unclosed quote runs to the end of the text.
std::vector<std::string> split_arguments(const char* text)
{
    std::vector<std::string> args;
    const char* p = text;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        std::string arg;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"')
                arg += *p++;
            if (*p == '"')
                ++p;
        }
        while (*p && *p != ' ')
            arg += *p++;
        args.push_back(std::move(arg));
    }
    return args;
}
}  // namespace

int32_t splitCommandLine(const char* command_line, char*** argv)
{
    if (!argv)
        return -1;
    *argv = nullptr;
    const std::vector<std::string> args = split_arguments(command_line ? command_line : "");
    // The extra zero-filled slot leaves a null pointer after the last argument.
    char** vector = static_cast<char**>(checked_calloc((args.size() + 1) * sizeof(char*), "argv"));
    if (!vector)
        return -1;
    for (size_t i = 0; i < args.size(); ++i) {
        vector[i] = static_cast<char*>(checked_alloc(args[i].size() + 1, "argv"));
        if (!vector[i]) {
            // Only the first i entries are filled, so only those are released along with the
            // vector; *argv is still null for the caller.
            freeCommandLine(static_cast<int32_t>(i), vector);
            return -1;
        }
        std::memcpy(vector[i], args[i].c_str(), args[i].size() + 1);
    }
    *argv = vector;
    return static_cast<int32_t>(args.size());
}

void freeCommandLine(int32_t argc, char** argv)
{
    if (!argv)
        return;
    for (int32_t i = 0; i < argc; ++i)
        checked_free(argv[i]);
    checked_free(argv);
}

int32_t getOsVersionText(OsVersionRecord* record, char* text, size_t size, int32_t* major, int32_t* minor)
{
    if (!record)
        return 0;
    std::memset(record, 0, sizeof *record);
    struct utsname name{};
    if (uname(&name) != 0)
        return 0;
    std::snprintf(record->system, sizeof record->system, "%s", name.sysname);
    std::snprintf(record->release, sizeof record->release, "%s", name.release);
    int a = 0, b = 0;
    // A release of "6.8.0-45" gives 6 and 8; a part that does not parse stays 0.
    std::sscanf(name.release, "%d.%d", &a, &b);
    record->major = a;
    record->minor = b;
    if (major)
        *major = a;
    if (minor)
        *minor = b;
    char composed[256];
    std::snprintf(composed, sizeof composed, "%s %d.%d (%s)", record->system, a, b, record->release);
    if (text && size > 0)
        std::snprintf(text, size, "%s", composed);
    DbgLog(LOG_TRACE, 0, "Windows Version: %s", composed);
    return 1;
}

int32_t storeOsVersionText(char* text, size_t size)
{
    // The record is shared by the whole process and rewritten on each call, without a lock.
    int32_t major = 0, minor = 0;
    return getOsVersionText(&g_os_version, text, size, &major, &minor);
}

FileHandle fileOpenRead(const char* name)
{
    if (!name)
        return kInvalidFileHandle;
    return ::open(name, O_RDONLY | O_CLOEXEC);
}

FileHandle fileOpenWrite(const char* name)
{
    if (!name)
        return kInvalidFileHandle;
    return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Repeats short reads until count bytes or end of file, so success with a smaller *bytes_read
// means the file ended. After a read error *bytes_read stays 0, even if part of the buffer was
// already filled.
int32_t fileRead(FileHandle handle, void* buffer, uint32_t count, uint32_t* bytes_read)
{
    if (bytes_read)
        *bytes_read = 0;
    if (handle < 0 || (!buffer && count))
        return 0;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(handle, static_cast<char*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (bytes_read)
        *bytes_read = static_cast<uint32_t>(done);
    return 1;
}

int32_t fileWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t* bytes_written)
{
    if (bytes_written)
        *bytes_written = 0;
    if (handle < 0 || (!buffer && count))
        return 0;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Unlike fileRead, a failure here still reports the bytes already written.
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (bytes_written)
        *bytes_written = static_cast<uint32_t>(done);
    return done == count ? 1 : 0;
}

int32_t fileClose(FileHandle handle) { return handle >= 0 && ::close(handle) == 0 ? 1 : 0; }

// A regular file that cannot be opened for reading counts as absent.
int32_t fileExists(const char* name)
{
    if (!name || !platform::is_regular_file(name))
        return 0;
    FileHandle h = fileOpenRead(name);
    if (h < 0)
        return 0;
    fileClose(h);
    return 1;
}

int32_t fileRewind(FileHandle handle) { return handle >= 0 && ::lseek(handle, 0, SEEK_SET) == 0 ? 1 : 0; }

uint32_t getModuleVersion(const char* path, ModuleVersion* version)
{
    if (!version)
        return kResultInvalidArgument;
    std::string file = path ? std::string(path) : platform::executable_path();
    char resolved[PATH_MAX];
    if (file.empty() || !realpath(file.c_str(), resolved))
        return kResultFail;
    // Versions are known only for this library's own file. Comparing resolved paths lets a
    // symbolic link to it match; any other file fails and leaves *version untouched.
    char own[PATH_MAX];
    const std::string library = platform::library_path();
    if (library.empty() || !realpath(library.c_str(), own) || std::strcmp(own, resolved) != 0)
        return kResultFail;
    // Each word packs two numbers, the first in the upper 16 bits: 0 and 1 give a high word of 1.
    version->high = (kFileVersion[0] << 16) | kFileVersion[1];
    version->low = (kFileVersion[2] << 16) | kFileVersion[3];
    return 0;
}
