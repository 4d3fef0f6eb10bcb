// Message boxes. The library has no desktop: a box takes its default answer (its
// text has already gone to the message destination of the caller), unless a host
// installs a responder that answers instead.
#pragma once

namespace platform {

enum MessageBoxButtons { MB_BUTTONS_OK = 0, MB_BUTTONS_OK_CANCEL = 1 };
enum MessageBoxAnswer { MB_ANSWER_OK = 1, MB_ANSWER_CANCEL = 2 };

using MessageBoxResponder = MessageBoxAnswer (*)(const char* text, const char* title,
                                                 MessageBoxButtons buttons);

// The responder's answer, else the default answer OK. Never ends the process.
MessageBoxAnswer message_box(const char* text, const char* title, MessageBoxButtons buttons);
// Installs a responder (null: headless default); returns the previous one.
MessageBoxResponder set_message_box_responder(MessageBoxResponder responder);

}  // namespace platform
