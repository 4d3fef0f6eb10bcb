// Parameter file reader and the output file name.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/session_guard.h"
#include "config/encoder_context.h"
#include "config/support.h"

namespace {

// read_whole_file tests this limit after each block it appends, so the text can run past it by up
// to one 4096-byte block before reading stops.
constexpr size_t kMaxFileBytes = 1 << 20;     // a parameter file is a few lines
constexpr size_t kInputLineLimit = 199;       // characters of the input-name line
// The name is copied together with its terminator, so the buffer behind output_file_name must hold
// at least 240 bytes, and the one behind input_file_name at least 200.
constexpr size_t kOutputLineLimit = 239;      // characters of the output-name line
constexpr size_t kWordLimit = 51;             // characters of a layout word
constexpr size_t kIgnoredWordLimit = 199;

// Reads the file's text the way the formatted-input functions see it: lines for
// the two names, whitespace-separated words and numbers for the rest.
class Scanner {
public:
    // Takes the text by value and moves it in, so the scanner owns its copy and pos_ stays valid
    // however long the caller keeps it.
    explicit Scanner(std::string text) : text_(std::move(text)) {}

    bool at_end() const { return pos_ >= text_.size(); }

    // The next line without its line end ("\n", "\r\n"). False at the end of input.
    bool line(std::string& out) {
        // Cleared before the end test, so a caller that ignores the result sees an empty line at
        // the end of input, not the previous one.
        out.clear();
        if (at_end()) return false;
        size_t end = text_.find('\n', pos_);
        size_t stop = end == std::string::npos ? text_.size() : end;
        out.assign(text_, pos_, stop - pos_);
        // A last line without a line end moves pos_ to the size of the text, which makes at_end()
        // true; otherwise reading goes on just after the '\n'.
        pos_ = end == std::string::npos ? text_.size() : end + 1;
        while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
        return true;
    }

    // Rest of the current line (ignored content).
    void skip_line() {
        std::string ignored;
        line(ignored);
    }

    // The next word; false when none is left.
    bool word(std::string& out) {
        // Line ends count as white space here, so a word may stand on any later line. The
        // character that ends the word stays unread, which matters when line() is called next.
        skip_space();
        out.clear();
        while (!at_end() && !is_space(text_[pos_])) out.push_back(text_[pos_++]);
        return !out.empty();
    }

    // The two failures leave the scanner in different places: after kMissing the next word is
    // still unread, after kBad the offending number has been consumed. In both cases the caller's
    // variable keeps its value.
    enum class Number { kRead, kMissing, kBad };

    // A decimal number. kMissing at the end of input or when the next word is not a
    // number (it is left unread); kBad when it does not fit 32 bits.
    Number integer(int32_t& value) {
        // Scans the sign and digits by hand and gives strtoll just that token. From "12abc" it
        // reads 12 and leaves "abc" for the next call; a lone "-" has no digits, so it is kMissing
        // and stays unread.
        skip_space();
        size_t p = pos_;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
        size_t digits = p;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
        if (p == digits) return Number::kMissing;
        std::string token(text_, pos_, p - pos_);
        pos_ = p;
        errno = 0;
        long long v = std::strtoll(token.c_str(), nullptr, 10);
        // ERANGE catches numbers too long even for 64 bits; the comparisons catch the rest, such
        // as 3000000000, which fits a long long but not an int32_t.
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Number::kBad;
        value = static_cast<int32_t>(v);
        return Number::kRead;
    }

    // A floating-point number (as a 32-bit value).
    Number real(float& value) {
        skip_space();
        // strtof reads up to a terminator, which c_str() supplies. With pos_ at the end of the
        // text it sees an empty string, converts nothing, and the result is kMissing.
        const char* start = text_.c_str() + pos_;
        char* end = nullptr;
        errno = 0;
        float v = std::strtof(start, &end);
        if (end == start) return Number::kMissing;
        pos_ += static_cast<size_t>(end - start);
        // strtof also accepts words such as "inf" and "nan"; they count as a conversion, so it
        // takes the isfinite test to turn them away.
        if (errno == ERANGE || !std::isfinite(v)) return Number::kBad;
        value = v;
        return Number::kRead;
    }

private:
    static bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }
    void skip_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }
    std::string text_;
    size_t pos_ = 0;
};

// Appends the file to out in blocks. The result tells whether the file could be opened; an
// oversized file still returns true and is reported through too_big, so the caller has to test
// both.
bool read_whole_file(const char* name, std::string& out, bool& too_big) {
    too_big = false;
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.append(buffer, n);
        if (out.size() > kMaxFileBytes) {
            too_big = true;
            break;
        }
    }
    std::fclose(f);
    return true;
}

// Makes the buffer on first use and returns the existing one afterwards, with its old contents.
// The slot is a reference, so the context field itself is filled. A new buffer starts as an empty
// string, which make_output_filename takes as "no name chosen yet".
char* ensure_name_buffer(char*& slot, const char* tag) {
    if (!slot) {
        slot = static_cast<char*>(cfg::alloc(kFileNameBufferSize, tag));
        if (slot) slot[0] = '\0';
        session_guard::note_name(slot);
    }
    return slot;
}

// Logs the general message, then the detail if there is one, and returns status 2 so that callers
// can report and leave in one statement.
int32_t wrong_parameters(const char* detail) {
    cfg::error("qve_enc", "Wrong Parameters in Parameter File");
    if (detail) cfg::error("qve_enc", "%s", detail);
    return 2;
}

// Equal spelling is enough; otherwise device and inode are compared, so "a.yuv" and "./a.yuv", a
// symbolic link or a hard link count as the same file. A null or empty name, or one that stat
// cannot find, such as an output not yet created, gives false.
bool same_file(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return false;
    if (std::strcmp(a, b) == 0) return true;
    struct stat sa {}, sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool output_names_input(const EncoderContext* c) {
    return c && same_file(c->input_file_name, c->output_file_name);
}

// Returns 0 on success, 8 for absent arguments, an unopened file or no buffer, 1 when the input
// file does not exist, and 2 for bad content. Values are stored as they are read, so a failure
// halfway leaves the earlier ones in the context. The sequence must already have its header and
// picture coding extension attached.
int32_t read_parameter_file(EncoderContext* c, MPEG2Sequence* seq) {
    if (!c || !seq || !c->parameter_file_name) return 8;
    std::string text;
    bool too_big = false;
    if (!read_whole_file(c->parameter_file_name, text, too_big)) {
        cfg::error("qve_enc", "could not open file %s", c->parameter_file_name);
        return 8;
    }
    cfg::info("qve_enc", "Opening Parameter File %s", c->parameter_file_name);
    if (too_big) return wrong_parameters("Parameter file too large");
    // The names and numbers are later handled as C strings, which end at the first zero byte; text
    // behind such a byte would be silently dropped.
    if (text.find('\0') != std::string::npos) return wrong_parameters("Parameter file holds binary data");

    // The buffers are made only after the file has been read and accepted as text, so the failures
    // above leave names already in the context untouched.
    char* in_name = ensure_name_buffer(c->input_file_name, "infilename");
    char* out_name = ensure_name_buffer(c->output_file_name, "outfilename");
    if (!in_name || !out_name) return 8;

    Scanner s(std::move(text));
    std::string line;
    s.line(line);
    if (line.size() > kInputLineLimit) return wrong_parameters("Input file name too long");
    // The length test comes first because this copy has no bound of its own. The name is stored
    // before the existence test, so after status 1 the context already holds the new input name.
    std::memcpy(in_name, line.c_str(), line.size() + 1);
    if (!cfg::file_exists(in_name)) {
        cfg::error("qve_enc", "Cannot open %s", in_name);
        return 1;
    }

    SequenceHeaderParams* sh = seq->sequence_header;
    PictureCodingExtensionParams* pce = seq->picture_coding_extension;
    std::string w;
    // Leaves the word in w for the comparisons that follow. When the text has run out, the start
    // value takes its place, so a short file gets defaults and not an error.
    auto read_word = [&](const char* start_value, size_t limit) -> bool {
        if (!s.word(w)) w = start_value;
        return w.size() <= limit;
    };
    using Number = Scanner::Number;
    // Only a number that does not fit is an error. If the next word is no number, the field keeps
    // its value and the word stays unread, so the following read_word picks it up.
    auto read_int = [&](int32_t& field) -> bool {
        int32_t v = 0;
        Number r = s.integer(v);
        if (r == Number::kBad) return false;
        if (r == Number::kRead) field = v;
        return true;
    };

    // 2: scan type.
    if (!read_word("Progressive", kWordLimit)) return wrong_parameters("Word too long");
    // The scan type is matched without regard to case; the words further down must match exactly.
    if (strcasecmp(w.c_str(), "Interlaced") == 0)
        c->input_format.interlace_mode = 1;
    else if (strcasecmp(w.c_str(), "Progressive") == 0)
        c->input_format.interlace_mode = 0;
    else
        return wrong_parameters(nullptr);

    // 3: frame rate, in hertz below 1000, else in thousandths of a hertz.
    {
        float rate = 0.0f;
        Number r = s.real(rate);
        // The upper bound keeps the conversion below within int32_t. A rate of 25 becomes 25000
        // and 29.97 becomes 29970, while 30000 is taken as it stands; the switch lies at exactly
        // 1000, which is stored as 1000, one picture a second.
        if (r == Number::kBad || (r == Number::kRead && (rate < 0.0f || rate > 2.0e9f)))
            return wrong_parameters("Frame rate out of range");
        if (r == Number::kRead) {
            // Rounded: 29.97 is held as a 32-bit value just below it.
            if (rate < 1000.0f)
                c->input_format.frame_rate = static_cast<int32_t>(std::lround(static_cast<double>(rate) * 1000.0));
            else
                c->input_format.frame_rate = static_cast<int32_t>(rate);
        }
    }

    // 4: aspect ratio.
    if (!read_word("3:4", kWordLimit)) return wrong_parameters("Word too long");
    // Code 2 serves both for "3:4" and for words not recognised here, so a misspelt ratio raises
    // no error.
    if (w == "1:1")
        sh->aspect_ratio_information = 1;
    else if (w == "9:16")
        sh->aspect_ratio_information = 3;
    else if (w == "1:2.21")
        sh->aspect_ratio_information = 4;
    else
        sh->aspect_ratio_information = 2;

    // 5: MPEG version.
    if (!read_word("MPEG1", kWordLimit)) return wrong_parameters("Word too long");
    // An absent word counts as MPEG1 through the start value, but a word other than exactly
    // "MPEG1" selects version 2.
    c->mpeg_version = w == "MPEG1" ? 1 : 2;

    // 6: picture structure.
    if (!read_word("", kWordLimit)) return wrong_parameters("Word too long");
    // A word not listed leaves field_mode as it was. "field" also replaces the interlace mode set
    // from the scan type word, so this step has to come after that one.
    if (w == "frame") {
        c->field_mode = 0;
    } else if (w == "field") {
        c->field_mode = 2;
        c->input_format.interlace_mode = 2;
    } else if (w == "hybrid") {
        c->field_mode = 3;
    } else if (w == "adaptive") {
        c->field_mode = 4;
    } else if (w == "sep_field") {
        c->field_mode = 1;
    }

    // 7 to 10: M, an ignored word, N, bit rate.
    if (!read_int(c->M)) return wrong_parameters("Number out of range (M)");
    // The word has to be read although its value is dropped, or N would be looked for in its
    // place.
    if (!read_word("", kIgnoredWordLimit)) return wrong_parameters("Word too long");
    if (!read_int(c->N)) return wrong_parameters("Number out of range (N)");
    if (!read_int(c->bit_rate)) return wrong_parameters("Number out of range (bit rate)");

    // 11: intra VLC table.
    if (!read_word("", kWordLimit)) return wrong_parameters("Word too long");
    pce->intra_vlc_format = w == "table1" ? 1 : 0;

    // 12: intra DC precision in bits (8 to 11).
    {
        int32_t bits = 0;
        Number r = s.integer(bits);
        if (r == Number::kBad) return wrong_parameters("Number out of range (intra DC precision)");
        if (r == Number::kRead) {
            if (bits < 8 || bits > 11) return wrong_parameters("Intra DC precision must be 8 to 11 bits");
            // Stored as the distance from 8 bits: 8 gives 0, 10 gives 2 and 11 gives 3.
            pce->intra_dc_precision = bits - 8;
        }
    }

    // 13, 14: quantiser scale and non-intra matrix.
    if (!read_word("", kWordLimit)) return wrong_parameters("Word too long");
    pce->q_scale_type = w == "linear" ? 0 : 1;
    if (!read_word("", kWordLimit)) return wrong_parameters("Word too long");
    sh->load_non_intra_quantiser_matrix = w == "TM5_matrix" ? 1 : 0;

    // 15: number of pictures; 16: rest of that line.
    if (!read_int(c->picture_count)) return wrong_parameters("Number out of range (pictures)");
    // integer() stops right behind the last digit, so the line end after the picture count is
    // still unread. Without this call, line() below would return that remainder as the output file
    // name.
    s.skip_line();

    // 17: output file name; 18: one more line.
    s.line(line);
    if (line.size() > kOutputLineLimit) return wrong_parameters("Output file name too long");
    // At the end of input the line is empty, and so is the stored name; make_output_filename can
    // then derive one from the input name.
    std::memcpy(out_name, line.c_str(), line.size() + 1);
    if (!s.at_end()) s.skip_line();
    return 0;
}

// Replaces the output name, making the buffer if the context has none. A null context or name
// changes nothing and still returns 0.
int32_t set_output_filename(EncoderContext* c, const char* name) {
    if (!c || !name) return 0;
    size_t n = std::strlen(name);
    // Equality is refused too, because the terminator needs the last byte of the buffer; the copy
    // of n + 1 bytes below relies on this.
    if (n >= static_cast<size_t>(kFileNameBufferSize)) {
        cfg::error("qve_enc", "Output file name too long (%d characters, at most %d)", static_cast<int>(n),
                   kFileNameBufferSize - 1);
        return QORA_OUTPUT_FILE_ERROR;
    }
    if (!c->output_file_name) {
        c->output_file_name = static_cast<char*>(cfg::alloc(kFileNameBufferSize, "outputfilename"));
        session_guard::note_name(c->output_file_name);
        if (!c->output_file_name) return QORA_MEMORY_ERROR;
    }
    std::memcpy(c->output_file_name, name, n + 1);
    return 0;
}

// Derives the output name by adding ".m1v" or ".m2v" to the input name, according to mpeg_version,
// so the version must be settled before the call. An output name already chosen is kept, and
// without an input name nothing happens; both return 0.
int32_t make_output_filename(EncoderContext* c) {
    if (!c || !c->input_file_name || !c->input_file_name[0]) return 0;
    if (c->output_file_name && c->output_file_name[0]) return 0;
    char name[256];
    // snprintf returns the length the whole name would have had, even when it cut the text, so the
    // test below can recognise a cut name.
    int n = std::snprintf(name, sizeof name, "%s.m%dv", c->input_file_name, c->mpeg_version);
    // A cut name could name another file, even the input: refuse instead.
    if (n < 0 || n >= kFileNameBufferSize) {
        cfg::error("qve_enc", "Output file name for %s too long", c->input_file_name);
        return QORA_OUTPUT_FILE_ERROR;
    }
    // The added ending makes the spelling differ, so what this catches is an existing file of the
    // derived name that is a link to the input.
    if (same_file(name, c->input_file_name)) {
        cfg::error("qve_enc", "Output file %s would overwrite the input", name);
        return QORA_OUTPUT_FILE_ERROR;
    }
    return set_output_filename(c, name);
}
