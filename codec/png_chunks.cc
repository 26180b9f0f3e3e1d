/*
 * Collects a PNG's metadata in one pass over its chunks, without decoding pixels. A chunk must lie
 * wholly inside the file and match its CRC before its contents are read, so the branch for each
 * kind can index the data after a length test alone. The ICC profile is the one item inflated
 * here, and that is bounded. Apart from the icc_over_limit flag, damage shows only as absent
 * fields, which the caller has to judge.
 */
#include "codec/png_chunks.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

namespace tess {

namespace {

// The upper three bytes are widened before their shifts: a plain uint8_t promotes to int, and 0x80
// shifted left by 24 would leave int's range. The bytes 00 00 00 0d give 13.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool crc_matches(ByteView type_and_data, uint32_t expected) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib takes 32-bit lengths; a chunk is at most 2^31 - 1 bytes.
  crc = crc32(crc, type_and_data.data(), static_cast<uInt>(type_and_data.size()));
  return crc == expected;
}

// Inflates a zlib stream, keeping the first `keep` bytes and counting the
// rest up to `bound`; over_bound tells that the stream goes on past it.
// Empty when the stream is broken or over the bound.
std::optional<Bytes> inflate_bounded(ByteView compressed, size_t keep, uint64_t bound,
                                     uint64_t& length, bool& over_bound) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  Bytes out;
  uint8_t chunk[65536];
  length = 0;
  int status = Z_OK;
  // A round adds at most 64 KiB, so length overshoots bound by no more than that, and out stays
  // within keep bytes however far the stream expands. A stream of exactly bound bytes may run
  // another round and still reach Z_STREAM_END.
  while (status == Z_OK && length <= bound) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - stream.avail_out;
    if (out.size() < keep) {
      out.insert(out.end(), chunk, chunk + std::min(produced, keep - out.size()));
    }
    length += produced;
    if (status == Z_BUF_ERROR && produced == 0) break;
  }
  inflateEnd(&stream);
  over_bound = length > bound;
  if (over_bound || status != Z_STREAM_END) return std::nullopt;
  return out;
}

void read_iccp(ByteView data, uint64_t bound, PngChunks& chunks) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data.data(), 0, data.size()));
  if (nul == nullptr) return;
  const size_t start = static_cast<size_t>(nul - data.data()) + 2;  // name, NUL, method
  // The size test comes first because it also proves that nul[1] exists. Method 0, zlib's deflate,
  // is the only one accepted.
  if (start > data.size() || nul[1] != 0) return;
  uint64_t length = 0;
  chunks.icc = inflate_bounded(data.subspan(start), kMaxIccBytes + 1, bound, length,
                               chunks.icc_over_limit);
  if (chunks.icc) chunks.icc_length = length;
}

bool has_xmp_keyword(ByteView data) {
  static constexpr std::string_view kXmp = "XML:com.adobe.xmp";
  return data.size() > kXmp.size() && data[kXmp.size()] == 0 &&
         std::memcmp(data.data(), kXmp.data(), kXmp.size()) == 0;
}

}  // namespace

std::optional<PngSize> png_declared_size(ByteView png) {
  static constexpr std::string_view kIhdr("\0\0\0\x0dIHDR", 8);  // its length, 13, and type
  // The signature, then length and type, then width and height take 8 bytes each, 24 in all, so
  // the reads at 16 and 20 stay inside.
  if (png.size() < 8 + kIhdr.size() + 8 ||
      std::memcmp(&png[8], kIhdr.data(), kIhdr.size()) != 0) {
    return std::nullopt;
  }
  return PngSize{be32(&png[16]), be32(&png[20])};
}

PngChunks walk_png_chunks(ByteView png, uint64_t inflate_bound) {
  PngChunks chunks;
  size_t at = 8;
  // 12 is the size of an empty chunk: length, type and CRC. Testing at first keeps the unsigned
  // subtraction from wrapping.
  while (at <= png.size() && png.size() - at >= 12) {
    const size_t length = be32(&png[at]);
    if (length > png.size() - at - 12) break;
    const ByteView type_and_data = png.subspan(at + 4, length + 4);
    const std::string_view type(reinterpret_cast<const char*>(type_and_data.data()), 4);
    const ByteView data = type_and_data.subspan(4);
    const uint32_t crc = be32(&png[at + 8 + length]);
    at += 12 + length;
    if (type == "IEND") break;
    if (type == "IDAT" || !crc_matches(type_and_data, crc)) continue;
    if (type == "acTL") {
      chunks.animated = true;
    } else if (type == "cICP" && length == 4 && !chunks.cicp) {
      chunks.cicp = Cicp{data[0], data[1], data[2], data[3] != 0};
    } else if (type == "iCCP" && !chunks.icc) {
      read_iccp(data, inflate_bound, chunks);
    } else if (type == "eXIf" && !chunks.exif) {
      chunks.exif = Bytes(data.begin(), data.end());
    } else if (type == "iTXt" && has_xmp_keyword(data)) {
      chunks.xmp = true;
    } else if (type == "gAMA" && length == 4 && !chunks.gama) {
      chunks.gama = be32(data.data());
    } else if (type == "cHRM" && length == 32 && !chunks.chrm) {
      Chromaticities values;
      for (size_t i = 0; i < values.size(); ++i) values[i] = be32(&data[4 * i]) / 100000.0;
      chunks.chrm = values;
    } else if (type == "sRGB") {
      chunks.srgb = true;
    }
  }
  return chunks;
}

}  // namespace tess
