// The watcher end to end at the codec's limits: large photos through the
// fast AVIF preset, headers that declare more pixels than max_pixels allows,
// more encoder threads than libaom takes, and an image of exactly max_pixels.
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/test_images.h"
#include "watch/testing/watcher_process.h"

namespace tess::test {
namespace {

void put_bytes(const fs::path& path, const Bytes& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The "VmHWM:" (peak resident size) of a running process, in kB; 0 when unknown.
long peak_resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Waits for the start inventory's summary while the watcher runs; false
// when it ended first (as by a crash) or the time is up.
bool summary_while_running(WatcherProcess& watcher, std::chrono::milliseconds timeout) {
  wait_until([&] { return watcher.count("run.summary") > 0 || watcher.wait_exit(0ms); }, timeout);
  return watcher.count("run.summary") > 0 && !watcher.wait_exit(0ms);
}

// Stops the watcher as the service manager does: it must exit with 0.
void expect_clean_stop(WatcherProcess& watcher) {
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(20s), 0) << watcher.log_text();
}

// The fast preset asks libaom for 64 x 64 tiles; with more than one thread
// libaom 3.6 crashed the whole watcher on photos of 12 megapixels and more.
TEST(WatcherCodecLimits, TheFastPresetConvertsLargePhotosWithThreads) {
  WatchSite site("policy = \"avif\"\njobs = 2\nmax_size = \"1GB\"\n[avif]\npreset = \"fast\"");
  const std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> photos = {
      {"photo-12mp.jpg", {4000, 3000}}, {"photo-48mp.jpg", {8000, 6000}}};
  for (const auto& [key, size] : photos) {
    put_bytes(site.root / key, tess::testing::photo_jpeg(size.first, size.second));
  }
  WatcherProcess watcher(site);
  ASSERT_TRUE(summary_while_running(watcher, 300s)) << watcher.log_text();
  for (const auto& [key, size] : photos) {
    EXPECT_EQ(watcher.count("convert.done", "path", key), 1u) << watcher.log_text();
    EXPECT_TRUE(fs::exists(site.variant(key, "avif"))) << key;
  }
  EXPECT_EQ(watcher.count("convert.failed"), 0u) << watcher.log_text();
  expect_clean_stop(watcher);
}

// A declared size past max_pixels is refused from the header, before the
// decoder allocates anything of it: a 69-byte PNG used to cost a 512 MiB row
// (and 16 GiB at 2147483647 a side).
TEST(WatcherCodecLimits, ADeclaredSizePastMaxPixelsIsRefusedWithoutItsMemory) {
  WatchSite site("policy = \"smallest\"");
  struct Case {
    const char* key;
    Bytes bytes;
    const char* size;
  };
  const Case cases[] = {
      {"wide.png", tess::testing::png_header_only(67108864, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA),
       "67108864x1"},
      {"band.png", tess::testing::png_header_only(65536, 1000, 8, PNG_COLOR_TYPE_RGB),
       "65536x1000"},
      {"huge.jpg", tess::testing::jpeg_declaring(65500, 65500), "65500x65500"},
      {"huge.gif",
       tess::testing::build_gif({65535, 65535, tess::testing::four_colors(), 0, 0, {},
                                 {tess::testing::solid_frame(0, 0, 1, 1, 1)}}),
       "65535x65535"},
  };
  for (const Case& c : cases) put_bytes(site.root / c.key, c.bytes);
  WatcherProcess watcher(site);
  ASSERT_TRUE(summary_while_running(watcher, 60s)) << watcher.log_text();
  EXPECT_LT(peak_resident_kb(watcher.pid()), 128 * 1024) << watcher.log_text();
  expect_clean_stop(watcher);
  for (const Case& c : cases) {
    const std::vector<Json> failed = watcher.events("convert.failed", "path", c.key);
    ASSERT_FALSE(failed.empty()) << watcher.log_text();
    for (const Json& line : failed) {
      EXPECT_EQ(line["error"], "image too large (" + std::string(c.size) +
                                   "): exceeds max_pixels 50000000");
    }
  }
}

// Under an address-space limit the 16 GiB row of a 2147483647 x 2147483647
// 16-bit RGBA header ended as "PNG: Out of memory"; it is the pixel limit's
// refusal at once.
TEST(WatcherCodecLimits, AGigapixelHeaderUnderAnAddressSpaceLimitIsThePixelLimitsRefusal) {
  WatchSite site("policy = \"smallest\"");
  put_bytes(site.root / "huge.png",
            tess::testing::png_header_only(2147483647, 2147483647, 16, PNG_COLOR_TYPE_RGB_ALPHA));
  WatcherProcess watcher(site, "log.jsonl", WatcherProcess::Stderr::LogFile, std::nullopt,
                         uint64_t{4} << 30);
  ASSERT_TRUE(summary_while_running(watcher, 60s)) << watcher.log_text();
  expect_clean_stop(watcher);
  const std::vector<Json> failed = watcher.events("convert.failed", "path", "huge.png");
  ASSERT_FALSE(failed.empty()) << watcher.log_text();
  for (const Json& line : failed) {
    EXPECT_EQ(line["error"],
              "image too large (2147483647x2147483647): exceeds max_pixels 50000000");
  }
}

// The configuration takes up to 256 threads; libaom takes 64 and refused
// every AVIF with more.
TEST(WatcherCodecLimits, MoreAvifThreadsThanLibaomTakesStillConvert) {
  WatchSite site("policy = \"avif\"\n[avif]\nthreads = 100");
  put_image("photo.jpg", site.root / "photo.jpg");
  put_bytes(site.root / "large.jpg", tess::testing::photo_jpeg(1600, 1200));
  WatcherProcess watcher(site);
  ASSERT_TRUE(summary_while_running(watcher, 60s)) << watcher.log_text();
  EXPECT_EQ(watcher.count("convert.failed"), 0u) << watcher.log_text();
  EXPECT_TRUE(fs::exists(site.variant("photo.jpg", "avif")));
  EXPECT_TRUE(fs::exists(site.variant("large.jpg", "avif")));
  expect_clean_stop(watcher);
}

// With max_pixels = 1 a 1 x 1 image is allowed, and converts: PNG's IHDR
// chunk used to exceed the decoder's memory limit of 8 bytes.
TEST(WatcherCodecLimits, AnImageOfExactlyMaxPixelsConverts) {
  WatchSite site("max_pixels = 1");
  tess::testing::JpegSpec jpeg;
  jpeg.width = jpeg.height = 1;
  jpeg.samples = {200, 100, 50};
  put_bytes(site.root / "dot.png",
            tess::testing::make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {200, 100, 50}));
  put_bytes(site.root / "dot.jpg", tess::testing::make_jpeg(jpeg));
  put_bytes(site.root / "dot.gif",
            tess::testing::build_gif({1, 1, tess::testing::four_colors(), 0, 0, {},
                                      {tess::testing::solid_frame(0, 0, 1, 1, 1)}}));
  put_bytes(site.root / "two.png",
            tess::testing::make_png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}));
  WatcherProcess watcher(site);
  ASSERT_TRUE(summary_while_running(watcher, 60s)) << watcher.log_text();
  for (const char* key : {"dot.png", "dot.jpg", "dot.gif"}) {
    EXPECT_EQ(watcher.count("convert.done", "path", key), 1u) << watcher.log_text();
    EXPECT_TRUE(site.converted(key)) << key;
  }
  const std::vector<Json> failed = watcher.events("convert.failed");
  ASSERT_EQ(failed.size(), 1u) << watcher.log_text();
  EXPECT_EQ(failed[0]["path"], "two.png");
  EXPECT_EQ(failed[0]["error"], "image too large (2x1): exceeds max_pixels 1");
  expect_clean_stop(watcher);
}

}  // namespace
}  // namespace tess::test
