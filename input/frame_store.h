// Frame store of a run: a sliding cache of input pictures in the working format,
// filled through the host's picture callback by one of three picture readers.
#pragma once

#include <cstdint>

struct Frame;
struct EncoderContext;
struct MPEG2Sequence;

// Keeps the plane pointers and format code with which a slot's Frame was allocated;
// it owns that plane memory (same leading layout as Frame).
struct FramePlaneOwner {
    int16_t* Y;
    int16_t* U;
    int16_t* V;
    int32_t format;
};

// Modes of the store (fixed per run by init_frame_buffer).
enum FrameStoreMode : int32_t {
    FRAME_STORE_PROGRESSIVE = 0,        // progressive frames
    FRAME_STORE_INTERLACED_FIELDS = 1,  // interlaced input delivered as separate fields
    FRAME_STORE_INTERLACED_FRAMES = 2,  // interlaced input delivered as frames
};

class PictureRangeReader {
public:
    // M: anchor distance; formats are PictureGeometry indices of qveInternals;
    // structure_mode: the context's picture-structure option. Allocates nothing.
    PictureRangeReader(int32_t M, int32_t input_format, int32_t store_format, int32_t mode,
                       int32_t structure_mode, MPEG2Sequence* sequence, EncoderContext* context);
    ~PictureRangeReader();
    PictureRangeReader(const PictureRangeReader&) = delete;
    PictureRangeReader& operator=(const PictureRangeReader&) = delete;

    // Allocates the range and fills every slot from first_picture on (only the run's own
    // pictures when the run is shorter than the range).
    // 0, or the first nonzero reader result (the fill stops there).
    int32_t read_picture_range();

    // Stored picture n, sliding or reloading the range as needed. Null when a reader
    // failed; throws qora_return_values (16 for n < 1, 5 for a reload before picture 1).
    Frame* get_pic(int32_t n);

    // Picture numbers count fields (frame k holds fields 2k and 2k + 1).
    bool numbers_fields() const { return counts_fields(); }

    int32_t first_picture;
    int32_t last_picture;
    int32_t range_size;
    int32_t mode;
    int32_t inputs_per_picture;
    int32_t input_format;
    int32_t store_format;
    Frame** frames;
    FramePlaneOwner** plane_owners;
    MPEG2Sequence* sequence;
    EncoderContext* context;

private:
    // Picture numbers count fields (frame k holds fields 2k and 2k + 1).
    bool counts_fields() const {
        return (mode == 1 && inputs_per_picture == 1) || (mode == 2 && (structure_mode_ == 1 || structure_mode_ == 2));
    }
    int32_t read_slot(int32_t slot, int32_t picture);
    void set_slot_structure(int32_t slot);
    void alternate_structure();
    Frame* get_pic_body(int32_t n);
    void release();
    int32_t structure_mode_;
    int32_t run_first_picture_;  // first stored picture of the run (input numbering base in mode 1)
};

// The run's frame store (set by init_frame_buffer, cleared by delete_frame_buffer).
extern PictureRangeReader* picture_range_reader;

// Free-function forms used by the main loop and the picture loop.
int32_t read_picture_range(PictureRangeReader* reader);
Frame* get_pic(PictureRangeReader* reader, int32_t n);

// Picture readers (one per store mode). 0 on success, -1 when the picture callback is
// missing, else the callback's nonzero result (or 4 when memory ran out / 11 for an
// unusable format code).
int32_t call_get_video(EncoderContext* ctx, int32_t picture, Frame* frame);
int32_t fetch_and_pad_picture(int32_t picture, int32_t input_format, Frame* frame, EncoderContext* ctx);
// A frame that holds one field of the input in its first lines (field n, the first in time
// when n is even): the field's lines below the sequence's vertical size come from no
// picture line, so they are filled as the lines below a frame are (luma 0, chroma 128), up
// to the half of the frame's lines that the field's picture codes.
void field_bottom_fill(EncoderContext* ctx, Frame* frame, int32_t field);
int32_t get_progressive_picture_420(int32_t picture, int32_t input_format, int32_t store_format, Frame* frame,
                                    EncoderContext* ctx);
// Reads input pictures first_input .. first_input + count - 1 (count 1 or 2) into one stored picture.
int32_t fetch_and_convert_picture(int32_t first_input, int32_t count, int32_t input_format, int32_t store_format,
                                  Frame* out, EncoderContext* ctx);
