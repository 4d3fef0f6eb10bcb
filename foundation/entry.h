// Library entry routine: runs when the shared object is loaded and unloaded.
#pragma once

#include <cstdint>

// Handle of this library: an address inside it (what the module path is looked up from).
extern void* module_instance;

enum EntryReason : uint32_t {
    ENTRY_PROCESS_DETACH = 0,
    ENTRY_PROCESS_ATTACH = 1,
    ENTRY_THREAD_ATTACH = 2,
    ENTRY_THREAD_DETACH = 3,
};

// Stores the instance and, by reason, starts or stops the trace log. Returns 1 always.
int32_t DllMain(void* instance, uint32_t reason, void* reserved);
