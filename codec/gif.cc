/*
 * Turns a GIF byte stream into an animated WebP in one pass. giflib pulls bytes through a memory
 * reader, and the converter loops over records: extensions update the stream state, and image
 * records are drawn onto a persistent ARGB canvas that goes whole to the encoder. Control data
 * read from an extension applies to the next image and is cleared after it, so record order
 * matters. The loop count and ICC profile are gathered along the way and written at the end.
 * Limits are checked before a frame's pixels are read.
 */
#include "codec/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/webp.h"
#include "core/saturating.h"

namespace tess {

namespace {

constexpr uint32_t kTransparentArgb = 0;
constexpr uint32_t kOpaqueWhite = 0xFFFFFFFF;

std::unexpected<CodecError> gif_error(const std::string& text) {
  return std::unexpected(CodecError::decode("GIF: " + text));
}

std::unexpected<CodecError> library_error(int code) {
  const char* text = GifErrorString(code);
  // GifErrorString returns null for codes it does not know, so the number is reported instead.
  return gif_error(text ? text : "error " + std::to_string(code));
}

struct MemoryReader {
  ByteView bytes;
  size_t position = 0;
  bool at_end() const { return position == bytes.size(); }
};

// giflib's input callback. At the end of the data it returns fewer bytes than asked, which giflib
// turns into a read error. The position never passes the end, so the subtraction cannot wrap, and
// a negative length counts as zero.
int read_from_memory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const size_t count =
      std::min(static_cast<size_t>(std::max(length, 0)), reader->bytes.size() - reader->position);
  std::memcpy(buffer, reader->bytes.data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

// Lets unique_ptr close the giflib handle on early returns too. The close error is ignored because
// the result is already decided by then.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// What a graphic control extension says about the next frame.
struct FrameControl {
  // Empty when the frame has no transparent index. Comparing an empty optional with an index gives
  // false, so callers need no separate check.
  std::optional<uint8_t> transparent;
  uint16_t delay = 0;  // hundredths of a second
  int disposal = 0;
};

// Everything read from the stream besides the frames.
struct StreamInfo {
  FrameControl control;
  std::optional<uint16_t> repeat;  // NETSCAPE loop; 0 is infinite
  Bytes icc;
};

struct Palette {
  const GifColorType* colors = nullptr;
  size_t bytes = 0;  // 3 per entry
  // Tells whether the table has an entry for the index; call it before argb, which does no check.
  // With 4 colours there are 12 bytes: index 3 needs 12 and passes, index 4 needs 15 and fails.
  bool holds(int index) const { return colors != nullptr && bytes >= 3 * (size_t(index) + 1); }
  uint32_t argb(int index) const {
    const GifColorType& c = colors[index];
    return 0xFF000000u | (uint32_t(c.Red) << 16) | (uint32_t(c.Green) << 8) | c.Blue;
  }
};

Palette palette_of(const ColorMapObject* map) {
  // An absent or empty table becomes a palette with null colors, which callers use to fall back to
  // another table.
  if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0) return {};
  return {map->Colors, size_t(map->ColorCount) * 3};
}

// The bytes of the sub-blocks that follow an extension's first block. A
// profile above max_icc is counted to its end, unstored, and refused with
// its whole length.
CodecResult<void> read_sub_blocks(GifFileType* gif, Bytes* into, uint64_t limit,
                                  uint64_t max_icc) {
  // Stays 0 when the data is only being skipped, so neither size check can fire for such
  // extensions.
  uint64_t length = 0;
  for (;;) {
    // giflib hands out each sub-block with its length in byte 0 and the data from byte 1; a null
    // block marks the end of the extension.
    GifByteType* block = nullptr;
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return library_error(gif->Error);
    if (block == nullptr) break;
    if (into == nullptr) continue;
    length += block[0];
    // Once the total passes max_icc it stays above it, so later blocks are counted but not stored.
    // Reading on gives the error message the full length.
    if (length > max_icc) {
      into->clear();
      continue;
    }
    into->insert(into->end(), block + 1, block + 1 + block[0]);
    if (length > limit) {
      return gif_error("memory limit of " + std::to_string(limit) + " bytes exceeded");
    }
  }
  if (length > max_icc) {
    return std::unexpected(CodecError::unsupported(
        "ICC profile of " + std::to_string(length) + " bytes (more than " +
        std::to_string(max_icc) + ")"));
  }
  return {};
}

// An application extension's first block is 11 bytes: an 8-byte identifier and a 3-byte
// authentication code, compared here as one string.
bool application_is(const GifByteType* block, const char* id) {
  return block != nullptr && block[0] == 11 && std::memcmp(block + 1, id, 11) == 0;
}

// Reads one extension to its terminator, because giflib must be past the last sub-block before the
// next record can be read. Known kinds update info on the way; the rest are skipped by the final
// call.
CodecResult<void> read_extension(GifFileType* gif, StreamInfo& info, uint64_t limit) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return library_error(gif->Error);
  if (block == nullptr) return {};
  if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
    // The packed byte holds the disposal in bits 2 to 4 and the transparency flag in bit 0. A
    // value of 0x09 gives disposal 2 with a transparent index, which is then taken from block[4].
    info.control.disposal = (block[1] >> 2) & 7;
    info.control.delay = uint16_t(block[2] | (block[3] << 8));
    info.control.transparent =
        (block[1] & 1) ? std::optional<uint8_t>(block[4]) : std::nullopt;
  } else if (code == APPLICATION_EXT_FUNC_CODE &&
             (application_is(block, "NETSCAPE2.0") || application_is(block, "ANIMEXTS1.0"))) {
    GifByteType* next = nullptr;
    if (DGifGetExtensionNext(gif, &next) == GIF_ERROR) return library_error(gif->Error);
    // A null block means the terminator has already been read, so there is nothing left to skip.
    if (next == nullptr) return {};
    // Sub-block 1 carries the repeat count as a little-endian 16-bit number.
    if (next[0] >= 3 && next[1] == 1) info.repeat = uint16_t(next[2] | (next[3] << 8));
  } else if (code == APPLICATION_EXT_FUNC_CODE && application_is(block, "ICCRGBG1012")) {
    // A later profile replaces an earlier one instead of being appended to it.
    info.icc.clear();
    return read_sub_blocks(gif, &info.icc, limit, kMaxIccBytes);
  }
  return read_sub_blocks(gif, nullptr, limit, kMaxIccBytes);
}

// Reads the frame's indices (de-interlaced) into indices.
CodecResult<void> read_indices(GifFileType* gif, uint64_t width, uint64_t height,
                               std::vector<GifPixelType>& indices) {
  if (gif->Image.Width <= 0 || gif->Image.Height <= 0) return gif_error("truncated frame");
  indices.resize(width * height);
  auto read_row = [&](uint64_t row) -> CodecResult<void> {
    if (DGifGetLine(gif, indices.data() + row * width, int(width)) == GIF_ERROR) {
      // giflib reports running out of input with either of these codes, and both get the same
      // message; other codes keep giflib's own text.
      const bool truncated = gif->Error == D_GIF_ERR_READ_FAILED ||
                             gif->Error == D_GIF_ERR_EOF_TOO_SOON;
      return truncated ? gif_error("truncated frame") : library_error(gif->Error);
    }
    return {};
  };
  if (gif->Image.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then 4, then 2
    // and 6, then the odd rows. Each is written straight to its final place, so compose sees
    // ordinary row order.
    static constexpr uint64_t kStart[] = {0, 4, 2, 1};
    static constexpr uint64_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (uint64_t row = kStart[pass]; row < height; row += kStep[pass]) {
        if (auto read = read_row(row); !read) return read;
      }
    }
  } else {
    for (uint64_t row = 0; row < height; ++row) {
      if (auto read = read_row(row); !read) return read;
    }
  }
  return {};
}

struct Rect {
  uint64_t left = 0, top = 0, width = 0, height = 0;
};

// Holds the state of one conversion. It borrows the giflib handle, which must outlive it, and run
// is meant to be called once because it moves the encoder and profile out.
class Converter {
 public:
  Converter(GifFileType* gif, uint64_t max_pixels, uint32_t max_frames, bool threads)
      : gif_(gif),
        max_pixels_(max_pixels),
        max_frames_(max_frames),
        threads_(threads),
        memory_limit_(decoder_memory_limit(max_pixels, 4)),
        budget_(saturating_mul(max_pixels, kGifFramePixelFactor)) {}

  CodecResult<Bytes> run();

 private:
  CodecResult<void> start(const Rect& first);
  CodecResult<void> frame();
  void compose(const Rect& rect, const Palette& palette);
  void dispose(const Rect& rect, int disposal);
  std::unexpected<CodecError> too_large(const std::string& text) const {
    return std::unexpected(CodecError::too_large(text, width_, height_));
  }

  GifFileType* gif_;
  const uint64_t max_pixels_;
  const uint32_t max_frames_;
  const bool threads_;
  const uint64_t memory_limit_;
  // Upper bound on the canvas pixels of all frames together, saturating so that a huge max_pixels
  // cannot wrap to a small budget.
  const uint64_t budget_;
  StreamInfo info_;
  uint64_t width_ = 0, height_ = 0;
  uint64_t frames_ = 0;
  // Start time of the next frame in milliseconds; after the last frame it is the end of the
  // animation.
  uint64_t timestamp_ = 0;
  // The canvas as the viewer sees it, and its state before the current frame was drawn, needed for
  // disposal 3.
  std::vector<uint32_t> canvas_, previous_;
  std::vector<GifPixelType> indices_;
  // Empty until the first frame, because the canvas size and background colour are only settled
  // then.
  std::optional<AnimEncoder> encoder_;
};

// Timestamps are summed in 64 bits and held at INT_MAX, so a long animation cannot turn negative
// when passed on as an int.
int clamp_timestamp(uint64_t timestamp) { return int(std::min<uint64_t>(timestamp, INT_MAX)); }

CodecResult<Bytes> Converter::run() {
  width_ = uint64_t(gif_->SWidth);
  height_ = uint64_t(gif_->SHeight);
  // Refuses a large screen before any record is read. A screen with a zero side is left to start,
  // which takes the size from the first frame.
  if (width_ != 0 && height_ != 0 && width_ * height_ > max_pixels_) {
    return too_large("exceeds max_pixels " + std::to_string(max_pixels_));
  }
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
      // A stream that ends after a whole frame without its trailer is complete.
      if (frames_ > 0 && static_cast<MemoryReader*>(gif_->UserData)->at_end()) break;
      return library_error(gif_->Error);
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      if (auto read = read_extension(gif_, info_, memory_limit_); !read) {
        return std::unexpected(read.error());
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (auto read = frame(); !read) return std::unexpected(read.error());
    }
  }
  // Beyond this check the encoder is set, since a frame is only counted after start has succeeded.
  // An empty stream therefore never dereferences the optional.
  if (frames_ == 0) return gif_error("no frames");
  const bool infinite = info_.repeat == 0;
  const bool set_loop = !infinite && frames_ > 1;
  // GIF stores repeats after the first play while WebP stores total plays, hence the added 1: 3
  // becomes 4, no setting becomes 1, and 65535 stays 65535 because the WebP field has 16 bits.
  const int loop_count = int(std::min<uint64_t>(uint64_t(info_.repeat.value_or(0)) + 1, 65535));
  std::optional<Bytes> icc;
  if (!info_.icc.empty()) icc = std::move(info_.icc);
  return finish_anim(std::move(*encoder_), clamp_timestamp(timestamp_), set_loop, loop_count,
                     icc);
}

CodecResult<void> Converter::start(const Rect& first) {
  if (width_ == 0 || height_ == 0) {
    width_ = first.width;
    height_ = first.height;
  }
  if (width_ == 0 || height_ == 0) {
    return std::unexpected(CodecError::decode("invalid dimensions " + std::to_string(width_) +
                                              "x" + std::to_string(height_)));
  }
  if (saturating_mul(width_, height_) > max_pixels_) {
    return too_large("exceeds max_pixels " + std::to_string(max_pixels_));
  }
  canvas_.assign(width_ * height_, kTransparentArgb);
  // Sized together with the canvas, so a first frame with disposal 3 restores to full
  // transparency.
  previous_ = canvas_;
  const Palette global = palette_of(gif_->SColorMap);
  const int background = gif_->SColorMap != nullptr ? gif_->SBackGroundColor : 0;
  uint32_t background_argb = kOpaqueWhite;
  // The control data here belongs to the first frame, as its extension came before it. If that
  // frame's transparent index is the background index, the background is transparent; otherwise
  // the global table gives the colour, with white when it has no such entry.
  if (info_.control.transparent == background) {
    background_argb = kTransparentArgb;
  } else if (global.holds(background)) {
    background_argb = global.argb(background);
  }
  auto encoder = new_anim_encoder(width_, height_, background_argb, threads_);
  if (!encoder) return std::unexpected(encoder.error());
  encoder_ = std::move(*encoder);
  return {};
}

CodecResult<void> Converter::frame() {
  if (DGifGetImageDesc(gif_) == GIF_ERROR) return library_error(gif_->Error);
  const GifImageDesc& desc = gif_->Image;
  Rect rect{uint64_t(std::max(desc.Left, 0)), uint64_t(std::max(desc.Top, 0)),
            uint64_t(std::max(desc.Width, 0)), uint64_t(std::max(desc.Height, 0))};
  if (frames_ == 0) {
    // Runs before the limit checks below so that they and their messages use the final canvas
    // size.
    if (auto started = start(rect); !started) return started;
  }
  if (frames_ >= max_frames_) return too_large("more than " + std::to_string(max_frames_) + " frames");
  // Each frame is charged for the full canvas, however small its rectangle, because whole canvases
  // are encoded. With max_pixels 1000 the budget is 20000, so a 10x10 canvas allows 200 frames and
  // refuses the 201st.
  if (saturating_mul(frames_ + 1, width_ * height_) > budget_) {
    return too_large(std::to_string(frames_ + 1) + " frames of " + std::to_string(width_) + "x" +
                     std::to_string(height_) + " exceed " + std::to_string(budget_) +
                     " pixels in all (" + std::to_string(kGifFramePixelFactor) +
                     "x max_pixels)");
  }
  if (rect.width == 0 || rect.height == 0) {
    rect.width = width_;
    rect.height = height_;
  }
  // Keeps the writes in compose and dispose inside the canvas, as neither checks bounds.
  if (rect.left + rect.width > width_ || rect.top + rect.height > height_) {
    return gif_error("frame " + std::to_string(rect.width) + "x" + std::to_string(rect.height) +
                     " at " + std::to_string(rect.left) + "," + std::to_string(rect.top) +
                     " is outside the " + std::to_string(width_) + "x" +
                     std::to_string(height_) + " screen");
  }
  Palette palette = palette_of(desc.ColorMap);
  // A frame's own colour table takes precedence over the global one.
  if (palette.colors == nullptr) palette = palette_of(gif_->SColorMap);
  if (palette.colors == nullptr) return gif_error("frame without a color table");
  if (rect.width * rect.height > memory_limit_) {
    return gif_error("memory limit of " + std::to_string(memory_limit_) + " bytes exceeded");
  }
  if (auto read = read_indices(gif_, rect.width, rect.height, indices_); !read) return read;
  compose(rect, palette);
  // The encoder is given the frame's start time, so the delay is added only afterwards.
  if (auto added = add_anim_frame(*encoder_, canvas_, clamp_timestamp(timestamp_)); !added) {
    return added;
  }
  // Disposal prepares the canvas for the next frame, so it has to wait until this one has been
  // encoded.
  dispose(rect, info_.control.disposal);
  ++frames_;
  // Delays of 0 and 1 hundredths become 100 ms; a delay of 2 becomes 20 ms.
  timestamp_ += info_.control.delay <= 1 ? 100 : uint64_t(info_.control.delay) * 10;
  // Stops the delay, transparency and disposal from leaking into a following frame that has no
  // control extension.
  info_.control = {};
  return {};
}

void Converter::compose(const Rect& rect, const Palette& palette) {
  for (uint64_t row = 0; row < rect.height; ++row) {
    const GifPixelType* source = indices_.data() + row * rect.width;
    uint32_t* target = canvas_.data() + (rect.top + row) * width_ + rect.left;
    for (uint64_t column = 0; column < rect.width; ++column) {
      const int index = source[column];
      // Transparent indices, and indices beyond the colour table, leave the earlier canvas pixel
      // in place.
      if (info_.control.transparent == index || !palette.holds(index)) continue;
      target[column] = palette.argb(index);
    }
  }
}

// Disposal 2 clears the frame's rectangle and 3 puts back what was there before it; other values
// keep the drawn pixels. Only the rectangle needs work, since compose touches nothing outside it.
void Converter::dispose(const Rect& rect, int disposal) {
  if (disposal == 2 || disposal == 3) {
    for (uint64_t row = rect.top; row < rect.top + rect.height; ++row) {
      uint32_t* target = canvas_.data() + row * width_ + rect.left;
      if (disposal == 2) {
        std::fill(target, target + rect.width, kTransparentArgb);
      } else {
        const uint32_t* source = previous_.data() + row * width_ + rect.left;
        std::copy(source, source + rect.width, target);
      }
    }
  }
  // Saved after disposal, so it is the exact canvas the next frame will be drawn on.
  previous_ = canvas_;
}

}  // namespace

CodecResult<Bytes> gif_to_webp(ByteView bytes, uint64_t max_pixels, uint32_t max_frames,
                               bool threads) {
  // Declared before the handle, so it is destroyed after giflib has closed; giflib keeps a pointer
  // to it as UserData.
  MemoryReader reader{bytes};
  int error = 0;
  GifHandle gif(DGifOpen(&reader, read_from_memory, &error));
  if (!gif) return library_error(error);
  return Converter(gif.get(), max_pixels, max_frames, threads).run();
}

}  // namespace tess
