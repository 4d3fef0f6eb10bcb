// Buffer-encoding family: frames from memory into a coded stream in memory, one GOP
// per call.
//
// The stream ends with a sequence end code: the call that finds every picture coded
// finishes the run (end code and the last buffered bytes go into the caller's buffer)
// and returns 1. A run that fails is never finished as if it were whole: its GOP call
// returns the failure and nothing more is written.
#include "api/buffer_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "api/drivers.h"
#include "api/run_control.h"
#include "api/support.h"
#include "config/encoder_context.h"
#include "config/session_guard.h"
#include "records/sequence_records.h"
#include "bitstream/bitstream.h"
#include "records/internals.h"
#include "encoder/pipeline.h"
#include "input/frame_store.h"
#include "pelorix/encoder.h"

BufferEncoder* buffer_encoder = nullptr;

namespace {

// The family works on one process-wide encoder: its calls are serialised.
std::mutex family_mutex;

int32_t qveBuf_GetVideo(EncoderContext*, int32_t picture, int16_t** Y, int16_t** U, int16_t** V) {
    if (!buffer_encoder) return 1;
    return buffer_encoder->getVideo(picture, Y, U, V);
}

int32_t qveBuf_WriteBitstream(Bitstream*, void* buffer, int32_t element_size, int32_t count) {
    if (!buffer_encoder) return 0;
    return buffer_encoder->writeBitstream(buffer, element_size, count);
}

template <typename T>
T* new_record() {
    auto* p = static_cast<T*>(std::calloc(1, sizeof(T)));
    return p;
}

constexpr int kFrameRateWord = 5;       // frame_rate in the sequence header record
constexpr int kCodingFirstWord = 4;     // intra_dc_precision in the picture coding extension
constexpr int kCodingWords = 12;

}  // namespace

BufferEncoder::BufferEncoder() {
    std::memset(frames, 0, sizeof frames);
    std::memset(consumed, 0, sizeof consumed);
    std::memset(source_format, 0, sizeof source_format);
    sequence_params = new_record<BufferSequenceParams>();
    params = new_record<BufferEncoderParams>();
    if (sequence_params) {
        sequence_params->sequence_header = new_record<BufferSequenceHeader>();
        sequence_params->sequence_extension = new_record<BufferSequenceExtension>();
        sequence_params->sequence_display_extension = new_record<BufferSequenceDisplay>();
        sequence_params->picture_header = new_record<BufferPictureHeader>();
        sequence_params->picture_coding_extension = new_record<BufferPictureCoding>();
        if (!sequence_params->sequence_header || !sequence_params->sequence_extension ||
            !sequence_params->sequence_display_extension || !sequence_params->picture_header ||
            !sequence_params->picture_coding_extension) {
            std::free(params);
            params = nullptr;  // constructed() then reports the failure
        }
    }
    context = new (std::nothrow) EncoderContext();
    if (context) {
        std::memset(context, 0, sizeof *context);
        context->size = int32_t(sizeof *context);
    }
}

void BufferEncoder::releaseFrames() {
    for (auto& f : frames) {
        std::free(f);
        f = nullptr;
    }
    std::free(convert_buffer_a);
    std::free(convert_buffer_b);
    convert_buffer_a = convert_buffer_b = nullptr;
}

// Releases the run without writing anything more to the stream.
void BufferEncoder::releaseRun() {
    // The frame store and the estimator are process-wide: only a run of this encoder
    // may release them (an encoder refused at its opening never had one).
    if (!context || !started) return;
    try {
        if (context->internals) qve_delete_buffers(context->internals, context->mb_info, context->M);
        delete_fast_estimator(context);
        delete_frame_buffer();
        Bitstream* bs = context->bitstream;
        if (bs) bitstream_release(bs);
    } catch (...) {
        api::warning("qve_delete_buffers");
    }
}

BufferEncoder::~BufferEncoder() {
    releaseRun();
    if (context) {
        free_encoder_context(context);
        delete context;
    }
    if (sequence_params) {
        std::free(sequence_params->sequence_header);
        std::free(sequence_params->sequence_extension);
        std::free(sequence_params->sequence_display_extension);
        std::free(sequence_params->picture_header);
        std::free(sequence_params->picture_coding_extension);
        std::free(sequence_params);
    }
    std::free(params);
    releaseFrames();
}

int32_t BufferEncoder::init() {
    int32_t r = qve_EncoderInit(context);
    sequence = context->sequence;
    if (r == session_guard::kBusy) return r;
    if (r != PELORIX_ENCODER_VERSION || !sequence) return 1;
    readSequenceParams();
    readParams();
    return 0;
}

namespace {

// A frame-rate word in hertz as thousandths of a hertz; a word beyond what the thousandths
// can hold stays at their largest value (the input check then refuses the rate).
int32_t hertz_to_thousandths(int32_t hz) {
    return int32_t(std::clamp<int64_t>(int64_t(hz) * 1000, INT32_MIN, INT32_MAX));
}

}  // namespace

void BufferEncoder::readSequenceParams() {
    if (!sequence || !sequence->sequence_header) return;
    std::memcpy(sequence_params->sequence_header->words, sequence->sequence_header, 12 * 4);
    sequence_params->sequence_header->words[kFrameRateWord] /= 1000;
    std::memcpy(sequence_params->sequence_extension->words, sequence->sequence_extension, 12 * 4);
    std::memcpy(sequence_params->sequence_display_extension->words, sequence->sequence_display_extension, 7 * 4);
    sequence_params->picture_header->temporal_reference = sequence->picture_header->temporal_reference;
    sequence_params->picture_header->vbv_delay = sequence->picture_header->vbv_delay;
    std::memcpy(sequence_params->picture_coding_extension->words,
                reinterpret_cast<const int32_t*>(sequence->picture_coding_extension) + kCodingFirstWord,
                kCodingWords * 4);
    sequence_params->gops_left = sequence->gops_left;
}

void BufferEncoder::applySequenceParams() {
    if (!sequence || !sequence->sequence_header) return;
    std::memcpy(sequence->sequence_header, sequence_params->sequence_header->words, 12 * 4);
    sequence->sequence_header->frame_rate = hertz_to_thousandths(sequence_params->sequence_header->words[kFrameRateWord]);
    std::memcpy(sequence->sequence_extension, sequence_params->sequence_extension->words, 12 * 4);
    std::memcpy(sequence->sequence_display_extension, sequence_params->sequence_display_extension->words, 7 * 4);
    sequence->picture_header->temporal_reference = sequence_params->picture_header->temporal_reference;
    sequence->picture_header->vbv_delay = sequence_params->picture_header->vbv_delay;
    std::memcpy(reinterpret_cast<int32_t*>(sequence->picture_coding_extension) + kCodingFirstWord,
                sequence_params->picture_coding_extension->words, kCodingWords * 4);
    sequence->gops_left = sequence_params->gops_left;
}

void BufferEncoder::readParams() {
    const EncoderContext* c = context;
    BufferEncoderParams* p = params;
    p->mpeg_version = c->mpeg_version;
    p->N = c->N;
    p->M = c->M;
    p->field_mode = c->field_mode;
    p->alternate_scan = c->alternate_scan;
    p->speed_flags = int32_t(c->speed_flags);
    p->half_pel = c->half_pel;
    p->width = c->input_format.width;
    p->height = c->input_format.height;
    p->interlace_mode = c->input_format.interlace_mode;
    p->top_field_first = c->input_format.top_field_first;
    p->frame_rate = c->input_format.frame_rate / 1000;
    p->frame_rate_factor = c->input_format.frame_rate_factor;
    p->chroma_width = c->input_format.chroma_width;
    p->chroma_height = c->input_format.chroma_height;
    p->fourcc = int32_t(c->input_format.fourcc);
}

void BufferEncoder::applyParams() {
    EncoderContext* c = context;
    const BufferEncoderParams* p = params;
    c->mpeg_version = p->mpeg_version;
    c->N = p->N;
    c->M = p->M;
    c->field_mode = p->field_mode;
    c->alternate_scan = p->alternate_scan;
    c->speed_flags = uint32_t(p->speed_flags);
    c->half_pel = p->half_pel;
    c->input_format.width = p->width;
    c->input_format.height = p->height;
    c->input_format.interlace_mode = p->interlace_mode;
    c->input_format.top_field_first = p->top_field_first;
    c->input_format.frame_rate = hertz_to_thousandths(p->frame_rate);
    c->input_format.frame_rate_factor = p->frame_rate_factor;
    c->input_format.chroma_width = p->chroma_width;
    c->input_format.chroma_height = p->chroma_height;
    c->input_format.fourcc = uint32_t(p->fourcc);
}

int32_t BufferEncoder::resizeRing(int32_t n) {
    if (n > kBufferRingMax || n < 1) return 1;
    if (n > ring_size) {
        for (int32_t i = ring_size; i < n; ++i) {
            if (!frames[i]) frames[i] = static_cast<uint8_t*>(std::malloc(size_t(frame_size)));
            if (!frames[i]) return 1;
        }
        free_slots += n - ring_size;
    } else if (n < ring_size) {
        if (free_slots - (ring_size - n) < 0) return 1;
        free_slots -= ring_size - n;
    }
    ring_size = n;
    return 0;
}

int32_t BufferEncoder::setupConversion(uint32_t fourcc, int32_t interlace_mode, int32_t top_field_first,
                                       const int32_t header[10]) {
    releaseFrames();
    last_frame_written = -1;
    free_slots = ring_size = write_index = 0;
    started = end_of_input = out_produced = initialised = ended = 0;
    end_result = 1;
    std::memset(consumed, 0, sizeof consumed);

    std::memcpy(source_format, header, 10 * 4);
    source_format[10] = 0;
    source_fourcc = fourcc;
    // An interlace mode that is not set yet (negative) means progressive frames.
    field_mode = interlace_mode > 0 ? interlace_mode : 0;
    field_parity = top_field_first;
    // Field input keeps whole interlaced frames in the ring ("I420" of the frame's
    // height); the encoder is handed one field of a ring frame per picture.
    target_fourcc = kFourccI420;

    PictureFormatHeader record;
    std::memcpy(&record, header, sizeof record);
    const int32_t width = record.width;
    if (record.height == INT32_MIN) return 1;  // a negative height means top-down rows; this one has no size
    const int32_t height = record.height < 0 ? -record.height : record.height;
    if (width <= 0 || height <= 0) return 1;
    source_size = int32_t(record.image_size);
    // A picture at least 2.5 times as wide as high is one field of a frame of twice its
    // height: the frame is coded with the picture centred in it.
    const bool letterbox = !field_mode && double(width) / double(height) >= 2.5;

    int32_t in_size = 0, out_size = 0, largest = 0;
    PictureFormatHeader work = record;
    if (bitmap_stage.init(&record, fourcc, kFourccRGB) == 0) {
        bitmap_chain = 1;
        bitmap_stage.getOutputFormat(&in_size, &out_size, &work);
        source_size = in_size;
        largest = in_size > out_size ? in_size : out_size;
        if (iyu2_stage.init(&work, kFourccRGB, kFourccIYU2) != 0) return 1;
        iyu2_stage.getOutputFormat(&in_size, &out_size, &work);
        largest = largest > out_size ? largest : out_size;
        if (fourcc_stage.init(&work, kFourccIYU2, target_fourcc) != 0) return 1;
    } else {
        bitmap_chain = 0;
        if (fourcc_stage.init(&record, fourcc, target_fourcc) != 0) return 1;
    }
    fourcc_stage.getOutputFormat(&in_size, &out_size, &work);
    if (!bitmap_chain) source_size = in_size;
    largest = largest > in_size ? largest : in_size;
    largest = largest > out_size ? largest : out_size;
    frame_size = out_size;
    if (frame_size <= 0 || source_size <= 0) return 1;
    // The ring frame must hold the whole picture that the copy into the planes reads.
    if (int64_t(frame_size) < int64_t(width) * height + 2 * int64_t(width / 2) * (height / 2)) return 1;
    convert_buffer_a = static_cast<uint8_t*>(std::malloc(size_t(largest)));
    convert_buffer_b = static_cast<uint8_t*>(std::malloc(size_t(largest)));
    if (!convert_buffer_a || !convert_buffer_b) return 1;
    if (resizeRing(context->N) != 0) return 1;
    // The ring keeps whole frames. The encoder's frame store reads interlaced input as
    // frames (always so in GOP-by-GOP operation); a store that reads fields gets them
    // one by one through the field layout.
    // Planar 4:2:0 in the rounded-up chroma layout keeps it in the ring. A field of an
    // interlaced frame takes the rounded-up chroma width only: its chroma rows are half
    // the frame's, as they are for the rounded-down layout.
    const int32_t round_up = !bitmap_chain && fourcc_stage.chroma_round_up
                                 ? FrameLayout::kChromaWidthUp | FrameLayout::kChromaHeightUp
                                 : 0;
    if (letterbox)
        layout.init(0, width, height * 2, height, round_up);
    else
        layout.init(0, width, height, 0, round_up);
    field_layout.init(1, width, height / 2, 0, round_up & FrameLayout::kChromaWidthUp);
    initialised = 1;
    return 0;
}

void BufferEncoder::getFrameSizes(uint32_t fourcc) {
    layout.getSizes(&params->width, &params->height, &params->chroma_width, &params->chroma_height);
    params->fourcc = int32_t(fourcc);
}

int32_t BufferEncoder::setParams(const int32_t header[10], uint32_t fourcc) {
    // Bit-field bitmaps carry their channel masks after the header, which this call
    // does not receive: they cannot be converted.
    if (header[4] == 3) return 1;
    // The host's options take effect first, so that the ring follows its N.
    applyParams();
    if (setupConversion(fourcc, params->interlace_mode, params->top_field_first, header) != 0) {
        initialised = 0;
        return 1;
    }
    getFrameSizes(fourcc);
    applySequenceParams();
    applyParams();
    context->input_format.frame_count = 1000000;
    context->picture_count = 0;
    context->gop_by_gop = 1;
    context->getVideo = qveBuf_GetVideo;
    context->writeBitstream = qveBuf_WriteBitstream;
    return resizeRing(context->N);
}

int32_t BufferEncoder::writeFrame(const uint8_t* frame, int32_t* more) {
    if (!initialised || free_slots < 1 || ended) {
        if (more) *more = 0;
        return 1;
    }
    if (!frame) {
        end_of_input = 1;
        if (more) *more = 0;
        return 0;
    }
    uint8_t* slot = frames[write_index];
    if (bitmap_chain) {
        bitmap_stage.convert(frame, convert_buffer_b);
        iyu2_stage.convert(convert_buffer_b, convert_buffer_a);
        fourcc_stage.convert(convert_buffer_a, slot);
    } else {
        fourcc_stage.convert(frame, slot);
    }
    last_frame_written += 1;
    consumed[write_index] = 0;
    write_index += 1;
    if (write_index >= ring_size) write_index = 0;
    free_slots -= 1;
    if (more) *more = free_slots > 0 ? 1 : 0;
    return 0;
}

uint8_t* BufferEncoder::getRingFrame(int32_t k) {
    if (!initialised || k < 0 || k > last_frame_written || last_frame_written - k >= ring_size) return nullptr;
    int32_t s = k % ring_size;
    if (!consumed[s]) {
        consumed[s] = 1;
        free_slots += 1;
    }
    return frames[s];
}

int32_t BufferEncoder::getVideo(int32_t n, int16_t** Y, int16_t** U, int16_t** V) {
    if (!initialised || !Y || !U || !V || !*Y || !*U || !*V || n < 1) return 1;
    // How the frame store numbers what it asks for: a run that codes field pictures
    // counts fields, those of ring frame k (from 0) being 2k + 2 and 2k + 3, the first in
    // time first (the GOP loop's numbering); a store that weaves frames from fields
    // reads fields 2k + 1 and 2k + 2 for ring frame k; anything else reads frames.
    // The planes are as wide as the coded picture (a multiple of 16), which may be wider
    // than the frames in the ring.
    int32_t stride = 0, chroma_stride = 0;
    if (context->internals) {
        const int32_t code = context->internals->input_geometry_index;
        if (code >= 0 && code <= 5) {
            stride = context->internals->geometry[code][1];
            chroma_stride = context->internals->geometry[code][3];
        }
    }
    const int32_t store = frame_store_reading_mode(context);
    const bool field_pictures = context->field_mode == 1 || context->field_mode == 2;
    const int32_t first_parity = field_parity ? 0 : 1;  // the top field first when field_parity is set
    // The ring frame's own plane heights (its chroma lines can be an odd count).
    const int32_t frame_rows = layout.height - layout.height_deficit;
    const int32_t frame_chroma_rows = layout.chroma_height - layout.chroma_height_deficit;
    if (field_mode && store != FRAME_STORE_PROGRESSIVE && field_pictures) {
        if (n < 2) return 1;
        uint8_t* f = getRingFrame(n / 2 - 1);
        if (!f) return 1;
        field_layout.copyFieldToPlanes(f, (n % 2) ^ first_parity, *Y, *U, *V, stride, chroma_stride, frame_rows,
                                       frame_chroma_rows);
    } else if (field_mode && store == FRAME_STORE_INTERLACED_FIELDS) {
        uint8_t* f = getRingFrame((n - 1) / 2);
        if (!f) return 1;
        field_layout.copyFieldToPlanes(f, ((n - 1) % 2) ^ (field_parity ? 1 : 0), *Y, *U, *V, stride,
                                       chroma_stride, frame_rows, frame_chroma_rows);
    } else {
        uint8_t* f = getRingFrame(n - 1);
        if (!f) return 1;
        layout.copyFrameToPlanes(f, *Y, *U, *V, stride, chroma_stride);
    }
    return 0;
}

int32_t BufferEncoder::writeBitstream(const void* buffer, int32_t element_size, int32_t count) {
    if (element_size < 0 || count < 0) return 0;
    int64_t n = int64_t(element_size) * count;
    if (!out_ptr || int64_t(out_produced) + n > out_capacity) return 0;
    std::memcpy(out_ptr, buffer, size_t(n));
    out_ptr += n;
    out_produced += int32_t(n);
    return int32_t(n);
}

int32_t BufferEncoder::encodeGop(uint8_t* out, int32_t* size) {
    out_ptr = out;
    out_capacity = size && out ? *size : 0;
    out_produced = 0;
    if (!initialised) {
        if (size) *size = 0;
        return 1;
    }
    if (ended) {
        if (size) *size = 0;
        return end_result;
    }
    int32_t r = 0;
    if (!started) {
        if (end_of_input) set_run_picture_count(context, last_frame_written + 1);
        r = qve_Encode(context);
    }
    if (end_of_input || (started && free_slots > 0)) set_run_picture_count(context, last_frame_written + 1);
    started = 1;
    if (r == 0) {
        try {
            r = qve_EncodeGop(context);
        } catch (...) {
            r = QORA_UNKNOWN_ERROR;
        }
    }
    if (r == QORA_INTERRUPT && run_completed(context)) {
        // Every picture is coded: the end code and the last buffered bytes follow.
        int32_t f = qve_EncoderFinish(context);
        ended = 1;
        end_result = f != 0 ? f : QORA_INTERRUPT;
        r = end_result;
    } else if (r != 0) {
        record_run_failure(context, r);
        ended = 1;
        end_result = r;
    }
    std::memset(consumed, 0, sizeof consumed);
    if (size) *size = out_produced;
    out_ptr = nullptr;
    return r;
}

extern "C" {

PELORIX_API int32_t qveBuf_Init(BufferEncoderParams** params, BufferSequenceParams** sequence_params) {
    std::lock_guard<std::mutex> lock(family_mutex);
    try {
        // One session per process: the family's session of another thread stays until it
        // ends (its stream is finished or failed) or qveBuf_Exit releases it.
        if (buffer_encoder && !buffer_encoder->ended &&
            buffer_encoder->owner_thread != std::this_thread::get_id()) {
            api::trace(api::kTraceError, 0, "another encoder session is running in this process");
            return session_guard::kBusy;
        }
        delete buffer_encoder;
        buffer_encoder = nullptr;
        auto* be = new (std::nothrow) BufferEncoder();
        if (!be) return 1;
        const int32_t r = be->constructed() ? be->init() : 1;
        if (r != 0) {
            delete be;
            return r;
        }
        buffer_encoder = be;
        if (params) *params = be->params;
        if (sequence_params) *sequence_params = be->sequence_params;
        return 0;
    } catch (...) {
        return 1;
    }
}

PELORIX_API int32_t qveBuf_SetParams(int32_t size, int32_t width, int32_t height, int32_t planes_and_bit_count,
                                     int32_t compression, int32_t image_size, int32_t x_resolution,
                                     int32_t y_resolution, int32_t colours_used, int32_t colours_important,
                                     uint32_t fourcc) {
    std::lock_guard<std::mutex> lock(family_mutex);
    if (!buffer_encoder) return 1;
    const int32_t header[10] = {size,         width,        height,       planes_and_bit_count, compression,
                                image_size,   x_resolution, y_resolution, colours_used,         colours_important};
    try {
        return buffer_encoder->setParams(header, fourcc);
    } catch (...) {
        return 1;
    }
}

PELORIX_API int32_t qveBuf_WriteFrame(const uint8_t* frame, int32_t* more) {
    std::lock_guard<std::mutex> lock(family_mutex);
    if (!buffer_encoder) {
        if (more) *more = 0;
        return 1;
    }
    return buffer_encoder->writeFrame(frame, more);
}

PELORIX_API int32_t qveBuf_EncodeGop(uint8_t* out, int32_t* size) {
    std::lock_guard<std::mutex> lock(family_mutex);
    if (!buffer_encoder) return 1;
    return buffer_encoder->encodeGop(out, size);
}

PELORIX_API int32_t qveBuf_Exit(void) {
    std::lock_guard<std::mutex> lock(family_mutex);
    delete buffer_encoder;
    buffer_encoder = nullptr;
    return 0;
}

}  // extern "C"
