// Shared pieces of the fuzz targets: a private scratch file per process and a private
// settings directory, so that no target reads or writes the user's files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_support {

// Directory for scratch files: /dev/shm when it exists (no disk traffic), else TMPDIR.
inline std::string scratch_dir() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

inline std::vector<std::string>& scratch_names() {
    static std::vector<std::string> names;
    return names;
}

inline void remove_scratch() {
    for (const std::string& n : scratch_names()) std::remove(n.c_str());
}

// The name of this process's scratch file ending in `suffix` (removed at exit).
inline std::string scratch_name(const char* suffix) {
    std::string name = scratch_dir() + "/pelorix-fuzz-" + std::to_string(getpid()) + suffix;
    std::vector<std::string>& names = scratch_names();
    bool known = false;
    for (const std::string& n : names) known = known || n == name;
    if (!known) {
        if (names.empty()) std::atexit(remove_scratch);
        names.push_back(name);
    }
    return name;
}

// Writes the bytes to this process's scratch file ending in `suffix`; returns its name.
inline std::string write_scratch(const uint8_t* data, size_t size, const char* suffix = ".bin") {
    std::string name = scratch_name(suffix);
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return name;
}

// Settings come from an empty private hive.
inline void isolate_settings() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string dir = scratch_dir() + "/pelorix-fuzz-registry-" + std::to_string(getpid());
    ::mkdir(dir.c_str(), 0700);
    setenv("PELORIX_REGISTRY_DIR", dir.c_str(), 1);
}

}  // namespace fuzz_support
