// Command line: getopt-style options into an EncoderContext, the input and output
// names, and the two usage texts.
#include <getopt.h>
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
    "  -p <profile> (1=VCD, 2=SVCD, 3=4MBit, 4=8MBit, 6=IFrameOnly, 7=422Profile)",
    "  -r <bitrate> ",
    "  -s <search range> ",
    "  -v <speed>   \t  -g <num_of_gops_to_be_coded> ",
    "  -z <num_of_pics_to_be_coded> ",
    "  -f <frame_rate * 1000> (PAL: -f 25000 NTSC: -f 29970) ",
    "  -t  display coding time  -w  window_mode ",
    "  -x <x_size>              -y <y_size> ",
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
// naming the option and the range, instead of leaving them to the input check.
struct OptionRange {
    char letter;
    const char* name;
    int32_t low;
    int32_t high;
};

const OptionRange kOptionRanges[] = {
    {'6', "min mquant", 0, 31},
    {'7', "max mquant", 0, 31},
    {'l', "alternate scan", -1, 1},
    {'s', "search range", 0, 1024},
    {'0', "first picture", 0, 0x7fffffff},
    {'.', "intra vlc", -1, 1},
    {'f', "frame rate * 1000", 1000, 60000},
};

bool option_in_range(int ch, int32_t v) {
    for (const OptionRange& r : kOptionRanges) {
        if (r.letter != ch) continue;
        if (v >= r.low && v <= r.high) return true;
        cfg::error("qve_enc", "-%c (%s) %d out of range: %d to %d", r.letter, r.name, v, r.low, r.high);
        return false;
    }
    return true;
}

// What the parse keeps while it runs.
struct ParseState {
    int32_t gops = 0;
    bool parameter_file_read = false;
    bool reapplying = false;  // options after -a applied again over the re-read file
};

// One option of the command line. 0 to go on, 1 to stop with the full option list
// (already printed) or a refused value (message given).
int32_t apply_option(EncoderContext* c, int ch, const char* optarg, int32_t v, ParseState& st) {
    MPEG2Sequence* seq = c->sequence;
    const char* P = "Params";
    if (optarg && !option_in_range(ch, v)) return 1;
    switch (ch) {
        case 'a':
            if (st.reapplying) break;  // the run has just read it
            c->parameter_file_name = const_cast<char*>(optarg);
            if (read_parameter_file(c, seq) != 0) return 1;
            st.parameter_file_read = true;
            break;
        case 'b':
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
        case 'f': c->input_format.frame_rate = v; break;
        case 'g':
            st.gops = v;
            cfg::info(P, "Number of GOPs = %d", v);
            break;
        case 'i':
            c->input_format.interlace_mode = v;
            cfg::info(P, "Interlaced %d", v);
            break;
        case 'j': break;
        case 'k':
            c->log_file_name = const_cast<char*>(optarg);
            cfg::info(P, "Logfile = %s", optarg);
            break;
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
            c->speed_flags = static_cast<uint32_t>(v);
            cfg::info(P, "Fast Encoding %d", v);
            break;
        case 'w': c->window_mode = v; break;
        case 'x':
            c->input_format.width = v;
            c->input_format.chroma_width = int32_t((int64_t(v) + 1) / 2);  // planar files round odd sizes up
            cfg::info(P, "Horizontal Size: %d", v);
            break;
        case 'y':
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
    optind = 0;
    int32_t v = 0;
    ParseState st;
    for (;;) {
        optarg = nullptr;
        int ch = getopt(argc, args.data(), kOptionString);
        if (ch == -1) break;
        if (optarg) v = parse_option_number(optarg);
        if (ch == static_cast<unsigned char>(kSectionSign)) ch = kSectionSign;
        if (apply_option(c, ch, optarg, v, st) != 0) return 1;
        if (ch == 'a') {
            kept.items.clear();
        } else if (st.parameter_file_read) {
            kept.items.push_back({ch, optarg != nullptr, optarg ? optarg : "", v});
        }
    }

    std::vector<const char*> names;
    for (int32_t i = optind; i < argc && names.size() < 2; ++i) names.push_back(args[i]);
    if (apply_names(c, names) != 0) return 1;
    apply_gops(c, st.gops);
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
