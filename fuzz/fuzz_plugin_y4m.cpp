// The y4m/raw plug-in: header and frame reader over the fuzzer's bytes as a file.
// The first byte chooses the form: even, a YUV4MPEG2 file (the rest of the bytes);
// odd, a raw planar file whose size and chroma layout come from the next four bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "pelorix/file_input.h"

// Drives the plug-in through its own function table: one query supplies the entries, and each
// input is written to a scratch file, probed, opened, read and closed. Entry 0 takes the y4m form
// and entry 1 the raw form, which must accept a format through setFormat before anything is read.
// Both then share one reader, which sizes its buffers from what getFormat reports.
extern "C" int32_t seplgin_init(void);
extern "C" PluginFormatEntry* seplgin_query(PluginInfo* info);

namespace {

void read_some_frames(const PluginFormatEntry& e, void* handle, int32_t interlace) {
    ImageFormatInfo format;
    std::memset(&format, 0, sizeof format);
    format.interlace_mode = interlace;
    format.top_field_first = -1;
    format.frame_rate = -1;
    if (e.getFormat(handle, &format) != 0) return;
    // Must precede the casts below: a negative size would turn into a huge size_t.
    if (format.width < 1 || format.height < 1 || format.chroma_width < 1 || format.chroma_height < 1) return;
    const size_t luma = size_t(format.width) * size_t(format.height);
    const size_t chroma = size_t(format.chroma_width) * size_t(format.chroma_height);
    // Bounds memory per input: 4096 x 4096 luma (exactly 2^24) still passes.
    if (luma > (size_t(1) << 24) || chroma > luma) return;
    std::vector<uint8_t> y(luma), u(chroma), v(chroma);
    std::vector<int16_t> y16(luma), u16(chroma), v16(chroma);
    const int32_t count = format.frame_count < 3 ? format.frame_count : 3;
    // Runs past the reported count on purpose: with 3 or more frames, k goes from 0 to 4.
    for (int32_t k = 0; k <= count + 1; ++k) {
        e.read(handle, k, y.data(), u.data(), v.data());
        if (e.read16) e.read16(handle, k, y16.data(), u16.data(), v16.data());
        e.readPlane(handle, k, y.data());
    }
    if (interlace == 2) {
        // Field numbers run at twice the frame rate, so count 3 gives n from 0 to 9.
        for (int32_t n = 0; n <= 2 * count + 3; ++n) {
            e.read(handle, n, y.data(), u.data(), v.data());
            if (e.read16) e.read16(handle, n, y16.data(), u16.data(), v16.data());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginFormatEntry* entries = [] {
        seplgin_init();
        PluginInfo info;
        std::memset(&info, 0, sizeof info);
        return seplgin_query(&info);
    }();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    if ((mode & 1) == 0) {
        const std::string name = fuzz_support::write_scratch(data + 1, size - 1, ".y4m");
        const PluginFormatEntry& e = entries[0];
        e.probe(name.c_str(), 0);
        void* h = e.open(name.c_str(), "rb", 0, 0, 0, 0, 0, 0, 0);
        if (!h) return 0;
        // Mode 6 gives 3 and so field reading; modes 0, 2 and 4 give 0.
        read_some_frames(e, h, (mode >> 1) % 4 == 3 ? 2 : 0);
        e.close(h);
        return 0;
    }
    // Exactly five bytes is valid and leaves an empty raw file.
    if (size < 5) return 0;
    const std::string name = fuzz_support::write_scratch(data + 5, size - 5, ".yuv");
    const PluginFormatEntry& e = entries[1];
    e.probe(name.c_str(), 0);
    void* h = e.open(name.c_str(), "rb", 0, 0, 0, 0, 0, 0, 0);
    if (!h) return 0;
    ImageFormatInfo format;
    std::memset(&format, 0, sizeof format);
    // The offset lets zero and negative sizes reach setFormat: the range is -8 to 247.
    format.width = int32_t(data[1]) - 8;
    format.height = int32_t(data[2]) - 8;
    format.chroma_format = (data[3] & 1) ? 422 : 420;
    // One byte carries both chroma sizes, each -1 to 14: 0x98 gives width 7, height 8.
    format.chroma_width = int32_t(data[4] & 15) - 1;
    format.chroma_height = int32_t(data[4] >> 4) - 1;
    format.interlace_mode = (mode >> 1) % 3;
    format.top_field_first = (mode >> 3) & 1;
    format.frame_rate = 25000;
    if (e.setFormat(h, &format) == 0) read_some_frames(e, h, format.interlace_mode);
    e.close(h);
    return 0;
}
