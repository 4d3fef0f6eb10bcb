#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string module_path_of(const void* address)
{
    if (!address)
        address = reinterpret_cast<const void*>(&library_path);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0])
        return executable_path();
    std::string name = info.dli_fname;
    // The main executable may be reported by its invocation name only.
    if (name.find('/') == std::string::npos)
        return executable_path();
    if (name[0] == '/')
        return name;  // as loaded (a shared object keeps the name it was loaded by)
    // A relative name (the program started as "dir/prog", or an object loaded by a relative
    // path) would change meaning with the working directory: name the file absolutely.
    const std::string exe = executable_path();
    struct stat a{}, b{};
    if (!exe.empty() && stat(name.c_str(), &a) == 0 && stat(exe.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return exe;
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved))
        return resolved;
    return name;
}

std::string library_path() { return module_path_of(reinterpret_cast<const void*>(&library_path)); }

std::string executable_path()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    buffer[n] = '\0';
    return buffer;
}

bool is_regular_file(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    if (is_directory(path))
        return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!make_directories(path.substr(0, slash), mode))
            return false;
    }
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST)
        return is_directory(path);
    return false;
}

}  // namespace platform
