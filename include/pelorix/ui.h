/* Optional windows of an encoding run: the progress window, the picture preview and the
 * coding options.
 *
 * Without a display there is no window: progress goes to standard error as text and the
 * preview is left out; the run goes on either way. */
#ifndef PELORIX_UI_H
#define PELORIX_UI_H

#include <stdint.h>

#include "pelorix/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Preview modes (EncoderWindowParams.previewMode, the context's window mode). */
enum {
    PELORIX_PREVIEW_NONE = 0,   /* progress only */
    PELORIX_PREVIEW_RGB = 1,    /* progress; each picture converted to RGB for the host */
    PELORIX_PREVIEW_VIDEO = 2,  /* progress and the pictures in a video display */
    PELORIX_PREVIEW_WINDOW = 3  /* progress and a top-level window with a progress bar */
};

/* Handed to qve_EncoderWindow. The library keeps a pointer to it: it must outlive the
 * preview. The caller chooses width, height and previewMode; the library overwrites the
 * other input fields at every call. */
typedef struct EncoderWindowParams {
    void *window;                 /* out: the top-level window of mode 3; null at every call */
    void *deviceContext;          /* out: its drawing context; null on this platform */
    void *instance;               /* the library's own module handle */
    int32_t reserved;             /* set to 0 */
    void *progressBar;            /* out: the progress bar of the mode-3 window; null here (drawn in the window) */
    const char *className;        /* "qve_enc" */
    const char *applicationTitle; /* "Pelorix Video Encoder" */
    const char *windowTitle;      /* "Pelorix Video Encoder" */
    int32_t width;                /* picture width in pixels; 0 with height: 352 x 288 */
    int32_t height;
    int32_t previewMode;          /* 0 to 3 */
} EncoderWindowParams;

/* Opens the windows for one picture size (the video windows need a display; without one
 * the run goes on without them). They are created by the first call of the
 * process only (later calls reset the record's fields and return 1). Returns 1 when a
 * top-level window exists afterwards or windows were already created, else 0. params may
 * be null: the library's default record is used. */
PELORIX_API int32_t qve_EncoderWindow(EncoderWindowParams *params);

#ifdef __cplusplus
}
#endif

#endif
