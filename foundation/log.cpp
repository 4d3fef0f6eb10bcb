/*
 * Writes log lines that pass a category and level filter to a file, to standard error or to the
 * debugger output. DbgInitialize fills the shared g_state from a key named after the module and
 * then from a GLOBAL key; the logging calls test that state with admitted and compose the line in
 * write_composed. A mutex serialises set-up, termination and reset, while logging reads atomics
 * without taking it, which lets set-up log its own errors while holding the mutex.
 */
#include "foundation/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/thread.h"

// The order is fixed: entry i names the setting for levels[i], which serves bit i of a category
// mask.
const char* const kDbgCategoryNames[11] = {
    "TIMING", "TRACE", "MEMORY", "LOCKING", "ERROR", "CUSTOM1",
    "CUSTOM2", "CUSTOM3", "CUSTOM4", "CUSTOM5", nullptr,
};

namespace {

constexpr const char* kDebugKey = "SOFTWARE\\DebugZent";
constexpr size_t kLineBufferSize = 1024;

// Written only while initialising or terminating (under g_init_mutex); read by every
// thread that logs.
struct DbgState {
    std::atomic<bool> initialised{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> console{false};
    std::atomic<int> fd{-1};  // -1: lines go to the debugger output
    std::atomic<bool> have_clock{false};
    std::atomic<uint32_t> start_time{0};
    std::atomic<uint32_t> levels[kDbgCategoryCount];
    void* instance = nullptr;
    char module_name[1024] = {};
    char log_file_name[260] = {};
};

DbgState g_state;
std::mutex g_init_mutex;

void debugger_text(const std::string& text) { platform::debug_output(text.c_str(), text.size()); }

bool read_dword(platform::Hive hive, const std::string& key, const char* name, uint32_t* out)
{
    platform::RegistryValue value;
    if (!platform::registry_get_value(hive, key, name, &value) ||
        value.type != platform::REG_TYPE_DWORD || value.data.size() != 4)
        return false;
    std::memcpy(out, value.data.data(), 4);
    return true;
}

// Reads the six levels and "TIMEOUT"; missing ones (or ones that are not 32-bit
// numbers) are created, in one write, as 0 and 0xFFFFFFFF.
void DbgReadCategoryLevels(platform::Hive hive, const std::string& key, bool writable)
{
    std::vector<std::pair<std::string, platform::RegistryValue>> missing;
    for (int i = 0; i < kDbgCategoryCount; ++i) {
        uint32_t value = 0;
        if (!read_dword(hive, key, kDbgCategoryNames[i], &value)) {
            value = 0;
            missing.emplace_back(kDbgCategoryNames[i], platform::registry_dword(0));
        }
        // Levels are only raised, because the module key and the GLOBAL key are read into the same
        // array: TRACE 2 in the first and 4 in the second gives 4, and a GLOBAL 1 leaves 2.
        if (value > g_state.levels[i].load())
            g_state.levels[i].store(value);
    }
    uint32_t timeout = 0;
    if (!read_dword(hive, key, "TIMEOUT", &timeout))
        missing.emplace_back("TIMEOUT", platform::registry_dword(0xFFFFFFFFu));
    if (missing.empty())
        return;
    if (writable && platform::registry_set_values(hive, key, missing, false))
        return;
    for (const auto& m : missing)
        DbgLog(LOG_ERROR, 0, "Could not create subkey %s", m.first.c_str());
}

void close_output()
{
    // The exchange hands the descriptor to one caller, so it is closed once, and lines admitted
    // from then on go to the debugger output.
    int fd = g_state.fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void DbgOpenLogFile(const std::string& name)
{
    // Set before the open, so that a failure still leaves logging on, with lines going to the
    // debugger output.
    g_state.enabled = true;
    // The name comes from a setting: never follow a planted symbolic link, never
    // block on a FIFO, write only to a regular file.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        debugger_text(std::string(g_state.module_name) + " - Could not open Logfile" + name + "\r\n\r\n");
        g_state.log_file_name[0] = '\0';
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char date[16] = "", clock_text[16] = "";
    time_t now = time(nullptr);
    struct tm local{};
    if (localtime_r(&now, &local)) {
        strftime(date, sizeof date, "%m/%d/%y", &local);
        strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local);
    }
    char banner[1400];
    int n = std::snprintf(banner, sizeof banner, "\r\n\r\n%s =====DbgInitialize()===== %s - %s   %s\r\n\r\n",
                          g_state.module_name, date, clock_text, "");
    // snprintf returns the length the full text would have had, so it is capped at the 1,399
    // characters that fit.
    if (n > 0)
        platform::write_all(fd, banner, std::min(static_cast<size_t>(n), sizeof banner - 1));
    std::snprintf(g_state.log_file_name, sizeof g_state.log_file_name, "%s", name.c_str());
    g_state.fd = fd;
}

// Chooses where lines go. An empty destination leaves the enabled flag as it was, "Console" means
// standard error, "Debug", "Debugger" and "Deb" mean the debugger output, and other text is a file
// path; the words match in any letter case. A value of 260 bytes or more counts as empty.
void DbgSelectDestination(platform::Hive hive, const std::string& key, bool writable)
{
    std::string destination;
    platform::RegistryValue value;
    if (platform::registry_get_value(hive, key, "LogToFile", &value) &&
        value.type == platform::REG_TYPE_STRING && value.data.size() < 260) {
        destination.assign(value.data.begin(), value.data.end());
        destination = destination.c_str();  // up to an embedded zero
    } else if (writable) {
        platform::registry_set_value(hive, key, "LogToFile", platform::registry_string(""), false);
    }
    close_output();
    g_state.console = false;
    g_state.log_file_name[0] = '\0';
    if (destination.empty()) {
        if (!g_state.enabled)
            debugger_text(std::string(g_state.module_name) + " - no logging" + "\r\n\r\n");
        return;
    }
    const char* d = destination.c_str();
    if (strcasecmp(d, "Console") == 0) {
        g_state.enabled = true;
        g_state.console = true;
        // A duplicate, so that close_output can close it without closing the process's standard
        // error. If dup fails, -1 sends lines to the debugger output.
        int fd = ::dup(STDERR_FILENO);
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        g_state.fd = fd;
        return;
    }
    if (strcasecmp(d, "Debug") == 0 || strcasecmp(d, "Debugger") == 0 || strcasecmp(d, "Deb") == 0) {
        g_state.enabled = true;
        return;
    }
    DbgOpenLogFile(destination);
}

// Opens the key for full access, creating it when missing. When the hive cannot be
// written the key is still read if it exists, so a read-only machine-wide
// configuration takes effect.
bool open_debug_key(const std::string& key, bool* writable)
{
    *writable = platform::registry_create_key(platform::Hive::Machine, key);
    return *writable || platform::registry_key_exists(platform::Hive::Machine, key);
}

// One category of the mask with a high enough level suffices: at level 3, a mask with TRACE at 2
// and ERROR at 3 passes. Level 0 passes whatever the stored levels are, once logging is enabled
// and the mask names a known category.
bool admitted(uint32_t mask, uint32_t level)
{
    if ((mask & kDbgCategoryMask) == 0 || !g_state.enabled.load(std::memory_order_relaxed))
        return false;
    if (level == 0)
        return true;
    for (int i = 0; i < kDbgCategoryCount; ++i)
        if ((mask & (1u << i)) && g_state.levels[i].load(std::memory_order_relaxed) >= level)
            return true;
    return false;
}

}  // namespace

// Does nothing when already initialised, until DbgTerminate has run. The file name of the module
// that contains instance picks the key: "libx.so" reads SOFTWARE\DebugZent\libx.so.
void DbgInitialize(void* instance)
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_state.initialised)
        return;
    g_state.initialised = true;
    g_state.instance = instance;

    std::string path = platform::module_path_of(instance);
    size_t slash = path.find_last_of('/');
    std::string module = slash == std::string::npos ? path : path.substr(slash + 1);
    std::snprintf(g_state.module_name, sizeof g_state.module_name, "%s", module.c_str());

    bool writable = false;
    const std::string module_key = std::string(kDebugKey) + "\\" + g_state.module_name;
    if (open_debug_key(module_key, &writable)) {
        // The destination comes first, so that errors from reading the levels already go there.
        DbgSelectDestination(platform::Hive::Machine, module_key, writable);
        DbgReadCategoryLevels(platform::Hive::Machine, module_key, writable);
    } else {
        DbgLog(LOG_ERROR, 0, "Could not access module key");
    }

    const std::string global_key = std::string(kDebugKey) + "\\GLOBAL";
    if (open_debug_key(global_key, &writable)) {
        DbgReadCategoryLevels(platform::Hive::Machine, global_key, writable);
        // Once this is set, line prefixes carry the milliseconds since set-up; without the GLOBAL
        // key they have no time.
        g_state.have_clock = true;
        g_state.start_time = platform::milliseconds_now();
    } else {
        DbgLog(LOG_ERROR, 0, "Could not access GLOBAL module key");
        g_state.have_clock = false;
        g_state.start_time = 0;
    }
}

// Closes the output but keeps the enabled flag and the levels, so lines logged afterwards can
// still pass the filter and then go to the debugger output.
void DbgTerminate()
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_state.initialised)
        return;
    close_output();
    g_state.initialised = false;
}

int DbgCheckLevel(uint32_t mask, uint32_t level) { return admitted(mask, level) ? 1 : 0; }

namespace {
// Takes either a format with arguments or plain text, which is copied as it is so that a percent
// sign in it has no effect. Console lines get no prefix.
void write_composed(uint32_t mask, uint32_t level, const char* format, va_list* args, const char* plain)
{
    if (!admitted(mask, level))
        return;
    char line[kLineBufferSize];
    size_t used = 0;
    const size_t room = sizeof line - 2;  // keeps space for the line end
    if (!g_state.console) {
        int n;
        if (g_state.have_clock)
            n = std::snprintf(line, room + 1, "%s(tid %x) %8d : ", g_state.module_name,
                              platform::current_thread_id(),
                              static_cast<int>(platform::milliseconds_now() - g_state.start_time.load()));
        else
            n = std::snprintf(line, room + 1, "%s(tid %x) : ", g_state.module_name, platform::current_thread_id());
        used = n < 0 ? 0 : std::min(static_cast<size_t>(n), room);
    }
    if (used < room) {
        if (plain) {
            size_t len = std::min(std::strlen(plain), room - used);
            std::memcpy(line + used, plain, len);
            used += len;
        } else {
            // The bound is one more than the room left, for the terminating zero, which the line
            // end may then overwrite.
            int n = std::vsnprintf(line + used, room + 1 - used, format, *args);
            if (n > 0)
                used += std::min(static_cast<size_t>(n), room - used);
        }
    }
    // A trailing backslash is dropped together with the line end, so the next output continues on
    // the same line: "abc\" writes "abc".
    if (used > 0 && line[used - 1] == '\\') {
        --used;
    } else {
        line[used++] = '\r';
        line[used++] = '\n';
    }
    int fd = g_state.fd.load();
    if (fd >= 0)
        platform::write_all(fd, line, used);
    else
        platform::debug_output(line, used);
}
}  // namespace

void DbgWriteLine(uint32_t mask, uint32_t level, const char* format, va_list args)
{
    va_list copy;
    // Formatting consumes the copy, which leaves the caller's list usable.
    va_copy(copy, args);
    write_composed(mask, level, format, &copy, nullptr);
    va_end(copy);
}

void DbgLog(uint32_t mask, uint32_t level, const char* format, ...)
{
    // Tested before the arguments are touched, to drop lines cheaply; write_composed tests again
    // for callers that enter through DbgWriteLine or DbgLogText.
    if (!admitted(mask, level))
        return;
    va_list args;
    va_start(args, format);
    DbgWriteLine(mask, level, format, args);
    va_end(args);
}

void DbgLogTrace(uint32_t level, const char* format, ...)
{
    if (!admitted(LOG_TRACE, level))
        return;
    va_list args;
    va_start(args, format);
    DbgWriteLine(LOG_TRACE, level, format, args);
    va_end(args);
}

void DbgLogText(uint32_t mask, uint32_t level, const char* text)
{
    write_composed(mask, level, nullptr, nullptr, text ? text : "");
}

bool DbgIsInitialized() { return g_state.initialised; }
bool DbgIsEnabled() { return g_state.enabled; }
bool DbgIsConsoleMode() { return g_state.console; }
uint32_t DbgCategoryLevel(int index)
{
    return index >= 0 && index < kDbgCategoryCount ? g_state.levels[index].load() : 0;
}
const char* DbgModuleName() { return g_state.module_name; }
const char* DbgLogFileName() { return g_state.log_file_name; }

// Clears the enabled flag and the levels too, which DbgTerminate keeps; otherwise a level raised
// by one test would carry over to the next, since reading the settings never lowers one.
void DbgResetForTesting()
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    close_output();
    g_state.initialised = false;
    g_state.enabled = false;
    g_state.console = false;
    g_state.have_clock = false;
    g_state.start_time = 0;
    for (auto& level : g_state.levels)
        level = 0;
    g_state.module_name[0] = '\0';
    g_state.log_file_name[0] = '\0';
}
