/*
 * Sends developer text to one destination per call: the installed sink if there is one, else
 * standard error when the environment asks for it. The sink and its user pointer are a pair, so
 * one mutex guards both and they are replaced together.
 */
#include "platform/debug_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {
std::mutex g_sink_mutex;
DebugOutputSink g_sink = nullptr;
void* g_sink_user = nullptr;
}  // namespace

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void debug_output(const char* text, size_t length)
{
    if (!text)
        return;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        if (g_sink) {
            // Called with the mutex held: a sink must not call debug_output or
            // set_debug_output_sink, which would lock it again. In return, replacing a sink waits
            // for a running call to finish.
            g_sink(g_sink_user, text, length);
            return;
        }
    }
    if (debug_output_to_stderr())
        write_all(STDERR_FILENO, text, length);
}

bool debug_output_to_stderr()
{
    // Read at every call: the text is rare and a test may switch it.
    const char* v = std::getenv(kDebugOutputVariable);
    if (!v || !*v)
        return false;
    return strcasecmp(v, "stderr") == 0 || strcasecmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 ||
           strcasecmp(v, "on") == 0;
}

void debug_output(const char* text)
{
    if (text)
        debug_output(text, std::strlen(text));
}

DebugOutputSink set_debug_output_sink(DebugOutputSink sink, void* user)
{
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    DebugOutputSink previous = g_sink;
    g_sink = sink;
    g_sink_user = user;
    return previous;
}

}  // namespace platform
