#include "foundation/entry.h"

#include <string>

#include "foundation/log.h"
#include "platform/paths.h"

void* module_instance = nullptr;

int32_t DllMain(void* instance, uint32_t reason, void*)
{
    module_instance = instance;
    switch (reason) {
    case ENTRY_PROCESS_ATTACH:
        DbgInitialize(module_instance);
        DbgLog(LOG_TRACE, 1, "pelorix qveEncoderDLL ProcessAttach");
        // The common controls of a desktop have no counterpart here.
        break;
    case ENTRY_THREAD_ATTACH:
        DbgLog(LOG_TRACE, 2, "pelorix qveEncoderDLL ThreadAttach");
        break;
    case ENTRY_THREAD_DETACH:
        DbgLog(LOG_TRACE, 2, "pelorix qveEncoderDLL ThreadDetach");
        break;
    case ENTRY_PROCESS_DETACH:
        DbgLog(LOG_TRACE, 1, "pelorix qveEncoderDLL ProcessDetach");
        DbgTerminate();
        break;
    default:
        break;
    }
    return 1;
}

namespace {
// True when this code was loaded as a shared object (not linked into the program,
// where there is no load of the library: the first session start begins the log).
bool loaded_as_shared_object()
{
    const std::string module = platform::module_path_of(reinterpret_cast<const void*>(&loaded_as_shared_object));
    const std::string program = platform::executable_path();
    return !module.empty() && module != program;
}

bool g_attached = false;

// The loader calls these when the shared object is loaded and unloaded.
__attribute__((constructor)) void library_loaded()
{
    if (!loaded_as_shared_object())
        return;
    g_attached = true;
    DllMain(reinterpret_cast<void*>(&library_loaded), ENTRY_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void library_unloaded()
{
    if (g_attached)
        DllMain(reinterpret_cast<void*>(&library_loaded), ENTRY_PROCESS_DETACH, nullptr);
}
}  // namespace
