// Process-wide state of the file input: the plug-in manager and the current input file.
#pragma once

#include "plugins/image_file.h"
#include "plugins/plugin_manager.h"

// The process's plug-in manager; null when there is none.
extern PluginManager* plugin_manager;
// The input file opened by qve_EncoderGetFileInfo; null when there is none. While it is
// set, the default picture callback reads from it.
extern ImageFile* current_image_file;

// Closes and deletes the current input file (if any) and clears it.
void close_current_image_file();
