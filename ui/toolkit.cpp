// Loading the window module (see toolkit.h).
#include "ui/toolkit.h"

#include <dlfcn.h>

#include <cstdlib>

#include "foundation/log.h"
#include "platform/paths.h"

namespace {

std::string module_path_override;
bool module_tried = false;
const UiModule* module_table = nullptr;

std::string default_module_path() {
    std::string lib = platform::library_path();
    const size_t slash = lib.rfind('/');
    if (slash == std::string::npos) return std::string();
    return lib.substr(0, slash + 1) + PELORIX_UI_MODULE_FILE;
}

const UiModule* load_module() {
    // FLTK 1.3 draws on X11 only: the module needs an X display.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    const std::string path = module_path_override.empty() ? default_module_path() : module_path_override;
    if (path.empty() || !platform::is_regular_file(path)) return nullptr;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        DbgLogTrace(1, "Window module %s not loaded: %s", path.c_str(), e ? e : "");
        return nullptr;
    }
    auto entry = reinterpret_cast<UiModuleEntryFn>(dlsym(lib, PELORIX_UI_MODULE_ENTRY));
    if (!entry) {
        DbgLogTrace(1, "Window module %s not used: it has no entry", path.c_str());
        dlclose(lib);
        return nullptr;
    }
    // Once its entry ran, the module and its toolkit stay loaded even when unused: the
    // toolkit may have registered what runs at the end of the process.
    const UiModule* table = entry(kUiModuleVersion);
    if (!table || table->version != kUiModuleVersion || table->size < sizeof(UiModule)) {
        DbgLogTrace(1, "Window module %s not used: no display or another version", path.c_str());
        return nullptr;
    }
    // The module stays loaded for the life of the process: its windows may outlive a run.
    return table;
}

}  // namespace

const UiModule* ui_module() {
    if (!module_tried) {
        module_tried = true;
        module_table = load_module();
    }
    return module_table;
}

void set_ui_module_path(const std::string& path) {
    module_path_override = path;
    if (!module_table) module_tried = false;
}
