// Calls into plug-in code: no exception from a plug-in passes into the library.
#pragma once

#include <exception>

#include "foundation/messages.h"
#include "pelorix/file_input.h"

// Runs `fn` (a call into a plug-in); an exception from it is reported and gives `failed`.
template <typename R, typename Fn>
R guarded_call(const char* what, R failed, Fn&& fn) {
    try {
        return fn();
    } catch (const xlogic& e) {
        msg_error("pelorix", "%s", e.what());
    } catch (const std::exception& e) {
        msg_error("plugin", "%s: %s", what, e.what());
    } catch (...) {
        msg_error("plugin", "%s: exception in plug-in", what);
    }
    return failed;
}
