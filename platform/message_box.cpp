/*
 * Passes a box to the installed responder, held in one atomic pointer, and answers OK when there
 * is none.
 */
#include "platform/message_box.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<MessageBoxResponder> g_responder{nullptr};
}

MessageBoxAnswer message_box(const char* text, const char* title, MessageBoxButtons buttons)
{
    MessageBoxResponder responder = g_responder.load();
    if (!responder)
        return MB_ANSWER_OK;
    MessageBoxAnswer answer = responder(text ? text : "", title ? title : "", buttons);
    // A box without a Cancel button cannot yield Cancel; otherwise an unknown answer becomes OK.
    if (buttons == MB_BUTTONS_OK)
        return MB_ANSWER_OK;
    return answer == MB_ANSWER_CANCEL ? MB_ANSWER_CANCEL : MB_ANSWER_OK;
}

MessageBoxResponder set_message_box_responder(MessageBoxResponder responder)
{
    return g_responder.exchange(responder);
}

}  // namespace platform
