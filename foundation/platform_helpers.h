// Path and command-line helpers, the operating-system text, thin file wrappers and
// the file version of a module.
#pragma once

#include <cstddef>
#include <cstdint>

// Pointer just after the last '/' or '\' of the path, or the path itself.
const char* getFileNamePart(const char* path);
// Cuts the path in place to its directory part and returns it; "." when it has none.
const char* stripFileName(char* path);
// Copies the part before the last separator into `out` (at most out_size - 1
// characters, always terminated) and returns its length; 0 and "" without separator.
size_t getDirectoryPart(const char* path, char* out, size_t out_size);

// Splits a command line at runs of blanks; an argument that begins with a double quote
// runs to the next double quote (or the end) and may hold blanks, and characters up to
// the next blank after the closing quote belong to the same argument. Stores a newly
// allocated vector (one entry per argument, then null) and returns the count; -1 when
// memory runs out (*argv is then null). Release with freeCommandLine.
int32_t splitCommandLine(const char* command_line, char*** argv);
void freeCommandLine(int32_t argc, char** argv);

// Operating-system text ("<system> <major>.<minor> (<release>)"), cut to `size`.
struct OsVersionRecord {
    int32_t major;
    int32_t minor;
    char system[65];
    char release[65];
};
int32_t getOsVersionText(OsVersionRecord* record, char* text, size_t size, int32_t* major, int32_t* minor);
// Fills the process-wide record and writes the text; returns 1 on success.
int32_t storeOsVersionText(char* text, size_t size);

// File wrappers over descriptors; an invalid handle is -1. Results are nonzero on success.
using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;
FileHandle fileOpenRead(const char* name);   // existing files only
FileHandle fileOpenWrite(const char* name);  // created, an existing file is truncated
int32_t fileRead(FileHandle handle, void* buffer, uint32_t count, uint32_t* bytes_read);
int32_t fileWrite(FileHandle handle, const void* buffer, uint32_t count, uint32_t* bytes_written);
int32_t fileClose(FileHandle handle);
// 1 when the name is a regular file that can be opened for reading (a directory is not).
int32_t fileExists(const char* name);
int32_t fileRewind(FileHandle handle);

// File version of a module: low word pair (third, fourth numbers), high word pair
// (first, second numbers).
struct ModuleVersion {
    uint32_t low;
    uint32_t high;
};
inline constexpr uint32_t kResultInvalidArgument = 0x80070057u;
inline constexpr uint32_t kResultFail = 0x80004005u;
inline constexpr uint32_t kResultOutOfMemory = 0x8007000Eu;
// 0 and the version for this library's own file; kResultFail for a file without a
// version (every other file, and the host executable when `path` is null);
// kResultInvalidArgument without a record.
uint32_t getModuleVersion(const char* path, ModuleVersion* version);
