// Converts a directory of JPEG and PNG images through the codec's entry points
// and, with matched settings, through cwebp and avifenc (built on the same
// libraries), then prints both wall times, their ratio and whether the outputs
// are byte-identical. Without an argument it converts a small generated set.
//
//   codec_bench [--preset PRESET] [DIRECTORY]
//     PRESET      the AVIF preset: balanced (the default), compact or fast
//     DIRECTORY   the JPEG and PNG files below it, in subdirectories too
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec/avif.h"
#include "codec/c/tess_codec.h"
#include "bench/bench_args.h"
#include "codec/codec.h"
#include "codec/decode.h"
#include "core/config/enums.h"

// Times two ways of making the same files and compares the results byte for byte. main reads the
// arguments, gathers the images and describes each output type as a Format, which pairs an
// in-process codec call with a builder of the matching command line. compare then takes one Format
// at a time, runs both sides over all images in several rounds and reads their files back from a
// shared output directory. The comparison means something only while both sides get equal
// settings, so a setting changed for one must change for the other. The environment declared here
// is passed on to the spawned tools.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: codec_bench [--preset balanced|compact|fast] [DIRECTORY]\n"
    "  converts the JPEG and PNG files below DIRECTORY (a generated set without it)\n"
    "  through the codec and through cwebp and avifenc, and prints the time ratios;\n"
    "  --preset: the AVIF preset (default balanced)\n";

namespace {

// The fastest round of each side counts, which leaves out rounds slowed by other load.
constexpr int kRounds = 3;
// The cwebp command in main spells this quality out as "75", and so does the heading; change them
// together, or the two sides encode differently.
constexpr float kWebpQuality = 75;
// Reaches avifenc through `cq_level`, which main derives from it, so both sides follow this one
// value.
constexpr uint32_t kAvifQuality = 60;

tess::Bytes read_file(const fs::path& path) {
  // A file that cannot be opened gives empty bytes, not an error.
  std::ifstream in(path, std::ios::binary);
  return tess::Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const tess::Bytes& bytes) {
  // The stream closes on return, so the codec's measured time includes writing the file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a program without a shell, its output discarded; true when it exits 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into `args`, which outlives the spawn; the cast is there because
  // posix_spawnp takes non-const strings.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be started counts as failed, just like one that exits with another code
  // than 0.
  if (spawned != 0) return false;
  int status = 0;
  // Waiting here makes the tool's commands run one after another, as the codec's conversions do.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<fs::path> images_in(const fs::path& dir) {
  std::vector<fs::path> images;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    // Lower case lets "PHOTO.JPG" count as ".jpg".
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg" || ext == ".png")) {
      images.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting gives each image the same index, and so the same
  // output name, on every run over the same files.
  std::sort(images.begin(), images.end());
  return images;
}

// A few photo-like images without colour chunks or metadata.
void generate_set(const fs::path& dir) {
  fs::create_directories(dir);
  // The fixed seeds make the random plasma repeatable from run to run.
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "-seed", "1", "-size", "1024x768", "plasma:fractal", "-quality", "90",
       (dir / "plasma.jpg").string()},
      {"convert", "-seed", "2", "-size", "800x600", "plasma:green-blue", "-quality", "85",
       (dir / "green.jpg").string()},
      {"convert", "-seed", "3", "-size", "640x480", "plasma:fractal", "-depth", "8", "-strip", "-define",
       "png:exclude-chunks=all", (dir / "plasma.png").string()},
  };
  for (const auto& command : commands) {
    // A failed command only costs its image; if none can be made, main stops for lack of images.
    if (!run(command)) std::fprintf(stderr, "could not run %s\n", command[0].c_str());
  }
}

struct Format {
  const char* name;
  const char* extension;
  // Takes the bytes of an image file and gives the encoded variant or an error.
  std::function<tess::CodecResult<tess::EncodedVariant>(const tess::Bytes&)> codec;
  // Takes the input and output paths and gives the whole command line, program name first.
  std::function<std::vector<std::string>(const fs::path&, const fs::path&)> tool;
};

// avifenc's arguments for the encoder settings the codec uses on 8-bit input.
std::vector<std::string> avifenc_args(const tess::AvifPresetSettings& settings,
                                      const std::string& cq_level, const fs::path& in,
                                      const fs::path& out) {
  const auto text = [](auto value) { return std::to_string(value); };
  // A depth override of 0 means 8 bits, an override of 10 is passed on as 10. The limits 0 and 63
  // leave the full quantizer range open to the cq-level added below.
  std::vector<std::string> args = {
      "avifenc", "-c", "aom", "-s", text(settings.speed), "-j", text(settings.threads), "-y",
      settings.subsample_420 ? "420" : "444", "-d",
      text(settings.depth_override > 0 ? settings.depth_override : 8), "-r", "full", "--cicp",
      text(settings.color_primaries) + "/" + text(settings.transfer_characteristics) + "/" +
          text(settings.matrix_coefficients),
      "--min", "0", "--max", "63", "--minalpha", "0", "--maxalpha", "63"};
  // Either automatic tiling or the fixed tile counts are passed, never both.
  if (settings.auto_tiling) {
    args.push_back("--autotiling");
  } else {
    args.insert(args.end(), {"--tilerowslog2", text(settings.tile_rows_log2), "--tilecolslog2",
                             text(settings.tile_cols_log2)});
  }
  // Leaving out Exif and XMP keeps metadata from making the files differ; the tune comes from the
  // codec itself, so it cannot drift apart.
  args.insert(args.end(), {"--ignore-exif", "--ignore-xmp", "-a",
                           "tune=" + std::string(tess::avif_tune()), "-a", cq_level, in.string(),
                           out.string()});
  return args;
}

// The encoder settings the codec uses for the image at `path`.
tess::AvifPresetSettings image_settings(tess::AvifPreset preset, const fs::path& path) {
  // The settings depend on the picture's size, so the image must be decoded first. One that cannot
  // be decoded gets the preset's general settings, so that a command still exists for it.
  const auto image = tess::decode_still(read_file(path), tess::DecodeOptions());
  if (!image) return tess::avif_preset_settings(preset, 0);
  return tess::avif_image_settings(preset, 0, image->width, image->height);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where one side's output of the image at `index` goes: images of the same
// name in different directories keep apart.
fs::path output_of(const fs::path& out, size_t index, const fs::path& image, const char* side,
                   const Format& format) {
  // The image x.jpg at index 1 gives "1-x.jpg.codec.webp" for the codec and "1-x.jpg.tool.webp"
  // for cwebp.
  return out / (std::to_string(index) + "-" + image.filename().string() + side + format.extension);
}

void compare(const Format& format, const std::vector<fs::path>& images, const fs::path& out) {
  // Larger than any real time, so the first round replaces both.
  double codec_time = 1e300, tool_time = 1e300;
  int identical = 0, failures = 0;
  size_t codec_bytes = 0;
  std::vector<std::vector<std::string>> commands;
  // Built before the clock starts, because the avif builder decodes each image and that must not
  // count as the tool's time.
  for (size_t i = 0; i < images.size(); ++i) {
    commands.push_back(format.tool(images[i], output_of(out, i, images[i], ".tool", format)));
  }
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (size_t i = 0; i < images.size(); ++i) {
      // Reading the file is part of the measured time, since the tools read theirs too.
      auto result = format.codec(read_file(images[i]));
      if (result) {
        write_file(output_of(out, i, images[i], ".codec", format), result->bytes);
      } else if (round == 0) {
        std::fprintf(stderr, "%s: %s\n", images[i].c_str(),
                     tess::codec_error_text(result.error()).c_str());
        // Failures count in the first round only, so three rounds do not report one image three
        // times; an image that fails on both sides counts twice.
        ++failures;
      }
    }
    codec_time = std::min(codec_time, seconds_since(start));
    start = Clock::now();
    for (const auto& command : commands) {
      // run must stay the left operand: with the round tested first, the tool would not run at all
      // in later rounds and its best time would be close to zero.
      if (!run(command) && round == 0) ++failures;
    }
    tool_time = std::min(tool_time, seconds_since(start));
  }
  // Each round overwrites the files of the one before, so the check is made after the last,
  // outside the measured time.
  for (size_t i = 0; i < images.size(); ++i) {
    const tess::Bytes ours = read_file(output_of(out, i, images[i], ".codec", format));
    codec_bytes += ours.size();
    if (ours == read_file(output_of(out, i, images[i], ".tool", format))) ++identical;
  }
  // A ratio below 1 means the codec was faster: 0.5 s against 1.0 s prints 0.500. The byte count
  // is the codec's output alone.
  std::printf("%-5s images %zu  codec %.3f s  tool %.3f s  ratio %.3f  identical %d/%zu  "
              "bytes %zu%s\n",
              format.name, images.size(), codec_time, tool_time, codec_time / tool_time,
              identical, images.size(), codec_bytes, failures ? "  (failures, see above)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, kUsage);
  fs::path dir;
  tess::AvifPreset preset = tess::AvifPreset::Balanced;
  while (const char* arg = args.next()) {
    if (std::string_view(arg) == "--preset") {
      const char* name = args.value(arg);
      auto parsed = tess::parse_keyword<tess::AvifPreset>(name);
      // fail ends the program, so `parsed` holds a preset on the next line.
      if (!parsed) args.fail("not a preset:", name);
      preset = *parsed;
      continue;
    }
    // Comes after the known option and before the directory, so a mistyped option is not taken for
    // a path; a lone "-" still is.
    if (bench::Args::is_option(arg)) args.fail("unknown option", arg);
    if (!dir.empty()) args.fail("more than one directory:", arg);
    dir = args.directory(arg);
  }
  // The pid keeps benches that run at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / ("codec_bench." + std::to_string(getpid()));
  fs::create_directories(work / "out");
  if (dir.empty()) {
    // The generated images lie beside "out", not in it, so outputs are never mistaken for inputs,
    // and they go away with the work directory.
    dir = work / "images";
    generate_set(dir);
  }
  const std::vector<fs::path> images = images_in(dir);
  if (images.empty()) {
    std::fprintf(stderr, "no JPEG or PNG images in %s\n", dir.c_str());
    return 1;
  }
  tess::CodecOptions options;
  // The codec's own mapping turns the quality into the quantizer that avifenc expects.
  const std::string cq_level =
      "cq-level=" + std::to_string(avif_quantizer_for_quality(int(kAvifQuality)));
  // The functions refer to `options`, `preset` and `cq_level` in main, so a Format must not
  // outlive them.
  const std::vector<Format> formats = {
      {"webp", ".webp",
       [&](const tess::Bytes& bytes) {
         return tess::encode_webp_file(bytes, false, kWebpQuality, options);
       },
       [](const fs::path& in, const fs::path& out) -> std::vector<std::string> {
         return {"cwebp", "-quiet", "-mt", "-q", "75", in.string(), "-o", out.string()};
       }},
      {"avif", ".avif",
       [&](const tess::Bytes& bytes) {
         return tess::encode_avif_file(bytes, preset, kAvifQuality, options);
       },
       [&](const fs::path& in, const fs::path& out) {
         return avifenc_args(image_settings(preset, in), cq_level, in, out);
       }},
  };
  std::printf("best of %d rounds; webp at quality %g (cwebp -q 75 -mt), avif %s at quality "
              "%u (avifenc -a %s)\n",
              kRounds, kWebpQuality, std::string(tess::keyword(preset)).c_str(), kAvifQuality,
              cq_level.c_str());
  // The formats share one output directory; their extensions keep the files apart.
  for (const Format& format : formats) compare(format, images, work / "out");
  std::error_code ignored;
  // With the error code, a failed removal does not throw, and the results already printed still
  // end in exit 0.
  fs::remove_all(work, ignored);
  return 0;
}
