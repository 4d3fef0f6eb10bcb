/*
 * Formats analysis messages into one shared buffer and sends each to the debug log and, when a
 * stream is set, to a log file as a line. The stream comes from a name, from the host, or from a
 * default file opened once a positive level is set. The level governs that opening only;
 * analysis_log does not filter by it.
 */
#include "foundation/analysis_log.h"

#include <cstdarg>
#include <cstring>

#include "foundation/debug_files.h"
#include "foundation/log.h"

AnalysisLogFunction analysis_log_function = analysis_log;

namespace {
int32_t g_level = 0;
FILE* g_log_file = nullptr;
bool g_owned = false;  // the file was opened here (not standard output or a host stream)
char g_message[200];

void adopt(FILE* file, bool owned)
{
    // Adopting the current stream again must not close it, hence the pointer comparison.
    if (g_log_file && g_owned && g_log_file != file)
        std::fclose(g_log_file);
    g_log_file = file;
    g_owned = owned;
}
}  // namespace

void open_log_file(const char* name)
{
    FILE* file = nullptr;
    bool owned = true;
    if (!name) {
        file = std::fopen("/dev/null", "w");
    } else if (std::strcmp(name, "Console") == 0 || std::strcmp(name, "stdout") == 0) {
        file = stdout;
        owned = false;
    } else {
        file = std::fopen(name, "w");
    }
    // A failed open leaves the previous log in use.
    if (file)
        adopt(file, owned);
}

FILE* set_log_file(FILE* stream)
{
    FILE* previous = g_log_file;
    if (stream) {
        g_log_file = stream;
        g_owned = false;
    }
    return previous;
}

// A negative level keeps g_level and returns it, but retries the default file if g_level is
// positive and no stream is set.
int32_t set_log_level(int32_t level)
{
    // The default file is created only when lines are wanted, never by a query.
    if (!g_log_file && (level > 0 || (level < 0 && g_level > 0))) {
        if (FILE* file = open_debug_file(kAnalysisLogFileName, false))
            adopt(file, true);
    }
    if (level >= 0)
        g_level = level;
    return g_level;
}

int32_t get_log_level() { return set_log_level(-1); }

extern "C" int32_t zent_SetLogLevel(int32_t level)
{
    set_log_level(level);
    return 0;
}

void analysis_log(int32_t level, const char* format, ...)
{
    int n = -1;
    if (format) {
        va_list args;
        va_start(args, format);
        // Longer text is cut to 199 characters plus the terminator.
        n = std::vsnprintf(g_message, sizeof g_message, format, args);
        va_end(args);
    }
    if (n < 0)
        g_message[0] = '\0';
    // Severity is inverted: level 1 is passed as 3, level 4 as 0.
    DbgLogText(LOG_TRACE, static_cast<uint32_t>(4 - level), g_message);
    if (g_log_file)
        std::fprintf(g_log_file, "%s\n", g_message);
}

void reset_analysis_log_for_testing()
{
    if (g_log_file && g_owned)
        std::fclose(g_log_file);
    g_log_file = nullptr;
    g_owned = false;
    g_level = 0;
}
