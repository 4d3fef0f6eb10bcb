// The image plug-in manager.
#include "plugins/plugin_manager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/messages.h"
#include "plugins/guard.h"
#include "foundation/platform_helpers.h"
#include "platform/paths.h"

// Finds format libraries, loads them and picks the format that takes a given file. init tries one
// place after another until a scan accepts at least one library; for each candidate, scanDirectory
// has checkPlugin open and close it as a test, then loadPlugin open it for good and wrap its
// usable format entries in ImagePlugin objects. findPlugin asks those objects in load order. They
// point into the table supplied by the library, so they must not be used after unloadPlugins. The
// count below is shared by the whole process and changed without a lock.
int32_t plugin_manager_count = 0;

namespace {

constexpr char kPrefix[] = "SEplugin";
constexpr char kSuffix[] = ".so";

void* symbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

// An entry the library can use: the functions it calls without asking are present.
bool entry_usable(const PluginFormatEntry& e) {
    // One of the two read functions is enough. Entries failing this test get no ImagePlugin, so
    // findPlugin never offers them.
    return e.open && e.close && e.getFormat && e.probe && (e.read || e.read16);
}

}  // namespace

bool is_plugin_file_name(const char* name) {
    if (!name) return false;
    const size_t n = std::strlen(name), p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
    // The length test comes first because name + n - s would otherwise point before a short name.
    // It also stops prefix and suffix from overlapping; the shortest match is "SEplugin.so", 8 + 3
    // characters.
    return n >= p + s && std::strncmp(name, kPrefix, p) == 0 && std::strcmp(name + n - s, kSuffix) == 0;
}

PluginManager::PluginManager() { init(nullptr); }

PluginManager::PluginManager(const char* directory) { init(directory); }

PluginManager::~PluginManager() {
    // Only the manager that took the count gives it back. A refused one has counted_ false and
    // leaves the count of the active manager alone.
    if (counted_ && plugin_manager_count > 0) --plugin_manager_count;
    unloadPlugins();
}

int32_t PluginManager::init(const char* directory) {
    // Only one manager loads the libraries at a time: a second one would shut down
    // libraries that the first still uses. A refused manager does not count.
    if (plugin_manager_count != 0 || counted_) {
        msg_error("Plg", "only one PluginManager per address space allowed");
        return 1;
    }
    plugin_manager_count = 1;
    counted_ = true;
    int32_t found = 0;
    try {
        if (directory && *directory) found = scanDirectory(directory);
        // Each later place is tried only while nothing has been accepted, so libraries from two
        // places are not mixed once one of them has yielded any.
        if (found == 0) {
            std::string exe = platform::executable_path();
            if (!exe.empty()) {
                // stripFileName gets a writable copy of the path, and the copy needs its own
                // terminator because the string's range does not include one.
                std::vector<char> buffer(exe.begin(), exe.end());
                buffer.push_back('\0');
                found = scanDirectory(stripFileName(buffer.data()));
            }
        }
        if (found == 0) {
            // The installed plug-in directory, <libdir>/pelorix beside the library itself
            // (where an installed host and any other host find the shipped plug-in).
            std::string lib = platform::library_path();
            const size_t slash = lib.find_last_of('/');
            if (slash != std::string::npos) {
                lib.erase(slash);
                lib += "/pelorix";
                struct stat st;
                if (stat(lib.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found = scanDirectory(lib.c_str());
            }
        }
        if (found == 0) {
            const char* env = std::getenv("SE_LIBRARY_PATH");
            if (env && *env) found = scanDirectory(env);
        }
    } catch (const std::logic_error& e) {
        msg_error("Plgin", "%s", e.what());
        return 0;
    }
    if (found == 0) {
        msg_error("Plg", "No Image Plugins found.");
        return 1;
    }
    return 0;
}

int32_t PluginManager::scanDirectory(const char* directory) {
    if (!directory || !*directory) return 0;
    DIR* listing = opendir(directory);
    if (!listing) return 0;
    std::vector<std::string> names;
    while (dirent* e = readdir(listing)) {
        // The name is copied because readdir may overwrite its entry on the next call.
        if (is_plugin_file_name(e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(listing);
    // Load order decides which format wins a file: make it the same on every machine.
    std::sort(names.begin(), names.end());
    int32_t accepted = 0;
    for (const std::string& name : names) {
        std::string path = std::string(directory) + "/" + name;
        // The name test alone would also let through a directory called, say, "SEpluginX.so".
        if (!platform::is_regular_file(path)) continue;
        if (!checkPlugin(path)) continue;
        if (loadPlugin(path) == PLUGIN_LOADED) ++accepted;
    }
    return accepted;
}

bool PluginManager::checkPlugin(const std::string& path) {
    // RTLD_NOW makes a library with unresolved functions fail here rather than at a later call.
    // RTLD_LOCAL keeps its symbols out of the lookup for other libraries, which matters because
    // all of them export the same seplgin_ names.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        msg_error("plugin", "checkPlugin: dlopen(): %s\n", "error in dynamic library loading.");
        const char* why = dlerror();
        msg_info("plugin", "%s: %s", path.c_str(), why ? why : "");
        return false;
    }
    bool ok = true;
    for (const char* name : {"seplgin_query", "seplgin_init", "seplgin_shutdown"}) {
        if (!symbol(module, name)) {
            msg_error("plugin", "checkPlugin: %s has no entry point %s", path.c_str(), name);
            ok = false;
            break;
        }
    }
    if (ok) {
        // The version function is looked up apart from the other three so that its absence gets
        // its own message. Without it the library is refused, while a low version number only
        // causes a warning.
        auto version = reinterpret_cast<seplgin_version_fn>(symbol(module, "seplgin_version"));
        if (!version) {
            msg_error("image", "Plugin Version too old: %s", path.c_str());
            ok = false;
        } else {
            // The fallback value -1 could also be a real answer, so this flag, set only after
            // version() returns, tells a failed call from a low version.
            bool answered = false;
            const int32_t v = guarded_call("seplgin_version", int32_t{-1}, [&] {
                const int32_t r = version();
                answered = true;
                return r;
            });
            if (!answered) {
                ok = false;  // a plug-in that fails while telling its version is not used
            } else if (v < PELORIX_PLUGIN_INTERFACE_VERSION) {
                // Older plug-ins are used all the same; their format tables are checked on
                // loading like every other.
                msg_warning("image", "Plugin Version too old: %s", path.c_str());
            }
        }
    }
    dlclose(module);
    return ok;
}

int32_t PluginManager::loadPlugin(const std::string& path) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return PLUGIN_CANNOT_LOAD;
    auto init_fn = reinterpret_cast<seplgin_init_fn>(symbol(module, "seplgin_init"));
    auto query_fn = reinterpret_cast<seplgin_query_fn>(symbol(module, "seplgin_query"));
    auto shutdown_fn = reinterpret_cast<seplgin_shutdown_fn>(symbol(module, "seplgin_shutdown"));
    if (!init_fn || !query_fn || !shutdown_fn) {
        dlclose(module);
        return PLUGIN_ENTRY_MISSING;
    }
    // Shutdown has to run before dlclose, because its code belongs to the module being closed.
    // Used on failures after the entry points have been found.
    auto give_up = [&] {
        guarded_call("seplgin_shutdown", int32_t{0}, [&] { return shutdown_fn(); });
        dlclose(module);
    };
    const int32_t init_result = guarded_call("seplgin_init", int32_t{-1}, [&] { return init_fn(); });
    if (init_result != 0) {
        // An uninitialised plug-in is never called again.
        msg_error("plugin", "loadPlugin: %s failed to initialize (%d)", path.c_str(), init_result);
        give_up();
        return PLUGIN_INIT_FAILED;
    }
    auto* record = new PluginRecord;
    record->path = path;
    record->entries = guarded_call("seplgin_query", static_cast<PluginFormatEntry*>(nullptr),
                                   [&] { return query_fn(&record->info); });
    const int32_t count = record->info.formatCount;
    // The count comes from the library and bounds the loop below, so it is checked before any
    // entry is read. A count of 0 passes even with a null table and gives a record without
    // formats.
    if (count < 0 || count > PELORIX_PLUGIN_MAX_FORMATS || (count > 0 && !record->entries)) {
        msg_error("plugin", "loadPlugin: %s reports an invalid format table (%d entries)", path.c_str(), count);
        delete record;
        give_up();
        return PLUGIN_ENTRY_MISSING;
    }
    record->module = module;
    for (int32_t i = 0; i < count; ++i) {
        const PluginFormatEntry& e = record->entries[i];
        if (!entry_usable(e)) {
            msg_warning("plugin", "loadPlugin: %s: format %d (%s) lacks functions, not used", path.c_str(), i,
                        e.name ? e.name : "");
            continue;
        }
        // The object keeps a pointer to the library's own entry, not a copy, so the module must
        // stay open as long as the object is in use.
        record->plugins.push_back(new ImagePlugin(&e));
    }
    // The library counts as loaded even if none of its entries was usable.
    records_.push_back(record);
    return PLUGIN_LOADED;
}

ImagePlugin* PluginManager::findPlugin(const char* file_name) {
    if (records_.empty() || !file_name || !*file_name) return nullptr;
    for (PluginRecord* r : records_) {
        for (ImagePlugin* p : r->plugins) {
            const PluginFormatEntry* e = p->entry();
            if (!e || !e->probe) continue;
            // Only an answer of 0 claims the file. A probe that fails inside the guard yields -1,
            // so the search goes on with the next format.
            const int32_t answer = guarded_call("probe", int32_t{-1},
                                                [&] { return e->probe(file_name, PELORIX_PLUGIN_PROBE_MODE); });
            if (answer == 0) {
                msg_info("ImagePlugin", "file format %s", p->name());
                return p;
            }
        }
    }
    return nullptr;
}

void PluginManager::unloadPlugins() {
    for (PluginRecord* r : records_) {
        auto shutdown_fn = reinterpret_cast<seplgin_shutdown_fn>(symbol(r->module, "seplgin_shutdown"));
        // The order matters: shutdown needs the module's code still mapped, and the format objects
        // point into its table, so dlclose comes after both. Clearing the list at the end makes a
        // second call do nothing.
        if (shutdown_fn) guarded_call("seplgin_shutdown", int32_t{0}, [&] { return shutdown_fn(); });
        for (ImagePlugin* p : r->plugins) delete p;
        r->plugins.clear();
        if (r->module) dlclose(r->module);
        delete r;
    }
    records_.clear();
}
