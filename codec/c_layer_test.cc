#include "codec/c_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "codec/c/tess_codec.h"
#include "codec/test_support.h"

namespace tess {
namespace {

using namespace testing;  // the codec tests' helpers

// The pixels given to a still encoder and the `imported` call it makes.
struct Imported {
  PixelBytes pixels;
  int calls = 0;
  bool wipe = false;  // overwrite the pixels when called, as freeing them may
};

extern "C" void on_imported(void* context) {
  auto* imported = static_cast<Imported*>(context);
  ++imported->calls;
  if (imported->wipe) std::ranges::fill(imported->pixels, uint8_t{0});
}

using StillEncode = std::function<int(Imported&, int channels, uint8_t** out, size_t* length,
                                      CErrorBuffer& error)>;

CodecResult<Bytes> encode_with(const StillEncode& encode, int channels, Imported& imported) {
  CErrorBuffer error;
  uint8_t* out = nullptr;
  size_t length = 0;
  if (!encode(imported, channels, &out, &length, error)) {
    return std::unexpected(c_layer_error(error));
  }
  return take_c_output(out, length);
}

// Each still encoder has copied the pixels when it calls `imported`: wiping
// them then leaves the output as it is without the call.
TEST(StillEncoders, CallImportedOnceThePixelsAreCopied) {
  constexpr int kSide = 24;
  const StillEncode webp = [](Imported& imported, int channels, uint8_t** out, size_t* length,
                              CErrorBuffer& error) {
    return webp_encode_still(imported.pixels.data(), kSide, kSide, kSide * channels, channels,
                             channels == 4, 75, 1, nullptr, 0, on_imported, &imported, out,
                             length, error.data(), error.size());
  };
  const StillEncode avif = [](Imported& imported, int channels, uint8_t** out, size_t* length,
                              CErrorBuffer& error) {
    return avif_encode_still(imported.pixels.data(), kSide, kSide, kSide * channels, channels, 8,
                             60, 10, 0, 0, 1, 13, 1, 1, 0, 0, 1, "ssim", nullptr, 0, on_imported,
                             &imported, out, length, error.data(), error.size());
  };
  struct Case {
    const StillEncode& encode;
    int channels;
  };
  for (const Case& c : {Case{webp, 3}, Case{webp, 4}, Case{avif, 3}, Case{avif, 4}}) {
    const PixelBytes pixels = gradient(kSide, kSide, uint64_t(c.channels)).pixels;
    Imported kept{pixels};
    Imported wiped{pixels, 0, true};
    auto plain = encode_with(c.encode, c.channels, kept);
    auto after_wipe = encode_with(c.encode, c.channels, wiped);
    ASSERT_TRUE(plain && after_wipe);
    EXPECT_EQ(wiped.calls, 1);
    EXPECT_EQ(*after_wipe, *plain) << c.channels << " channels";
  }
}

}  // namespace
}  // namespace tess
