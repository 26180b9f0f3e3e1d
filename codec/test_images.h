// Builders of PNG, JPEG and ICC inputs for the tests: small ones, photograph-like
// ones of any size, and headers that declare a size their data lacks.
#pragma once

#include <cstdio>
#include <cstring>
// jpeglib.h needs <cstdio> first.
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "codec/test_support.h"
#include "codec/types.h"

namespace tess::testing {

// The most significant byte goes first: 0x01020304 is appended as 01 02 03 04. The shift must be
// signed, since the loop ends when it reaches -8.
inline void put_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The view carries its length, so zero bytes inside the text are kept. Callers with such text pass
// an explicit length, because a plain literal would stop at its first zero.
inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A PNG chunk: length, type, data, CRC.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes chunk;
  put_be32(chunk, static_cast<uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The checksum starts at the type and leaves out the length field. Four bytes are read whatever
  // the view's size, so type must hold at least four.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(chunk, static_cast<uint32_t>(crc));
  return chunk;
}

// Inserts chunks right after IHDR.
inline Bytes with_chunks(Bytes png, const std::vector<Bytes>& chunks) {
  // IHDR ends at byte 33: 8 of signature, 4 of length, 4 of type, 13 of data and 4 of CRC. The
  // input must be at least that long and begin with IHDR.
  size_t at = 33;
  for (const Bytes& chunk : chunks) {
    png.insert(png.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
    // Moving past the inserted chunk keeps the chunks in the order given.
    at += chunk.size();
  }
  return png;
}

inline Bytes zlib_compress(const Bytes& data) {
  // compressBound gives the worst-case size. compress then stores the real size in length, and the
  // resize cuts off the unused tail.
  uLongf length = compressBound(data.size());
  Bytes out(length);
  compress(out.data(), &length, data.data(), data.size());
  out.resize(length);
  return out;
}

inline Bytes iccp_chunk(const Bytes& profile) {
  // The chunk begins with the profile name "icc", its terminating zero and a zero for the deflate
  // method. The explicit length 5 keeps both zeros.
  Bytes data = text_bytes(std::string_view("icc\0\0", 5));
  const Bytes packed = zlib_compress(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  return png_chunk("iCCP", data);
}

// A PNG of the given colour type and depth; samples big-endian for 16 bits,
// as PNG stores them. A palette image takes a palette and optional tRNS.
inline Bytes make_png(uint32_t width, uint32_t height, int color_type, int depth,
                      const Bytes& samples, const std::vector<png_color>& palette = {},
                      const Bytes& trns = {}) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // libpng hands over the encoded bytes piece by piece, and the callback appends them to out
  // through the pointer registered here. So out must outlive the writer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t length) {
        auto* sink = static_cast<Bytes*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!trns.empty()) {
    // Only the alpha table is passed, one byte per palette entry. The null last argument means no
    // transparent colour is given for gray or RGB images.
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  png_write_info(png, info);
  // Rows are packed as PNG stores them, so a row of 10 one-bit pixels takes 2 bytes. The samples
  // must hold height times this many bytes; their size is not checked.
  const size_t row = png_get_rowbytes(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, samples.data() + y * row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG whose IHDR declares width x height at the depth and colour type,
// with 100 zero bytes of image data: a header without its image.
inline Bytes png_header_only(uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put_be32(header, width);
  put_be32(header, height);
  // After the two sides come depth and colour type, then zeros for the compression, filter and
  // interlace methods. The header is assembled by hand, so any size, depth or colour type goes in
  // unchecked.
  header.insert(header.end(), {depth, color_type, 0, 0, 0});
  const Bytes data = zlib_compress(Bytes(100));
  for (const Bytes& chunk : {png_chunk("IHDR", header), png_chunk("IDAT", data),
                             png_chunk("IEND", {})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  return png;
}

// The defaults describe a 16 x 16 RGB image stored as YCbCr, but samples starts empty and must be
// filled first, here with 16 * 16 * 3 = 768 bytes. A different component count needs matching
// colour spaces.
struct JpegSpec {
  uint32_t width = 16;
  uint32_t height = 16;
  int components = 3;
  J_COLOR_SPACE in_space = JCS_RGB;
  J_COLOR_SPACE jpeg_space = JCS_YCbCr;
  Bytes samples;                           // width × height × components
  std::vector<std::pair<int, Bytes>> app;  // (marker, payload) segments
  Bytes icc;
  int h_sampling = 1;  // of the first component
  int quality = 95;
};

// Compresses in memory with libjpeg, in the order the library demands: destination, image
// description, defaults, overrides, start, markers, scanlines, finish. The standard error manager
// ends the process on a fatal error, so a wrong spec stops the test program instead of returning
// an empty result.
inline Bytes make_jpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  // The library allocates the buffer and may replace it as it grows. The pointer and length are
  // final only after jpeg_finish_compress, and the buffer is then the caller's to free.
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.components;
  cinfo.in_color_space = spec.in_space;
  // The defaults depend on in_color_space, so that is set before. They also reset colour space,
  // quality and sampling, so those are set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, spec.jpeg_space);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    // This has to follow jpeg_set_colorspace, which fills in the sampling factors itself. With
    // h_sampling 2 in a three-component YCbCr image, the chroma has half the horizontal and the
    // full vertical resolution (4:2:2).
    cinfo.comp_info[c].h_samp_factor = c == 0 ? spec.h_sampling : 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  // Markers are accepted only between jpeg_start_compress and the first scanline. The spec's own
  // segments come before the ICC profile's.
  for (const auto& [marker, payload] : spec.app) {
    jpeg_write_marker(&cinfo, marker, payload.data(), static_cast<unsigned>(payload.size()));
  }
  if (!spec.icc.empty()) {
    jpeg_write_icc_profile(&cinfo, spec.icc.data(), static_cast<unsigned>(spec.icc.size()));
  }
  const size_t row = size_t{spec.width} * spec.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const although the compressor only reads the row, hence the cast.
    JSAMPROW line = const_cast<JSAMPROW>(spec.samples.data() + cinfo.next_scanline * row);
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

// RGB samples that look like a photograph to an encoder: smooth colour fields
// with a fine grain, cheap to make at tens of megapixels.
inline Bytes photo_samples(uint32_t width, uint32_t height) {
  // The sines are computed once per column and once per row for each channel. The pixel loop then
  // only adds them, which keeps large images cheap.
  std::vector<float> across(size_t{width} * 3), down(size_t{height} * 3);
  for (uint32_t x = 0; x < width; ++x) {
    for (int c = 0; c < 3; ++c) across[x * 3 + c] = 60 * std::sin(x / (180.0f + 70 * c));
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (int c = 0; c < 3; ++c) down[y * 3 + c] = 50 * std::sin(y / (150.0f + 90 * c) + c);
  }
  Bytes samples(size_t{width} * height * 3);
  uint32_t grain = 1;
  for (size_t y = 0, i = 0; y < height; ++y) {
    for (size_t x = 0; x < width * 3; ++x, ++i) {
      // The generator starts from a fixed value and wraps at 32 bits, so the same size gives the
      // same samples on each run.
      grain = grain * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the grain adds -8 to 7. The sum stays between about 128
      // - 60 - 50 - 8 = 10 and 128 + 60 + 50 + 7 = 245.
      const float value = 128 + across[x] + down[y * 3 + x % 3] + float(grain >> 28) - 8;
      samples[i] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
    }
  }
  return samples;
}

// A photograph-like JPEG of photo_samples at quality 90.
inline Bytes photo_jpeg(uint32_t width, uint32_t height) {
  JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.samples = photo_samples(width, height);
  spec.quality = 90;
  return make_jpeg(spec);
}

// A small JPEG whose frame header declares width x height instead.
inline Bytes jpeg_declaring(uint16_t width, uint16_t height) {
  JpegSpec spec;
  spec.samples.assign(size_t{spec.width} * spec.height * 3, 128);
  Bytes jpeg = make_jpeg(spec);
  // The scan starts after the two-byte start marker and looks for FF C0, the baseline frame
  // header. The bound keeps the four size bytes, at + 5 to at + 8, inside the data.
  for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      // Height comes before width in the frame header, after 2 bytes of marker, 2 of length and 1
      // of precision. A height of 300 is written as 01 2C.
      const uint8_t sides[] = {uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                               uint8_t(width)};
      std::copy(std::begin(sides), std::end(sides), jpeg.begin() + long(at) + 5);
      break;
    }
  }
  return jpeg;
}

// Samples of a simple two-colour pattern, so decoded pixels can be checked.
inline Bytes pattern(uint32_t width, uint32_t height, int channels, const Bytes& a,
                     const Bytes& b) {
  Bytes out;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The left half gets a and the rest b; at width 5 that is columns 0 and 1 against 2 to 4.
      // Both colours must hold at least channels bytes.
      const Bytes& colour = (x < width / 2) ? a : b;
      out.insert(out.end(), colour.begin(), colour.begin() + channels);
    }
  }
  return out;
}

// Takes over the profile and closes it, so callers must not use or close the handle afterwards.
// The first save, without a buffer, only reports the size for the second to fill.
inline Bytes save_profile(cmsHPROFILE profile) {
  cmsUInt32Number length = 0;
  cmsSaveProfileToMem(profile, nullptr, &length);
  Bytes out(length);
  cmsSaveProfileToMem(profile, out.data(), &length);
  cmsCloseProfile(profile);
  return out;
}

inline Bytes srgb_icc() { return save_profile(cmsCreate_sRGBProfile()); }

inline Bytes display_p3_icc() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  // One curve fills all three slots, so it is freed just once, after the profile is saved.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Bytes icc = save_profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return icc;
}

inline Bytes gray_icc() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
  Bytes icc = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return icc;
}

// A CMYK input profile whose AToB0 table maps ink to Lab by the naive
// conversion through sRGB.
inline Bytes cmyk_icc() {
  // The placeholder starts without class, colour space or connection space, so each is set by hand
  // before the tags are written.
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  // Five grid points for each of four inks make 5^4 = 625 nodes with three Lab values each;
  // colours between them are interpolated.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 5, 4, 3, nullptr);
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        double rgb[3];
        const double k = in[3] / 65535.0;
        // Each ink dims its own channel and black dims all three: half cyan with half black leaves
        // red at 0.5 * 0.5 = 0.25.
        for (int c = 0; c < 3; ++c) rgb[c] = (1 - in[c] / 65535.0) * (1 - k);
        cmsCIELab value;
        cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &value, 1);
        cmsFloat2LabEncoded(out, &value);
        // A zero result would stop the sampling.
        return TRUE;
      },
      to_lab, 0);
  // The pipeline now owns the table, so freeing the pipeline frees both. The transform was needed
  // only while sampling.
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, clut);
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  return save_profile(profile);
}

// An APP1 EXIF payload (big-endian TIFF) with one Orientation entry.
inline Bytes exif_orientation(uint16_t value, uint16_t type = 3) {
  // Six bytes of "Exif" prefix are followed by the TIFF header: "MM" for big-endian, 42, and the
  // directory offset 8, counted from "MM".
  Bytes out = text_bytes(std::string_view("Exif\0\0MM\0\x2a\0\0\0\x08", 14));
  // The directory holds one entry: tag 0x0112, the type, count 1 and the value in the first two of
  // four value bytes, then a zero offset for no further directory. Another type changes only the
  // type field, not how the value is laid out.
  const uint8_t entry[] = {0, 1, 0x01, 0x12, static_cast<uint8_t>(type >> 8),
                           static_cast<uint8_t>(type), 0, 0, 0, 1,
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0,
                           0, 0, 0, 0};
  out.insert(out.end(), std::begin(entry), std::end(entry));
  return out;
}

}  // namespace tess::testing
