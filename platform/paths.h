// File-system and module paths.
#pragma once

#include <string>

namespace platform {

// Path of the file holding this library's code as it was loaded (the shared object,
// or the executable when linked statically); empty when unknown.
std::string library_path();
// Path of the module containing `address` (null: this library), as loaded.
std::string module_path_of(const void* address);
// Full path of the host executable (/proc/self/exe); empty when unknown.
std::string executable_path();

bool is_regular_file(const std::string& path);  // follows links; a directory is not a file
bool is_directory(const std::string& path);
// Creates a directory and its parents (new ones get `mode`, less the umask). True
// when it exists afterwards.
bool make_directories(const std::string& path, unsigned mode = 0700);

}  // namespace platform
