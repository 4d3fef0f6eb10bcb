// File-input exports: the process's plug-in manager, the current input file, and two
// questions about a file that do not keep it open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "records/session_values.h"
#include "foundation/messages.h"
#include "foundation/platform_helpers.h"
#include "foundation/registry.h"
#include "input/callbacks.h"
#include "pelorix/file_input.h"
#include "pelorix/foundation.h"
#include "plugins/plugins.h"

PluginManager* plugin_manager = nullptr;
ImageFile* current_image_file = nullptr;

namespace {

// Frame reads of the default picture callback.
int32_t read_current_frame(int32_t picture, int16_t* y, int16_t* u, int16_t* v) {
    if (!current_image_file) return IMAGE_FILE_NOT_OPEN;
    return current_image_file->readFrame(picture, y, u, v);
}

// The reading mode the run settled on, handed to the file as its format's interlace mode.
int32_t set_current_reading(int32_t interlace_mode) {
    if (!current_image_file) return IMAGE_FILE_NOT_OPEN;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    if (int32_t r = current_image_file->getFormat(&f)) return r;
    if (f.interlace_mode == interlace_mode) return 0;
    f.interlace_mode = interlace_mode;
    if (int32_t r = current_image_file->setFormat(&f)) return r;
    ImageFormatInfoInit(&f);
    current_image_file->getFormat(&f);
    return f.interlace_mode == interlace_mode ? 0 : IMAGE_FILE_FORMAT_FAILED;
}

void set_current_image_file(ImageFile* file) {
    current_image_file = file;
    current_image_frame_read = file ? read_current_frame : nullptr;
    current_image_set_reading = file ? set_current_reading : nullptr;
}

// Deletes the process's manager only (the current file stays the caller's business).
void delete_process_manager() {
    delete plugin_manager;
    plugin_manager = nullptr;
}

}  // namespace

void close_current_image_file() {
    ImageFile* file = current_image_file;
    set_current_image_file(nullptr);
    if (file) {
        file->close();
        delete file;
    }
}

extern "C" PELORIX_API int32_t qve_FileInit(PluginManager* manager) {
    if (plugin_manager) return 2;
    if (manager) {
        plugin_manager = manager;
        return 2;
    }
    PluginManager* created = nullptr;
    try {
        // The directory the host gave (-@, or the command-line host's own directory)
        // is searched first; the manager falls back to the executable's directory and
        // SE_LIBRARY_PATH.
        created = new (std::nothrow) PluginManager(plugin_path[0] ? plugin_path : nullptr);
    } catch (const xlogic& e) {
        msg_error("pelorix", "%s", e.what());
    } catch (...) {
        // No exception leaves the library.
    }
    if (!created) {
        msg_error("pelorix", "plugin manager failed to initialize");
        return -1;
    }
    plugin_manager = created;
    return 0;
}

extern "C" PELORIX_API int32_t zent_InitPlugins(void) { return qve_FileInit(plugin_manager); }

extern "C" PELORIX_API PluginManager* zent_GetPluginManager(void) { return plugin_manager; }

extern "C" PELORIX_API int32_t qve_EncoderGetFileInfo(const char* file_name, ImageFormatInfo* format) {
    if (!file_name || !fileExists(file_name)) {
        // Say why: a host that only shows the code leaves the user guessing.
        struct stat st;
        if (!file_name || !*file_name)
            msg_error("pelorix", "No input file given");
        else if (stat(file_name, &st) != 0)
            msg_error("pelorix", "Input file %s: %s", file_name, std::strerror(errno));
        else if (S_ISDIR(st.st_mode))
            msg_error("pelorix", "Input file %s is a directory", file_name);
        else if (!S_ISREG(st.st_mode))
            msg_error("pelorix", "Input file %s is not a regular file", file_name);
        else
            msg_error("pelorix", "Input file %s cannot be read: %s", file_name,
                      access(file_name, R_OK) != 0 ? std::strerror(errno) : "it cannot be opened");
        return QORA_INPUTFILE_NOT_FOUND;
    }
    if (!plugin_manager) {
        msg_error("pelorix", "plugin manager not initialized");
        return QORA_UNKNOWN_ERROR;
    }
    if (!current_image_file) {
        if (!format) return QORA_PARAMETERS_INVALID;
        ImageFile* file = nullptr;
        try {
            file = open_image_file(file_name, format, plugin_manager);
        } catch (...) {
            file = nullptr;
        }
        if (!file) return QORA_INPUTFILE_INVALID;
        set_current_image_file(file);
    }
    return 0;
}

extern "C" PELORIX_API int32_t qve_FileClose(PluginManager* manager) {
    // The current file reads through its manager's plug-in: it goes first, whichever
    // manager is named.
    close_current_image_file();
    if (manager && manager != plugin_manager) delete manager;
    delete_process_manager();
    return 0;
}

extern "C" PELORIX_API int32_t zent_DeletePlugins(void) { return qve_FileClose(nullptr); }

extern "C" PELORIX_API int32_t zent_GetVideoInfo(const char* file_name, VideoFileInfo* info) {
    if (!info) return 1;
    std::memset(info, 0, sizeof *info);
    info->topFieldFirst = 1;
    info->frameRateFactor = 1;
    const int32_t dshow = getRegistryKeyInt(kProductKey, "DShow", 1);
    // An inspection never disturbs a run: it reuses the process's manager and deletes
    // only a manager it created itself; the current input file is not touched.
    const bool had_manager = plugin_manager != nullptr;
    if (zent_InitPlugins() < 0) {
        msg_error("videoio", "plugin manager failed to initialize");
        return 1;
    }
    int32_t result = 1;
    ImageFile* file = nullptr;
    try {
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        file = open_image_file(file_name, &f, plugin_manager);
        if (!file) return 1;
        file->getFormat(&f);
        file->close();
        delete file;
        file = nullptr;
        if (!had_manager) delete_process_manager();
        info->width = f.width;
        info->height = f.height;
        info->frameCount = f.frame_count;
        info->chromaWidth = f.chroma_width;
        info->chromaHeight = f.chroma_height;
        info->interlace = f.interlace_mode;
        info->topFieldFirst = f.top_field_first;
        info->frameRateFactor = f.frame_rate_factor;
        info->frameRate = f.frame_rate;
        fourcc_to_text(f.fourcc, info->fourcc);
        result = 0;
    } catch (int e) {
        msg_error("videoio", "exception %d.", e);
    } catch (...) {
    }
    delete file;
    // The setting is written only when something changed it meanwhile.
    if (getRegistryKeyInt(kProductKey, "DShow", dshow) != dshow) setRegistryKeyInt(kProductKey, "DShow", dshow);
    return result;
}

extern "C" PELORIX_API int32_t zent_GetVideoCompression_NotYet(const char* file_name, char* text) {
    if (zent_InitPlugins() != 0) {
        msg_error("videoio", "plugin manager failed to initialize");
        return 1;
    }
    ImageFile* file = nullptr;
    try {
        ImageFormatInfo f;
        ImageFormatInfoInit(&f);
        file = open_image_file(file_name, &f, plugin_manager);
    } catch (...) {
        file = nullptr;
    }
    if (!file) {
        msg_error("vidinfo", "can't open input sequence %s ", file_name ? file_name : "");
        return 1;
    }
    if (text) file->getCompression(text, 6);
    file->close();
    delete file;
    delete_process_manager();  // created by this call
    return 0;
}

extern "C" PELORIX_API int32_t zent_GetVideoCompression(void*, void*) { return 1; }
