// Helpers for the codec's tests: synthetic images, GIFs written with giflib,
// PNG files for the command-line tools, temporary files and commands.
#pragma once

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/types.h"
#include "core/testing/temp_dir.h"

namespace tess {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of CodecError. The size is printed for each kind, as 0x0 where none was set.
inline void PrintTo(const CodecError& error, std::ostream* out) {
  *out << codec_error_text(error) << " [" << error.width << "x" << error.height << "]";
}

}  // namespace tess

namespace tess::testing {

// An 8-bit image with a smooth gradient and, for 4 channels, varying alpha.
inline DecodedImage gradient(uint64_t width, uint64_t height, uint64_t channels) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.depth = 8;
  image.pixels.resize(width * height * channels);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(y * width + x) * channels];
      // The ramp runs from 0 to 255 across the width: at width 5, x = 2 gives 510 / 4 = 127. The
      // divisor is held at 1 or more, so a one-pixel side does not divide by zero.
      p[0] = uint8_t(x * 255 / std::max<uint64_t>(width - 1, 1));
      p[1] = uint8_t(y * 255 / std::max<uint64_t>(height - 1, 1));
      // The cast wraps modulo 256, so x + y = 37 gives 259 - 256 = 3. Three channels are written
      // unconditionally, so channels must be 3 or 4.
      p[2] = uint8_t((x + y) * 7);
      // Alpha falls from 255 to 128 and starts over every 128 columns, so no pixel is fully
      // transparent.
      if (channels == 4) p[3] = uint8_t(255 - x % 128);
    }
  }
  return image;
}

// A scratch directory whose file() names a file in it.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("codec") {}
  // Only the path is formed; no file is created.
  std::string file(const std::string& name) const { return (path() / name).string(); }
};

inline void write_file(const std::string& path, const Bytes& bytes) {
  test::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Bytes read_file(const std::string& path) {
  const std::string text = test::read_file(path);
  return Bytes(text.begin(), text.end());
}

// The status stays -1 when the command could not be started.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and captures its standard output (stderr discarded).
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // The output has been read to its end before this waits for the shell. The result is a raw wait
  // status, not an exit code: exit code 1 appears as 256 on Linux.
  result.status = pclose(pipe);
  return result;
}

// Writes an 8-bit RGB or RGBA image as a PNG with no colour chunks.
inline bool write_png(const std::string& path, const DecodedImage& image) {
  // libpng's simplified interface wants the structure zeroed and its version set before use.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = uint32_t(image.width);
  png.height = uint32_t(image.height);
  png.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Without this flag libpng would add an sRGB chunk.
  png.flags = PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB;
  // The stride is counted in samples, not pixels, and the rows have no padding. The 0 asks for no
  // conversion to 8 bits.
  return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(),
                                 int32_t(image.width * image.channels), nullptr) != 0;
}

// The defaults mean no transparent index and the global palette. indices must hold width * height
// entries, since the encoder reads them without checking.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width x height, row by row
  int delay = 10;                // hundredths of a second
  int disposal = 0;
  int transparent = -1;
  std::vector<GifColorType> local;  // empty: the global palette
  bool write_control = true;
};

struct GifSpec {
  int width = 0, height = 0;
  std::vector<GifColorType> global;  // a power of two entries, or empty
  int background = 0;
  std::optional<int> loop;  // NETSCAPE repeat count
  Bytes icc;
  std::vector<GifFrame> frames;
};

// giflib calls this for its output; UserData is the pointer given to EGifOpen. Returning the full
// length reports success.
inline int write_to_bytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A GIF89a built with giflib's encoder.
inline Bytes build_gif(const GifSpec& spec) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write_to_bytes, &error);
  // The version must be chosen before the screen descriptor, because that call writes the file
  // header.
  EGifSetGifVersion(gif, true);
  auto make_map = [](const std::vector<GifColorType>& colors) -> ColorMapObject* {
    if (colors.empty()) return nullptr;
    return GifMakeMapObject(int(colors.size()), colors.data());
  };
  ColorMapObject* global = make_map(spec.global);
  EGifPutScreenDesc(gif, spec.width, spec.height, 8, spec.background, global);
  // giflib keeps its own copy of the palette, so this one can be freed at once; a null map is
  // accepted.
  GifFreeMapObject(global);
  if (spec.loop) {
    const GifByteType id[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // The data block is the sub-block number 1 and the count, low byte first: 300 becomes 2C 01.
    const GifByteType loop[] = {1, GifByteType(*spec.loop & 0xFF), GifByteType(*spec.loop >> 8)};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof id, id);
    EGifPutExtensionBlock(gif, sizeof loop, loop);
    EGifPutExtensionTrailer(gif);
  }
  if (!spec.icc.empty()) {
    const GifByteType id[] = {'I', 'C', 'C', 'R', 'G', 'B', 'G', '1', '0', '1', '2'};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof id, id);
    // A block's length is stored in one byte, so a 600-byte profile is split into 255, 255 and 90.
    for (size_t at = 0; at < spec.icc.size(); at += 255) {
      const size_t n = std::min<size_t>(255, spec.icc.size() - at);
      EGifPutExtensionBlock(gif, int(n), spec.icc.data() + at);
    }
    EGifPutExtensionTrailer(gif);
  }
  for (const GifFrame& frame : spec.frames) {
    if (frame.write_control) {
      const GifByteType control[] = {
          GifByteType((frame.disposal << 2) | (frame.transparent >= 0 ? 1 : 0)),
          GifByteType(frame.delay & 0xFF), GifByteType(frame.delay >> 8),
          GifByteType(frame.transparent >= 0 ? frame.transparent : 0)};
      // A control block applies to the image that follows, so it precedes the descriptor.
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof control, control);
    }
    ColorMapObject* local = make_map(frame.local);
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, local);
    GifFreeMapObject(local);
    std::vector<GifPixelType> row;
    for (int y = 0; y < frame.height; ++y) {
      // EGifPutLine takes a writable row, while the spec is const, so each row is copied first.
      row.assign(frame.indices.begin() + y * frame.width,
                 frame.indices.begin() + (y + 1) * frame.width);
      EGifPutLine(gif, row.data(), frame.width);
    }
  }
  // Closing writes the GIF trailer and releases the encoder, so out is complete only after this
  // call.
  EGifCloseFile(gif, &error);
  return out;
}

// A frame covering the rectangle with one palette index.
inline GifFrame solid_frame(int left, int top, int width, int height, uint8_t index,
                            int delay = 10) {
  GifFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = width;
  frame.height = height;
  // Widening before the multiplication keeps the product out of int range limits.
  frame.indices.assign(size_t(width) * height, index);
  frame.delay = delay;
  return frame;
}

// Four entries satisfy the power-of-two rule for palettes; a solid frame of index 2 is blue.
inline std::vector<GifColorType> four_colors() {
  return {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
}

}  // namespace tess::testing
