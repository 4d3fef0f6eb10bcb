/*
 * Opens developer dump files in the configured directory, or returns null when the setting is
 * absent or the name is not a bare file name. The file is opened first and checked through its
 * descriptor, and only then truncated, so what was checked is what gets written.
 */
#include "foundation/debug_files.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/registry.h"

std::string debug_directory()
{
    char buffer[1024];
    if (getRegistryKeyString(kProductKey, kDebugDirectorySetting, buffer, sizeof buffer) != 0)
        return std::string();
    return buffer;
}

FILE* open_debug_file(const char* file_name, bool append)
{
    if (!file_name || !file_name[0] || std::strchr(file_name, '/') || std::strcmp(file_name, ".") == 0 ||
        std::strcmp(file_name, "..") == 0)
        return nullptr;
    const std::string dir = debug_directory();
    if (dir.empty())
        return nullptr;
    const std::string path = dir + "/" + file_name;
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0), 0644);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    // Non-blocking mode was only for the open, which could otherwise hang on a FIFO.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, append ? "ab" : "wb");
    if (!file)
        ::close(fd);
    return file;
}
