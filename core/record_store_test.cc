/*
 * Runs the record store against real LMDB environments, one temporary state directory per test,
 * with a map that starts at 1 MiB. Results are checked through the store's own calls and from
 * outside, by running LMDB's command line tools on the same directory. The tools also plant
 * contents that the store would not write itself. Because a directory may be open once per
 * process, tests close a store, by an inner block or a temporary, before they open it again. The
 * last tests add concurrent writers, a second process and a failed open.
 */
#include "core/record_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/config/fingerprint.h"
#include "core/testing/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Runs a command and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that could not be started looks like one that printed nothing, and the exit status
  // is dropped too, so callers must check the text or the files it should have left.
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Appends exactly the bytes read, as the last piece is usually shorter than the buffer; a count
  // of 0 ends the loop at end of output or on an error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Equal arguments give equal records, so a test can compare what it read with a fresh sample. For
// example sample(7) has a source of 7 bytes, WebP adopted at 7 / 2 = 3, no AVIF outcome and no
// notes.
Record sample(uint64_t size, std::string note = {}) {
  Record r{FileStat{size, 1700000000, 1, 10, 20}, Outcome::adopted(size / 2), std::nullopt,
           1700000001, {}, std::string(64, 'a')};
  if (!note.empty()) r.notes.push_back(std::move(note));
  return r;
}

class RecordStoreTest : public ::testing::Test {
 protected:
  // The small map lets a few megabytes of records force it to grow.
  void SetUp() override {
    config_.state_dir = state_.path();
    config_.records_map_size_mb = 1;
  }

  // With -p the tool prints each key and each value on a line of its own after one space. Its
  // error output is merged in, so a failed expectation shows why the tool failed.
  std::string dump(const std::string& db) {
    return run("mdb_dump -p -s " + db + " " + records_dir(state_.path()).string() + " 2>&1");
  }

  test::TempDir state_{"store"};
  Config config_;
};

TEST_F(RecordStoreTest, FreshStoreHoldsLayoutAndFingerprint) {
  const std::string fingerprint = conversion_fingerprint(config_);
  {
    // The block closes the store at its end; otherwise the open further down would be refused.
    auto store = open_record_store(config_);
    ASSERT_TRUE(store) << fmt_core_error(store.error());
    EXPECT_TRUE(store->writable());
  }
  const fs::path dir = records_dir(state_.path());
  for (const char* name : {"data.mdb", "lock.mdb"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. The mode has
    // to match exactly: under a umask of 022, a file merely created with 0660 would end up as
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  }
  const std::string info = dump("info");
  // Key and value stand on neighbouring lines of the dump, so one search string proves that they
  // belong together.
  EXPECT_NE(info.find(" conversion\n " + fingerprint + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find(" layout\n 1\n"), std::string::npos) << info;

  // Other conversion settings leave the info entries as they were.
  config_.webp.quality = 42;
  // Guards the test itself: were the fingerprint the same, the comparison below would prove
  // nothing.
  ASSERT_NE(conversion_fingerprint(config_), fingerprint);
  ASSERT_TRUE(open_record_store(config_));
  EXPECT_EQ(dump("info"), info);
}

TEST_F(RecordStoreTest, ReadOnlyOpenOfAMissingStoreCreatesNothing) {
  auto store = open_record_store_read_only(config_);
  // A missing store is a success holding none, not an error, so callers can tell it from a store
  // that failed to open.
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->has_value());
  EXPECT_FALSE(fs::exists(records_dir(state_.path())));
}

TEST_F(RecordStoreTest, ReadOnlyOpenOfAStoreThatCannotBeLookedAtFails) {
  // A link to itself: the store's file can be neither found nor ruled out.
  fs::create_directory_symlink("records", records_dir(state_.path()));
  // Following the link ends in ELOOP rather than "no such file", so the answer must be an error
  // and not none.
  auto store = open_record_store_read_only(config_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::Io);
  EXPECT_EQ(store.error().path, (records_dir(state_.path()) / "data.mdb").string());
}

TEST_F(RecordStoreTest, ReadOnlyOpenOfAFifoFailsAtOnce) {
  fs::create_directories(records_dir(state_.path()));
  ASSERT_EQ(::mkfifo((records_dir(state_.path()) / "data.mdb").c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so such an open
  // would hang the test instead of failing it.
  auto store = open_record_store_read_only(config_);
  ASSERT_FALSE(store);
  EXPECT_EQ(fmt_core_error(store.error()), (records_dir(state_.path()) / "data.mdb").string() + ": not a regular file");
}

TEST_F(RecordStoreTest, ReadOnlyOpenWithoutInfoDatabaseGivesNone) {
  const fs::path dir = records_dir(state_.path());
  fs::create_directories(dir);
  // mdb_load creates the environment but not its directory, and fills only the "records" database,
  // so "info" stays missing.
  run("printf 'VERSION=3\\nformat=print\\ntype=btree\\nHEADER=END\\n k\\n v\\nDATA=END\\n' | "
      "mdb_load -s records " + dir.string());
  // Without this check a missing tool would leave no data file, and the open would give none for
  // the wrong reason.
  ASSERT_TRUE(fs::exists(dir / "data.mdb"));
  auto store = open_record_store_read_only(config_);
  ASSERT_TRUE(store) << fmt_core_error(store.error());
  EXPECT_FALSE(store->has_value());
}

TEST_F(RecordStoreTest, SecondOpenInTheSameProcessIsRefused) {
  auto first = open_record_store(config_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(put_record(*first, "a.jpg", sample(1)));
  const std::string expected = "record database: the record store " +
                               records_dir(state_.path()).string() + " is already open in this process";
  // LMDB forbids opening an environment twice in one process: closing the second would also drop
  // the POSIX locks the first one relies on.
  auto second = open_record_store(config_);
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_core_error(second.error()), expected);
  auto read_only = open_record_store_read_only(config_);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(fmt_core_error(read_only.error()), expected);
  // The refused opens touched nothing: the first store works on.
  ASSERT_TRUE(put_record(*first, "b.jpg", sample(2)));
  EXPECT_EQ(count_records(*first), 2u);
  std::optional<RecordStore> copy = *first;
  // Assigning an error destroys the store held in first, which leaves the copy as the only owner
  // of the environment.
  first = std::unexpected(CoreError::record_database("dropped"));
  EXPECT_FALSE(open_record_store(config_));  // the copy still holds it
  copy.reset();
  auto again = open_record_store(config_);
  ASSERT_TRUE(again);
  EXPECT_EQ(count_records(*again), 2u);
}

TEST_F(RecordStoreTest, PutGetDeleteListCount) {
  auto store = open_record_store(config_);
  ASSERT_TRUE(store);
  EXPECT_EQ(list_record_keys(*store).value(), std::vector<std::string>{});
  // A result equals a plain value only if it holds one, so an error fails this line as well.
  EXPECT_EQ(count_records(*store), 0u);
  EXPECT_EQ(get_record(*store, "missing.jpg").value(), std::optional<Record>());
  EXPECT_EQ(delete_record(*store, "missing.jpg").value(), false);

  for (const char* key : {"b/x.png", "a.jpg", "B.gif"}) ASSERT_TRUE(put_record(*store, key, sample(7)));
  Record changed = sample(9, "IccKept");
  set_outcome(changed, VariantFormat::Avif, Outcome::rejected(8));
  set_outcome(changed, VariantFormat::Webp, Outcome::failed("boom"));
  ASSERT_TRUE(put_record(*store, "a.jpg", changed));
  EXPECT_EQ(get_record(*store, "a.jpg").value(), changed);
  // Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62. The second put of a.jpg
  // replaced its record, so three keys remain.
  EXPECT_EQ(list_record_keys(*store).value(), (std::vector<std::string>{"B.gif", "a.jpg", "b/x.png"}));
  EXPECT_EQ(count_records(*store), 3u);
  EXPECT_EQ(delete_record(*store, "B.gif").value(), true);
  EXPECT_EQ(count_records(*store), 2u);

  // LMDB's default limit for a key is 511 bytes, so 512 is the shortest length it refuses.
  const Status too_long = put_record(*store, std::string(512, 'k'), sample(1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(fmt_core_error(too_long.error()),
            "record database: MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong "
            "DUPFIXED size");
}

TEST_F(RecordStoreTest, ReadOnlyStoreRefusesWrites) {
  // The temporary store lives until the put has returned and is closed at the end of the
  // statement, which frees the directory for the read-only open.
  ASSERT_TRUE(put_record(*open_record_store(config_), "a.jpg", sample(3)));
  auto store = open_record_store_read_only(config_);
  ASSERT_TRUE(store && store->has_value());
  const RecordStore& ro = **store;
  EXPECT_FALSE(ro.writable());
  const Status put = put_record(ro, "b.jpg", sample(1));
  ASSERT_FALSE(put);
  EXPECT_EQ(fmt_core_error(put.error()), "record database: store was opened read-only");
  const auto del = delete_record(ro, "a.jpg");
  ASSERT_FALSE(del);
  EXPECT_EQ(fmt_core_error(del.error()), "record database: store was opened read-only");
  EXPECT_EQ(get_record(ro, "a.jpg").value(), sample(3));
  EXPECT_EQ(count_records(ro), 1u);
}

TEST_F(RecordStoreTest, UnreadableValueIsNoRecord) {
  ASSERT_TRUE(open_record_store(config_));
  // The value is valid JSON, but its source is a number instead of an object, so it does not
  // decode. The listing still shows the key, since it depends on keys alone.
  run("printf 'VERSION=3\\nformat=print\\ntype=btree\\nHEADER=END\\n bad.jpg\\n {\"source\":1}\\n"
      "DATA=END\\n' | mdb_load -s records " + records_dir(state_.path()).string());
  auto store = open_record_store(config_);
  ASSERT_TRUE(store);
  EXPECT_EQ(list_record_keys(*store).value(), std::vector<std::string>{"bad.jpg"});
  EXPECT_EQ(get_record(*store, "bad.jpg").value(), std::optional<Record>());
}

TEST_F(RecordStoreTest, KeyThatIsNoUtf8FailsTheListing) {
  ASSERT_TRUE(open_record_store(config_));
  // The bytevalue format is written in hex, so the key is the single byte 0xff, which never occurs
  // in UTF-8. This one key fails the whole listing.
  run("printf 'VERSION=3\\nformat=bytevalue\\ntype=btree\\nHEADER=END\\n ff\\n 00\\n"
      "DATA=END\\n' | mdb_load -s records " + records_dir(state_.path()).string());
  auto store = open_record_store(config_);
  ASSERT_TRUE(store);
  const auto keys = list_record_keys(*store);
  ASSERT_FALSE(keys);
  EXPECT_EQ(fmt_core_error(keys.error()), "record database: a record key is not valid UTF-8");
}

TEST_F(RecordStoreTest, MapGrowsUnderConcurrentWriters) {
  auto store = open_record_store(config_);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  const std::string note(2000, 'n');  // about 2 KB a record: 4 MB in all
  std::vector<std::thread> threads;
  // An ASSERT would leave only the thread's lambda, so the threads count failures and the test
  // checks the sum after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is used by reference
    // and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
        if (!put_record(*store, key, sample(i, note))) ++failures;
        // Mixes reads with the map's growth. This catches errors only; a missing record would pass
        // here and is caught by the full comparison below.
        if (i % 10 == 0 && !get_record(*store, key)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_records(*store), uint64_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
      EXPECT_EQ(get_record(*store, key).value(), sample(i, note)) << key;
    }
  }
  // Doubled once per full map, not once per writer that met it: 8 MiB holds it.
  const std::string stat = run("mdb_stat -e " + records_dir(state_.path()).string());
  // 8388608 is 1 MiB doubled three times: 1, 2, 4, 8.
  EXPECT_NE(stat.find("Map size: 8388608\n"), std::string::npos) << stat;
}

TEST_F(RecordStoreTest, ReaderInAnotherProcessAdoptsTheGrownMap) {
  {
    // Closed again before the fork, because an LMDB environment must not be used across one.
    auto store = open_record_store(config_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(put_record(*store, "first.jpg", sample(1)));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips exit handlers and the flushing of buffers copied
  // from the parent. Codes 10 to 14 tell which step failed.
  if (child == 0) {
    // Opens read-only at 1 MiB, then reads after the writer has grown the map.
    auto store = open_record_store_read_only(config_);
    if (!store || !store->has_value()) ::_exit(10);
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(11);
    // When another process has grown the map, LMDB refuses to begin a transaction with
    // MDB_MAP_RESIZED until the new size is taken over, so this read has to cope with that.
    auto record = get_record(**store, "last.jpg");
    if (!record) ::_exit(12);
    if (*record != sample(99, std::string(3000, 'x'))) ::_exit(13);
    ::_exit(count_records(**store).value_or(0) == 1001 ? 0 : 14);
  }
  {
    auto store = open_record_store(config_);
    ASSERT_TRUE(store);
    // These 1000 records hold about 3 MB, well past the first map. With first.jpg they make the
    // 1001 that the child counts.
    for (int i = 0; i < 1000; ++i) {
      const std::string key = i == 999 ? "last.jpg" : std::to_string(i) + ".jpg";
      ASSERT_TRUE(put_record(*store, key, sample(99, std::string(3000, 'x'))));
    }
  }
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RecordStoreTest, OpenFailureNamesTheDirectoryAndLeavesNothingOpen) {
  const fs::path dir = records_dir(state_.path());
  fs::create_directories(dir / "data.mdb");  // a directory where the data file belongs
  auto store = open_record_store(config_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::RecordDatabase);
  EXPECT_EQ(fmt_core_error(store.error()), "record database: Is a directory (" + dir.string() + ")");
  fs::remove(dir / "data.mdb");
  // Succeeds only if the failed open gave up its claim on the directory; otherwise it would be
  // refused as already open.
  auto again = open_record_store(config_);
  ASSERT_TRUE(again) << fmt_core_error(again.error());
  EXPECT_TRUE(put_record(*again, "a.jpg", sample(1)));
}

}  // namespace
}  // namespace tess
