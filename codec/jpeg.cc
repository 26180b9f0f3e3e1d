/*
 * Decodes a JPEG in two passes over the same bytes. The first reads only headers and metadata, so
 * size, profile and sampling checks can refuse the file before pixel memory is allocated. The
 * second decodes to grey, RGB or raw four-channel samples; the four-channel ones are turned into
 * ink amounts and then into RGB, through the embedded profile when it is usable. libjpeg errors
 * come back by longjmp into the reader's methods, which return false and leave a message. A
 * separate marker scan finds facts the decoder does not report.
 */
#include "codec/jpeg.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codec/color.h"
#include "codec/orient.h"

namespace tess {

namespace {

// The length is given explicitly because the identifier contains NUL bytes, at which a plain C
// string would stop.
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kGainMapPrefix = "hdrgm:";
constexpr std::string_view kGainMapNamespace = "http://ns.adobe.com/hdr-gain-map/";
constexpr std::string_view kIsoGainMap = "urn:iso:std:iso:ts:21496:-1";

bool begins_with(ByteView bytes, std::string_view prefix) {
  return as_text(bytes).substr(0, prefix.size()) == prefix;
}

bool contains(ByteView bytes, std::string_view needle) {
  return as_text(bytes).find(needle) != std::string_view::npos;
}

// Warnings after which the decoded pixels are not the image: data that ends
// early (libjpeg fills the rest with grey) or entropy-coded data that is corrupt.
bool is_damaging_warning(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
         code == JWRN_MUST_RESYNC;
}

// mgr must stay the first member: libjpeg keeps a pointer to it, and fail casts that pointer back
// to the whole struct.
struct ErrorManager {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would exit the process. The message is formatted
// before the jump, while the error's parameters are still in place.
[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  errors->mgr.format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Level -1 marks a warning and higher levels are trace output. Damaging warnings become errors;
// the others are dropped and decoding goes on.
void on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && is_damaging_warning(cinfo->err->msg_code)) fail(cinfo);
}

// The default handler prints to stderr; messages are reported through the returned error instead.
void on_output(j_common_ptr) {}

// One libjpeg decompressor over a byte span. libjpeg's errors longjmp back
// into the guarded calls, which hold no objects with destructors.
class JpegReader {
 public:
  explicit JpegReader(ByteView data) : data_(data) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    // The error manager is installed before the decompressor is created, because creation itself
    // can report an error.
    cinfo_.err = jpeg_std_error(&errors_.mgr);
    errors_.mgr.error_exit = fail;
    errors_.mgr.emit_message = on_message;
    errors_.mgr.output_message = on_output;
    errors_.message[0] = '\0';
  }
  ~JpegReader() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
    std::free(icc_);
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  std::string error() const { return "JPEG: " + std::string(errors_.message); }

  // Reads the headers; with_metadata also keeps APP1 segments and the ICC profile.
  bool read_header(bool with_metadata) {
    if (setjmp(errors_.jump)) return false;
    // Set before the call so that the destructor also cleans up after a creation that failed
    // halfway. The struct was zeroed, which makes destroying it valid even then.
    created_ = true;
    jpeg_create_decompress(&cinfo_);
    jpeg_mem_src(&cinfo_, data_.data(), static_cast<unsigned long>(data_.size()));
    if (with_metadata) {
      // Markers must be requested before the header is read, or libjpeg discards them. APP1
      // carries Exif and XMP, APP2 the ICC profile, and 0xFFFF keeps segments of the greatest
      // length.
      jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
      jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
    }
    // With FALSE, a file that holds only tables is not an error but leaves has_image_ false, so a
    // true result does not yet promise an image.
    has_image_ = jpeg_read_header(&cinfo_, FALSE) == JPEG_HEADER_OK;
    if (has_image_ && with_metadata) jpeg_read_icc_profile(&cinfo_, &icc_, &icc_length_);
    return true;
  }

  // Call after read_header, which fills in default output settings that this overrides. It
  // computes the output size without starting to decode, so the caller can check its buffer first.
  bool prepare(J_COLOR_SPACE out) {
    if (setjmp(errors_.jump)) return false;
    cinfo_.out_color_space = out;
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  bool decode(uint8_t* out, size_t row_bytes) {
    // Each method sets its own jump target, since one left by a method that has returned is no
    // longer valid.
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    while (cinfo_.output_scanline < cinfo_.output_height) {
      // Rows go straight into the caller's buffer, which must hold output_height rows of row_bytes
      // each.
      JSAMPROW row = out + size_t{cinfo_.output_scanline} * row_bytes;
      jpeg_read_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_decompress(&cinfo_);
    return true;
  }

  bool has_image() const { return has_image_; }
  const jpeg_decompress_struct& info() const { return cinfo_; }
  std::optional<Bytes> icc() const {
    if (icc_ == nullptr) return std::nullopt;
    // Copied, because icc_ was allocated with malloc by libjpeg and is freed with the reader.
    return Bytes(icc_, icc_ + icc_length_);
  }
  // The first APP1 segment that begins with the identifier.
  std::optional<ByteView> app1(std::string_view id) const {
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      const ByteView payload(m->data, m->data_length);
      if (m->marker == JPEG_APP0 + 1 && begins_with(payload, id)) return payload;
    }
    return std::nullopt;
  }

 private:
  ByteView data_;
  jpeg_decompress_struct cinfo_;
  ErrorManager errors_;
  bool created_ = false;
  bool has_image_ = false;
  JOCTET* icc_ = nullptr;
  unsigned int icc_length_ = 0;
};

std::string dims_text(uint64_t width, uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Decodes the whole image with the given output colour space and samples per pixel.
CodecResult<PixelBuffer> decode_pixels(ByteView bytes, J_COLOR_SPACE out, uint32_t samples,
                                       uint64_t width, uint64_t height) {
  JpegReader reader(bytes);
  if (!reader.read_header(false) || !reader.prepare(out)) {
    return std::unexpected(CodecError::decode(reader.error()));
  }
  const jpeg_decompress_struct& info = reader.info();
  const uint64_t length =
      uint64_t{info.output_width} * info.output_height * uint64_t(info.output_components);
  // The buffer is sized from the expected dimensions and libjpeg writes by its own, so the two
  // must agree before decoding. A 4x4 RGB image needs 4 * 4 * 3 = 48 on both sides.
  if (length != width * height * samples) {
    return std::unexpected(CodecError::decode(
        "JPEG: unexpected output size " + std::to_string(length) + " for " +
        dims_text(width, height) + "x" + std::to_string(samples)));
  }
  PixelBuffer pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.channels = samples;
  pixels.samples.resize(length);
  if (!reader.decode(pixels.samples.data(), width * samples)) {
    return std::unexpected(CodecError::decode(reader.error()));
  }
  return pixels;
}

// Clamping comes before the cast because converting an out-of-range float to uint8_t is undefined.
uint8_t clamp_round(float value) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

// The file's 4-sample pixels as CMYK ink amounts (0 = no ink): YCCK is
// turned into CMYK, and Adobe's inverted samples are inverted back.
CodecResult<PixelBuffer> decode_jpeg_cmyk(ByteView bytes, J_COLOR_SPACE space, bool adobe,
                                          uint64_t width, uint64_t height) {
  CodecResult<PixelBuffer> pixels = decode_pixels(bytes, space, 4, width, height);
  if (!pixels) return pixels;
  PixelBytes& s = pixels->samples;
  for (size_t i = 0; i + 3 < s.size(); i += 4) {
    if (space == JCS_YCCK) {
      // The three values are read together because s[i] is overwritten first. With neutral chroma
      // (128), a y of 100 gives 155 in the first three channels, and the Adobe step turns that
      // back into 100. The fourth channel skips the colour conversion.
      const float y = s[i], cb = s[i + 1] - 128.0f, cr = s[i + 2] - 128.0f;
      s[i] = 255 - clamp_round(y + 1.402f * cr);
      s[i + 1] = 255 - clamp_round(y - 0.344136f * cb - 0.714136f * cr);
      s[i + 2] = 255 - clamp_round(y + 1.772f * cb);
    }
    if (adobe) {
      for (size_t c = 0; c < 4; ++c) s[i + c] = 255 - s[i + c];
    }
  }
  return pixels;
}

// CMYK ink amounts to RGB without a profile.
PixelBuffer naive_cmyk_to_rgb(const PixelBuffer& cmyk) {
  PixelBuffer rgb;
  rgb.width = cmyk.width;
  rgb.height = cmyk.height;
  rgb.channels = 3;
  rgb.samples.resize(cmyk.samples.size() / 4 * 3);
  for (size_t i = 0, o = 0; i + 3 < cmyk.samples.size(); i += 4, o += 3) {
    // Black scales what the other inks leave. With K = 55 white is 200, so an ink of 100 gives 155
    // * 200 / 255 = 121 and an ink of 255 gives 0.
    const unsigned white = 255 - cmyk.samples[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      rgb.samples[o + c] = static_cast<uint8_t>((255 - cmyk.samples[i + c]) * white / 255);
    }
  }
  return rgb;
}

// Uses the embedded profile if it describes CMYK and can be parsed; otherwise a note records why
// it was dropped and the plain formula is used. A failure while decoding or transforming is
// returned as an error, not answered with the fallback.
CodecResult<PixelBuffer> decode_cmyk_road(ByteView bytes, J_COLOR_SPACE space, bool adobe,
                                          uint64_t width, uint64_t height,
                                          const std::optional<Bytes>& icc,
                                          std::vector<Note>& notes) {
  if (icc) {
    if (icc_color_model(*icc) == ColorModel::Cmyk) {
      // Parsed before the pixels are decoded, so an unusable profile costs no extra decoding pass.
      CodecResult<Profile> profile = parse_icc_profile(*icc);
      if (profile) {
        CodecResult<PixelBuffer> cmyk = decode_jpeg_cmyk(bytes, space, adobe, width, height);
        if (!cmyk) return cmyk;
        CodecResult<PixelBuffer> rgb = transform_to_srgb(*profile, *cmyk);
        if (!rgb) return rgb;
        notes.push_back(Note::icc_converted(ColorModel::Cmyk));
        return rgb;
      }
      notes.push_back(Note::icc_dropped(codec_error_text(profile.error())));
    } else {
      notes.push_back(Note::icc_dropped("profile does not describe CMYK"));
    }
  }
  notes.push_back(Note::of(NoteKind::CmykWithoutProfile));
  CodecResult<PixelBuffer> cmyk = decode_jpeg_cmyk(bytes, space, adobe, width, height);
  if (!cmyk) return cmyk;
  return naive_cmyk_to_rgb(*cmyk);
}

std::string factors_text(const std::vector<std::pair<uint8_t, uint8_t>>& factors) {
  std::string text = "[";
  for (size_t i = 0; i < factors.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(" + std::to_string(factors[i].first) + ", " + std::to_string(factors[i].second) + ")";
  }
  return text + "]";
}

}  // namespace

// Walks the segments from after the two-byte start marker up to the scan data. It reports no
// errors: on malformed input it stops and returns what it has found so far.
JpegMarkers scan_jpeg_markers(ByteView bytes) {
  JpegMarkers markers;
  size_t at = 2;
  // The first test keeps the subtraction from wrapping when the input is shorter than two bytes.
  // Four bytes are a marker and its length field.
  while (at <= bytes.size() && bytes.size() - at >= 4) {
    if (bytes[at] != 0xFF) break;
    const uint8_t marker = bytes[at + 1];
    // A marker may be preceded by extra 0xFF fill bytes, so the walk moves one byte and looks
    // again.
    if (marker == 0xFF) {
      at += 1;
      continue;
    }
    // Stops at the end of the image or the start of a scan; entropy-coded data is not laid out in
    // segments.
    if (marker == 0xD9 || marker == 0xDA) break;
    // The length counts its own two bytes. Raising smaller values to 2 gives an empty payload
    // instead of wrapping the subtraction below, and the walk still advances.
    const size_t length = std::max<size_t>(2, size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
    if (length + 2 > bytes.size() - at) break;
    const ByteView payload = bytes.subspan(at + 4, length - 2);
    if (marker == 0xE1 && payload.size() > 28 && begins_with(payload, kXmpId)) {
      if (contains(payload, kGainMapPrefix) ||
          (payload.size() > 32 && contains(payload, kGainMapNamespace))) {
        markers.gain_map = true;
      }
    } else if (marker == 0xE2 && contains(payload, kIsoGainMap)) {
      markers.gain_map = true;
    } else if (marker == 0xEE && payload.size() > 11 && begins_with(payload, "Adobe")) {
      markers.adobe = true;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC && payload.size() >= 6) {
      // Trusts the declared count only as far as the segment has room: with length 17 it is at
      // most (17 - 8) / 3 = 3.
      const size_t count = std::min<size_t>(payload[5], (length - 8) / 3);
      // A later frame header replaces the factors of an earlier one.
      markers.sampling_factors.clear();
      for (size_t c = 0; c < count && 6 + 3 * c + 1 < payload.size(); ++c) {
        const uint8_t factors = payload[6 + 3 * c + 1];
        // The high four bits are horizontal and the low four vertical, so 0x21 gives (2, 1).
        markers.sampling_factors.emplace_back(factors >> 4, factors & 0x0F);
      }
    }
    at += 2 + length;
  }
  return markers;
}

CodecResult<DecodedImage> decode_jpeg(ByteView bytes, const DecodeOptions& options) {
  JpegReader header(bytes);
  if (!header.read_header(true)) return std::unexpected(CodecError::decode(header.error()));
  if (!header.has_image()) return std::unexpected(CodecError::decode("JPEG: no header"));
  const uint64_t width = header.info().image_width, height = header.info().image_height;
  if (width == 0 || height == 0) {
    return std::unexpected(CodecError::decode("invalid dimensions " + dims_text(width, height)));
  }
  // JPEG sides have 16 bits, so the product cannot overflow 64 bits.
  if (width * height > options.max_pixels) {
    return std::unexpected(CodecError::too_large(
        "exceeds max_pixels " + std::to_string(options.max_pixels), width, height));
  }
  const std::optional<Bytes> icc = header.icc();
  if (icc && icc->size() > kMaxIccBytes) {
    return std::unexpected(CodecError::unsupported(
        "ICC profile of " + std::to_string(icc->size()) + " bytes (more than " +
        std::to_string(kMaxIccBytes) + ")"));
  }
  const JpegMarkers markers = scan_jpeg_markers(bytes);
  // An empty list passes, so a file whose frame header the scan did not reach is not refused here.
  for (const auto& [h, v] : markers.sampling_factors) {
    if (h < 1 || h > 2 || v < 1 || v > 2) {
      return std::unexpected(CodecError::unsupported(
          "JPEG chroma sampling factors " + factors_text(markers.sampling_factors) +
          " (only 1 and 2 are decoded reliably)"));
    }
  }
  std::vector<Note> notes;
  if (markers.gain_map) notes.push_back(Note::of(NoteKind::GainMapDropped));
  const std::optional<ByteView> exif = header.app1(kExifId);
  if (exif) notes.push_back(Note::of(NoteKind::ExifDropped));
  if (header.app1(kXmpId)) notes.push_back(Note::of(NoteKind::XmpDropped));
  // Without Exif the orientation is 1, the value for an image stored upright. The view in exif
  // depends on header still being alive.
  const uint16_t orientation = exif ? read_exif_orientation(*exif) : 1;

  const J_COLOR_SPACE space = header.info().jpeg_color_space;
  // Stays empty for CMYK files, whose pixels come back as RGB and no longer match the embedded
  // profile.
  std::optional<Bytes> embed;
  CodecResult<PixelBuffer> pixels;
  if (space == JCS_YCCK || space == JCS_CMYK) {
    pixels = decode_cmyk_road(bytes, space, markers.adobe, width, height, icc, notes);
  } else {
    const bool gray = space == JCS_GRAYSCALE;
    // Grey stays at one channel, so that its samples still fit a grey profile; other spaces are
    // converted to RGB by libjpeg.
    pixels = decode_pixels(bytes, gray ? JCS_GRAYSCALE : JCS_RGB, gray ? 1 : 3, width, height);
    if (pixels && icc) embed = apply_icc_policy(*pixels, *icc, options.icc, notes);
  }
  if (!pixels) return std::unexpected(pixels.error());
  return finish_pixels(std::move(*pixels), std::move(notes), std::move(embed), orientation,
                       options.keep_16bit);
}

}  // namespace tess
