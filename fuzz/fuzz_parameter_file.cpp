// Parameter-file reader: the fuzzer's bytes are the file after its first line, which
// names an existing input file (so that the reader goes past the input check).
#include <cstdint>
#include <string>

#include "fuzz_session.h"

int32_t read_parameter_file(EncoderContext* c, MPEG2Sequence* seq);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = [] {
        const uint8_t frame[] = "YUV4MPEG2 W16 H16 F25:1 Ip A1:1 C420\nFRAME\n";
        return fuzz_support::write_scratch(frame, sizeof frame - 1, ".y4m");
    }();
    // A first byte of '!' keeps the fuzzer's own first line.
    std::string text;
    if (size > 0 && data[0] == '!') {
        text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        text = input + "\n";
        text.append(reinterpret_cast<const char*>(data), size);
    }
    const std::string name =
        fuzz_support::write_scratch(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ".par");
    EncoderContext* c = fuzz_support::fresh_session();
    if (!c) return 0;
    std::string file = name;
    c->parameter_file_name = file.data();
    try {
        read_parameter_file(c, c->sequence);
    } catch (...) {
    }
    fuzz_support::forget_borrowed_names(c);
    return 0;
}
