// Bounded reader of the analysers over the encoder's bit reader.
#include <sys/stat.h>

#include <cstdio>
#include <type_traits>

#include "analysis/analysis.h"
#include "foundation/messages.h"

namespace analysis {

static_assert(std::is_standard_layout_v<Bitstream>, "the reader finds its state from the record");

Reader::Reader() : state_{} {}

Reader::~Reader()
{
    if (initialised_)
        bitstream_release(&state_.bs);
}

int Reader::open(const char *file_name)
{
    if (file_name == nullptr || *file_name == '\0')
        return -1;
    // Only regular files: a directory cannot be read, and a device or a pipe may never end
    // (or block the open itself), which would hang the scan for a header.
    struct stat st;
    if (stat(file_name, &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    try {
        initialised_ = true;
        bitstream_init_default(&state_.bs);
        state_.bs.file_name = file_name;
        if (bitstream_open_read(&state_.bs) != 0)
            return -1;
    } catch (...) {
        return -1;  // no memory for the buffer
    }
    if (state_.bs.file_handle == nullptr)
        return -1;
    if (fstat(fileno(state_.bs.file_handle), &st) == 0 && !S_ISREG(st.st_mode))
        return -1;
    state_.delivered = 0;
    state_.exhausted = false;
    state_.bs.read_routine = &Reader::read_routine;
    // The analysers read the first headers only: a small window (the buffer stays the
    // writer's default) keeps each refill short.
    state_.bs.capacity = kBitstreamMinCapacity;
    state_.bs.flush_limit = kBitstreamMinCapacity - 2;
    state_.bs.word_index = kBitstreamMinCapacity;
    return 0;
}

int Reader::read_routine(Bitstream *bs, void *buffer, int element_size, int element_count)
{
    State *s = reinterpret_cast<State *>(bs);
    long long wanted = (long long)element_size * element_count;
    // The scan is bounded: the file ends, for the analysers, after kScanLimitBytes.
    if (s->delivered >= kScanLimitBytes) {
        s->exhausted = true;
        return 0;
    }
    if (wanted < 0)
        wanted = 0;
    if (uint64_t(wanted) > kScanLimitBytes - s->delivered)
        wanted = (long long)(kScanLimitBytes - s->delivered);
    int got = wanted > 0 ? bitstream_file_read(bs, buffer, 1, int(wanted)) : 0;
    if (got < 0)
        got = 0;
    if (got < wanted)
        s->exhausted = true;
    s->delivered += uint64_t(got);
    return got;
}

uint64_t Reader::position_bits() const
{
    // Whole bytes from the reader, plus the bits already taken from the current byte.
    return bitstream_read_position_bytes(&state_.bs) * 8 + (32 - state_.bs.free_bits) % 8;
}

void Reader::end_of_input()
{
    state_.bs.end_of_stream = 1;
    msg_warning("bitstream", "endof(bitstream)");
    throw QORA_INTERRUPT;
}

void Reader::check(uint32_t n)
{
    // Refills when needed (and raises when nothing at all is left); then, once the end of
    // the file is known, the bits asked for must lie before it.
    bitstream_show_bits(&state_.bs, n);
    if (state_.exhausted && position_bits() + n > state_.delivered * 8)
        end_of_input();
}

uint32_t Reader::show(uint32_t n)
{
    check(n);
    return bitstream_show_bits(&state_.bs, n);
}

uint32_t Reader::get(uint32_t n)
{
    check(n);
    return bitstream_get_bits(&state_.bs, n);
}

void Reader::next_start_code()
{
    ::next_start_code(&state_.bs);
    if (state_.bs.end_of_stream)
        end_of_input();
}

int Reader::expect(uint32_t n, uint32_t expected, const char *name)
{
    // The position is counted in 64 bits: a header may stand far into a large file.
    uint64_t at = position_bits();
    if (get(n) == expected)
        return 0;
    std::fprintf(stderr, "position=%lld\n", (long long)at);
    std::fprintf(stderr, "%s not received correctly - Trying to resynchronize\n", name ? name : "");
    return -1;
}

bool Reader::has_bits(uint32_t n)
{
    if (state_.bs.end_of_stream)
        return false;
    try {
        bitstream_show_bits(&state_.bs, n);  // refills when needed
    } catch (...) {
        return false;
    }
    if (state_.exhausted)
        return position_bits() + n <= state_.delivered * 8;
    return true;
}

uint32_t Reader::show32_or(uint32_t fallback)
{
    if (!has_bits(32))
        return fallback;
    return bitstream_show_bits(&state_.bs, 32);
}

}  // namespace analysis
