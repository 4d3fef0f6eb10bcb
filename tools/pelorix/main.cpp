// pelorix: command-line host of the encoder library. Hands its arguments to
// qve_EncodeCmd and exits with the result code. Messages go to standard error, so
// that standard output can carry the stream ("-" or /dev/stdout as the output name).
// With a window mode (-w) and a display the library shows its windows (the progress
// dialog, and the preview window in mode 3); without a display the progress is text
// on standard error. Ctrl-C cancels the run as the progress window's Cancel does; a
// reader of the stream that goes away ends the run with the write error instead of
// killing the host. A run that failed before it coded a picture leaves no output file.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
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
volatile sig_atomic_t signals_seen = 0;
timespec first_signal{};

// Ctrl-C (SIGINT) or SIGTERM asks the run to stop after its current picture. Another one
// ends the process at once, but only when a person could have sent it: a second signal a
// second or more after the first, or a third. A program that signals the process and
// then its process group (timeout does) delivers two at once, which count as one.
void on_interrupt(int sig) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (signals_seen == 0) {
        first_signal = now;
        signals_seen = 1;
        interrupted = 1;
        qve_RequestCancel();
        return;
    }
    signals_seen = signals_seen + 1;
    const long long since_ms = (now.tv_sec - first_signal.tv_sec) * 1000LL + (now.tv_nsec - first_signal.tv_nsec) / 1000000;
    if (since_ms >= 1000 || signals_seen >= 3) {
        signal(sig, SIG_DFL);
        raise(sig);  // delivered when the handler returns: the process ends by the signal
    }
}

void install_signal_handlers() {
    // A closed pipe becomes a failed write, which the library reports as Write_error.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    install_signal_handlers();
    // Plug-ins: the library looks in the directory given with -@, then in this host's own
    // directory and the installed plug-in directory beside the library, then in
    // SE_LIBRARY_PATH.

    // Keep the original standard output apart for a stream that is written there, and
    // point descriptor 1 at standard error, so that no text of any module can mix into
    // the stream (the library's own messages already go to standard error).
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
