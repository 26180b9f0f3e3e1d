// The codec's two entry points: the bytes of one original in, the bytes of
// one WebP or AVIF variant and the notes of the conversion out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/types.h"

namespace tess {

struct EncodedVariant {
  Bytes bytes;
  std::vector<Note> notes;
};

// Called once a still original is decoded, when its bytes are read no more,
// so that their owner may free them before the encode; a GIF's frames are
// read up to the end of the encode, and it makes no call.
using OnDecoded = std::function<void()>;

// A JPEG or PNG original as a still AVIF (16-bit samples kept); a GIF is
// refused.
CodecResult<EncodedVariant> encode_avif_file(ByteView bytes, AvifPreset preset, uint32_t quality,
                                             const CodecOptions& options,
                                             const OnDecoded& on_decoded = {});

// A JPEG or PNG original as a still WebP, a GIF as a lossless animated WebP.
CodecResult<EncodedVariant> encode_webp_file(ByteView bytes, bool lossless, float quality,
                                             const CodecOptions& options,
                                             const OnDecoded& on_decoded = {});

}  // namespace tess
