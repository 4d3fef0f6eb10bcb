// The image plug-in manager: finds the plug-in libraries (SEplugin*.so), checks and
// loads them, tells which format takes a file, and unloads them again.
//
// Search order: the directory the host gives, else the host executable's directory,
// else the directory named by SE_LIBRARY_PATH; never the working directory. A library
// without all four entry points, with an interface version below the current one, or
// whose initialisation fails, is not used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelorix/file_input.h"
#include "plugins/image_file.h"

// Results of loadPlugin.
enum PluginLoadResult : int32_t {
    PLUGIN_LOADED = 0,
    PLUGIN_CANNOT_LOAD = 1,
    PLUGIN_ENTRY_MISSING = 2,
    PLUGIN_INIT_FAILED = 5,
};

// Number of managers whose search ran (at most one exists at a time).
extern int32_t plugin_manager_count;

struct PluginManager {
    // One loaded library; `info` comes first, as the library writes formatCount there.
    struct PluginRecord {
        PluginInfo info{0};
        std::vector<ImagePlugin*> plugins;
        const PluginFormatEntry* entries = nullptr;
        void* module = nullptr;
        std::string path;
    };

    PluginManager();
    explicit PluginManager(const char* directory);
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // 0 when a search found plug-ins, 1 otherwise.
    int32_t init(const char* directory);
    // Number of libraries accepted in the directory.
    int32_t scanDirectory(const char* directory);
    // 1 when the library at `path` may be used (loads it, checks the entry points and
    // the version, unloads it again).
    bool checkPlugin(const std::string& path);
    int32_t loadPlugin(const std::string& path);
    ImagePlugin* findPlugin(const char* file_name);
    void unloadPlugins();

    size_t libraryCount() const { return records_.size(); }
    const std::vector<PluginRecord*>& records() const { return records_; }

private:
    std::vector<PluginRecord*> records_;
    bool counted_ = false;  // this manager's search ran and counts in plugin_manager_count
};

// True when a directory entry name has the plug-in form "SEplugin*.so" (case-sensitive).
bool is_plugin_file_name(const char* name);
