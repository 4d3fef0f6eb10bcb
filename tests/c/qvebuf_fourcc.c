/* A C host of the buffer family names its frames' FourCC with the buffer family's own
 * header alone. */
#include <stdio.h>

#include "pelorix/qvebuf.h"

int main(void)
{
    const uint32_t i420 = PELORIX_FOURCC('I', '4', '2', '0');
    if (i420 != 0x30323449u) {
        fprintf(stderr, "PELORIX_FOURCC('I', '4', '2', '0') is 0x%08x\n", (unsigned)i420);
        return 1;
    }
    return 0;
}
