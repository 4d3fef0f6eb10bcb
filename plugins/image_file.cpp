// Image files on plug-in format entries, and opening a file through the plug-ins.
#include "plugins/image_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/messages.h"
#include "foundation/platform_helpers.h"
#include "pelorix/convert.h"
#include "plugins/guard.h"
#include "plugins/plugin_manager.h"

namespace {

// An unset or negative size counts as no samples. Both factors are widened before the product, so
// large pictures do not overflow 32 bits.
size_t plane_samples(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return 0;
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// widen8to16 counts in 32 bits; planes beyond that are widened in pieces from the end.
void widen_in_place(int16_t* plane, size_t count) {
    if (!plane) return;
    constexpr size_t kPiece = size_t{1} << 30;
    while (count > 0) {
        // The last piece goes first, because widening the front would overwrite bytes not yet
        // read. With 2^30 + 5 samples the first pass takes 2^30 from sample 5 on, the second the
        // remaining 5.
        const size_t n = count > kPiece ? kPiece : count;
        const size_t start = count - n;
        // Samples [start, count) sit as bytes at [start, count) of the byte view; widening
        // them into [2 start, 2 count) never reaches below byte `start`.
        widen8to16(plane + start, reinterpret_cast<const uint8_t*>(plane) + start, static_cast<int32_t>(n));
        count = start;
    }
}

void zero_plane(int16_t* plane, size_t count) {
    if (plane && count) std::memset(plane, 0, count * sizeof(int16_t));
}

}  // namespace

// Closes a file its owner left open. After close() the open_ flag is 0, so the plug-in never gets
// the same handle twice. A failure has nobody to go to here and is dropped.
PluginImageFile::~PluginImageFile() {
    if (open_ && handle_ && entry_ && entry_->close) {
        void* h = handle_;
        guarded_call("close", int32_t{0}, [&] { return entry_->close(h); });
    }
    handle_ = nullptr;
    open_ = 0;
}

int32_t PluginImageFile::open(const char* name, const char* mode, intptr_t a2, intptr_t a3, intptr_t a4,
                              intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
    if (!entry_ || !entry_->open) return IMAGE_FILE_OPEN_FAILED;
    if (isOpen()) close();  // a second open must not lose the first handle
    // An exception in the plug-in gives a null handle, the same as a refused open. If an earlier
    // file was open it is closed by now, so a failed reopen leaves the object closed.
    handle_ = guarded_call("open", static_cast<void*>(nullptr),
                           [&] { return entry_->open(name, mode, a2, a3, a4, a5, a6, a7, a8); });
    if (!handle_) return IMAGE_FILE_OPEN_FAILED;
    open_ = 1;
    return 0;
}

int32_t PluginImageFile::open(const char* name, const char* mode) { return open(name, mode, 0, 0, 0, 0, 0, 0, 0); }

// Closing twice is harmless: the second call finds open_ at 0 and returns 0. The handle is
// forgotten even when the plug-in reports a failure, so a failed close cannot be retried.
int32_t PluginImageFile::close() {
    int32_t result = 0;
    if (open_) {
        if (handle_ && entry_ && entry_->close) {
            void* h = handle_;
            if (guarded_call("close", int32_t{-1}, [&] { return entry_->close(h); }) != 0)
                result = IMAGE_FILE_CLOSE_FAILED;
        }
        handle_ = nullptr;
    }
    open_ = 0;
    return result;
}

int32_t PluginImageFile::setFormat(ImageFormatInfo* format) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!format) return IMAGE_FILE_FORMAT_FAILED;
    // Negative values mean "not known". The defaults are written into the caller's own record,
    // even when the plug-in turns out to have no setFormat.
    if (format->interlace_mode < 0) format->interlace_mode = 0;
    if (format->top_field_first < 0) format->top_field_first = 1;
    if (!entry_->setFormat) return IMAGE_FILE_FORMAT_FAILED;
    const int32_t s = guarded_call("setFormat", int32_t{-1}, [&] { return entry_->setFormat(handle_, format); });
    return s != 0 ? IMAGE_FILE_FORMAT_FAILED : 0;
}

int32_t PluginImageFile::getFormat(ImageFormatInfo* format) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!format) return IMAGE_FILE_FORMAT_FAILED;
    // The plug-in may overwrite the rate with nothing useful, so the caller's value is kept as the
    // fallback.
    const int32_t incoming_rate = format->frame_rate;
    const int32_t s = guarded_call("getFormat", int32_t{-1}, [&] { return entry_->getFormat(handle_, format); });
    if (s != 0) return IMAGE_FILE_FORMAT_FAILED;
    if (format->frame_rate < 1 && incoming_rate >= 1) format->frame_rate = incoming_rate;
    // The rate is snapped only while no factor other than 1 has been found. The factor is then
    // remembered, since getFrameCount and readFrame depend on it.
    if (format->frame_rate >= 1 && frameRateFactor_ == 1) {
        format->frame_rate = snap_frame_rate(format->frame_rate, &format->frame_rate_factor);
        frameRateFactor_ = format->frame_rate_factor;
    }
    // Rate and count are scaled together, so the playing time stays the same. With a factor of 2,
    // a file of 100 frames is reported as 200, and readFrame maps those numbers back.
    format->frame_rate *= format->frame_rate_factor;
    format->frame_count *= format->frame_rate_factor;
    return 0;
}

// Asks the plug-in directly and applies the factor remembered from earlier calls, without working
// it out again. The count is written even when the query fails, so check the result before using
// it.
int32_t PluginImageFile::getFrameCount(int32_t* count) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    const int32_t s = guarded_call("getFormat", int32_t{-1}, [&] { return entry_->getFormat(handle_, &f); });
    if (count) *count = f.frame_count * frameRateFactor_;
    return s != 0 ? IMAGE_FILE_FORMAT_FAILED : 0;
}

// Returns the snapped rate without multiplying it by the factor, unlike getFormat. It also hands
// frameRateFactor_ over for updating, which affects later frame counts and frame numbers. A closed
// file gives 0.
int32_t PluginImageFile::getFrameRate(int32_t) {
    if (!isOpen()) return 0;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    guarded_call("getFormat", int32_t{-1}, [&] { return entry_->getFormat(handle_, &f); });
    return snap_frame_rate(f.frame_rate, &frameRateFactor_);
}

int32_t PluginImageFile::getCompression(char* text, size_t size) {
    static const char kText[] = "TESTC";
    if (!text || size == 0) return 0;
    // Cuts the text to fit and keeps room for the terminator: size 6 holds all five letters, size
    // 4 gives "TES".
    const size_t n = size < sizeof kText ? size - 1 : sizeof kText - 1;
    std::memcpy(text, kText, n);
    text[n] = '\0';
    return 0;
}

// The plug-in delivers bytes into the caller's 16-bit buffer, and they are widened there
// afterwards. The buffer must therefore hold width times height 16-bit samples.
int32_t PluginImageFile::readPlane16(int32_t frame, int16_t* buffer) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!entry_->readPlane) return IMAGE_FILE_READ_FAILED;
    const int32_t s =
        guarded_call("readPlane", int32_t{-1}, [&] { return entry_->readPlane(handle_, frame, buffer); });
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    getFormat(&f);
    // Widening runs over the size reported now, so a size that differs from the frozen one must
    // stop here, before the buffer is widened past its end.
    if (s == 0 && frozen_ && !sizesMatchFrozen(f)) return IMAGE_FILE_READ_FAILED;
    if (s == 0) widen_in_place(buffer, plane_samples(f.width, f.height));
    return s != 0 ? IMAGE_FILE_READ_FAILED : 0;
}

// Hands over the plug-in's bytes as they are: no widening, no size check and no mapping of the
// frame number.
int32_t PluginImageFile::readPlane(int32_t frame, void* buffer) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!entry_->readPlane) return IMAGE_FILE_READ_FAILED;
    const int32_t s =
        guarded_call("readPlane", int32_t{-1}, [&] { return entry_->readPlane(handle_, frame, buffer); });
    return s != 0 ? IMAGE_FILE_READ_FAILED : 0;
}

int32_t PluginImageFile::readFramePlanes(int32_t frame, int16_t** y, int16_t** u, int16_t** v) {
    if (!y || !u || !v) return IMAGE_FILE_READ_FAILED;
    return readFrame(frame, *y, *u, *v);
}

// Called by open_image_file once the caller's record is final. From then on readFrame and
// readPlane16 refuse a picture of any other size; before that they check nothing against it.
void PluginImageFile::freezeFormat(const ImageFormatInfo& f) {
    frozen_ = true;
    frozenWidth_ = f.width;
    frozenHeight_ = f.height;
    frozenChromaWidth_ = f.chroma_width;
    frozenChromaHeight_ = f.chroma_height;
}

bool PluginImageFile::sizesMatchFrozen(const ImageFormatInfo& f) const {
    return f.width == frozenWidth_ && f.height == frozenHeight_ && f.chroma_width == frozenChromaWidth_ &&
           f.chroma_height == frozenChromaHeight_;
}

int32_t PluginImageFile::readFrame(int32_t frame, int16_t* y, int16_t* u, int16_t* v) {
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    // Must come before the frame number is mapped, because this call can be the one that finds the
    // factor. On a closed file it changes nothing, and the next line returns.
    getFormat(&f);
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    // Frame numbers start at 1 and each stored frame is shown factor times. With a factor of 2,
    // frames 1 and 2 read stored frame 1, and frames 3 and 4 read stored frame 2.
    if (frameRateFactor_ > 1) frame = (frame - 1) / frameRateFactor_ + 1;
    msg_info("img", "reading pict %d ", frame);
    // A chroma size of 0 is let through, as widening and zeroing then do nothing. A luma size of 0
    // is an error.
    const size_t luma = plane_samples(f.width, f.height);
    const size_t chroma = plane_samples(f.chroma_width, f.chroma_height);
    // The planes were sized from the format at open: a plug-in that now reports other
    // sizes would write past them.
    if ((frozen_ && !sizesMatchFrozen(f)) || luma == 0 || !y || !u || !v) {
        msg_warning("ImageFile", "frame %d: picture size %dx%d (%dx%d) does not match the open file", frame,
                    f.width, f.height, f.chroma_width, f.chroma_height);
        msg_warning("ImageFile", "ImageFile returns error %d", IMAGE_FILE_READ_FAILED);
        return IMAGE_FILE_READ_FAILED;
    }
    int32_t status = 0;
    bool raised = false;
    // The exception is caught here and not through guarded_call, so that it can be told from an
    // error status: only an exception blanks the planes.
    try {
        // The 16-bit entry fills the planes directly and is preferred. The other one delivers
        // bytes, which are widened only after a successful read.
        if (entry_->read16) {
            status = entry_->read16(handle_, frame, y, u, v);
        } else {
            status = entry_->read(handle_, frame, y, u, v);
            if (status == 0) {
                widen_in_place(y, luma);
                widen_in_place(u, chroma);
                widen_in_place(v, chroma);
            }
        }
    } catch (...) {
        raised = true;
    }
    if (raised) {
        // A frame that could not be read is a read error, never a silent black picture.
        msg_warning("ImageFile", "Exception: Could not read frame %d", frame);
        zero_plane(y, luma);
        zero_plane(u, chroma);
        zero_plane(v, chroma);
        status = IMAGE_FILE_READ_FAILED;
    }
    // A coded size of 1 or less counts as not given. A coded height of 1080 in a picture of 1088
    // lines is padded; equal sizes are left alone.
    if ((f.coded_height > 1 && f.coded_height < f.height) || (f.coded_width > 1 && f.coded_width < f.width))
        ImagePadding(&f, y, u, v);
    // The plug-in's own status appears only in the warning; callers get one common read error.
    if (status != 0) {
        msg_warning("ImageFile", "ImageFile returns error %d", status);
        return IMAGE_FILE_READ_FAILED;
    }
    return 0;
}

// Gives the plug-in's samples unwidened, for callers that handle bytes themselves. The frame
// number goes through unmapped, so it counts stored frames, not the repeated ones readFrame
// accepts.
int32_t PluginImageFile::readRaw(int32_t frame, void* y, void* u, void* v) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!entry_->read) return IMAGE_FILE_READ_FAILED;
    const int32_t s = guarded_call("read", int32_t{-1}, [&] { return entry_->read(handle_, frame, y, u, v); });
    return s != 0 ? IMAGE_FILE_READ_FAILED : 0;
}

int32_t PluginImageFile::writePlane16(int32_t frame, const int16_t* buffer) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    getFormat(&f);
    // The sample count comes from the plug-in's current format, so the caller's buffer must hold
    // at least that many samples.
    const size_t n = plane_samples(f.width, f.height);
    if (!entry_->writePlane || !buffer || n == 0) return IMAGE_FILE_WRITE_FAILED;
    // The caller's buffer is const, so the bytes go into a temporary copy. Running out of memory
    // becomes a write error and does not leave as an exception.
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(n);
    } catch (const std::bad_alloc&) {
        return IMAGE_FILE_WRITE_FAILED;
    }
    // narrow16to8 counts in 32 bits.
    for (size_t done = 0; done < n;) {
        // A plane of 2^30 + 5 samples goes in two pieces, 2^30 and then 5. The same offset serves
        // both arrays, as it counts elements, not bytes.
        const size_t piece = n - done > (size_t{1} << 30) ? (size_t{1} << 30) : n - done;
        narrow16to8(bytes.data() + done, buffer + done, static_cast<int32_t>(piece));
        done += piece;
    }
    const int32_t s = guarded_call("writePlane", int32_t{-1},
                                   [&] { return entry_->writePlane(handle_, frame, bytes.data()); });
    return s != 0 ? IMAGE_FILE_WRITE_FAILED : 0;
}

int32_t PluginImageFile::writePlane(int32_t frame, const void* buffer) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!entry_->writePlane) return IMAGE_FILE_WRITE_FAILED;
    const int32_t s =
        guarded_call("writePlane", int32_t{-1}, [&] { return entry_->writePlane(handle_, frame, buffer); });
    return s != 0 ? IMAGE_FILE_WRITE_FAILED : 0;
}

// Prefers the 16-bit entry and falls back to the other with the same arguments. No sample is
// converted here.
int32_t PluginImageFile::writeFrame(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    auto fn = entry_->write16 ? entry_->write16 : entry_->write;
    if (!fn) return IMAGE_FILE_WRITE_FAILED;
    try {
        return fn(handle_, a1, a2, a3, a4) != 0 ? IMAGE_FILE_WRITE_FAILED : 0;
    } catch (...) {
        // Standard error, as every library text: standard output may carry a stream.
        std::fputs("Internal Error: ImageFile::write\n", stderr);
        return IMAGE_FILE_WRITE_FAILED;
    }
}

// Goes to the plain write entry even when a 16-bit one exists.
int32_t PluginImageFile::writeRaw(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) {
    if (!isOpen()) return IMAGE_FILE_NOT_OPEN;
    if (!entry_->write) return IMAGE_FILE_WRITE_FAILED;
    const int32_t s = guarded_call("write", int32_t{-1}, [&] { return entry_->write(handle_, a1, a2, a3, a4); });
    return s != 0 ? IMAGE_FILE_WRITE_FAILED : 0;
}

// Needs no open file, since the plug-in gets no handle. A missing entry and an exception both give
// 0, which a plug-in may also return itself.
intptr_t PluginImageFile::control(intptr_t value) {
    if (!entry_ || !entry_->control) return 0;
    return guarded_call("control", intptr_t{0}, [&] { return entry_->control(value); });
}

// Works on a name alone, before any open. A missing entry or an exception gives -1.
int32_t PluginImageFile::probe(const char* name, int32_t mode) {
    if (!entry_ || !entry_->probe) return -1;
    return guarded_call("probe", int32_t{-1}, [&] { return entry_->probe(name, mode); });
}

// Kind 0 is the only one supported. The new object is not open yet and belongs to the caller. It
// keeps a pointer to the plug-in's entry, so it must be deleted before that entry goes away.
ImageFile* ImagePlugin::createImageFile(int32_t kind) {
    if (!entry_ || kind != 0) return nullptr;
    return new (std::nothrow) PluginImageFile(entry_);
}

// Finds a plug-in for the name, opens the file and settles its format. The record in `given` works
// both ways: its values fill what the file does not know, and on success it holds the final
// format. The caller owns the returned file; every failure gives null.
ImageFile* open_image_file(const char* name, ImageFormatInfo* given, PluginManager* manager) {
    if (!name || !*name) {
        msg_error("Image", "No Inputfile");
        return nullptr;
    }
    if (!fileExists(name) || !manager || !given) return nullptr;
    ImagePlugin* plugin = manager->findPlugin(name);
    if (!plugin) {
        msg_error("Image", "No image plug-in reads %s", name);
        return nullptr;
    }
    ImageFile* file = plugin->createImageFile(0);
    if (!file) return nullptr;
    if (file->open(name, "r") != 0) {
        msg_warning("Image", "Could not open %s", name);
        delete file;
        return nullptr;
    }
    // What the file says wins; the host's values below only fill fields that are still unset.
    ImageFormatInfo f;
    ImageFormatInfoInit(&f);
    file->getFormat(&f);
    msg_info("ImageFile", "Format %d %d %d", f.width, f.height, f.frame_count);
    if (f.width < 1) f.width = given->width;
    if (f.height < 1) f.height = given->height;
    // Chroma height is looked at only when the width is missing too.
    if (f.chroma_width < 1) {
        // A file that does not know its chroma layout (raw planes) takes the host's.
        if (given->chroma_format == 420 || given->chroma_format == 422) f.chroma_format = given->chroma_format;
        // Planar files of an odd size carry chroma of half the size rounded up.
        f.chroma_width = given->chroma_width > 1 ? given->chroma_width : int32_t((int64_t(f.width) + 1) / 2);
        // 4:2:2 keeps the full height; otherwise a height of 1081 gives 541 chroma lines. The
        // 64-bit sum keeps the rounding from overflowing.
        if (f.chroma_height < 1)
            f.chroma_height = f.chroma_format == 422 ? f.height : int32_t((int64_t(f.height) + 1) / 2);
    }
    if (f.frame_count == 0) f.frame_count = given->frame_count;
    if (f.interlace_mode < 0) f.interlace_mode = given->interlace_mode;
    if (f.top_field_first < 0) f.top_field_first = given->top_field_first;
    // Rates are in thousandths of a hertz, so 25000 is 25 Hz.
    if (f.frame_rate < 1) {
        if (given->frame_rate >= 1) {
            f.frame_rate = given->frame_rate;
        } else {
            f.frame_rate = (f.height == 576 || f.height == 288) ? 25000 : 30000;
            msg_warning("ImageFile", "%s gives no frame rate: %d Hz assumed (25 Hz at heights 576 and 288, else 30 Hz)",
                        name, f.frame_rate / 1000);
        }
    }
    // The completed record goes to the plug-in first and is then read back into `given`, so the
    // host sees the format the plug-in reports after the change, with rate and count scaled by
    // getFormat.
    file->setFormat(&f);
    file->getFormat(given);
    // The read-back can still lack a rate, so the same default applies again, this time by the
    // final height.
    if (given->frame_rate < 1) given->frame_rate = (given->height == 576 || given->height == 288) ? 25000 : 30000;
    // The encoder sizes its planes from this record.
    if (auto* p = dynamic_cast<PluginImageFile*>(file)) p->freezeFormat(*given);
    return file;
}

// Closes without deleting: the object still belongs to the caller. A null file is accepted, and
// the result is 0 in every case.
int32_t close_image_file(ImageFile* file, PluginManager*) {
    if (file) file->close();
    return 0;
}
