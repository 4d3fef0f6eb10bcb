// Stream analysers: every zent_ inspection export over the fuzzer's bytes as a file.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "pelorix/analysis.h"
#include "pelorix/foundation.h"

// Stores the input once as a scratch file and passes its name to the analysers in turn. Their
// results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser sets the log level once per process, before the first analysis.
    static bool quiet = (zent_SetLogLevel(0), true);
    (void)quiet;
    const std::string name = fuzz_support::write_scratch(data, size, ".mpg");
    const char* file = name.c_str();

    ProgramStreamInfo ps;
    zent_GetMPEGProgramStreamInfo(file, &ps);

    SequenceHeaderParams header;
    SequenceExtensionParams extension;
    zent_GetMPEGVideoInfo(file, &header, &extension);
    // The second call covers the path where the caller wants no extension record.
    zent_GetMPEGVideoInfo(file, &header, nullptr);

    int32_t kind = -7, bit_rate = -7;
    VideoFileInfo info;
    std::memset(&info, 0, sizeof info);
    zent_GetMPEGBitstreamInfo(file, &kind, &bit_rate, &info);
    zent_GetBitstreamInfo(file, &kind, &bit_rate, nullptr);
    zent_GetMPEGAudioInfo(0);
    return 0;
}
