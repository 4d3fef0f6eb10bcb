/* Every public header compiles as C, and a few exports can be called from C. */
#include <stdio.h>
#include <string.h>

#include "pelorix/convert.h"
#include "pelorix/encoder.h"
#include "pelorix/foundation.h"
#include "pelorix/guid.h"
#include "pelorix/push_encoder.h"
#include "pelorix/qvebuf.h"
#include "pelorix/analysis.h"
#include "pelorix/file_input.h"
#include "pelorix/result.h"
#include "pelorix/sequence_params.h"
#include "pelorix/ui.h"

int main(void)
{
    int failures = 0;
    if (strcmp(qoraGetLastErrorMsg(QORA_SUCCESS), "Success") != 0) {
        fprintf(stderr, "qoraGetLastErrorMsg(0) is wrong\n");
        ++failures;
    }
    if (IsLittleEndian() != 1) {
        fprintf(stderr, "IsLittleEndian is not 1\n");
        ++failures;
    }
    if (CheckCPUs() < 1) {
        fprintf(stderr, "CheckCPUs is below 1\n");
        ++failures;
    }
    if (zent_SetLogLevel(-1) != 0) {
        fprintf(stderr, "zent_SetLogLevel does not return 0\n");
        ++failures;
    }
    {
        char buffer[8];
        /* A key that does not exist gives the default and -1. */
        if (getRegistryKeyInt("SOFTWARE\\Pelorix C test\\none", "none", 17) != 17 ||
            getRegistryKeyString("SOFTWARE\\Pelorix C test\\none", "none", buffer, sizeof buffer) != -1) {
            fprintf(stderr, "registry reads of a missing key are wrong\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
