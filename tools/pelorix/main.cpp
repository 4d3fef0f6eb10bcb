// pelorix: command-line host of the encoder library. Hands its arguments to
// qve_EncodeCmd and exits with the result code. Messages go to standard error, so
// that standard output can carry the stream ("-" or /dev/stdout as the output name).
// With a window mode (-w) and a display the library shows its windows (the progress
// dialog, and the preview window in mode 3); without a display the progress is text
// on standard error. Ctrl-C cancels the run as the progress window's Cancel does; a
// reader of the stream that goes away ends the run with the write error instead of
// killing the host.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pelorix/encoder.h"
#include "pelorix/result.h"

namespace {

// The options of the library's command line that take an argument.
const char kOptionsWithArgument[] = "acdefgiklmnopqrsuvwxyz056789@#,.(~${";

// The letter written as the byte 0xA7 (or its UTF-8 form C2 A7) takes one as well.
bool takes_argument(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u == 0xA7 || u == 0xC2 || (c != '\0' && std::strchr(kOptionsWithArgument, c) != nullptr);
}

bool names_standard_output(const std::string& a) {
    return a == "/dev/stdout" || a == "/dev/fd/1" || a == "/proc/self/fd/1";
}

// Marks the arguments that name the output file ("-o NAME" and the second name after
// the options), the way the library's option parser reads them.
std::vector<bool> output_arguments(const std::vector<std::string>& args) {
    std::vector<bool> output(args.size(), false);
    int names = 0;
    bool options_done = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_done && a == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && a.size() > 1 && a[0] == '-') {
            for (size_t k = 1; k < a.size(); ++k) {
                if (!takes_argument(a[k])) continue;
                if (static_cast<unsigned char>(a[k]) == 0xC2 && k + 1 < a.size()) ++k;  // C2 A7
                if (k + 1 == a.size() && i + 1 < args.size()) {
                    ++i;
                    if (a[k] == 'o') output[i] = true;
                }
                break;
            }
            continue;
        }
        if (++names == 2) output[i] = true;
    }
    return output;
}

// Joins the arguments into one command-line text for qve_EncodeCmd, which separates
// arguments at blanks and groups a double-quoted argument. False when an argument
// cannot be written that way (it contains a double quote).
bool join_arguments(const std::vector<std::string>& args, std::string* text) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.find('"') != std::string::npos) {
            std::fprintf(stderr, "pelorix: argument %d contains a double quote, which cannot be passed on\n", int(i));
            return false;
        }
        if (i) text->push_back(' ');
        bool quote = a.empty() || a.find(' ') != std::string::npos;
        if (quote) text->push_back('"');
        text->append(a);
        if (quote) text->push_back('"');
    }
    return true;
}

volatile sig_atomic_t interrupted = 0;

// The installed plug-in directory, relative to the host's own place (bin/../lib/pelorix),
// when it holds an image plug-in; empty otherwise (the build tree keeps the plug-in
// beside the host, where the library looks anyway).
std::string installed_plugin_directory() {
#ifdef PELORIX_PLUGIN_RELATIVE_DIR
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string dir(exe, size_t(n));
    dir.erase(dir.find_last_of('/') + 1);
    dir += PELORIX_PLUGIN_RELATIVE_DIR;
    DIR* listing = opendir(dir.c_str());
    if (!listing) return {};
    bool found = false;
    while (dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name.rfind("SEplugin", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) found = true;
    }
    closedir(listing);
    return found ? dir : std::string();
#else
    return {};
#endif
}

void on_interrupt(int) {
    interrupted = 1;
    qve_RequestCancel();
}

void install_signal_handlers() {
    // A closed pipe becomes a failed write, which the library reports as Write_error.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // The first Ctrl-C asks the run to stop after its current picture; a second one
    // ends the process at once.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    install_signal_handlers();
    // An installed host names the installed plug-in directory first; a -@ given by the
    // user comes later and wins.
    if (args.size() > 1) {
        const std::string plugins = installed_plugin_directory();
        if (!plugins.empty()) args.insert(args.begin() + 1, {"-@", plugins});
    }

    // The library writes its messages to standard output: send them to standard error
    // and keep the original standard output apart for a stream that is written there.
    std::vector<bool> output = output_arguments(args);
    int stream_fd = -1;
    bool stream_to_stdout = false;
    for (size_t i = 1; i < args.size(); ++i)
        if (output[i] && (args[i] == "-" || names_standard_output(args[i]))) stream_to_stdout = true;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0) {
        if (stream_to_stdout && S_ISREG(st.st_mode) && (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND)) {
            // The output is opened anew and truncated: that would lose what the file holds.
            std::fprintf(stderr, "pelorix: standard output is a file opened for appending; name the output file instead\n");
            return QORA_OUTPUT_FILE_NOT_CREATABLE;
        }
        stream_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    }
    if (stream_fd >= 0) {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        // Line by line, so that messages and progress lines keep their order.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        const std::string stream_name = "/dev/fd/" + std::to_string(stream_fd);
        for (size_t i = 1; i < args.size(); ++i)
            if ((output[i] && args[i] == "-") || names_standard_output(args[i])) args[i] = stream_name;
    }

    std::string text;
    if (!join_arguments(args, &text)) return QORA_PARAMETERS_INVALID;
    int32_t r = qve_EncodeCmd(text.c_str());
    std::fflush(stdout);
    if (stream_fd >= 0) close(stream_fd);
    if (interrupted && r == QORA_INTERRUPT)
        std::fprintf(stderr, "pelorix: cancelled; the output holds the pictures coded so far, without the sequence end code\n");
    return int(r);
}
