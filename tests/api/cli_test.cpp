// The command-line host: its arguments reach the library, bad arguments give the
// usage text, the exit status is the result code, and it needs no display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "support/decoders.h"

using namespace pelorix_test;

namespace {

std::string cli_path() { return std::string(PELORIX_BINARY_DIR) + "/tools/pelorix"; }

bool cli_available() {
    struct stat st;
    if (stat(cli_path().c_str(), &st) == 0) return true;
    if (running_under_ci()) ADD_FAILURE() << "the pelorix host is not built: " << cli_path();
    return false;
}

TEST(CommandLineHost, ExitStatusIsTheResultCode) {
    if (!cli_available()) GTEST_SKIP();
    unsetenv("DISPLAY");
    TempDir registry;
    setenv("PELORIX_REGISTRY_DIR", registry.path().c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int status;           // -2: any failure above 1
        const char* output;   // expected in the output ("" not checked)
    };
    const Case cases[] = {
        {{}, 1, "usage:"},
        {{"-Z"}, 1, "usage:"},
        {{"/nonexistent/dir/input.y4m"}, -2, ""},
        {{"with \"quote\""}, 16, "double quote"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        TempDir dir;
        int status = run_program(argv, dir.path(), &out);
        SCOPED_TRACE(out);
        if (c.status == -2) {
            EXPECT_GT(status, 1);
        } else {
            EXPECT_EQ(status, c.status);
        }
        if (c.output[0]) {
            EXPECT_NE(out.find(c.output), std::string::npos);
        }
    }
}

}  // namespace
