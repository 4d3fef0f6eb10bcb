// Command line: getopt-style options into an EncoderContext, the input and output
// names, and the two usage texts.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/session_guard.h"
#include "config/encoder_context.h"
#include "config/support.h"

namespace {

// The option letter written as the byte 0xA7 (Windows-1252); a UTF-8 shell sends
// it as the two bytes C2 A7.
constexpr char kSectionSign = static_cast<char>(0xA7);

const char kOptionString[] =
    "?a:bc:d:e:f:g:hi:j:k:l:m:n:o:p:q:r:s:tu:v:w:x:y:z:0:12345:6:7:8:9:@:#:,:.:(:~:$:\xA7:{:";

bool takes_argument(char letter) {
    const char* p = std::strchr(kOptionString, letter);
    return letter != ':' && p && p[1] == ':';
}

// Rewrites the UTF-8 form of the 0xA7 option letter inside an option cluster.
// Returns false when nothing had to change.
bool normalise_cluster(const char* arg, std::string& out) {
    if (!arg || arg[0] != '-' || arg[1] == '-' || arg[1] == '\0') return false;
    out.assign(arg);
    for (size_t i = 1; i < out.size(); ++i) {
        if (static_cast<unsigned char>(out[i]) == 0xC2 && i + 1 < out.size() &&
            static_cast<unsigned char>(out[i + 1]) == 0xA7) {
            out.erase(i, 1);
            out[i] = kSectionSign;
            return true;  // the letter takes an argument: the rest is its text
        }
        if (takes_argument(out[i])) return false;  // the rest is an argument
    }
    return false;
}

const char* const kUsageLines[] = {
    "",
    "",
    "usage: qve_encoder [options] [inputfile] or qve_encoder -a [parfile] ",
    "options:",
    "  -h help",
    "  -u <CPU/MMX Mode> (0=none, 1=MMX, 2=SSE, 3=3DNow, 4=SSE2)",
    "  -1  MPEG-1 \t  -2  MPEG-2 \t  -3  MPEG-4 transcode (no_intra_b) ",
    "  -4  MPEG-4  ",
    "  -a <parfile> ",
    "  -b  bottom field first",
    "  -e <estimation> 0=no vecs, 1=full, 2=half pel",
    "  -i <interlaced mode> (0=progressive, 1=frame, 2=field, 3=fastframe)",
    "  -k <logfile>             -@ <plugin_path> ",
    "  -l <alternate_scan> ",
    "  -n  I Frame Dist         -m  P Frame Dist",
    "  -p <profile> (1=VCD, 2=SVCD, 3=DVD, 4=4MBit, 5=8MBit, 11=IFrameOnly, 12=422Profile)",
    "  -r <bitrate in bit/s> (0=automatic) ",
    "  -s <search range> ",
    "  -v <speed>   \t  -g <num_of_gops_to_be_coded> ",
    "  -z <num_of_pics_to_be_coded> ",
    "  -f <frame_rate * 1000> (PAL: -f 25000 NTSC: -f 29970) ",
    "  -t  display coding time  -w  window_mode ",
    "  -x <x_size>              -y <y_size> ",
    "  -c <chroma format> (420, 422)   -o <outputfile> ",
    "  -0 <first picture>       -5 <rate control> (0=CBR, 1..2=VBR, 3=fixed quant)",
    "  -6 <min mquant>          -7 <max mquant> (0..31)",
    "  -8 <max quant index> (16, 32, 48, 64)   -9 <threads> (1..64, 1=one thread)",
};

int32_t profile_and_level_for_option(int32_t v) {
    switch (v) {
        case 1: return 0x4A;
        case 2: return 0x48;
        case 3: return 0x46;
        case 4: return 0x44;
        case 5: return 0x14;
        case 6: return 0x85;
        default: return 0;
    }
}

}  // namespace

std::string usage_text() {
    std::string text;
    const size_t n = sizeof kUsageLines / sizeof kUsageLines[0];
    for (size_t i = 0; i < n; ++i) {
        if (i) text += '\n';
        text += kUsageLines[i];
    }
    text += '\n';
    return text;
}

void print_short_usage() {
    cfg::info("qve_enc", "%s", "\n\nusage: qve_encoder [options] [inputfile] or qve_encoder -a [parfile] \nUse -h for help\n");
}

void print_usage() { cfg::info("qve_enc", "%s", usage_text().c_str()); }

int32_t parse_option_number(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int32_t>(v);
}

namespace {

// Options the encoder cannot code outside a range: the command line refuses them,
// naming the option and the range, instead of leaving them to the input check (which
// would correct some of them silently) or to a later, less clear failure. Their
// arguments must be whole numbers: a word or a number with a unit is refused too.
struct OptionRange {
    char letter;
    const char* name;
    int32_t low;
    int32_t high;
    const char* range;  // the range as the message states it (null: "low to high")
    bool zero_too;      // 0 is accepted as well (the automatic value)
};

const OptionRange kOptionRanges[] = {
    {'6', "min mquant", 0, 31, nullptr, false},
    {'7', "max mquant", 0, 31, nullptr, false},
    {'l', "alternate scan", -1, 1, nullptr, false},
    {'s', "search range", 0, 1024, nullptr, false},
    {'0', "first picture", 0, 0x7fffffff, nullptr, false},
    {'.', "intra vlc", -1, 1, nullptr, false},
    {'f', "frame rate * 1000", 1000, 60000, nullptr, false},
    {'n', "GOP length", 1, 500, nullptr, false},
    {'m', "P frame distance", 0, 100, nullptr, false},
    {'i', "interlaced mode", 0, 5, nullptr, false},
    {'u', "CPU mode", 0, 4, nullptr, false},
    {'w', "window mode", 0, 3, nullptr, false},
    {'9', "number of cpus / threads", 1, 64, nullptr, false},
    {'r', "bit rate in bit/s", 1000, 0x7fffffff, "0 (automatic) or 1000 to 2147483647", true},
    {'c', "chroma format", 420, 422, "420 or 422", false},
    {'v', "speed bits", -1, 0x7ffff, "-1 (automatic) or a sum of the bits 1, 2, 4, ... 262144", false},
};

// The profile numbers apply_profile knows (0: none).
bool known_profile(int32_t v) {
    if (v >= 0 && v <= 19) return true;
    for (int32_t p : {31, 51, 52, 99, 101, 102})
        if (v == p) return true;
    return false;
}

enum class Number { kWhole, kNotANumber, kBeyond32Bits };

// A whole decimal number with blanks around it and one sign.
Number strict_number(const char* text, int32_t* value) {
    if (!text) return Number::kNotANumber;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return Number::kNotANumber;
    long long v = 0;
    bool beyond = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) {
            beyond = true;
            v = static_cast<long long>(INT_MAX) + 1;
        }
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return Number::kNotANumber;
    if (negative) v = -v;
    if (beyond || v > INT_MAX || v < INT_MIN) return Number::kBeyond32Bits;
    *value = static_cast<int32_t>(v);
    return Number::kWhole;
}

bool option_in_range(int ch, const char* text, int32_t v) {
    if (ch == 'p') {
        // A word keeps its old meaning (an error, then profile 0); a number must name a profile.
        if (!text || text[0] < '0' || text[0] > '9' || known_profile(v)) return true;
        cfg::error("qve_enc", "-p (profile) %d unknown: 0 to 19, 31, 51, 52, 99, 101 or 102", v);
        return false;
    }
    for (const OptionRange& r : kOptionRanges) {
        if (r.letter != ch) continue;
        char range[64];
        if (r.range)
            std::snprintf(range, sizeof range, "%s", r.range);
        else
            std::snprintf(range, sizeof range, "%d to %d", r.low, r.high);
        int32_t n = 0;
        const Number kind = strict_number(text, &n);
        if (kind == Number::kNotANumber) {
            cfg::error("qve_enc", "-%c (%s) needs a number, not \"%s\": %s", r.letter, r.name, text ? text : "", range);
            return false;
        }
        if (kind == Number::kBeyond32Bits) {
            cfg::error("qve_enc", "-%c (%s) %s out of range: %s", r.letter, r.name, text, range);
            return false;
        }
        const bool ok = r.letter == 'c' ? (n == 420 || n == 422) : ((n >= r.low && n <= r.high) || (r.zero_too && n == 0));
        if (ok) return true;
        cfg::error("qve_enc", "-%c (%s) %d out of range: %s", r.letter, r.name, n, range);
        return false;
    }
    return true;
}

// Options whose value the end of the parse checks against the others, and the input
// options that an input file's own header may override (said when it does).
struct GivenOptions {
    bool width = false, height = false, frame_rate = false, interlace = false, bottom_first = false, chroma = false;
    bool speed = false;
    int32_t width_v = 0, height_v = 0, frame_rate_v = 0, interlace_v = 0, chroma_v = 0;
    uint32_t speed_v = 0;
};

// What the parse keeps while it runs.
struct ParseState {
    int32_t gops = 0;
    GivenOptions given;
    bool parameter_file_read = false;
    bool reapplying = false;  // options after -a applied again over the re-read file
};

// One option of the command line. 0 to go on, 1 to stop with the full option list
// (already printed) or a refused value (message given).
int32_t apply_option(EncoderContext* c, int ch, const char* optarg, int32_t v, ParseState& st) {
    MPEG2Sequence* seq = c->sequence;
    const char* P = "Params";
    if (optarg && !option_in_range(ch, optarg, v)) return 1;
    switch (ch) {
        case 'a':
            if (st.reapplying) break;  // the run has just read it
            c->parameter_file_name = const_cast<char*>(optarg);
            if (read_parameter_file(c, seq) != 0) return 1;
            st.parameter_file_read = true;
            // The file sets the scan type and the frame rate over earlier options.
            st.given.interlace = st.given.frame_rate = false;
            break;
        case 'b':
            st.given.bottom_first = true;
            c->input_format.top_field_first = 0;
            cfg::info(P, "Bottom Field First");
            break;
        case 'c':
            c->input_format.chroma_format = v;
            if (v == 422) seq->sequence_extension->chroma_format = 2;
            cfg::info(P, "Color Format = %d", c->input_format.chroma_format);
            break;
        case 'd':
            c->log_flags = v;
            cfg::info(P, "Logging = %d", v);
            break;
        case 'e':
            cfg::info(P, "Motion Estimation %d", v);
            set_motion_estimation_mode(c, v);
            break;
        case 'f':
            st.given.frame_rate = true;
            st.given.frame_rate_v = v;
            c->input_format.frame_rate = v;
            break;
        case 'g':
            st.gops = v;
            cfg::info(P, "Number of GOPs = %d", v);
            break;
        case 'i':
            st.given.interlace = true;
            st.given.interlace_v = v;
            c->input_format.interlace_mode = v;
            cfg::info(P, "Interlaced %d", v);
            break;
        case 'j': break;
        case 'k': {
            // The log is opened with the first message of the run: a place where it cannot
            // be made would lose it without a word.
            std::string dir(optarg);
            const size_t slash = dir.find_last_of('/');
            dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
            struct stat st_dir;
            if (!optarg[0] || stat(dir.c_str(), &st_dir) != 0 || !S_ISDIR(st_dir.st_mode)) {
                cfg::error("qve_enc", "-k (log file) %s: the directory %s does not exist", optarg, dir.c_str());
                return 1;
            }
            struct stat st_file;
            if (stat(optarg, &st_file) == 0 && S_ISDIR(st_file.st_mode)) {
                cfg::error("qve_enc", "-k (log file) %s is a directory", optarg);
                return 1;
            }
            if (access(dir.c_str(), W_OK) != 0 && access(optarg, W_OK) != 0) {
                cfg::error("qve_enc", "-k (log file) %s: the directory %s cannot be written", optarg, dir.c_str());
                return 1;
            }
            c->log_file_name = const_cast<char*>(optarg);
            cfg::info(P, "Logfile = %s", optarg);
            break;
        }
        case 'l':
            c->alternate_scan = v;
            cfg::info("qve_enc", "-l (alternate scan) %d", v);
            break;
        case 'm':
            c->M = v;
            cfg::info(P, "M ( P Dist )  = %d", v);
            break;
        case 'n':
            c->N = v;
            cfg::info(P, "N ( GOP Length )  = %d", v);
            break;
        case 'o':
            if (set_output_filename(c, optarg) != 0) return 1;
            break;
        case 'p':
            c->profile = v;
            if (!optarg || optarg[0] < '0' || optarg[0] > '9')
                cfg::error("qve_enc", "-p (profile) needs number");
            else
                cfg::info("qve_enc", "-p (profile) %d", v);
            apply_profile(c);
            break;
        case 'q': debug_start_picture = v; break;
        case 'r':
            c->bit_rate = v;
            cfg::info(P, "bitrate = %d", v);
            break;
        case 's':
            c->search_area = v;
            cfg::info(P, "Motion Search Area = %d", v);
            break;
        case 't': c->timing = 1; break;
        case 'u':
            c->cpu_mode = v;
            cfg::info(P, "MMX-Mode = %d", v);
            break;
        case 'v':
            st.given.speed = true;
            st.given.speed_v = static_cast<uint32_t>(v);
            c->speed_flags = static_cast<uint32_t>(v);
            cfg::info(P, "Fast Encoding %d", v);
            break;
        case 'w': c->window_mode = v; break;
        case 'x':
            st.given.width = true;
            st.given.width_v = v;
            c->input_format.width = v;
            c->input_format.chroma_width = int32_t((int64_t(v) + 1) / 2);  // planar files round odd sizes up
            cfg::info(P, "Horizontal Size: %d", v);
            break;
        case 'y':
            st.given.height = true;
            st.given.height_v = v;
            c->input_format.height = v;
            c->input_format.chroma_height = int32_t((int64_t(v) + 1) / 2);
            cfg::info(P, "Vertical Size: %d", v);
            break;
        case 'z': c->picture_count = v; break;
        case '0': c->first_picture = v; break;
        case '1': c->mpeg_version = 1; break;
        case '2': c->mpeg_version = 2; break;
        case '3':
            c->mpeg_version = 3;
            c->no_intra_b = 1;
            cfg::info(P, "No Intra B");
            break;
        case '4':
            c->mpeg_version = 4;
            cfg::info(P, "MPEG4");
            break;
        case '5':
            c->rc_mode = v;
            cfg::info(P, "VBR (Variable Bitrate) Coding Mode %d", v);
            break;
        case '6':
            c->min_mquant = v;
            cfg::info(P, "min mquant = %d", v);
            break;
        case '7':
            c->max_mquant = v;
            cfg::info(P, "max mquant = %d", v);
            break;
        case '8':
            // Corrected here to what the quantisers can process (16, 32, 48 or 64),
            // in the context and process-wide alike, so that the run goes on with it.
            cfg::info(P, "max quant index = %d", v);
            if (safe_max_quant_index(v) != v) {
                cfg::warning("qve_enc", "-8 (max quant index) %d out of range (16, 32, 48 or 64), using %d", v,
                             safe_max_quant_index(v));
                v = safe_max_quant_index(v);
            }
            c->max_quant_index = v;
            max_quant_index = v;
            break;
        case '9':
            c->cpu_count = v;
            cfg::info(P, "number of cpus / threads = %d", v);
            break;
        case '@': {
            size_t n = std::strlen(optarg);
            if (n >= sizeof plugin_path) {
                cfg::error("qve_enc", "Plug-in path too long (%d characters, at most %d)", static_cast<int>(n),
                           static_cast<int>(sizeof plugin_path) - 1);
                return 1;
            }
            std::memcpy(plugin_path, optarg, n + 1);
            break;
        }
        case '#':
            test_mode = v;
            cfg::info(P, "test mode = %d", v);
            break;
        case ',':
            c->scene_cut_detection = v;
            cfg::info(P, "scene_cut_detection = %d", v);
            break;
        case '.':
            seq->picture_coding_extension->intra_vlc_format = v;
            cfg::info(P, "intra vlc = %d", seq->picture_coding_extension->intra_vlc_format);
            break;
        case '(':
            compatibility_mode = v;
            c->compatibility_mode = v;
            cfg::info("qve_enc", "Using Compatibility Mode %d", v);
            break;
        case '$':
            seq->sequence_header->load_non_intra_quantiser_matrix = v;
            cfg::info(P, "LoadNonIntraQuantMatrix = %d", seq->sequence_header->load_non_intra_quantiser_matrix);
            break;
        case kSectionSign:
            seq->sequence_header->load_intra_quantiser_matrix = v;
            cfg::info(P, "LoadIntraQuantMatrix = %d", seq->sequence_header->load_intra_quantiser_matrix);
            break;
        case '{':
            seq->sequence_extension->profile_and_level_indication = profile_and_level_for_option(v);
            cfg::info(P, "ProfileAndLevel = %d (0x%x)", v, v);
            break;
        default:  // '?', 'h', '~' and anything getopt did not accept
            print_usage();
            return 1;
    }
    return 0;
}

// The options that followed the last -a of a command line, kept so that a run which
// reads the parameter file again (after the input's own format) applies them over it.
struct OptionsAfterFile {
    const EncoderContext* context = nullptr;
    const char* parameter_file_name = nullptr;
    struct Item {
        int ch;
        bool has_argument;
        std::string argument;
        int32_t v;
    };
    std::vector<Item> items;
    std::vector<std::string> names;  // input and output names after the options
};
OptionsAfterFile options_after_file;

// The input options of the last command line and the context it filled.
const EncoderContext* given_context = nullptr;
GivenOptions given_options;

// True when the last parse stopped at -h, -? or -~ (help that was asked for), not at an
// option it could not take.
bool help_asked = false;

// Checks of values against other options, once every option is known. 0, or 1 with the
// message given.
int32_t check_option_combinations(const EncoderContext* c, const GivenOptions& g) {
    if (g.frame_rate && frame_rate_code_for(g.frame_rate_v, c->mpeg_version) == 0) {
        // The input check would code it at 30 Hz with the rate control's budget for the
        // rate asked for.
        if (c->mpeg_version == 2)
            cfg::error("qve_enc",
                       "-f (frame rate * 1000) %d is not a rate MPEG-2 can code: 23976, 24000, 25000, 29970, 30000, "
                       "50000, 59940 or 60000",
                       g.frame_rate_v);
        else
            cfg::error("qve_enc",
                       "-f (frame rate * 1000) %d is not a rate MPEG-1 can code: 1000, 5000, 10000, 12000, 15000, "
                       "23976, 24000, 25000, 29970, 30000, 50000, 59940 or 60000",
                       g.frame_rate_v);
        return 1;
    }
    // Speed bits 512 and 1024 (no intra reconstruction) are taken without effect: a
    // reference built without them would drift from every decoder. Say so instead of
    // letting the user believe the run is faster.
    if (g.speed && g.speed_v != 0xFFFFFFFFu && (g.speed_v & 0x600u))
        cfg::warning("qve_enc",
                     "-v (speed bits) %u: the bits 512 and 1024 (intra blocks not reconstructed) have no effect; "
                     "every picture is reconstructed as a decoder reconstructs it",
                     g.speed_v);
    return 0;
}

int32_t apply_names(EncoderContext* c, const std::vector<const char*>& names) {
    if (names.empty()) return 0;
    const char* input = names[0];
    size_t n = std::strlen(input);
    if (n >= static_cast<size_t>(kFileNameBufferSize)) {
        cfg::error("qve_enc", "Input file name too long (%d characters, at most %d)", static_cast<int>(n),
                   kFileNameBufferSize - 1);
        return 1;
    }
    // A buffer made earlier (by the parameter file) is reused.
    if (!c->input_file_name) {
        c->input_file_name = static_cast<char*>(cfg::alloc(kFileNameBufferSize, "infilename"));
        session_guard::note_name(c->input_file_name);
    }
    if (!c->input_file_name) return 1;
    std::memcpy(c->input_file_name, input, n + 1);
    if (names.size() > 1) {
        if (set_output_filename(c, names[1]) != 0) return 1;
    } else if (make_output_filename(c) != 0) {
        return 1;
    }
    return 0;
}

void apply_gops(EncoderContext* c, int32_t gops) {
    if (!gops) return;
    long long pictures = static_cast<long long>(gops) * c->N;
    c->picture_count = pictures > INT_MAX ? INT_MAX : (pictures < INT_MIN ? INT_MIN : static_cast<int32_t>(pictures));
}

}  // namespace

bool command_line_asked_for_help() { return help_asked; }

void report_input_overrides(const EncoderContext* c) {
    if (!c || c != given_context) return;
    const GivenOptions& g = given_options;
    const ImageFormatInfo& f = c->input_format;
    if (g.width && f.width != g.width_v)
        cfg::warning("qve_enc", "-x %d is not used: the input file gives the width %d", g.width_v, f.width);
    if (g.height && f.height != g.height_v)
        cfg::warning("qve_enc", "-y %d is not used: the input file gives the height %d", g.height_v, f.height);
    if (g.frame_rate && f.frame_rate != g.frame_rate_v)
        cfg::warning("qve_enc", "-f %d is not used: the input file gives the frame rate %d", g.frame_rate_v,
                     f.frame_rate);
    if (g.interlace && f.interlace_mode != g.interlace_v)
        cfg::warning("qve_enc", "-i %d is not used: the input file says %s (a parameter file's scan type overrides it)",
                     g.interlace_v, f.interlace_mode > 0 ? "interlaced" : "progressive");
    if (g.bottom_first && f.top_field_first != 0)
        cfg::warning("qve_enc", "-b is not used: the input file gives the top field first");
}

int32_t reapply_options_after_parameter_file(EncoderContext* c) {
    OptionsAfterFile& kept = options_after_file;
    if (!c || !c->sequence || kept.context != c || !c->parameter_file_name ||
        kept.parameter_file_name != c->parameter_file_name)
        return 0;
    ParseState st;
    st.reapplying = true;
    for (const OptionsAfterFile::Item& item : kept.items)
        if (apply_option(c, item.ch, item.has_argument ? item.argument.c_str() : nullptr, item.v, st) != 0) return 1;
    std::vector<const char*> names;
    for (const std::string& n : kept.names) names.push_back(n.c_str());
    if (apply_names(c, names) != 0) return 1;
    apply_gops(c, st.gops);
    return 0;
}

extern "C" PELORIX_API int32_t qve_EncoderOptionsFromArg(int32_t argc, char** argv, EncoderContext* c) {
    if (!c || !c->sequence || !c->sequence->sequence_header || argc < 1 || !argv) return 1;
    // The vector ends at its first null entry, whatever count the host gave (the parser
    // would read through a null argument).
    for (int32_t i = 0; i < argc; ++i)
        if (!argv[i]) {
            argc = i;
            break;
        }
    if (argc < 1) return 1;

    // getopt reorders the vector it parses: parse a copy whose entries point at the
    // caller's texts (or at the normalised form of a cluster).
    std::vector<std::string> normalised(static_cast<size_t>(argc));
    std::vector<char*> args(static_cast<size_t>(argc) + 1, nullptr);
    for (int32_t i = 0; i < argc; ++i) {
        args[i] = argv[i];
        if (i > 0 && normalise_cluster(argv[i], normalised[i])) args[i] = normalised[i].data();
    }

    OptionsAfterFile& kept = options_after_file;
    kept = OptionsAfterFile{};
    given_context = nullptr;
    help_asked = false;
    optind = 0;
    int32_t v = 0;
    ParseState st;
    for (;;) {
        optarg = nullptr;
        optopt = 0;
        int ch = getopt(argc, args.data(), kOptionString);
        if (ch == -1) break;
        if (optarg) v = parse_option_number(optarg);
        if (ch == static_cast<unsigned char>(kSectionSign)) ch = kSectionSign;
        // getopt gives '?' for -? itself and for an option it cannot take (then naming it in optopt).
        help_asked = ch == 'h' || ch == '~' || (ch == '?' && optopt == 0);
        if (apply_option(c, ch, optarg, v, st) != 0) return 1;
        help_asked = false;
        if (ch == 'a') {
            kept.items.clear();
        } else if (st.parameter_file_read) {
            kept.items.push_back({ch, optarg != nullptr, optarg ? optarg : "", v});
        }
    }

    std::vector<const char*> names;
    for (int32_t i = optind; i < argc; ++i) names.push_back(args[i]);
    if (names.size() > 2) {
        cfg::error("qve_enc", "a third file name %s is not used: give the input file and at most one output file",
                   names[2]);
        return 1;
    }
    if (apply_names(c, names) != 0) return 1;
    apply_gops(c, st.gops);
    if (check_option_combinations(c, st.given) != 0) return 1;
    given_context = c;
    given_options = st.given;
    // The run reads the file again once the input's own format is known (so that the
    // file's scan type, frame rate and structure hold) and then applies these options
    // over it again, so that options after -a still override the file.
    if (st.parameter_file_read) {
        kept.context = c;
        kept.parameter_file_name = c->parameter_file_name;
        for (const char* n : names) kept.names.emplace_back(n);
    }
    return 0;
}
