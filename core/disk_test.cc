/*
 * Checks the free-space watch, the size formatter, the volume classifier and the rule that refuses
 * network volumes. The free-space tests hand check_free_space a stub source instead of a real
 * query and read the log back from memory; the monitor's low flag, carried from call to call,
 * decides whether a line appears. Classification runs on hand-written volume facts, so one machine
 * can check the rows of several platforms. The probe test at the end is the one that asks the real
 * file system, through the temporary directory.
 */
#include "core/disk.h"

#include <gtest/gtest.h>

#include <thread>

namespace tess {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A new Fixture starts with no captured lines and a monitor that is not low. The member order
// matters: members are initialised in declaration order, and the logger's sink needs lines to
// exist already.
struct Fixture {
  std::shared_ptr<MemoryLines> lines = std::make_shared<MemoryLines>();
  Logger logger{"watch", LogFormat::Json, LogLevel::Debug, MemorySink{lines}, system_clock()};
  DiskMonitor monitor = [] {
    Config config;
    config.cache_dir = "/srv/site/tessaline";
    config.min_free = kGiB;
    return new_disk_monitor(config);
  }();
};

// Ignores the path it is asked about, so a test controls the measured value whatever cache_dir the
// monitor holds.
FreeBytesSource fixed(std::optional<uint64_t> free) {
  return [free](const std::filesystem::path&) { return free; };
}

// The JSON line without its timestamp.
std::string tail(const std::string& line) { return line.substr(line.find("\"level\"")); }

// Steps through one monitor in order, so each row depends on the state the row before it left. The
// limit is exclusive: exactly 1073741824 bytes counts as enough, 1073741823 does not. The third
// row, 429496728 bytes, is still low and therefore silent. An unreadable value lifts the low state
// and logs disk.ok with a null size; a second one changes nothing and logs nothing.
TEST(CheckFreeSpace, LogsEachTransitionOnce) {
  Fixture f;
  const struct {
    // None stands for free space that could not be read.
    std::optional<uint64_t> free;
    bool result;
    std::string event;  // "" when nothing is logged
  } steps[] = {
      {10 * kGiB, true, ""},
      {kGiB / 2, false,
       "\"level\":\"warn\",\"event\":\"disk.low\",\"form\":\"watch\",\"free\":536870912,"
       "\"min_free\":\"1GB\"}"},
      {kGiB / 10 * 4, false, ""},
      {kGiB, true, "\"level\":\"info\",\"event\":\"disk.ok\",\"form\":\"watch\",\"free\":1073741824}"},
      {kGiB - 1, false, "\"level\":\"warn\",\"event\":\"disk.low\",\"form\":\"watch\","
                        "\"free\":1073741823,\"min_free\":\"1GB\"}"},
      {std::nullopt, true,
       "\"level\":\"info\",\"event\":\"disk.ok\",\"form\":\"watch\",\"free\":null}"},
      {std::nullopt, true, ""},
  };
  // Number of lines present after the previous step, so that a step is judged by what it added.
  size_t logged = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(check_free_space(f.monitor, f.logger, fixed(step.free)), step.result);
    const auto lines = f.lines->lines();
    if (step.event.empty()) {
      EXPECT_EQ(lines.size(), logged);
    } else {
      // Must be an ASSERT: lines.back() below is undefined on an empty vector, so the test has to
      // stop here if no line came.
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_EQ(tail(lines.back()), step.event);
    }
    logged = lines.size();
  }
}

// Crosses the limit with each call, giving warn, info, warn, info. The Fixture supplies just the
// monitor here; its JSON logger stays unused in favour of a text logger with its own lines.
TEST(CheckFreeSpace, TextMessages) {
  auto lines = std::make_shared<MemoryLines>();
  Logger logger("watch", LogFormat::Text, LogLevel::Info, MemorySink{lines}, system_clock());
  Fixture f;
  check_free_space(f.monitor, logger, fixed(kGiB / 2));
  check_free_space(f.monitor, logger, fixed(5 * kGiB));
  check_free_space(f.monitor, logger, fixed(0));
  check_free_space(f.monitor, logger, fixed(std::nullopt));
  const auto got = lines->lines();
  ASSERT_EQ(got.size(), 4u);
  // The first 21 characters are skipped, so the comparison starts at the level word. Half of kGiB
  // is 536870912 bytes, shown as 512.0 MB.
  EXPECT_EQ(got[0].substr(21),
            "WARN  disk.low      free space 512.0 MB below min_free 1GB; conversions stop and "
            "originals are served");
  EXPECT_EQ(got[1].substr(21),
            "INFO  disk.ok       free space 5.0 GB is back above min_free; conversions resume");
  EXPECT_EQ(got[2].substr(21),
            "WARN  disk.low      free space 0 KB below min_free 1GB; conversions stop and "
            "originals are served");
  // Recovery through an unreadable value has its own wording, which names the cache directory
  // because there is no size to show.
  EXPECT_EQ(got[3].substr(21),
            "INFO  disk.ok       free space of /srv/site/tessaline cannot be read; conversions "
            "resume");
}

// A limit of 0 switches the check off before the source is called. The source would report 0 free
// bytes, so the flag, not the result alone, proves that it was not asked.
TEST(CheckFreeSpace, OffWhenMinFreeIsZero) {
  Fixture f;
  f.monitor.min_free = 0;
  bool queried = false;
  const FreeBytesSource source = [&](const std::filesystem::path&) {
    queried = true;
    return std::optional<uint64_t>(0);
  };
  EXPECT_TRUE(check_free_space(f.monitor, f.logger, source));
  EXPECT_FALSE(queried);
  EXPECT_TRUE(f.lines->lines().empty());
}

// Makes 400 calls in 8 threads, each reporting 1 free byte, and expects a single line: whichever
// thread turns the flag to low logs, the others find it already set.
TEST(CheckFreeSpace, CopiesShareTheFlagAndOneThreadLogs) {
  Fixture f;
  // The threads work on the copy while the check below reads f.monitor, which proves that copying
  // a monitor shares its flag instead of duplicating it.
  const DiskMonitor copy = f.monitor;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) check_free_space(copy, f.logger, fixed(1));
    });
  }
  // The joins come before the checks so that no thread is still logging when the lines are
  // counted.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(f.monitor.low->load());
  EXPECT_EQ(f.lines->lines().size(), 1u);
}

TEST(HumanSize, Cases) {
  const struct {
    uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 KB"},          {512, "0 KB"},        {1536, "2 KB"},     {2560, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},  {1572864, "1.5 MB"}, {5368709120, "5.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

// Rows sharing a number but differing in type name show that the name decides for FUSE mounts:
// fuse.sshfs is network, fuseblk is local. An empty name on Linux falls back to a description from
// the number, in hexadecimal if it is not known. The FreeBSD oddfs row turns to network through
// its false third field alone. Windows rows are decided by the drive type.
TEST(ClassifyVolume, PerPlatform) {
  using C = FileSystemCategory;
  const struct {
    Platform platform;
    VolumeFacts facts;
    FileSystemKind kind;
  } cases[] = {
      {Platform::Linux, {0x6969, "nfs4", true, 0}, {C::Network, "nfs4"}},
      {Platform::Linux, {0x6969, "", true, 0}, {C::Network, "nfs"}},
      {Platform::Linux, {0xFF534D42, "cifs", true, 0}, {C::Network, "cifs"}},
      {Platform::Linux, {0xFE534D42, "smb3", true, 0}, {C::Network, "smb3"}},
      {Platform::Linux, {0x517B, "", true, 0}, {C::Network, "smb"}},
      {Platform::Linux, {0x01021997, "9p", true, 0}, {C::Network, "9p"}},
      {Platform::Linux, {0x00C36400, "ceph", true, 0}, {C::Network, "ceph"}},
      {Platform::Linux, {0x5346414F, "afs", true, 0}, {C::Network, "afs"}},
      {Platform::Linux, {0x65735546, "fuse.sshfs", true, 0}, {C::Network, "fuse.sshfs"}},
      {Platform::Linux, {0x65735546, "fuse.rclone", true, 0}, {C::Network, "fuse.rclone"}},
      {Platform::Linux, {0x65735546, "fuseblk", true, 0}, {C::Local, "fuseblk"}},
      {Platform::Linux, {0x65735546, "", true, 0}, {C::Local, "fuse"}},
      {Platform::Linux, {0xEF53, "ext4", true, 0}, {C::Local, "ext4"}},
      {Platform::Linux, {0x01021994, "tmpfs", true, 0}, {C::Local, "tmpfs"}},
      {Platform::Linux, {0x9123683E, "", true, 0}, {C::Local, "magic 0x9123683e"}},
      {Platform::FreeBSD, {0, "nfs", true, 0}, {C::Network, "nfs"}},
      {Platform::FreeBSD, {0, "fusefs.sshfs", true, 0}, {C::Network, "fusefs.sshfs"}},
      {Platform::FreeBSD, {0, "zfs", true, 0}, {C::Local, "zfs"}},
      {Platform::FreeBSD, {0, "oddfs", false, 0}, {C::Network, "oddfs"}},
      {Platform::MacOs, {0, "smbfs", true, 0}, {C::Network, "smbfs"}},
      {Platform::MacOs, {0, "afpfs", true, 0}, {C::Network, "afpfs"}},
      {Platform::MacOs, {0, "webdav", true, 0}, {C::Network, "webdav"}},
      {Platform::MacOs, {0, "apfs", true, 0}, {C::Local, "apfs"}},
      {Platform::MacOs, {0, "", true, 0}, {C::Unknown, "no file-system type"}},
      {Platform::Windows, {0, "", true, 2}, {C::Local, "removable"}},
      {Platform::Windows, {0, "", true, 3}, {C::Local, "fixed"}},
      {Platform::Windows, {0, "", true, 4}, {C::Network, "remote"}},
      {Platform::Windows, {0, "", true, 6}, {C::Local, "ramdisk"}},
      {Platform::Windows, {0, "", true, 5}, {C::Unknown, "drive type 5"}},
      {Platform::Windows, {0, "", true, 0}, {C::Unknown, "drive type 0"}},
      {Platform::Windows, {0, "", true, 1}, {C::Unknown, "drive type 1"}},
  };
  for (const auto& c : cases) {
    // The table rows have no titles, so the platform, type name and drive type are printed to
    // identify a failing one.
    EXPECT_EQ(classify_volume(c.platform, c.facts), c.kind)
        << static_cast<int>(c.platform) << " " << c.facts.type_name << " " << c.facts.drive_type;
  }
}

// An Unknown volume is accepted just like a Local one; the refusal needs a positive finding of
// Network.
TEST(RequireLocal, RefusesOnlyNetworkVolumes) {
  const Status refused = require_local_kind("/mnt/share/cache", {FileSystemCategory::Network, "nfs4"});
  // error() may be called only on a Status that holds an error, hence the ASSERT before the text
  // and kind are read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_core_error(refused.error()),
            "unsupported file system: /mnt/share/cache is on a network file system (nfs4). "
            "tessaline keeps its metadata in LMDB, which needs a local file system; use a local "
            "cache directory");
  EXPECT_EQ(refused.error().kind, ErrorKind::UnsupportedFileSystem);
  EXPECT_TRUE(require_local_kind("/x", {FileSystemCategory::Unknown, "drive type 0"}));
  EXPECT_TRUE(require_local_kind("/x", {FileSystemCategory::Local, "ext4"}));
}

// Needs a temporary directory on a local file system; on a network mount the first expectation
// fails and prints the kind found.
TEST(Probe, TheTestMachinesVolumes) {
  const auto temp = std::filesystem::temp_directory_path();
  const FileSystemKind kind = probe_filesystem(temp / "does" / "not" / "exist");
  EXPECT_EQ(kind.category, FileSystemCategory::Local) << kind.description;
  EXPECT_FALSE(kind.description.empty());
  EXPECT_TRUE(require_local_filesystem(temp));
  // A path that does not exist yet is measured on its nearest existing parent.
  EXPECT_EQ(query_free_bytes(temp / "missing" / "cache").has_value(), true);
  Config config;
  config.cache_dir = temp / "missing";
  EXPECT_TRUE(current_free_bytes(new_disk_monitor(config)).has_value());
}

}  // namespace
}  // namespace tess
