// Image files read through a plug-in format entry, and the helpers of the format record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelorix/file_input.h"

struct PluginManager;

// Result codes of the image-file operations (0 is success).
enum ImageFileResult : int32_t {
    IMAGE_FILE_OPEN_FAILED = 101,
    IMAGE_FILE_CLOSE_FAILED = 102,
    IMAGE_FILE_NOT_OPEN = 103,
    IMAGE_FILE_FORMAT_FAILED = 104,
    IMAGE_FILE_READ_FAILED = 105,
    IMAGE_FILE_WRITE_FAILED = 106,
};

// The code's four bytes, lowest first, and a terminating zero (0 gives the empty text).
void fourcc_to_text(uint32_t code, char* text);
// Snaps a rate (thousandths of a hertz) to the nearest supported one; *factor becomes 1.
int32_t snap_frame_rate(int32_t rate, int32_t* factor);

// An open video file.
class ImageFile {
public:
    virtual ~ImageFile() = default;
    virtual int32_t open(const char* name, const char* mode, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                         intptr_t a6, intptr_t a7, intptr_t a8) = 0;
    virtual int32_t open(const char* name, const char* mode) = 0;
    virtual int32_t close() = 0;
    virtual int32_t setFormat(ImageFormatInfo* format) = 0;
    virtual int32_t getFormat(ImageFormatInfo* format) = 0;
    virtual int32_t getFrameCount(int32_t* count) = 0;
    virtual int32_t getFrameRate(int32_t unused) = 0;
    // Writes the compression text; `size` is the buffer's capacity (6 holds all of it).
    virtual int32_t getCompression(char* text, size_t size = 6) = 0;
    virtual int32_t readPlane16(int32_t frame, int16_t* buffer) = 0;
    virtual int32_t readPlane(int32_t frame, void* buffer) = 0;
    virtual int32_t readFramePlanes(int32_t frame, int16_t** y, int16_t** u, int16_t** v) = 0;
    virtual int32_t readFrame(int32_t frame, int16_t* y, int16_t* u, int16_t* v) = 0;
    virtual int32_t readRaw(int32_t frame, void* y, void* u, void* v) = 0;
    virtual int32_t writePlane16(int32_t frame, const int16_t* buffer) = 0;
    virtual int32_t writePlane(int32_t frame, const void* buffer) = 0;
    virtual int32_t writeFrame(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) = 0;
    virtual int32_t writeRaw(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) = 0;
    virtual intptr_t control(intptr_t value) = 0;
    virtual int32_t probe(const char* name, int32_t mode) = 0;
};

// The image file on one plug-in format entry. Every call into the plug-in is guarded:
// an exception from it becomes the operation's failure code.
class PluginImageFile final : public ImageFile {
public:
    explicit PluginImageFile(const PluginFormatEntry* entry) : entry_(entry) {}
    ~PluginImageFile() override;
    int32_t open(const char* name, const char* mode, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                 intptr_t a6, intptr_t a7, intptr_t a8) override;
    int32_t open(const char* name, const char* mode) override;
    int32_t close() override;
    int32_t setFormat(ImageFormatInfo* format) override;
    int32_t getFormat(ImageFormatInfo* format) override;
    int32_t getFrameCount(int32_t* count) override;
    int32_t getFrameRate(int32_t unused) override;
    int32_t getCompression(char* text, size_t size = 6) override;
    int32_t readPlane16(int32_t frame, int16_t* buffer) override;
    int32_t readPlane(int32_t frame, void* buffer) override;
    int32_t readFramePlanes(int32_t frame, int16_t** y, int16_t** u, int16_t** v) override;
    int32_t readFrame(int32_t frame, int16_t* y, int16_t* u, int16_t* v) override;
    int32_t readRaw(int32_t frame, void* y, void* u, void* v) override;
    int32_t writePlane16(int32_t frame, const int16_t* buffer) override;
    int32_t writePlane(int32_t frame, const void* buffer) override;
    int32_t writeFrame(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) override;
    int32_t writeRaw(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) override;
    intptr_t control(intptr_t value) override;
    int32_t probe(const char* name, int32_t mode) override;
    int32_t setFlag(int32_t value) {
        flag_ = value;
        return 0;
    }

    // Fixes the plane sizes the reads may fill (the buffers the encoder allocates from
    // this format). A later format with other sizes makes the reads fail instead of
    // writing past the planes.
    void freezeFormat(const ImageFormatInfo& format);
    bool isOpen() const { return open_ && handle_; }

private:
    bool sizesMatchFrozen(const ImageFormatInfo& format) const;
    const PluginFormatEntry* entry_;
    void* handle_ = nullptr;
    int32_t open_ = 0;
    int32_t frameRateFactor_ = 1;
    int32_t flag_ = 0;
    bool frozen_ = false;
    int32_t frozenWidth_ = 0, frozenHeight_ = 0, frozenChromaWidth_ = 0, frozenChromaHeight_ = 0;
};

// One format entry of a loaded plug-in; creates the files of that format.
class ImagePlugin {
public:
    explicit ImagePlugin(const PluginFormatEntry* entry) : entry_(entry) {}
    virtual ~ImagePlugin() = default;
    // Kind 0: a new closed file of this format (the caller owns it); otherwise null.
    virtual ImageFile* createImageFile(int32_t kind);
    virtual void clearEntry() { entry_ = nullptr; }
    const PluginFormatEntry* entry() const { return entry_; }
    const char* name() const { return entry_ && entry_->name ? entry_->name : ""; }

private:
    const PluginFormatEntry* entry_;
};

// Opens a file through the first format that takes it and completes `given` from the
// file's own format; null when no format takes it or it cannot be opened.
ImageFile* open_image_file(const char* name, ImageFormatInfo* given, PluginManager* manager);
int32_t close_image_file(ImageFile* file, PluginManager* manager);
