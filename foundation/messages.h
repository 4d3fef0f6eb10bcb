// User-facing leveled messages with module tags, through one replaceable handler.
#pragma once

#include <cstdarg>
#include <cstdint>

enum MessageLevel : int32_t {
    MSG_LEVEL_INFO = 0,
    MSG_LEVEL_INFO2 = 1,
    MSG_LEVEL_WARNING = 2,
    MSG_LEVEL_ERROR = 3,
    MSG_LEVEL_FATAL = 4,      // the current operation is abandoned (raises 1)
    MSG_LEVEL_ASK_FATAL = 5,  // asks OK or Cancel, then abandons the operation (raises 1)
};

// Module tag of the encoder core; a null tag stands for it.
inline constexpr const char* kEncoderModuleTag = "qve_enc";

using MessageHandler = void (*)(const char* tag, int32_t level, const char* format, va_list args);

// Installs a handler, returns the previous one.
MessageHandler set_message_handler(MessageHandler handler);
MessageHandler get_message_handler();
extern int32_t message_verbosity;

// "info", "info2", "warning", "error" (levels 3 to 5); null outside 0..5.
const char* message_level_name(int32_t level);

void msg_error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void msg_warning(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void msg_info(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void msg_info2(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends a message of any level (4 and 5 included) straight to the handler. With the
// encoder's handler, levels 4 and 5 raise the integer 1 (catch it at the GOP or export
// boundary).
void msg_send(const char* tag, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The initial handler: standard error and the trace log; the error levels would ask
// in a box, which headless takes its default answer (OK). It never ends the process.
void bsl_STDerrorhandler(const char* tag, int32_t level, const char* format, va_list args);
// The handler once an encoder context is initialised: hands the finished text to the
// current context's messageCallback (standard error when there is no context, or the
// context logs to the console without a callback).
void default_log_function(const char* tag, int32_t level, const char* format, va_list args);
// Default messageCallback of a context: message log, trace log, boxes (headless) and
// `throw 1` at levels 4 and 5. Returns 0.
int32_t default_message_callback(int32_t level, const char* text, const char* tag);
// Opens the message log once per process ("w"); null or a failure keeps standard error.
void open_message_log(const char* name);

// Returns the message state to its load-time values (handler, verbosity, message log
// back to standard error, once-flags set). For tests.
void reset_messages_for_testing();
