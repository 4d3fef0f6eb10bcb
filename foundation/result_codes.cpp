/*
 * Maps a result code to a fixed English text by using it as an index into a table; the caller gets
 * a pointer to static storage and must not free it.
 */
#include "pelorix/result.h"

namespace {
// Position is the code, so entries must keep their order; the null holds the place of code 3,
// which gets the fallback text.
const char *const kResultTexts[] = {
    "Success",          "Interrupt",          "Unknown_error",
    nullptr,            "Memory_error",       "Read_error",
    "Write_error",      "Input_file_error",   "Inputfile_not_found",
    "Inputfile_invalid", "Inputfile_corrupt", "Input_format_error",
    "Output_file_error", "Output_file_not_creatable", "Output_format_error",
    "Unexpected_end_of_file", "Parameters_invalid", "Stream_type_reserved",
    "Irregular_video_stream_ID", "MPEG1_not_supported", "Feature_not_supported",
    "Misc_error",
};
const char kUnknown[] = "Unknown Error";
}  // namespace

extern "C" const char *qoraGetLastErrorMsg(int code)
{
    if (code < 0 || code >= static_cast<int>(sizeof kResultTexts / sizeof kResultTexts[0]))
        return kUnknown;
    const char *text = kResultTexts[code];
    return text ? text : kUnknown;
}
