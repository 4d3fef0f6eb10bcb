/*
 * Checks that qoraGetLastErrorMsg turns every result code into a fixed text, falls back to one
 * text for codes it does not know, and returns the same pointer on repeated calls.
 */
#include <gtest/gtest.h>
#include <string>

#include "pelorix/result.h"

TEST(ResultCodes, TextsOfEveryCode)
{
    // Code 2 has its own text with an underscore, while 3, 22 and values outside the table share
    // the fallback with a space.
    const struct { int code; const char *text; } cases[] = {
        {0, "Success"}, {1, "Interrupt"}, {2, "Unknown_error"}, {3, "Unknown Error"},
        {4, "Memory_error"}, {5, "Read_error"}, {6, "Write_error"}, {7, "Input_file_error"},
        {8, "Inputfile_not_found"}, {9, "Inputfile_invalid"}, {10, "Inputfile_corrupt"},
        {11, "Input_format_error"}, {12, "Output_file_error"}, {13, "Output_file_not_creatable"},
        {14, "Output_format_error"}, {15, "Unexpected_end_of_file"}, {16, "Parameters_invalid"},
        {17, "Stream_type_reserved"}, {18, "Irregular_video_stream_ID"}, {19, "MPEG1_not_supported"},
        {20, "Feature_not_supported"}, {21, "Misc_error"}, {22, "Unknown Error"},
        {-1, "Unknown Error"}, {1000, "Unknown Error"}, {-2147483647 - 1, "Unknown Error"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(qoraGetLastErrorMsg(c.code)), c.text) << "code " << c.code;
}

TEST(ResultCodes, SamePointerEveryCall)
{
    // Runs past both ends of the known codes, so the fallback text must keep its address too.
    for (int code = -2; code < 25; ++code)
        EXPECT_EQ(qoraGetLastErrorMsg(code), qoraGetLastErrorMsg(code));
}
