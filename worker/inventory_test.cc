/*
 * Runs inventories over small sites on disk and checks what they leave behind: the returned
 * counts, the variant and marker files, the stored records and the logged events. A typical test
 * runs once to fill the cache, changes one thing such as an original, a setting or the cache
 * directory, clears the events and runs again, so that the events it reads belong to the second
 * run. Where many originals, a failing encoder or a hook during a conversion is needed, a stub
 * replaces the codecs. Other tests call the helpers for sorting, listing, counting and pool size
 * directly.
 */
#include "worker/inventory.h"

#include <gtest/gtest.h>

#include "codec/processors.h"
#include "core/files/atomic_write.h"
#include "core/record_store.h"
#include "core/state.h"
#include "worker/cache_files.h"
#include "worker/site_lock.h"
#include "worker/test_site.h"

namespace tess {
namespace {

using testing::Json;
using testing::Site;
using testing::texts;
namespace fs = std::filesystem;

// Runs an inventory that is expected to give stats. If it gives an error instead, the test fails
// here and gets empty stats, so its own checks still run. Errors of single originals do not count
// as such a failure: they come back in the stats' error lines.
RunStats run(const Converter& converter, const char* trigger = "start") {
  auto stats = perform_inventory(converter, trigger);
  EXPECT_TRUE(stats.has_value()) << (stats ? "" : fmt_core_error(stats.error()));
  return stats ? *stats : RunStats{};
}

// Keeps two outcomes apart: a store that cannot be read fails the test here, while an empty result
// means that the store holds no such record. The converter must have a store, since it is
// dereferenced unchecked.
std::optional<Record> stored(const Converter& converter, const std::string& key) {
  auto record = get_record(*converter.store, key);
  EXPECT_TRUE(record.has_value());
  return record ? *record : std::nullopt;
}

// Gives each test three originals of different types at three depths. Counts of 3 in the tests,
// and the order a.jpg, sub/b.png, sub/deep/c.gif in their events, rest on this set.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.make_jpeg("a.jpg");
    site.make_png("sub/b.png");
    site.make_gif("sub/deep/c.gif");
  }
  Site site;
};

TEST_F(InventoryTest, ConvertsEveryOriginalAndLogsTheSummary) {
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, 3u);
  EXPECT_EQ(stats.adopted, 3u);
  EXPECT_TRUE(stats.errors.empty());
  for (const char* key : {"a.jpg", "sub/b.png", "sub/deep/c.gif"}) {
    EXPECT_TRUE(fs::is_regular_file(site.variant(key, "webp"))) << key;
    auto record = stored(converter, key);
    ASSERT_TRUE(record) << key;
    EXPECT_EQ(record->webp->result, OutcomeKind::Adopted);
    EXPECT_FALSE(record->avif);
    // A SHA-256 is 32 bytes, so 64 hex digits.
    EXPECT_EQ(record->digest->size(), 64u);
  }
  // The variant carries its original's modification time; that equality is what a later run looks
  // for to call the original fresh.
  EXPECT_EQ(fs::last_write_time(site.variant("a.jpg", "webp")),
            fs::last_write_time(site.original("a.jpg")));

  ASSERT_EQ(site.events("run.start").size(), 1u);
  EXPECT_EQ(site.events("run.start")[0]["trigger"], "start");
  const auto done = site.events("convert.done");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["outcome"], "adopted");
  EXPECT_EQ(done[0]["format"], "webp");
  const Json summary = site.events("run.summary").at(0);
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names: the fields common to log lines come first, then
  // those of the summary in the order run_inventory lists them.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "event", "form", "trigger", "converted",
                                            "fresh", "adopted", "rejected", "unsupported",
                                            "failed", "pruned", "bytes_before", "bytes_after",
                                            "ms", "incomplete", "disk_low", "errors"}));
  EXPECT_EQ(summary["converted"], 3);
  EXPECT_EQ(summary["bytes_before"], stats.bytes_before);
  EXPECT_LT(stats.bytes_after, stats.bytes_before);
}

TEST_F(InventoryTest, SecondRunFindsEverythingFresh) {
  Converter converter = site.open_converter();
  run(converter);
  const auto written = fs::last_write_time(site.variant("a.jpg", "webp"));
  site.clear_events();
  RunStats stats = run(converter, "schedule");
  EXPECT_EQ(stats.converted, 0u);
  EXPECT_EQ(stats.fresh, 3u);
  EXPECT_TRUE(site.events("convert.done").empty());
  EXPECT_EQ(fs::last_write_time(site.variant("a.jpg", "webp")), written);
}

TEST_F(InventoryTest, FreshWithoutRecordsFromTheFilesAlone) {
  site.config.records = Records::Off;
  Converter converter = site.open_converter();
  // A null store is how the converter shows that records are off; prune_vanished tests it before
  // it lists record keys.
  EXPECT_FALSE(converter.store);
  run(converter);
  EXPECT_EQ(run(converter).fresh, 3u);
}

TEST_F(InventoryTest, TouchWithNewContentConvertsAgain) {
  Converter converter = site.open_converter();
  run(converter);
  const std::string before = testing::read_text(site.variant("a.jpg", "webp"));
  site.make_jpeg("a.jpg", 7);
  // Time and bytes both change. The new time makes the original stale, and the new bytes keep the
  // unchanged-content refresh from applying, so a conversion must follow.
  testing::set_mtime(site.original("a.jpg"), 2'000'000'000);
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, 1u);
  EXPECT_EQ(stats.fresh, 2u);
  EXPECT_NE(testing::read_text(site.variant("a.jpg", "webp")), before);
  EXPECT_EQ(stored(converter, "a.jpg")->source.mtime, 2'000'000'000);
}

TEST_F(InventoryTest, TouchWithSameContentOnlyRefreshesTimes) {
  Converter converter = site.open_converter();
  run(converter);
  const std::string before = testing::read_text(site.variant("a.jpg", "webp"));
  // The time alone moves, nanoseconds included. By its metadata the original is stale, but its
  // bytes are still those of its record, so it has to end as fresh with no conversion.
  testing::set_mtime(site.original("a.jpg"), 2'000'000'000, 5);
  site.clear_events();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, 0u);
  EXPECT_EQ(stats.fresh, 3u);
  ASSERT_EQ(site.events("convert.unchanged").size(), 1u);
  EXPECT_EQ(site.events("convert.unchanged")[0]["path"], "a.jpg");
  EXPECT_TRUE(site.events("convert.done").empty());
  EXPECT_EQ(testing::read_text(site.variant("a.jpg", "webp")), before);
  // The new time has to reach both the variant and the record. If either kept the old one, the
  // original would not match by its metadata on the next run and would have to be read again.
  EXPECT_EQ(fs::last_write_time(site.variant("a.jpg", "webp")),
            fs::last_write_time(site.original("a.jpg")));
  const auto record = stored(converter, "a.jpg");
  EXPECT_EQ(record->source.mtime, 2'000'000'000);
  EXPECT_EQ(record->source.mtime_nsec, 5u);
  EXPECT_EQ(run(converter).fresh, 3u);
}

TEST_F(InventoryTest, PrunesWhatBelongsToDeletedOriginals) {
  Converter converter = site.open_converter();
  run(converter);
  // Gone before the walk, so these keys never reach process_image. The prune finds them through
  // their cache files and again through their records, and must still count each once: 2, not 4.
  fs::remove(site.original("sub/deep/c.gif"));
  fs::remove(site.original("sub/b.png"));
  site.clear_events();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.pruned, 2u);
  EXPECT_FALSE(fs::exists(site.variant("sub/b.png", "webp")));
  // The folder goes as well once the last variant below it is removed.
  EXPECT_FALSE(fs::exists(site.config.cache_dir / "sub"));
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_FALSE(stored(converter, "sub/b.png"));
  EXPECT_TRUE(stored(converter, "a.jpg"));
  const auto pruned = site.events("prune");
  ASSERT_EQ(pruned.size(), 2u);
  // The candidates are sorted and then pruned one after the other, so this order holds whatever
  // the number of workers.
  EXPECT_EQ(pruned[0]["path"], "sub/b.png");
  EXPECT_EQ(pruned[1]["path"], "sub/deep/c.gif");
}

// A link or a file put in place of the cache refuses it: the first original
// that meets it ends the inventory, which says so once, prunes nothing and
// writes nothing outside.
TEST_F(InventoryTest, ACacheRefusedEndsTheInventoryAtTheFirstOriginalThatMeetsIt) {
  // Several workers, as far as the processors allow, can meet the refused cache at the same moment
  // with hundreds of keys left, and still a single error line may come out.
  site.config.jobs = 4;
  for (int i = 0; i < 300; ++i) {
    testing::write_text(site.original("many/" + std::to_string(i) + ".jpg"), "x");
  }
  const fs::path outside = site.base() / "elsewhere";
  testing::write_text(outside / "old.jpg.webp", "not ours");
  const fs::path& cache_dir = site.config.cache_dir;
  const auto outside_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const struct {
    const char* name;
    std::function<void()> replace;
    std::string message;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(outside, cache_dir); },
       "a link in place of the cache directory, not followed"},
      {"a file", [&] { testing::write_text(cache_dir, "x"); },
       "not a directory, so not used as the cache directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened while the real cache directory is in place, so it is the run that meets the
    // replacement and not the opening.
    Converter converter =
        site.open_with([](VariantFormat, ByteView) { return testing::encoded_of_size(0); });
    fs::rename(cache_dir, site.base() / "cache.old");
    c.replace();
    site.clear_events();
    RunStats stats = run(converter);
    // The whole list is compared, so there is one line for 303 originals. It starts with the
    // cache's path and not with a key, because add_key_error treats this kind of error as one of
    // the run.
    EXPECT_EQ(stats.errors, std::vector<std::string>{cache_dir.string() + ": " + c.message});
    EXPECT_TRUE(stats.incomplete);
    EXPECT_TRUE(stats.cache_refused);
    EXPECT_EQ(stats.converted, 0u);
    // A refused cache marks the run incomplete, and run_inventory then skips the prune.
    EXPECT_EQ(stats.pruned, 0u);
    const auto errors = site.events("fs.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["path"], cache_dir.string());
    ASSERT_EQ(site.events("run.summary").size(), 1u);
    EXPECT_EQ(site.events("run.summary")[0]["incomplete"], true);
    // A reset walks the cache from its base: refused too.
    EXPECT_FALSE(reset_cache(std::move(converter)).has_value());
    EXPECT_EQ(outside_files(), std::vector<std::string>{"old.jpg.webp"});
    EXPECT_EQ(testing::read_text(outside / "old.jpg.webp"), "not ours");
    // For a link this removes the link itself and not its target; the real cache then goes back
    // for the next case.
    fs::remove(cache_dir);
    fs::rename(site.base() / "cache.old", cache_dir);
  }
}

TEST_F(InventoryTest, PrunesManyVanishedOriginalsInKeyOrder) {
  // Enough originals that the tests of the prune are shared by threads.
  site.config.jobs = 4;
  for (int i = 0; i < 700; ++i) {
    testing::write_text(site.original("many/" + std::to_string(i) + ".jpg"), "x");
  }
  Converter converter = site.open_with(
      [](VariantFormat, ByteView) { return testing::encoded_of_size(0); });
  // The 700 files written here and the fixture's 3. The contents need not be images, since the
  // stub encoder ignores its input.
  EXPECT_EQ(run(converter).converted, 703u);
  std::vector<std::string> removed;
  // Every second original goes, which makes 350 candidates. keep_if_in_parallel cuts them into
  // (350 + 255) / 256 = 2 slices, so the result has to be put together from more than one slice.
  for (int i = 0; i < 700; i += 2) {
    removed.push_back("many/" + std::to_string(i) + ".jpg");
    fs::remove(site.original(removed.back()));
  }
  // The names were made in number order, but the prune goes by bytes, where "many/10.jpg" comes
  // before "many/2.jpg".
  std::ranges::sort(removed);
  site.clear_events();
  EXPECT_EQ(run(converter).pruned, removed.size());
  std::vector<std::string> logged;
  for (const Json& event : site.events("prune")) logged.push_back(event["path"]);
  EXPECT_EQ(logged, removed);
  EXPECT_FALSE(fs::exists(site.variant("many/0.jpg", "webp")));
  EXPECT_TRUE(fs::exists(site.variant("many/1.jpg", "webp")));
  EXPECT_TRUE(stored(converter, "many/699.jpg"));
}

TEST_F(InventoryTest, PrunesWhatANewExcludePatternCovers) {
  {
    Converter converter = site.open_converter();
    run(converter);
  }
  site.config.exclude = {"sub/**"};
  Converter converter = site.open_converter();
  // Both originals still exist. source_gone calls them gone because the filter no longer accepts
  // their keys, so their variants are removed while the files under root stay.
  EXPECT_EQ(run(converter).pruned, 2u);
  EXPECT_TRUE(fs::exists(site.original("sub/b.png")));
  EXPECT_FALSE(fs::exists(site.variant("sub/b.png", "webp")));
}

TEST_F(InventoryTest, ARecordOfAnInvalidKeyIsIgnoredByThePrune) {
  Converter converter = site.open_converter();
  Record record;
  record.webp = Outcome::adopted(1);
  // Put into the store directly, since the double slash makes this no valid key.
  // unseen_record_keys passes over a text it cannot parse, so the record is neither pruned nor
  // reported.
  ASSERT_TRUE(put_record(*converter.store, "a//gone.jpg", record));
  RunStats stats = run(converter);
  EXPECT_EQ(stats.pruned, 0u);
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_TRUE(stored(converter, "a//gone.jpg"));
}

TEST_F(InventoryTest, ExcludedFolderIsLeftAlone) {
  site.config.exclude = {"sub/**"};
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  // The walk leaves the folder out, so its originals never reach process_image and there is
  // nothing of theirs to prune.
  EXPECT_EQ(stats.converted, 1u);
  EXPECT_FALSE(fs::exists(site.config.cache_dir / "sub"));
  EXPECT_FALSE(stored(converter, "sub/b.png"));
}

// The two cases fail at different steps: a missing root when the canonical root is refreshed, a
// file in its place when the root is listed. Both must mark the run incomplete, because with an
// empty list of keys the prune would take each cached original for a vanished one.
TEST_F(InventoryTest, ARootThatIsGoneOrNoDirectoryPrunesNothing) {
  const std::string root = site.config.root.string();
  const struct {
    bool file_in_its_place;
    std::string error;
  } cases[] = {
      {false, "configuration: root " + root + ": " + os_error_text(ENOENT)},
      {true, "the root cannot be listed: " + os_error_text(ENOTDIR) + "; nothing is pruned"},
  };
  Converter converter = site.open_converter();
  run(converter);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::rename(site.config.root, site.base() / "moved");
    if (c.file_in_its_place) testing::write_text(site.config.root, "not a directory");
    site.clear_events();
    RunStats stats = run(converter);
    EXPECT_TRUE(stats.incomplete);
    EXPECT_EQ(stats.pruned, 0u);
    const auto errors = site.events("fs.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["path"], root);
    EXPECT_EQ(errors[0]["error"], c.error);
    EXPECT_TRUE(site.events("prune").empty());
    EXPECT_EQ(site.events("run.summary").at(0)["incomplete"], true);
    EXPECT_TRUE(stored(converter, "a.jpg"));
    // The cache lies below root and so moved along with it; its variants must be untouched there.
    EXPECT_TRUE(fs::exists(site.base() / "moved/tessaline/a.jpg.webp"));
    // Removes the file of the second case and does nothing in the first, so that the rename finds
    // the path free.
    fs::remove(site.config.root);
    fs::rename(site.base() / "moved", site.config.root);
  }
}

TEST_F(InventoryTest, FollowsARootLinkThatWasRepointed) {
  // The site deploys by re-pointing "current" to a new release.
  const fs::path release1 = site.base() / "release1";
  const fs::path release2 = site.base() / "release2";
  fs::rename(site.config.root, release1);
  fs::copy(release1, release2, fs::copy_options::recursive);
  fs::create_directory_symlink(release1, site.config.root);
  // Kept outside the releases, so that the variants stay in place when the link is pointed
  // elsewhere.
  site.config.cache_dir = site.base() / "cache";
  Converter converter = site.open_converter();
  run(converter);
  fs::remove(site.config.root);
  fs::create_directory_symlink(release2, site.config.root);
  site.make_png("new.png");
  site.clear_events();
  // The converter is still the one opened on release1. run_inventory refreshes its canonical root
  // before listing, so new.png, which exists in release2 alone, is accepted as an original of the
  // site.
  RunStats stats = run(converter);
  EXPECT_EQ(stats.failed, 0u);
  // Only new.png is converted: the copied originals hold the bytes already recorded, so new times
  // cost them a refresh at most.
  EXPECT_EQ(stats.converted, 1u);
  EXPECT_EQ(stored(converter, "new.png")->webp->result, OutcomeKind::Adopted);
}

TEST_F(InventoryTest, LowFreeSpaceStopsThePoolAndSkipsThePrune) {
  {
    Converter converter = site.open_converter();
    run(converter);
  }
  fs::remove(site.original("a.jpg"));
  site.make_png("new.png");
  // A minimum of 2 to the power of 62 is more than a disk has free, so new.png, the one original
  // that needs a conversion, finds space low.
  site.config.min_free = uint64_t(1) << 62;
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  EXPECT_TRUE(stats.disk_low);
  // Low space and an incomplete run are told apart: worker_loop does not set incomplete when
  // disk_low is what stopped it. Either flag keeps the prune from running, which is why the
  // variant of the deleted a.jpg is still there.
  EXPECT_FALSE(stats.incomplete);
  EXPECT_EQ(stats.pruned, 0u);
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_EQ(site.events("disk.low").size(), 1u);
}

TEST_F(InventoryTest, EmptySiteSummaryIsAllZero) {
  fs::remove_all(site.config.root);
  fs::create_directories(site.config.root);
  // Zero jobs still gives one worker, since pool_size never goes below 1; that worker finds no key
  // and ends.
  site.config.jobs = 0;
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted + stats.fresh + stats.pruned + stats.errors.size(), 0u);
  const Json summary = site.events("run.summary").at(0);
  // A root without originals is not one that cannot be listed: the walk succeeded, so the run is
  // complete.
  EXPECT_EQ(summary["incomplete"], false);
  EXPECT_EQ(summary["disk_low"], false);
  EXPECT_EQ(summary["errors"], 0);
}

TEST_F(InventoryTest, ConvertsInByteOrderWithOneJob) {
  site.make_png("B.png");
  // With a single worker the events come in the order in which the keys are handed out. By bytes
  // "B" sorts before "a", so B.png leads.
  site.config.jobs = 1;
  Converter converter = site.open_converter();
  run(converter);
  std::vector<std::string> order;
  for (const Json& event : site.events("convert.done")) order.push_back(event["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B.png", "a.jpg", "sub/b.png", "sub/deep/c.gif"}));
}

// Keys sorted on several threads come in the byte order of their texts:
// "-" and "." before "/", upper case before lower, whatever the run sizes.
TEST(SortKeysTest, ByteOrderOnAnyNumberOfThreads) {
  const char* const kNames[] = {"a-b/x.jpg", "a/b.jpg", "a.b/c.png", "A/z.gif", "a/b/c.jpg",
                                "\xc3\xa9.jpg", "z.jpg", "0.png"};
  // Up to 5000 keys make one run (5000 / 4096 = 1). 40000 would make 9, limited by the threads to
  // 1, 3 or 9; with 3 and 9 a run is left without a partner in the first round of merging.
  for (const size_t count : {0u, 1u, 7u, 5000u, 40000u}) {
    std::vector<SourceKey> keys;
    for (size_t i = 0; i < count; ++i) {
      // The factor scatters the folders: 0, 1 and 2 give 0, 919 and 838. Texts repeat after 1000
      // keys, so the larger counts also sort and merge equal keys.
      const std::string text = std::to_string((i * 7919) % 1000) + "/" + kNames[i % 8];
      keys.push_back(*parse_source_key(text));
    }
    std::vector<SourceKey> expected = keys;
    std::ranges::sort(expected, {}, &SourceKey::text);
    for (const size_t threads : {1u, 3u, 15u}) {
      std::vector<SourceKey> sorted = keys;
      sort_keys(sorted, threads);
      EXPECT_EQ(sorted, expected) << count << " keys on " << threads << " threads";
    }
  }
}

TEST_F(InventoryTest, ATimeLimitLeavesTheRunIncomplete) {
  Converter converter = site.open_converter();
  // A limit of zero puts the deadline at the start of the run, and a worker checks it before it
  // takes a key, so none is converted. The call still succeeds: running out of time is told by the
  // flag and not by an error.
  auto stats = perform_inventory(converter, "start", std::chrono::milliseconds(0));
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->incomplete);
  EXPECT_EQ(stats->converted, 0u);
}

TEST_F(InventoryTest, ChangedConversionSettingsResetTheCache) {
  {
    Converter converter = site.open_converter();
    run(converter);
  }
  fs::create_directories(site.config.cache_dir / ".hidden");
  testing::write_text(site.config.cache_dir / ".hidden/x.jpg.webp", "v");
  site.config.policy = Policy::Avif;
  site.clear_events();
  // Outlives the block, whose converter is moved into reset_cache and must not be used after that.
  Result<uint64_t> removed = 0;
  {
    Converter converter = site.open_converter();
    // Opening with changed settings only flags and logs the change; the old variants are still
    // there until reset_cache is called.
    ASSERT_TRUE(converter.stale_conversion);
    const auto stale = site.events("config.stale");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_TRUE(std::string(stale[0]["reason"]).ends_with(
        "; resetting the cache and converting again"));
    EXPECT_TRUE(conversion_reset_reason(converter)->ends_with("; run `tessaline-batch reset`"));
    removed = reset_cache(std::move(converter));
  }
  ASSERT_TRUE(removed);
  // The three WebP variants of the first run and the file put into the hidden folder, which a
  // reset has to find too.
  EXPECT_EQ(*removed, 4u);
  EXPECT_FALSE(fs::exists(site.config.cache_dir / ".hidden/x.jpg.webp"));
  EXPECT_FALSE(fs::exists(settings_path(site.config.state_dir)));
  EXPECT_FALSE(fs::exists(records_dir(site.config.state_dir)));
  EXPECT_TRUE(fs::exists(site.original("a.jpg")));

  Converter converter = site.open_converter();
  // After the reset no settings are stored that could differ from the new ones, so this converter
  // starts clean and the run converts the three originals again.
  EXPECT_FALSE(converter.stale_conversion);
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, 3u);
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "avif")));
  // No AVIF is made of c.gif; a marker file takes the variant's place, so that the original can
  // still be found fresh.
  EXPECT_TRUE(fs::exists(site.marker("sub/deep/c.gif", "avif")));
  EXPECT_FALSE(fs::exists(site.variant("a.jpg", "webp")));
}

TEST_F(InventoryTest, SmallestKeepsAvifOnlyWhereSmaller) {
  site.config.policy = Policy::Smallest;
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, 3u);
  for (const char* key : {"a.jpg", "sub/b.png", "sub/deep/c.gif"}) {
    const auto record = stored(converter, key);
    ASSERT_TRUE(record && record->webp && record->avif) << key;
    const bool avif_kept = fs::exists(site.variant(key, "avif"));
    EXPECT_EQ(avif_kept, record->avif->result == OutcomeKind::Adopted) << key;
    // Two unequal booleans mean that exactly one of variant and marker exists. With neither, no
    // file for AVIF would carry the original's time and the original could not be fresh.
    EXPECT_NE(avif_kept, fs::exists(site.marker(key, "avif"))) << key;
    if (avif_kept) {
      EXPECT_LT(fs::file_size(site.variant(key, "avif")), fs::file_size(site.variant(key, "webp")));
    }
  }
  EXPECT_EQ(stored(converter, "sub/deep/c.gif")->avif->result, OutcomeKind::Unsupported);
  // AVIF first, for each original.
  const auto done = site.events("convert.done");
  // Three originals in two formats each; a variant that is not kept has its event too.
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(done[0]["format"], "avif");
  EXPECT_EQ(done[1]["format"], "webp");
}

TEST_F(InventoryTest, AnErrorBecomesALineAndTheRunGoesOn) {
  Converter converter = site.open_converter();
  // A directory where the variant's directory must go.
  testing::write_text(site.config.cache_dir / "sub", "in the way");
  RunStats stats = run(converter);
  // Only a.jpg, whose variant lies directly in the cache directory. The file named "sub" blocks
  // the two others, but that is an error of their own paths and not of the cache directory, so the
  // pool goes on.
  EXPECT_EQ(stats.converted, 1u);
  ASSERT_EQ(stats.errors.size(), 2u);
  // In the order the two workers finished.
  std::ranges::sort(stats.errors);
  EXPECT_TRUE(stats.errors[0].starts_with("sub/b.png: ")) << stats.errors[0];
  EXPECT_TRUE(stats.errors[1].starts_with("sub/deep/c.gif: ")) << stats.errors[1];
  EXPECT_EQ(site.events("run.summary").at(0)["errors"], 2);
  EXPECT_EQ(site.events("fs.error").size(), 2u);
}

TEST_F(InventoryTest, AnExceptionInAConversionIsAnErrorLine) {
  // One worker, so the error lines come in key order and the first is that of a.jpg.
  site.config.jobs = 1;
  Converter converter = site.open_with(
      [](VariantFormat, ByteView) -> CodecResult<EncodedVariant> {
        throw std::runtime_error("boom");
      });
  RunStats stats = run(converter);
  ASSERT_EQ(stats.errors.size(), 3u);
  // add_key_error puts the key before the error's text, which names the full path itself.
  EXPECT_EQ(stats.errors[0], "a.jpg: " + site.original("a.jpg").string() + ": internal error: boom");
  EXPECT_EQ(site.events("fs.error").size(), 3u);
  // An exception leaves no marker behind, so the original does not count as fresh and the next run
  // tries it again.
  EXPECT_FALSE(fs::exists(site.marker("a.jpg", "webp")));
}

TEST_F(InventoryTest, ThePruneTakesTheInventorysLookAtItsOwnKeys) {
  Converter converter = site.open_converter();
  run(converter);
  fs::remove(site.original("a.jpg"));
  fs::remove(site.original("sub/b.png"));
  // Says that a.jpg was already looked at, although it is gone. prune_vanished takes the caller's
  // word and leaves its variant; sub/b.png is not in the list, so it is tested and pruned.
  const std::vector<SourceKey> looked_at{*parse_source_key("a.jpg")};
  RunStats stats;
  prune_vanished(converter, stats, looked_at);
  EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
  EXPECT_EQ(stats.pruned, 1u);
  EXPECT_TRUE(fs::exists(site.variant("a.jpg", "webp")));
  EXPECT_FALSE(fs::exists(site.variant("sub/b.png", "webp")));
  EXPECT_FALSE(stored(converter, "sub/b.png"));
}

// A cache directory that cannot be opened would fail every key: the prune
// ends at the first with one error line, and the summary still follows.
TEST_F(InventoryTest, ACacheDirectoryThatCannotBeOpenedEndsThePruneWithOneLine) {
  Converter converter = site.open_converter();
  run(converter);
  // With no originals left the workers have no keys, so it is the prune that first meets the bad
  // cache directory. Its candidates come from the records, since the variants are removed as well.
  for (const char* key : {"a.jpg", "sub/b.png", "sub/deep/c.gif"}) fs::remove(site.original(key));
  fs::remove_all(site.config.cache_dir);
  testing::write_text(site.config.cache_dir, "not a directory");
  site.clear_events();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.pruned, 0u);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_EQ(stats.errors[0], site.config.cache_dir.string() +
                                 ": not a directory, so not used as the cache directory");
  EXPECT_TRUE(stats.incomplete);
  const auto errors = site.events("fs.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["path"], site.config.cache_dir.string());
  ASSERT_EQ(site.events("run.summary").size(), 1u);
  EXPECT_EQ(site.events("run.summary")[0]["errors"], 1);
  // The record has to outlast the failed prune: with the cache files gone, it is what a later
  // inventory can still find the key by.
  EXPECT_TRUE(stored(converter, "a.jpg"));
}

// Gone originals are pruned wherever their keys sort: before, between and
// after the ones still present, or all of them.
TEST(InventoryPruneTest, GoneKeysAtEveryPosition) {
  const std::vector<std::string> all = {"a.jpg", "b.jpg", "c.jpg"};
  const std::vector<std::vector<std::string>> gone_sets = {
      {"a.jpg"}, {"b.jpg"}, {"c.jpg"}, {"a.jpg", "b.jpg"}, {"a.jpg", "c.jpg"}, all};
  // With records on, a gone key is found both in the cache and in the store and must count once;
  // with records off, the cache scan alone has to find it.
  for (const Records records : {Records::Auto, Records::Off}) {
    for (const auto& gone : gone_sets) {
      const std::string label =
          std::string(records == Records::Off ? "records off, gone " : "records on, gone ") +
          gone.front() + " +" + std::to_string(gone.size() - 1);
      Site site;
      site.config.records = records;
      for (const std::string& key : all) testing::write_text(site.original(key), "x");
      Converter converter = site.open_with(
          [](VariantFormat, ByteView) { return testing::encoded_of_size(0); });
      ASSERT_EQ(run(converter).converted, all.size()) << label;
      for (const std::string& key : gone) fs::remove(site.original(key));
      site.clear_events();
      EXPECT_EQ(run(converter).pruned, gone.size()) << label;
      std::vector<std::string> logged;
      for (const Json& event : site.events("prune")) logged.push_back(event["path"]);
      // The sets above are written in key order, so they can be compared with the events as they
      // stand.
      EXPECT_EQ(logged, gone) << label;
      EXPECT_TRUE(site.events("store.error").empty()) << label;
      for (const std::string& key : all) {
        const bool kept = std::ranges::find(gone, key) == gone.end();
        EXPECT_EQ(fs::exists(site.variant(key, "webp")), kept) << label << " " << key;
        // With records off there is no store for the helper to read.
        if (converter.store) {
          EXPECT_EQ(stored(converter, key).has_value(), kept) << label << " " << key;
        }
      }
    }
  }
}

// The lock is taken over while the first original is converted: no other
// original is handed out, the run is incomplete and nothing is pruned.
TEST_F(InventoryTest, ALostSiteLockStopsTheRun) {
  // A second worker could take another key before the lock is lost; with one, the loss falls
  // between the first key and the second.
  site.config.jobs = 1;
  // A variant without an original, which a complete run would prune; that it survives shows the
  // prune was skipped.
  testing::write_text(site.variant("gone.jpg", "webp"), "v");
  // Taken before the run, which looks up the state of the held lock once, before its workers
  // start.
  auto lock = acquire_site_lock(site.config, *site.logger);
  ASSERT_TRUE(lock) << fmt_core_error(lock.error());
  const fs::path lock_path = site_lock_path(site.config);
  int conversions = 0;
  Converter converter = site.open_with([&](VariantFormat, ByteView) {
    if (conversions++ == 0) {
      // The lock file now names another holder. The refresh notices it and marks the lock as lost,
      // which worker_loop checks before it takes the next key.
      testing::write_text(lock_path, "pid=77\nhost=web2\ntoken=other\n");
      refresh_held_locks();
    }
    return testing::encoded_of_size(10);
  });
  RunStats stats = run(converter);
  EXPECT_EQ(conversions, 1);
  // The image in hand when the lock was lost is still finished and counted.
  EXPECT_EQ(stats.converted, 1u);
  EXPECT_TRUE(stats.incomplete);
  EXPECT_EQ(stats.pruned, 0u);
  EXPECT_TRUE(fs::exists(site.variant("gone.jpg", "webp")));
  EXPECT_TRUE(lock->lost());
  const auto lost = site.events("lock.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["level"], "error");
  EXPECT_EQ(lost[0]["lock"], lock_path.string());
  EXPECT_EQ(lost[0]["holder"], "pid 77 on web2");
  refresh_held_locks();
  EXPECT_EQ(site.events("lock.lost").size(), 1u);  // once
  // The loss lasts: a further run under the same lock hands out no key, so the encoder is not
  // called again.
  EXPECT_TRUE(run(converter).incomplete);
  EXPECT_EQ(conversions, 1);
}

// A complete inventory removes the temporary files of killed writers from
// the cache, once they are ten minutes old, and nothing else.
// A temporary file gets its original's modification time before its rename,
// so one left behind looks as old as its original: the sweep goes by the
// change time and keeps a fresh one.
TEST_F(InventoryTest, KeepsAFreshTemporaryFileWhateverItsModificationTime) {
  Converter converter = site.open_converter();
  run(converter);
  const fs::path left = site.config.cache_dir / "sub" / ".b.png.webp.4242.7123456789.tmp";
  testing::write_text(left, "t");
  // Setting this old time updates the file's change time to now, so the file is old by the one and
  // new by the other.
  testing::set_mtime(left, 1000000000);
  site.clear_events();
  run(converter);
  EXPECT_TRUE(fs::exists(left));
  EXPECT_TRUE(site.events("prune.temp").empty());
}

// Originals whose names are near the 255-byte limit of a file name get
// their variants: the temporary name is shortened to fit.
TEST(InventoryLongNameTest, OriginalsOfLongNamesAreConverted) {
  Site site;
  std::vector<std::string> keys;
  // The lengths include ".jpg". The longest, 250, gives with ".webp" a variant name of 255 bytes,
  // exactly the limit, which leaves a temporary name no room for anything more.
  for (size_t length : {231, 238, 245, 246, 250}) {
    keys.push_back(std::string(length - 4, 'n') + ".jpg");
    site.make_jpeg(keys.back());
  }
  Converter converter = site.open_converter();
  RunStats stats = run(converter);
  EXPECT_EQ(stats.converted, keys.size());
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_TRUE(site.events("convert.failed").empty());
  EXPECT_TRUE(site.events("fs.error").empty());
  for (const std::string& key : keys) {
    EXPECT_TRUE(fs::is_regular_file(site.variant(key, "webp"))) << key.size();
  }
  for (const auto& entry : fs::directory_iterator(site.config.cache_dir)) {
    EXPECT_FALSE(is_temp_name(entry.path().filename().string())) << entry.path();
  }
  EXPECT_EQ(run(converter).fresh, keys.size());
}

TEST(PoolSizeTest, AtLeastOneAtMostTheProcessors) {
  EXPECT_EQ(pool_size(0), 1u);
  EXPECT_EQ(pool_size(1), 1u);
  // hardware_concurrency may give 0 when the number is unknown, hence the floor of 1. The process
  // may be allowed fewer processors than the machine has, so this is an upper bound and the next
  // line the exact value.
  EXPECT_LE(pool_size(1'000'000), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(pool_size(1'000'000), available_processors());
  EXPECT_EQ(pool_size(2), std::min<size_t>(2, available_processors()));
}

TEST(AddImageResultTest, CountsEachResult) {
  RunStats stats;
  Record smallest;
  smallest.source.size = 1000;
  smallest.webp = Outcome::adopted(600);
  smallest.avif = Outcome::rejected(700);
  Record failing;
  failing.source.size = 500;
  failing.webp = Outcome::failed("x");
  failing.avif = Outcome::unsupported("y");
  for (const ImageResult& result :
       std::vector<ImageResult>{ImageConverted{smallest}, ImageConverted{failing}, ImageFresh{},
                                ImageFresh{}, ImageNotOurs{}, ImagePruned{}, ImageChanged{}}) {
    add_image_result(stats, result);
  }
  EXPECT_EQ(stats.converted, 2u);
  EXPECT_EQ(stats.fresh, 2u);
  EXPECT_EQ(stats.adopted, 1u);
  EXPECT_EQ(stats.rejected, 1u);
  EXPECT_EQ(stats.unsupported, 1u);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.bytes_before, 1500u);
  // The first record serves its adopted WebP of 600 bytes. The second has nothing adopted and
  // serves its original of 500, which makes 1100.
  EXPECT_EQ(stats.bytes_after, 1100u);
  EXPECT_FALSE(stats.disk_low);
  EXPECT_FALSE(stats.incomplete);
  add_image_result(stats, ImageDiskLow{});
  EXPECT_TRUE(stats.disk_low);
  // An ImagePruned result was among those added, yet this stays 0: add_image_result has no counter
  // for it, and prune_vanished does the counting.
  EXPECT_EQ(stats.pruned, 0u);
}

TEST(ServedSizeTest, TheSmallerAdoptedVariantOrTheOriginal) {
  Record record;
  record.source.size = 1000;
  EXPECT_EQ(served_size(record), 1000u);
  record.webp = Outcome::adopted(600);
  EXPECT_EQ(served_size(record), 600u);
  record.avif = Outcome::adopted(600);
  EXPECT_EQ(served_size(record), 600u);
  // Being adopted is not enough: at 700 bytes the AVIF is larger than the WebP, so 600 stays.
  record.avif = Outcome::adopted(700);
  EXPECT_EQ(served_size(record), 600u);
  // A rejected variant has a size but is not served. Its 990 bytes are passed over, although below
  // the original's 1000, and the adopted AVIF of 700 counts.
  record.webp = Outcome::rejected(990);
  EXPECT_EQ(served_size(record), 700u);
  record.avif = Outcome::failed("x");
  EXPECT_EQ(served_size(record), 1000u);
}

TEST(ListSiteImagesTest, ListsTheOriginalsTheFilterAccepts) {
  Site site;
  // Inside root, so the walk has to leave out the state directory as it does the cache directory.
  site.config.state_dir = site.config.root / "state";
  site.config.exclude = {"private/**"};
  const fs::path& root = site.config.root;
  for (const char* name : {"a.jpg", "sub/deeper/b.PNG", "sub/notes.txt", "CON.jpg", "a\xff.jpg",
                           ".hidden/c.jpg", "sub/.d.jpg", "tessaline/a.jpg", "state/s.jpg",
                           "private/p.jpg", "target/t.gif"}) {
    testing::write_text(root / name, "x");
  }
  fs::create_symlink(root / "target" / "t.gif", root / "link.gif");
  fs::create_directory_symlink(root / "target", root / "dirlink");
  // A link to nowhere is listed too, since its name makes a valid key; a link to a directory is
  // not followed, so t.gif appears once.
  fs::create_symlink(root / "nowhere.jpg", root / "dangling.jpg");
  // Not opened on the site: listing reads nothing of the converter but its filter.
  Converter converter;
  converter.source_filter = build_source_filter(site.config);
  std::vector<SourceKey> keys;
  EXPECT_TRUE(list_site_images(converter, root, "", keys));
  EXPECT_EQ(texts(keys), (std::vector<std::string>{"a.jpg", "dangling.jpg", "link.gif",
                                                           "sub/deeper/b.PNG", "target/t.gif"}));

  for (const size_t threads : {2u, 8u}) {
    keys.clear();
    EXPECT_TRUE(list_site_images(converter, root, "", keys, threads));
    // Each thread fills a list of its own and these are joined afterwards, so the keys can be
    // compared only once sorted.
    std::ranges::sort(keys);
    EXPECT_EQ(texts(keys), (std::vector<std::string>{"a.jpg", "dangling.jpg", "link.gif",
                                                     "sub/deeper/b.PNG", "target/t.gif"}));
  }
  keys.clear();
  // The prefix goes before the names found, so keys stay relative to root even when the walk
  // starts below it.
  EXPECT_TRUE(list_site_images(converter, root / "sub", "sub", keys));
  EXPECT_EQ(texts(keys), (std::vector<std::string>{"sub/deeper/b.PNG"}));
  keys.clear();
  EXPECT_FALSE(list_site_images(converter, root / "gone", "gone", keys));
  EXPECT_TRUE(keys.empty());
}

}  // namespace
}  // namespace tess
