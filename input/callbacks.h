// Default host callbacks of a context: picture delivery from the open image file and
// bitstream output to the bit writer's file; and the per-field picture_structure rule.
#pragma once

#include <cstdint>

#include "pelorix/result.h"

struct EncoderContext;
struct Bitstream;

extern "C" {
// Default getVideo: reads picture `picture` of current_image_file into *y, *u, *v.
// 0 when read (or in test mode); 1 when the read failed, no file is open, or the user cancelled.
PELORIX_API int32_t qve_GetVideoImage(EncoderContext* ctx, int32_t picture, int16_t** y, int16_t** u, int16_t** v);
}

// Pictures that a host source delivers with their rows back to back (the size of the
// context's input format) are laid out in the encoder's planes, whose rows are as long as
// the coded width (a multiple of 16): rows are moved apart in place and each row's last
// sample fills the columns beyond the picture. input_fits_planes is false when such a
// picture would not fit the planes of the input layout (nothing may then be read).
bool input_fits_planes(const EncoderContext* ctx);
void spread_input_rows(const EncoderContext* ctx, int16_t* y, int16_t* u, int16_t* v);
// True once after the default getVideo failed to read a picture that the open input
// file said it holds (the file shrank or changed during the run); clears the mark.
bool take_input_file_read_failure();

// Default writeBitstream: writes size x count bytes to the bit writer's output file.
// Returns the bytes taken (0 when the write failed).
int32_t write_bitstream_file(Bitstream* bs, void* buffer, int32_t size, int32_t count);

// picture_structure (3 frame, 1 top field, 2 bottom field) of field `field` of the picture the
// GOP loop counts as `index`.
int32_t get_picture_structure(int32_t index, int32_t field, int32_t structure_mode, int32_t top_field_first);

// Hooks of the neighbouring subsystems that the default picture callback uses. Each is set
// by its owner while the object exists and null otherwise:
// - the frame read of the open input file (current_image_file of the plug-in input):
//   reads picture `picture` into the three planes, 0 on success;
// - the title of the default progress window (set while that window is open);
// - the preview of the picture being read (window mode 2 or more): 1 once the user
//   cancelled the encoding, else 0.
struct ImageFormatInfo;
using ImageFrameReadFn = int32_t (*)(int32_t picture, int16_t* y, int16_t* u, int16_t* v);
using WindowTitleFn = void (*)(const char* title);
using PreviewFrameFn = int32_t (*)(const ImageFormatInfo* format, int32_t picture, int16_t* y, int16_t* u,
                                   int16_t* v);
extern ImageFrameReadFn current_image_frame_read;
// The reading mode of the open input file, told once the run's coding is settled (a
// parameter file or the options may code a file otherwise than its own header says):
// interlace mode 2 delivers one field per picture number (fields 2k and 2k + 1 of frame
// k), 0 and 1 whole frames. 0 when the file took it.
using ImageReadingModeFn = int32_t (*)(int32_t interlace_mode);
extern ImageReadingModeFn current_image_set_reading;
extern WindowTitleFn default_window_set_title;
extern PreviewFrameFn show_preview_frame_hook;
