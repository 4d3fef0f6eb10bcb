// Command line: qve_EncoderOptionsFromArg over an argument vector made of the fuzzer's
// bytes (arguments separated by NUL or newline; the program name comes first).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> words{"pelorix"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char ch = char(data[i]);
        if (ch == '\0' || ch == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(ch);
        }
    }
    if (!word.empty()) words.push_back(word);
    if (words.size() > 64) return 0;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    EncoderContext* c = fuzz_support::fresh_session();
    if (!c) return 0;
    try {
        qve_EncoderOptionsFromArg(int32_t(words.size()), argv.data(), c);
    } catch (...) {
    }
    fuzz_support::forget_borrowed_names(c);
    return 0;
}
