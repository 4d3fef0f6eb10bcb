/* A host written from the installed headers alone, as an outside program is: a table of
   runs over the callback interface (the options record, input of unknown length, planes
   the host hands over, speed bits), each stream decoded by ffmpeg and mpeg2dec.
   The library must keep standard output clean: this program writes nothing there, and
   the install test checks that it stays empty. Usage: host_table <work directory>. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelorix/encoder.h>
#include <pelorix/result.h>

/* Both names are read by every case: the stream files go into work_dir, and failures only ever
   grows, so main can turn it into the exit status once the whole table has run. */
static const char *work_dir = ".";
static int failures = 0;

/* Reports a failed condition and carries on, so one run shows the failures of all cases. The
   condition is evaluated exactly once, which is why library calls can stand inside it. The message
   arguments are required, because they are passed straight to fprintf as its format and values. */
#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                  \
            fputc('\n', stderr);                                           \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* ---- the host's pictures: moving texture, an edge and noise -------------------------- */

static int width, height;          /* display size */
static int source_pictures;        /* pictures the source can deliver (numbered from 1) */
static int hand_over;              /* 1: planes of the host's own, 0: fill the library's */
static int16_t *host_plane[3];     /* the host's planes (documented size) */
static uint8_t *host_copy[3];      /* what they held when handed over */
static size_t host_size[3];
/* planes_filled says that host_copy holds a picture to compare with; planes_changed is set by
   get_video when that comparison fails and is checked after the run. run_case clears both, so no
   case is compared with the planes of the one before. */
static int planes_changed, planes_filled;

/* Rounds the width up to whole macroblocks of 16: 200 gives 215 / 16 = 13, so 208, while 176 stays
   176. It reads the global width, which must be set first. */
static int coded_width(void) { return (width + 15) / 16 * 16; }

/* Computes one sample of picture k (counted from 0) from its arguments and the global height
   alone, with no stored state. decode_ffmpeg relies on this: it calls the function again to get
   the source picture instead of keeping a copy, so any change here must stay deterministic. */
static uint8_t sample(int plane, int k, int x, int y)
{
    /* The unsigned multipliers make the products wrap instead of overflowing as signed integers
       would. The hash gives noise that depends on position and picture yet repeats from call to
       call. */
    unsigned h = (unsigned)(x * 73856093u) ^ (unsigned)(y * 19349663u) ^ (unsigned)(k * 83492791u);
    double v;
    if (plane == 0) {
        v = 128.0 + 55.0 * sin((x + 3 * k) * 0.19) * cos((y + 2 * k) * 0.13);
        /* A checkerboard of 8 x 8 squares, sliding left by 2 samples a picture, while the wave
           above moves left by 3 and up by 2. The parts of the picture therefore do not share one
           motion. */
        v += (((x + 2 * k) / 8 + y / 8) % 2) ? 12.0 : -12.0;
        /* The bright block moves right by 4 samples a picture. With height 144 and k = 1 it covers
           columns 20 to 59 and rows 36 to 71. */
        if (x >= 16 + 4 * k && x < 56 + 4 * k && y >= height / 4 && y < height / 2)
            v = 215.0;
        /* Adds -3 to 3, also on the bright block, whose samples therefore lie between 212 and 218. */
        v += (double)(h % 7) - 3.0;
    } else {
        /* Chroma does not depend on y: it is a pattern of vertical stripes sliding by one sample a
           picture, around 110 for plane 1 and 140 for plane 2. */
        v = (plane == 1 ? 110.0 : 140.0) + 20.0 * sin((x + k) * 0.3 + plane);
    }
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* Writes whole lines of stride samples, repeating the last picture column w - 1 in the padding.
   For a width of 200 and a stride of 208, columns 200 to 207 repeat column 199. No line beyond the
   given count is touched. */
static void fill(int16_t *p, int stride, int lines, int w, int plane, int k)
{
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < stride; ++x)
            p[(size_t)y * stride + x] = sample(plane, k, x < w ? x : w - 1, y);
}

/* Input callback. Pictures are requested by number from 1, and a nonzero return ends the input,
   which is how a run of unknown length learns where to stop. With 30 source pictures, request 31
   returns 1 and leaves the planes and pointers alone. */
static int32_t get_video(EncoderContext *ctx, int32_t picture, int16_t **y, int16_t **u, int16_t **v)
{
    (void)ctx;
    if (picture < 1 || picture > source_pictures)
        return 1; /* the end of the input */
    const int k = picture - 1;
    const int stride = coded_width(), cstride = stride / 2;
    const int clines = (height + 1) / 2, cw = (width + 1) / 2;
    if (hand_over) {
        /* Planes of the documented size: the picture's lines only, each as long as a
           coded line (the width in whole macroblocks). */
        for (int i = 0; i < 3; ++i) {
            /* The planes are compared just before they are refilled, so a difference was made
               after the previous picture was handed over. planes_filled skips the first request,
               when there is no earlier picture to compare. */
            if (planes_filled && memcmp(host_copy[i], host_plane[i], host_size[i]) != 0) {
                if (getenv("HT_DEBUG")) {
                    size_t b = 0;
                    while (b < host_size[i] && ((uint8_t *)host_plane[i])[b] == host_copy[i][b]) ++b;
                    fprintf(stderr, "plane %d changed at byte %zu of %zu (picture %d)\n", i, b, host_size[i], (int)picture);
                }
                planes_changed = 1;
            }
        }
        fill(host_plane[0], stride, height, width, 0, k);
        fill(host_plane[1], cstride, clines, cw, 1, k);
        fill(host_plane[2], cstride, clines, cw, 2, k);
        /* The copy must be taken after all three planes are filled and before the callback
           returns; it is what the next request compares with. */
        for (int i = 0; i < 3; ++i)
            memcpy(host_copy[i], host_plane[i], host_size[i]);
        planes_filled = 1;
        *y = host_plane[0];
        *u = host_plane[1];
        *v = host_plane[2];
    } else {
        /* The library's planes: the host writes the picture's lines. */
        fill(*y, stride, height, width, 0, k);
        fill(*u, cstride, clines, cw, 1, k);
        fill(*v, cstride, clines, cw, 2, k);
    }
    return 0;
}

/* ---- the stream ---------------------------------------------------------------------- */

static uint8_t *stream;
static size_t stream_size, stream_capacity;

/* Output callback: appends to the memory buffer and returns the number of bytes taken, not of
   items, or 0 when the buffer cannot grow. */
static int32_t write_bitstream(Bitstream *bs, void *buffer, int32_t size, int32_t count)
{
    (void)bs;
    size_t n = (size_t)size * (size_t)count;
    if (stream_size + n > stream_capacity) {
        /* Starts at 65536 bytes and doubles until the new data fits. The buffer is kept from case
           to case; run_case resets only stream_size, and main frees it at the end. */
        size_t c = stream_capacity ? stream_capacity * 2 : 1 << 16;
        while (c < stream_size + n)
            c *= 2;
        /* The result goes into a separate pointer, so the old buffer and its capacity stay valid
           if realloc fails. */
        uint8_t *p = realloc(stream, c);
        if (!p)
            return 0;
        stream = p;
        stream_capacity = c;
    }
    memcpy(stream + stream_size, buffer, n);
    stream_size += n;
    return (int32_t)n;
}

/* ---- messages ------------------------------------------------------------------------ */

static int messages, banner_seen;

static int32_t on_message(int32_t level, const char *text, const char *tag)
{
    (void)level;
    (void)tag;
    ++messages;
    if (getenv("HT_VERBOSE"))
        fprintf(stderr, "  [%d %s] %s\n", (int)level, tag ? tag : "", text ? text : "");
    /* The text is searched for a fixed phrase of the version banner, so rewording the banner in
       the library makes every table case fail its banner check. */
    if (text && strstr(text, "Encoder Core Version"))
        banner_seen = 1;
    return 0;
}

/* ---- decoding ------------------------------------------------------------------------ */

/* Decodes `path` with ffmpeg; fills psnr[] (luma, per picture, against the source) and
   returns the number of pictures, -1 when ffmpeg failed. */
static int decode_ffmpeg(const char *path, double *psnr, int max)
{
    char cmd[1024];
    /* The order of the redirections matters: standard error goes to the pipe first, and only then
       is standard output sent to the .yuv file, so the pipe carries messages alone. Passthrough
       keeps ffmpeg from repeating or dropping pictures, which would shift the decoded pictures
       against the source numbers. */
    snprintf(cmd, sizeof cmd,
             "ffmpeg -nostdin -hide_banner -v error -xerror -err_detect +crccheck+buffer+explode "
             "-f mpegvideo -i '%s' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - 2>&1 >'%s.yuv'",
             path, path);
    FILE *p = popen(cmd, "r");
    if (!p)
        return -1;
    char line[512];
    /* Reading to the end both shows the messages and lets ffmpeg finish before pclose collects its
       exit status. */
    while (fgets(line, sizeof line, p))
        fprintf(stderr, "ffmpeg: %s", line);
    if (pclose(p) != 0)
        return -1;
    char raw[1024];
    snprintf(raw, sizeof raw, "%s.yuv", path);
    FILE *f = fopen(raw, "rb");
    if (!f)
        return -1;
    /* One 4:2:0 picture at display size, with chroma rounded up: 200 x 150 gives 30000 + 2 x 100 x
       75 = 45000 bytes. */
    const size_t ysz = (size_t)width * height, frame = ysz + 2 * (size_t)((width + 1) / 2) * ((height + 1) / 2);
    uint8_t *buf = malloc(frame);
    int n = 0;
    while (buf && fread(buf, 1, frame, f) == frame) {
        double se = 0.0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                double d = (double)buf[(size_t)y * width + x] - sample(0, n, x, y);
                se += d * d;
            }
        /* Identical pictures have no squared error, so 99 dB stands in for the division by zero.
           Pictures past max are still counted, so a stream with too many is noticed, but their
           values are not stored. */
        if (n < max)
            psnr[n] = se > 0 ? 10.0 * log10(255.0 * 255.0 * (double)ysz / se) : 99.0;
        ++n;
    }
    free(buf);
    fclose(f);
    remove(raw);
    return n;
}

/* Pictures that mpeg2dec decodes from `path`, -1 when it failed. */
static int decode_mpeg2dec(const char *path)
{
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "mpeg2dec -o pgmpipe '%s' 2>/dev/null", path);
    FILE *p = popen(cmd, "r");
    if (!p)
        return -1;
    int n = 0;
    for (;;) {
        int w, h, max;
        /* Each picture arrives as a binary PGM: a text header of width, height and maximum, one
           whitespace byte, which the fgetc below consumes, then one byte per sample. A header that
           does not parse ends the count. */
        if (fscanf(p, " P5 %d %d %d", &w, &h, &max) != 3)
            break;
        fgetc(p);
        for (long i = 0; i < (long)w * h; ++i)
            if (fgetc(p) == EOF)
                break;
        ++n;
    }
    return pclose(p) == 0 ? n : -1;
}

/* ---- the table ----------------------------------------------------------------------- */

enum Path { OPTIONS_RECORD, CONTEXT_UNKNOWN_LENGTH, CONTEXT_COUNTED };

/* The rows of the table, and the Case in callback_input_needs_gop_by_gop, are initialised by
   position, so inserting or reordering fields means changing all of them. */
typedef struct Case {
    const char *name;
    enum Path path;
    int width, height;
    int pictures;      /* the source's pictures */
    int N, M;
    uint32_t speed;    /* speed bits (0: the default) */
    int hand_over;     /* planes of the host's own */
    int mpeg_version;
} Case;

/* The picture counts vary how the input ends relative to N: with N = 12, 31 pictures are 2 x 12 +
   7, 30 are 2 x 12 + 6, and 24 come out even. The counts of 1 and 2 are shorter than one group of
   M = 3. */
static const Case cases[] = {
    /* The options record: picture_count -1 is input of unknown length. */
    {"options record, 31 pictures", OPTIONS_RECORD, 176, 144, 31, 12, 3, 0, 0, 2},
    {"options record, 30 pictures", OPTIONS_RECORD, 176, 144, 30, 12, 3, 0, 0, 2},
    {"options record, 24 pictures (ends at a GOP)", OPTIONS_RECORD, 176, 144, 24, 12, 3, 0, 0, 2},
    {"options record, MPEG-1, 13 pictures", OPTIONS_RECORD, 176, 144, 13, 12, 3, 0, 0, 1},
    /* A context of its own, no picture count, frame count 0. */
    {"unknown length, 30 pictures", CONTEXT_UNKNOWN_LENGTH, 176, 144, 30, 12, 3, 0, 0, 2},
    {"unknown length, 31 pictures, own planes", CONTEXT_UNKNOWN_LENGTH, 176, 144, 31, 15, 3, 0, 1, 2},
    {"unknown length, 5 pictures", CONTEXT_UNKNOWN_LENGTH, 176, 144, 5, 12, 3, 0, 0, 2},
    {"unknown length, 2 pictures", CONTEXT_UNKNOWN_LENGTH, 176, 144, 2, 12, 3, 0, 0, 2},
    {"options record, 1 picture", OPTIONS_RECORD, 176, 144, 1, 12, 3, 0, 0, 2},
    /* Planes of the host's own, of the documented size (the display lines). */
    {"own planes 1920x1080", CONTEXT_COUNTED, 1920, 1080, 4, 3, 3, 0, 1, 2},
    {"own planes 200x150", CONTEXT_COUNTED, 200, 150, 6, 6, 3, 0, 1, 2},
    {"own planes 720x570 MPEG-1", CONTEXT_COUNTED, 720, 570, 4, 4, 2, 0, 1, 1},
    /* Speed bits: the decoded pictures must not drift from the source over a run. */
    {"speed 0x1001", CONTEXT_COUNTED, 352, 288, 30, 30, 1, 0x1001, 0, 2},
    {"speed 0x201", CONTEXT_COUNTED, 352, 288, 30, 30, 1, 0x201, 0, 2},
    {"speed 0x601", CONTEXT_COUNTED, 352, 288, 30, 30, 1, 0x601, 0, 2},
    {"speed 0x1601, B pictures", CONTEXT_COUNTED, 352, 288, 30, 12, 3, 0x1601, 0, 2},
};

/* Sets the display size, not the coded one; chroma is rounded up for odd sizes, as in get_video
   and decode_ffmpeg. */
static void set_format(EncoderContext *ctx, const Case *c)
{
    ctx->input_format.width = c->width;
    ctx->input_format.height = c->height;
    ctx->input_format.chroma_width = (c->width + 1) / 2;
    ctx->input_format.chroma_height = (c->height + 1) / 2;
    ctx->input_format.frame_rate = 25000;
    ctx->input_format.interlace_mode = 0;
    ctx->input_format.chroma_format = 420;
}

/* Runs one row: sets the globals that the callbacks read, fills a context by one of the two
   routes, codes the stream into memory and has both decoders check it. The globals must be set
   before the first library call that may invoke a callback. */
static void run_case(const Case *c)
{
    fprintf(stderr, "== %s\n", c->name);
    width = c->width;
    height = c->height;
    source_pictures = c->pictures;
    hand_over = c->hand_over;
    planes_changed = planes_filled = 0;
    stream_size = 0;
    messages = banner_seen = 0;
    const int stride = coded_width();
    /* Bytes, not samples: at 200 x 150 luma takes 208 x 150 x 2 = 62400 and each chroma plane 104
       x 75 x 2 = 15600. The display lines are not rounded up to macroblocks. */
    host_size[0] = (size_t)stride * height * sizeof(int16_t);
    host_size[1] = host_size[2] = (size_t)(stride / 2) * ((height + 1) / 2) * sizeof(int16_t);
    for (int i = 0; i < 3; ++i) {
        host_plane[i] = hand_over ? malloc(host_size[i]) : NULL;
        host_copy[i] = hand_over ? calloc(1, host_size[i]) : NULL;
    }

    /* Zeroed, so every field this program does not set is 0 or null when qve_EncoderInit sees it. */
    EncoderContext *ctx = calloc(1, sizeof *ctx);
    ctx->size = (int32_t)sizeof *ctx;
    ctx->messageCallback = on_message; /* set before qve_EncoderInit: it gets the banner */
    if (c->path == OPTIONS_RECORD) {
        qveOptions o;
        CHECK(qoraInitQveOptions(&o) == 0, "init options");
        o.mpeg_version = c->mpeg_version;
        o.N = c->N;
        o.M = c->M;
        o.width = c->width;
        o.height = c->height;
        o.tv_mode = 0;
        o.bit_rate = 3000000;
        CHECK(qveCheckOptions(&o) == 0, "check options");
        CHECK(qve_EncoderInit(ctx) == PELORIX_ENCODER_VERSION, "init");
        CHECK(qoraInitVideoEncoderOptions(get_video, write_bitstream, &o, ctx) == 0, "options into context");
        /* Set again after the options went into the context, so that later messages arrive here
           whatever that call did to the field. */
        ctx->messageCallback = on_message;
        ctx->gop_by_gop = 1;
    } else {
        CHECK(qve_EncoderInit(ctx) == PELORIX_ENCODER_VERSION, "init");
        /* The fields are assigned after qve_EncoderInit, so nothing it writes can replace them. */
        ctx->getVideo = get_video;
        ctx->writeBitstream = write_bitstream;
        ctx->gop_by_gop = 1;
        ctx->mpeg_version = c->mpeg_version;
        ctx->N = c->N;
        ctx->M = c->M;
        /* The width decides first: 720 and 1920 get 15000000, the 352-wide speed cases 5000000,
           and the small ones, such as 200 x 150, 3000000. */
        ctx->bit_rate = c->width >= 720 ? 15000000 : c->speed ? 5000000 : 3000000;
        if (c->speed)
            ctx->speed_flags = c->speed;
        ctx->cpu_count = 1;
        set_format(ctx, c);
        if (c->path == CONTEXT_UNKNOWN_LENGTH) {
            ctx->input_format.frame_count = 0;
            ctx->picture_count = -1;
        } else {
            ctx->input_format.frame_count = c->pictures;
            ctx->picture_count = c->pictures;
        }
    }
    CHECK(banner_seen, "the banner did not reach the message callback");

    int32_t r = qve_Encode(ctx);
    CHECK(r == 0, "qve_Encode returned %d", (int)r);
    int gops = 0, g = 0;
    /* Codes one GOP a call until the result is nonzero; 1 means the input is used up. The limit of
       1000 ends a run that never reports this, and g is then still 0, so the check below fails
       instead of the test hanging. */
    while (r == 0 && (g = qve_EncodeGop(ctx)) == 0 && gops < 1000)
        ++gops;
    CHECK(g == 1, "the last qve_EncodeGop returned %d (1: no pictures left)", g);
    CHECK(gops >= 1, "no GOP coded");
    r = qve_EncoderFinish(ctx);
    CHECK(r == 0, "qve_EncoderFinish returned %d", (int)r);
    /* The size test comes first, because the subtraction would otherwise point before the buffer
       on a short stream. */
    CHECK(stream_size > 4 && memcmp(stream + stream_size - 4, "\x00\x00\x01\xb7", 4) == 0,
          "no sequence end code (%zu bytes)", stream_size);
    CHECK(messages > 0, "no messages reached the callback");
    CHECK(!planes_changed, "the library wrote into the host's planes");

    char path[1024];
    /* The number is the row's index, so c must point into cases; a Case built elsewhere cannot be
       passed to this function. */
    snprintf(path, sizeof path, "%s/host_table_%d.m2v", work_dir, (int)(c - cases));
    FILE *f = fopen(path, "wb");
    CHECK(f && fwrite(stream, 1, stream_size, f) == stream_size, "write %s", path);
    if (f)
        fclose(f);
    /* Must hold at least as many values as the longest case has pictures, now 31, because the
       loops below read psnr up to n. */
    double psnr[64];
    int n = decode_ffmpeg(path, psnr, 64);
    CHECK(n == c->pictures, "ffmpeg decoded %d of %d pictures", n, c->pictures);
    int m = decode_mpeg2dec(path);
    CHECK(m == c->pictures, "mpeg2dec decoded %d of %d pictures", m, c->pictures);
    if (n == c->pictures) {
        /* Picture by picture: none far below the others, and no drift from the first
           pictures to the last ones. */
        double first = 0, last = 0, low = 99;
        /* With 10 or more pictures the averages take five at each end, which cannot overlap: for
           13 pictures, 0 to 4 and 8 to 12. Shorter runs compare single pictures and are exempt
           from the drift check. */
        const int k = n >= 10 ? 5 : 1;
        for (int i = 0; i < n; ++i)
            low = psnr[i] < low ? psnr[i] : low;
        for (int i = 0; i < k; ++i) {
            first += psnr[i] / k;
            last += psnr[n - 1 - i] / k;
        }
        fprintf(stderr, "   %d pictures, PSNR first %.2f last %.2f lowest %.2f dB\n", n, first, last, low);
        CHECK(low > 26.0, "a picture at %.2f dB", low);
        /* Allows a loss of less than 1.5 dB: from 35.0 at the start, 33.6 passes and 33.5 fails. */
        CHECK(n < 10 || last > first - 1.5, "the pictures drift from %.2f to %.2f dB", first, last);
    }
    remove(path);
    free(ctx);
    for (int i = 0; i < 3; ++i) {
        free(host_plane[i]);
        free(host_copy[i]);
    }
}

/* Callback input without gop_by_gop: qve_Encode codes only file input and says so. */
static void callback_input_needs_gop_by_gop(void)
{
    fprintf(stderr, "== callback input without gop_by_gop\n");
    EncoderContext *ctx = calloc(1, sizeof *ctx);
    ctx->size = (int32_t)sizeof *ctx;
    ctx->messageCallback = on_message;
    CHECK(qve_EncoderInit(ctx) == PELORIX_ENCODER_VERSION, "init");
    Case c = {"", CONTEXT_COUNTED, 176, 144, 4, 4, 1, 0, 0, 2};
    width = c.width;
    height = c.height;
    source_pictures = c.pictures;
    /* run_case has already freed the host planes, and the pointers still hold the old addresses; 0
       keeps get_video from using them. */
    hand_over = 0;
    ctx->getVideo = get_video;
    ctx->writeBitstream = write_bitstream;
    set_format(ctx, &c);
    ctx->picture_count = 4;
    /* Cleared so that the check for zero bytes sees this run alone, not the last stream of the
       table. */
    stream_size = 0;
    int32_t r = qve_Encode(ctx);
    CHECK(r == QORA_INPUTFILE_NOT_FOUND, "qve_Encode returned %d, not 8", (int)r);
    CHECK(stream_size == 0, "%zu bytes written", stream_size);
    qve_EncoderFinish(ctx);
    free(ctx);
}

int main(int argc, char **argv)
{
    if (argc > 1)
        work_dir = argv[1];
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        run_case(&cases[i]);
    callback_input_needs_gop_by_gop();
    free(stream);
    fflush(stdout);
    fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
