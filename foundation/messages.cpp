#include "foundation/messages.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/entry.h"
#include "foundation/log.h"
#include "pelorix/encoder.h"
#include "platform/message_box.h"

// Context of the running session. The session code defines it; this weak definition
// only stands in where that code is not linked (the foundation on its own).
EncoderContext* current_encoder_context = nullptr;

int32_t message_verbosity = 0;

namespace {

MessageHandler message_handler = bsl_STDerrorhandler;
// The library's text goes to standard error: a host may write its stream to standard output.
FILE* message_log = nullptr;  // null: standard error
bool log_not_yet_opened = true;
bool first_callback = true;

const char* const kLevelNames[6] = {"info", "info2", "warning", "error", "error", "error"};

FILE* message_log_stream() { return message_log ? message_log : stderr; }

void write_console(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
}

}  // namespace

const char* message_level_name(int32_t level)
{
    return level >= 0 && level <= 5 ? kLevelNames[level] : nullptr;
}

MessageHandler set_message_handler(MessageHandler handler)
{
    MessageHandler previous = message_handler;
    message_handler = handler ? handler : bsl_STDerrorhandler;
    return previous;
}

MessageHandler get_message_handler() { return message_handler; }

namespace {
void dispatch(const char* tag, int32_t level, const char* format, va_list args)
{
    message_handler(tag, level, format, args);
}
}  // namespace

void msg_error(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dispatch(tag, MSG_LEVEL_ERROR, format, args);
    va_end(args);
}

void msg_warning(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dispatch(tag, MSG_LEVEL_WARNING, format, args);
    va_end(args);
}

void msg_info(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dispatch(tag, MSG_LEVEL_INFO, format, args);
    va_end(args);
}

void msg_info2(const char* tag, const char* format, ...)
{
    if (message_verbosity < 1)
        return;
    va_list args;
    va_start(args, format);
    dispatch(tag, MSG_LEVEL_INFO2, format, args);
    va_end(args);
}

void msg_send(const char* tag, int32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dispatch(tag, level, format, args);
    va_end(args);
}

void bsl_STDerrorhandler(const char* tag, int32_t level, const char* format, va_list args)
{
    // Each thread formats into its own buffer, so messages of two threads never mix.
    thread_local char text[252];
    const char* shown_tag = tag ? tag : "";
    int32_t shown_level = level;
    if (level < 0 || level > 4) {
        char line[128];
        std::snprintf(line, sizeof line, "%s: don't understand <msglev>=%d, guess it's fatal\n",
                      "bsl_STDerrorhandler", level);
        write_console(line);
        // The message itself is still shown, as the fatal error it is guessed to be.
        shown_level = 4;
    }
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(text, sizeof text, format ? format : "", copy);
    va_end(copy);
    if (n < 0)
        text[0] = '\0';
    std::string line = std::string(shown_tag) + ": " + message_level_name(shown_level) + ": " + text + "\n";
    write_console(line);
    std::fflush(stderr);
    DbgLogText(LOG_TRACE, 0, text);
    if (shown_level == 3 || shown_level == 4) {
        // The box asks OK or Cancel. Headless it takes OK; a Cancel from a host's
        // responder is logged, and the library never ends its host process.
        if (platform::message_box(text, shown_tag, platform::MB_BUTTONS_OK_CANCEL) == platform::MB_ANSWER_CANCEL)
            DbgLog(LOG_ERROR, 0, "Cancel pressed for message of %s", shown_tag);
    }
}

void default_log_function(const char* tag, int32_t level, const char* format, va_list args)
{
    thread_local char text[1504];
    EncoderContext* context = current_encoder_context;
    const bool console = !context || (context->log_flags > 0 && !context->messageCallback);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(text, sizeof text, format ? format : "", copy);
    va_end(copy);
    if (n < 0)
        text[0] = '\0';
    if (console) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (context->messageCallback)
        context->messageCallback(level, text, tag ? tag : kEncoderModuleTag);
}

void open_message_log(const char* name)
{
    if (!log_not_yet_opened)
        return;
    log_not_yet_opened = false;
    if (name && name[0]) {
        // The name comes from the command line or a host: never follow a symbolic link
        // planted in its place, never block on a FIFO, and write only a regular file
        // (emptied once it is known to be one).
        int fd = ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        bool refused = fd < 0 && errno == ELOOP;
        struct stat st{};
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
            refused = true;
            ::close(fd);
            fd = -1;
        }
        FILE* file = nullptr;
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            file = fdopen(fd, "w");
            if (!file)
                ::close(fd);
        }
        if (file)
            message_log = file;
        else if (refused)
            std::fprintf(stderr, "%s: could not open log file %s (it must be a regular file, not a link)\n",
                         kEncoderModuleTag, name);
    }
}

int32_t default_message_callback(int32_t level, const char* text, const char* tag)
{
    if (!text)
        text = "";
    if (!tag)
        tag = kEncoderModuleTag;
    if (first_callback) {
        if (!DbgIsInitialized())
            DbgInitialize(module_instance);
        EncoderContext* context = current_encoder_context;
        if (context && context->log_file_name) {
            first_callback = false;
            open_message_log(context->log_file_name);
        }
    }
    FILE* log = message_log_stream();
    switch (level) {
    case MSG_LEVEL_WARNING:
        std::fprintf(log, "%s: %s\n", tag, text);
        std::fflush(log);
        DbgLogText(LOG_TRACE, 0, text);
        break;
    case MSG_LEVEL_ERROR:
    case MSG_LEVEL_FATAL:
        std::fprintf(log, "%s: %s\n", tag, text);
        std::fflush(log);
        DbgLogText(LOG_ERROR, 0, text);
        platform::message_box(text, tag, platform::MB_BUTTONS_OK);
        if (level == MSG_LEVEL_FATAL)
            throw 1;
        break;
    case MSG_LEVEL_ASK_FATAL:
        std::fprintf(log, "%s: %s\n", tag, text);
        std::fflush(log);
        DbgLogText(LOG_ERROR, 0, text);
        platform::message_box(text, tag, platform::MB_BUTTONS_OK_CANCEL);
        throw 1;
    default: {
        EncoderContext* context = current_encoder_context;
        if (context && context->log_flags != 0)
            std::fprintf(log, "%s: %s\n", tag, text);
        DbgLogText(LOG_TRACE, 1, text);
        break;
    }
    }
    return 0;
}

void reset_messages_for_testing()
{
    message_handler = bsl_STDerrorhandler;
    message_verbosity = 0;
    if (message_log && message_log != stderr)
        std::fclose(message_log);
    message_log = nullptr;
    log_not_yet_opened = true;
    first_callback = true;
}
