// pelorix: command-line host of the encoder library. Hands its arguments to
// qve_EncodeCmd and exits with the result code. Shows no window: progress and
// messages go to the terminal.
#include <cstdio>
#include <cstring>
#include <string>

#include "pelorix/encoder.h"

namespace {

// Joins the arguments into one command-line text for qve_EncodeCmd, which separates
// arguments at blanks and groups a double-quoted argument. False when an argument
// cannot be written that way (it contains a double quote).
bool join_arguments(int argc, char** argv, std::string* text) {
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strchr(a, '"')) {
            std::fprintf(stderr, "pelorix: argument %d contains a double quote, which cannot be passed on\n", i);
            return false;
        }
        if (i) text->push_back(' ');
        bool quote = a[0] == '\0' || std::strchr(a, ' ') != nullptr;
        if (quote) text->push_back('"');
        text->append(a);
        if (quote) text->push_back('"');
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string text;
    if (!join_arguments(argc, argv, &text)) return QORA_PARAMETERS_INVALID;
    int32_t r = qve_EncodeCmd(text.c_str());
    std::fflush(stdout);
    return int(r);
}
