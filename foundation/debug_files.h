// Developer dump and log files. They are written only when the setting
// "DebugDirectory" (a string under the product key) names a directory, and only there.
#pragma once

#include <cstdio>
#include <string>

// Name of the setting.
inline constexpr const char* kDebugDirectorySetting = "DebugDirectory";

// The configured directory, or empty when none is set.
std::string debug_directory();
// Opens `file_name` (a bare name, no separators) in the debug directory. `append`
// keeps existing contents, else the file is truncated. Never follows a symbolic link,
// writes only regular files, creates them without write access for others; binary
// mode. Null when no directory is configured or the file cannot be opened.
FILE* open_debug_file(const char* file_name, bool append);
