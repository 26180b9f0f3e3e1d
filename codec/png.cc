#include "codec/png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "codec/color.h"
#include "codec/orient.h"
#include "codec/png_chunks.h"

namespace tess {

namespace {

// One libpng read struct over a byte span. libpng's errors longjmp back into
// the two guarded calls, which hold no objects with destructors.
class PngReader {
 public:
  // No side may exceed max_side: a second guard beside the size check of
  // the header, which comes before libpng reads it.
  PngReader(ByteView data, uint64_t memory_limit, uint64_t max_side) : data_(data) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return;
    png_set_read_fn(png_, this, on_read);
    const auto side = static_cast<png_uint_32>(std::min<uint64_t>(max_side, PNG_UINT_31_MAX));
    png_set_user_limits(png_, side, side);
    png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(
                                       std::min<uint64_t>(memory_limit, SIZE_MAX)));
    // The metadata is read by our own chunk walk; libpng only decodes pixels,
    // so it skips every ancillary chunk but tRNS. Skipping streams a chunk
    // through a small buffer, where its handler would first allocate the
    // length the chunk declares.
    static const png_byte kIgnored[] =
        "iCCP\0iTXt\0tEXt\0zTXt\0eXIf\0gAMA\0cHRM\0sRGB\0"
        "bKGD\0hIST\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0tIME\0";
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kIgnored, 17);
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ok() const { return info_ != nullptr; }
  std::string error() const { return error_; }

  // Reads the header and sets the expanding transformations.
  bool read_info() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_info(png_, info_);
    png_set_expand(png_);
    if (png_get_bit_depth(png_, info_) == 16) png_set_swap(png_);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    return true;
  }

  uint32_t width() const { return png_get_image_width(png_, info_); }
  uint32_t height() const { return png_get_image_height(png_, info_); }
  int color_type() const { return png_get_color_type(png_, info_); }
  int bit_depth() const { return png_get_bit_depth(png_, info_); }
  size_t row_bytes() const { return png_get_rowbytes(png_, info_); }

  bool read_image(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

 private:
  static PngReader* self(png_structp png) {
    return static_cast<PngReader*>(png_get_error_ptr(png));
  }
  static void on_error(png_structp png, png_const_charp message) {
    // A fixed buffer: nothing may allocate or throw inside libpng's frames.
    std::snprintf(self(png)->error_, sizeof self(png)->error_, "%s",
                  message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
  }
  // libpng only warns about a chunk longer than the memory limit and reads
  // on; here that ends the decode (IDAT data is streamed, not held).
  static void on_warning(png_structp png, png_const_charp message) {
    constexpr png_uint_32 kIdat = 0x49444154;
    if (message != nullptr && std::strstr(message, "chunk data is too large") != nullptr &&
        png_get_io_chunk_type(png) != kIdat) {
      on_error(png, message);
    }
  }
  static void on_read(png_structp png, png_bytep out, size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (reader->data_.size() - reader->offset_ < length) png_error(png, "unexpected end of data");
    std::memcpy(out, reader->data_.data() + reader->offset_, length);
    reader->offset_ += length;
  }

  ByteView data_;
  size_t offset_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  char error_[256] = {};
};

CodecError png_error(const std::string& text) { return CodecError::decode("PNG: " + text); }

// The colour decision of a PNG by precedence: cICP, iCCP, gAMA/cHRM.
CodecResult<std::optional<Bytes>> apply_png_color(PixelBuffer& pixels, const PngChunks& chunks,
                                                 IccPolicy policy, std::vector<Note>& notes) {
  if (chunks.cicp) {
    const Cicp& cicp = *chunks.cicp;
    auto profile = profile_from_cicp(cicp.primaries, cicp.transfer, cicp.matrix, cicp.full_range);
    if (!profile) return std::unexpected(CodecError::unsupported("PNG: " + profile.error()));
    if (!*profile) return std::optional<Bytes>();
    CodecResult<Bytes> icc = encode_icc_profile(*profile);
    if (!icc) return std::unexpected(icc.error());
    notes.push_back(Note::of(NoteKind::CicpToIcc));
    expand_gray(pixels);
    return apply_icc_policy(pixels, *icc, policy, notes);
  }
  if (chunks.icc) return apply_icc_policy(pixels, *chunks.icc, policy, notes);
  if (!chunks.srgb) {
    CodecResult<void> applied = apply_png_chunks(pixels, chunks.gama, chunks.chrm, notes);
    if (!applied) return std::unexpected(applied.error());
  }
  return std::optional<Bytes>();
}

}  // namespace

CodecResult<DecodedImage> decode_png(ByteView bytes, const DecodeOptions& options) {
  // The declared size is refused before libpng allocates rows of it.
  if (const std::optional<PngSize> size = png_declared_size(bytes);
      size && size->width * size->height > options.max_pixels) {
    return std::unexpected(CodecError::too_large(
        "exceeds max_pixels " + std::to_string(options.max_pixels), size->width, size->height));
  }
  const uint64_t memory_limit = decoder_memory_limit(options.max_pixels, 8);
  PngReader reader(bytes, memory_limit, options.max_pixels);
  if (!reader.ok()) return std::unexpected(png_error("out of memory"));
  if (!reader.read_info()) return std::unexpected(png_error(reader.error()));

  const PngChunks chunks = walk_png_chunks(bytes, memory_limit);
  if (chunks.icc_over_limit) {
    return std::unexpected(png_error("iCCP profile exceeds the memory limit of " +
                                     std::to_string(memory_limit) + " bytes"));
  }
  if (chunks.animated) return std::unexpected(CodecError::unsupported("animated PNG (APNG)"));
  const uint64_t width = reader.width(), height = reader.height();
  if (width == 0 || height == 0) {
    return std::unexpected(CodecError::decode("invalid dimensions " + std::to_string(width) + "x" +
                                              std::to_string(height)));
  }
  if (chunks.icc && chunks.icc_length > kMaxIccBytes) {
    return std::unexpected(CodecError::unsupported(
        "ICC profile of " + std::to_string(chunks.icc_length) + " bytes (more than " +
        std::to_string(kMaxIccBytes) + ")"));
  }
  std::vector<Note> notes;
  if (chunks.exif) notes.push_back(Note::of(NoteKind::ExifDropped));
  if (chunks.xmp) notes.push_back(Note::of(NoteKind::XmpDropped));
  const uint16_t orientation = chunks.exif ? read_exif_orientation(*chunks.exif) : 1;

  const size_t row_bytes = reader.row_bytes();
  size_t total = 0;
  if (__builtin_mul_overflow(row_bytes, static_cast<size_t>(height), &total)) {
    return std::unexpected(CodecError::too_large("buffer size overflow", width, height));
  }
  PixelBuffer pixels;
  pixels.width = width;
  pixels.height = height;
  switch (reader.color_type()) {
    case PNG_COLOR_TYPE_GRAY: pixels.channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: pixels.channels = 2; break;
    case PNG_COLOR_TYPE_RGB: pixels.channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: pixels.channels = 4; break;
    default: return std::unexpected(png_error("palette was not expanded"));
  }
  pixels.bytes_per_sample = reader.bit_depth() == 16 ? 2 : 1;
  if (row_bytes != width * pixels.channels * pixels.bytes_per_sample) {
    return std::unexpected(png_error("unexpected row size " + std::to_string(row_bytes)));
  }
  pixels.samples.resize(total);
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < height; ++y) rows[y] = pixels.samples.data() + y * row_bytes;
  if (!reader.read_image(rows.data())) return std::unexpected(png_error(reader.error()));

  CodecResult<std::optional<Bytes>> icc = apply_png_color(pixels, chunks, options.icc, notes);
  if (!icc) return std::unexpected(icc.error());
  return finish_pixels(std::move(pixels), std::move(notes), std::move(*icc), orientation,
                       options.keep_16bit);
}

}  // namespace tess
