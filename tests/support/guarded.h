// Runs a piece of a host's work the way the exported drivers do: the library's
// thrown failures (qora_return_values, int, std::bad_alloc) become the result code
// a host sees.
#pragma once

#include <cstdint>
#include <new>

#include "pelorix/result.h"

namespace pelorix_test {

template <typename F>
int32_t guarded(F f) {
    try {
        return f();
    } catch (qora_return_values e) {
        return int32_t(e);
    } catch (int e) {
        return e;
    } catch (const std::bad_alloc&) {
        return QORA_MEMORY_ERROR;
    }
}

}  // namespace pelorix_test
