/* A program built against an installed Pelorix (its headers and pkg-config file):
   checks a few exports, then writes a short YUV4MPEG2 file of moving, textured
   pictures for the installed command-line host to encode. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelorix/encoder.h>
#include <pelorix/foundation.h>
#include <pelorix/result.h>

enum { W = 176, H = 144, PICTURES = 8 };

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "in.y4m";
    if (qve_EncoderDllVersion() != PELORIX_ENCODER_VERSION) {
        fprintf(stderr, "version %d, header says %d\n", (int)qve_EncoderDllVersion(), PELORIX_ENCODER_VERSION);
        return 1;
    }
    if (strcmp(qoraGetLastErrorMsg(QORA_WRITE_ERROR), "Write_error") != 0) {
        fprintf(stderr, "qoraGetLastErrorMsg(6) is \"%s\"\n", qoraGetLastErrorMsg(QORA_WRITE_ERROR));
        return 1;
    }
    FILE* f = fopen(name, "wb");
    if (!f)
        return 1;
    fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", W, H);
    static unsigned char y[W * H], c[W * H / 4];
    unsigned seed = 12345;
    for (int k = 0; k < PICTURES; ++k) {
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                double v = 128.0 + 50.0 * sin((x + 2 * k) * 0.21) * cos((r + k) * 0.17);
                v += (((x + 3 * k) / 8 + r / 8) % 2) ? 14.0 : -14.0;
                seed = seed * 1103515245u + 12345u;
                v += (double)((seed >> 16) % 9) - 4.0; /* noise */
                if (x >= 20 + 5 * k && x < 60 + 5 * k && r >= 30 && r < 60)
                    v = 220.0; /* a moving edge */
                y[r * W + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        fputs("FRAME\n", f);
        fwrite(y, 1, sizeof y, f);
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < W * H / 4; ++i)
                c[i] = (unsigned char)(p ? 128 + (i / (W / 2)) % 40 : 100 + (i % (W / 2)) / 3);
            fwrite(c, 1, sizeof c, f);
        }
    }
    return fclose(f) == 0 ? 0 : 1;
}
