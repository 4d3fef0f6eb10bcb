/* Pelorix video file input: the image format helpers, the file-input exports and the
   binary interface of image plug-ins (shared objects named SEplugin*.so).
   Usable from C; a plug-in includes this header only. */
#ifndef PELORIX_FILE_INPUT_H
#define PELORIX_FILE_INPUT_H

#include <stdint.h>

#include "pelorix/encoder.h" /* ImageFormatInfo, ImageFormatInfoInit */
#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Public file properties -------------------------------------------------------- */

#ifndef PELORIX_VIDEO_FILE_INFO_DEFINED
#define PELORIX_VIDEO_FILE_INFO_DEFINED
/* Properties of a video file as zent_GetVideoInfo reports them. The FourCC text is part
   of the record (zero padded), so a caller's record of this size is never overrun. */
typedef struct VideoFileInfo {
    int32_t width;
    int32_t height;
    int32_t frameCount;
    int32_t chromaWidth;
    int32_t chromaHeight;
    int32_t interlace;
    int32_t topFieldFirst;
    int32_t frameRateFactor;
    int32_t frameRate;   /* thousandths of a hertz */
    char fourcc[8];      /* FourCC text of the file's coding, zero terminated */
} VideoFileInfo;
#endif

/* ---- Image format helpers ---------------------------------------------------------- */

/* "4:2:0" or "4:2:2" (exact): derives the chroma sizes (4:2:0 also sets interlace 0);
   0 when understood, else 1 and the record is unchanged. */
PELORIX_API int32_t imgParseColorFormat(ImageFormatInfo *info, const char *text);
/* Writes the FourCC text into `text` (at least 5 characters): 0 gives "RGB", 3 "DIB". */
PELORIX_API void strFromFourCC(uint32_t code, char *text);
/* FourCC of a text: the first four characters, a shorter text padded with blanks; an
   empty or null text gives 0x20202020. */
PELORIX_API uint32_t strToFourCC(const char *text);
/* Pads the three working-format planes (16-bit samples, rows without gaps) outside the
   content size by repeating the content's last row and then its last column. */
PELORIX_API void ImagePadding(const ImageFormatInfo *info, int16_t *y, int16_t *u, int16_t *v);

/* ---- File-input exports ------------------------------------------------------------ */

typedef struct PluginManager PluginManager;

/* Creates the process's plug-in manager (0), or keeps / adopts one (2); -1 on failure. */
PELORIX_API int32_t qve_FileInit(PluginManager *manager);
PELORIX_API int32_t zent_InitPlugins(void);
PELORIX_API PluginManager *zent_GetPluginManager(void);
/* Opens `file_name` as the current input file and completes `format` from it:
   0; 8 no such file; 2 no plug-in manager; 9 no plug-in opens the file. An input file
   that is already open is kept, and `format` is then not touched. */
PELORIX_API int32_t qve_EncoderGetFileInfo(const char *file_name, ImageFormatInfo *format);
/* Closes the current input file and deletes the plug-in managers; 0. */
PELORIX_API int32_t qve_FileClose(PluginManager *manager);
PELORIX_API int32_t zent_DeletePlugins(void);
/* Properties of a file without keeping it open: 0, or 1 on failure. */
PELORIX_API int32_t zent_GetVideoInfo(const char *file_name, VideoFileInfo *info);
/* Compression text of a file into `text` (at least 6 characters): 0, or 1 on failure. */
PELORIX_API int32_t zent_GetVideoCompression_NotYet(const char *file_name, char *text);
/* Not provided: always 1. */
PELORIX_API int32_t zent_GetVideoCompression(void *a, void *b);

/* ---- Image plug-in interface ------------------------------------------------------- */

/* Interface version a current plug-in reports through seplgin_version. */
#define PELORIX_PLUGIN_INTERFACE_VERSION 2401
/* Mode the manager passes to probe when it looks for the format of a file. */
#define PELORIX_PLUGIN_PROBE_MODE 4
/* Upper bound of the format entries one plug-in may offer. */
#define PELORIX_PLUGIN_MAX_FORMATS 256

/* Head of the manager's record handed to seplgin_query. The plug-in stores the number
   of its format entries into formatCount and touches nothing else. */
typedef struct PluginInfo {
    int32_t formatCount;
} PluginInfo;

/* One file format of a plug-in: 19 pointer-sized slots in this order. Functions that
   return a status return 0 for success. A handle is the plug-in's open-file object.
   Buffers handed to read and read16 hold exactly the sizes of the format that the
   library last set or read (width x height luma, chromaWidth x chromaHeight chroma);
   read writes 8-bit samples at their start, read16 16-bit samples. Frames are numbered
   from 1. When the format in use has interlace mode 2 (field pictures), the encoder
   asks for single fields instead, numbered 2k + f for field f (0 the first in time) of
   frame k, and a read delivers that field's lines at the start of the planes. */
typedef struct PluginFormatEntry {
    void *reserved0;
    void *reserved1;
    const char *name;
    /* File name, mode text ("r" for input), then seven values passed through unchanged
       (zero when the library opens an input file). Null on failure. */
    void *(*open)(const char *name, const char *mode, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                  intptr_t a6, intptr_t a7, intptr_t a8);
    int32_t (*close)(void *handle);
    /* Fills the record; fields the plug-in does not know keep their values. */
    int32_t (*getFormat)(void *handle, ImageFormatInfo *format);
    int32_t (*setFormat)(void *handle, ImageFormatInfo *format);
    int32_t (*read)(void *handle, int32_t frame, void *y, void *u, void *v);
    int32_t (*write)(void *handle, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4);
    int32_t (*read16)(void *handle, int32_t frame, int16_t *y, int16_t *u, int16_t *v); /* optional */
    void *reserved10;
    int32_t (*write16)(void *handle, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4); /* optional */
    int32_t (*readPlane)(void *handle, int32_t frame, void *buffer);
    int32_t (*writePlane)(void *handle, int32_t frame, const void *buffer);
    void *reserved14;
    /* 0 when this format takes the file. */
    int32_t (*probe)(const char *name, int32_t mode);
    intptr_t (*control)(intptr_t value);
    void *reserved17;
    void *reserved18;
} PluginFormatEntry;

/* Entry points a plug-in exports by these names. */
typedef int32_t (*seplgin_version_fn)(void);
typedef int32_t (*seplgin_init_fn)(void);
typedef PluginFormatEntry *(*seplgin_query_fn)(PluginInfo *info);
typedef int32_t (*seplgin_shutdown_fn)(void);

#ifdef __cplusplus
}

/* Exception a plug-in entry point may raise while the manager is being created; the
   library reports its text. */
class __attribute__((visibility("default"))) xlogic {
public:
    explicit xlogic(const char *text) : message(text) {}
    xlogic(const xlogic &) = default;
    xlogic &operator=(const xlogic &) = default;
    virtual ~xlogic() {}
    const char *what() const { return message ? message : ""; }
    const char *message;
};
#endif

#endif
