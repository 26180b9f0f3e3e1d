/*
 * Parses short configuration texts, builds a Config from each and compares either its fields or
 * the exact wording of the refusal. Text passes through `build`, which chains parse_config_text
 * and build_config; `refusal` reduces the outcome to one string so that tables of messages can be
 * compared. The platform is an argument of the helpers, so the defaults of several platforms are
 * checked in one run. Many expected messages are produced in other_forms.cc and are matched letter
 * for letter.
 */
#include "core/config/model.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The second path is the base of default state directories; the first has no effect on a build
// unless it is also passed as `file_dir`.
const PlatformDirs kLinux{"/etc/tessaline", "/var/lib/tessaline", Platform::Linux};

// A parse error and a build error come back through the same Result, so callers can't tell them
// apart by type. The default `file_dir` matches kLinux; a test with other `dirs` has to pass its
// own, or relative paths resolve against /etc/tessaline.
Result<Config> build(std::string_view text, Form tool = Form::Watch, const PlatformDirs& dirs = kLinux,
                     const std::filesystem::path& file_dir = "/etc/tessaline") {
  auto input = parse_config_text(text);
  if (!input) return std::unexpected(input.error());
  return build_config(tool, std::move(*input), file_dir, dirs);
}

// "(accepted)" stands for success, so one string comparison covers both outcomes. The kind is
// checked with EXPECT, which lets the message still be returned and compared after a mismatch.
std::string refusal(std::string_view text, Form tool = Form::Watch) {
  auto config = build(text, tool);
  if (config) return "(accepted)";
  EXPECT_EQ(config.error().kind, ErrorKind::Configuration);
  return config.error().message;
}

// Pins the border between the shared keys and the first watch key by index: a key inserted before
// position 33 shifts both, and these numbers must move with it.
TEST(ConfigKeys, OwnersOfTheKeyTable) {
  EXPECT_EQ(kConfigKeys.front().key, "root");
  EXPECT_EQ(kConfigKeys[33].key, "log.keep");
  EXPECT_EQ(kConfigKeys[33].owner, KeyOwner::Every);
  EXPECT_EQ(kConfigKeys[34].key, "inventory");
  EXPECT_EQ(kConfigKeys[34].owner, KeyOwner::Watch);
  EXPECT_EQ(kConfigKeys.back().key, "serve");
  EXPECT_EQ(kConfigKeys.back().owner, KeyOwner::Php);
}

TEST(ListPresentKeys, DottedNamesInByteOrder) {
  auto input = parse_config_text(
      "serve = \"php\"\nroot = \"/r\"\njobs = 2\nlisten = \"x\"\nform = \"watch\"\nwebp = {}\n"
      "[log]\nkeep = 1\nfile = \"\"\n");
  ASSERT_TRUE(input);
  // `webp = {}` contributes no name because the section holds no key, while `file = ""` is listed
  // because an empty value still counts as set. `form` appears here although kConfigKeys leaves it
  // out.
  EXPECT_EQ(list_present_keys(*input),
            (std::vector<std::string>{"form", "jobs", "listen", "log.file", "log.keep", "root", "serve"}));
}

// The form name is matched exactly: neither a capital letter nor a leading space is forgiven.
TEST(BuildConfig, FormCheck) {
  EXPECT_EQ(refusal("form = \"Watch\"\nroot = \"/r\""), "form \"Watch\" is not a form of tessaline");
  EXPECT_EQ(refusal("form = \" watch\"\nroot = \"/r\""), "form \" watch\" is not a form of tessaline");
  // `listen` and `settle` belong to different forms and `root` is absent, yet the form mismatch is
  // what gets reported, so that check precedes the others.
  EXPECT_EQ(refusal("form = \"server\"\nlisten = \"x\"\nsettle = 5"),
            "this file was written for server (form = \"server\"); watch cannot read it");
  EXPECT_EQ(refusal("form = \"watch\"\nroot = \"/r\""), "(accepted)");
  // The proxy tool has no form name of its own in files; it reads those marked "server".
  EXPECT_EQ(refusal("form = \"server\"\nroot = \"/r\"", Form::Proxy), "(accepted)");
  EXPECT_EQ(refusal("form = \"php\"", Form::Server),
            "this file was written for php (form = \"php\"); server cannot read it");
}

// With Form::Batch as the tool, files of other forms are read, and the message then names the
// file's form: the settle case says "server does not read it", not "batch".
TEST(BuildConfig, KeysOfOtherForms) {
  struct Case {
    std::string_view text;
    Form tool;
    std::string message;
  };
  // When two foreign keys are present, one is reported: the second case writes `serve` first but
  // is refused for `listen`. The wording for `origin_host` depends on the form, since a server
  // file can still turn to the proxy mode by setting `origin`.
  const Case cases[] = {
      {"root = \"/r\"\nlisten = \"127.0.0.1:8090\"", Form::Watch,
       "`listen` is a setting of tessaline-server; watch does not read it (remove it)"},
      {"root = \"/r\"\nserve = \"direct\"\nlisten = \"x\"", Form::Watch,
       "`listen` is a setting of tessaline-server; watch does not read it (remove it)"},
      {"root = \"/r\"\nserve = \"direct\"", Form::Watch,
       "`serve` is a setting of tessaline-php; watch does not read it (remove it)"},
      {"form = \"server\"\nroot = \"/r\"\nsettle = 2", Form::Batch,
       "`settle` is a setting of tessaline-watch; server does not read it (remove it)"},
      {"form = \"server\"\nroot = \"/r\"\norigin_host = \"h\"", Form::Batch,
       "`origin_host` is a setting of the proxy mode; set `origin` to use it; server does not read it "
       "(remove it)"},
      {"form = \"php\"\norigin_host = \"h\"", Form::Batch,
       "`origin_host` is a setting of tessaline-server's proxy mode; php does not read it (remove it)"},
      {"root = \"/r\"\nrevalidate = 5", Form::Watch,
       "`revalidate` is a setting of tessaline-server's proxy mode; watch does not read it (remove it)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text, c.tool), c.message) << c.text;
  EXPECT_EQ(refusal("form = \"server\"\nroot = \"/r\"\nlisten = \"127.0.0.1:1\"", Form::Batch), "(accepted)");
}

TEST(BuildConfig, RefusalsComeInStepOrder) {
  // A key of another form is refused before a missing root and a bad origin.
  EXPECT_EQ(refusal("listen = \"x\""),
            "`listen` is a setting of tessaline-server; watch does not read it (remove it)");
  // This text and the two below are worded in parse_origin, parse_listen and build_php_settings,
  // so a change there must be repeated here.
  EXPECT_EQ(refusal("form = \"server\"\norigin = \"ftp://x\"", Form::Server),
            "origin \"ftp://x\": use http://host[:port][/path] or https://\u2026");
  EXPECT_EQ(refusal("form = \"server\"\nroot = \"/r\"\nlisten = \"nope\"", Form::Server),
            "listen \"nope\": use host:port (127.0.0.1:8090) or unix:/path");
  EXPECT_EQ(refusal("form = \"php\"\nadmin_token_sha256 = \"x\"", Form::Php),
            "`admin_token_sha256` must be 64 hexadecimal characters (a SHA-256)");
}

// The hint follows the file's form, not the tool: a server file read by batch gets the plain
// message, and only a batch file is pointed to --root. An empty text has no form and takes the
// tool's, here watch.
TEST(BuildConfig, MissingRootByForm) {
  EXPECT_EQ(refusal(""), "`root` is required");
  EXPECT_EQ(refusal("form = \"server\"", Form::Batch), "`root` is required");
  EXPECT_EQ(refusal("form = \"batch\"", Form::Batch), "`root` is required (or run with --root <dir>)");
  EXPECT_EQ(refusal("form = \"apache\"", Form::Batch), "no root: the virtual host has no DocumentRoot");
  EXPECT_EQ(refusal("form = \"nginx\"", Form::Batch), "no root: set `root` in the server block");
}

TEST(BuildConfig, WatchDefaultsOnLinux) {
  auto config = build("root = \"/var/www/html\"");
  // ASSERT stops the test here on failure, because the lines below dereference `config`.
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->form, Form::Watch);
  // The site name comes from the root: the leading slash is dropped and the others become dashes.
  // It then names the directory under the state base, whereas the default cache sits inside the
  // root itself.
  EXPECT_EQ(config->site, "var-www-html");
  EXPECT_EQ(config->root, "/var/www/html");
  EXPECT_EQ(config->cache_dir, "/var/www/html/tessaline");
  EXPECT_EQ(config->state_dir, "/var/lib/tessaline/var-www-html/state");
  EXPECT_TRUE(config->cache_dir_defaulted);
  EXPECT_TRUE(config->state_dir_defaulted);
  EXPECT_EQ(config->policy, Policy::Webp);
  EXPECT_EQ(config->min_saving, 0.05);
  EXPECT_EQ(config->extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "gif"}));
  EXPECT_TRUE(config->exclude.empty());
  EXPECT_EQ(config->icc, IccPolicy::Keep);
  EXPECT_EQ(config->webp.quality, 80.0f);
  EXPECT_FALSE(config->webp.lossless_png);
  EXPECT_EQ(config->avif.quality, 60u);
  EXPECT_EQ(config->avif.threads, 0u);
  EXPECT_EQ(config->avif.preset, AvifPreset::Balanced);
  EXPECT_EQ(config->max_pixels, 50000000u);
  EXPECT_EQ(config->max_frames, 10000u);
  EXPECT_EQ(config->min_size, 5120u);
  EXPECT_EQ(config->max_size, 10485760u);
  EXPECT_FALSE(config->compare_inode);
  EXPECT_EQ(config->records, Records::Auto);
  EXPECT_EQ(config->records_map_size_mb, 1024u);
  EXPECT_EQ(config->records_max_readers, 1022u);
  EXPECT_FALSE(config->short_cache);
  EXPECT_FALSE(config->long_cache);
  EXPECT_EQ(config->jobs, 1u);
  EXPECT_EQ(config->min_free, 1073741824u);
  EXPECT_FALSE(config->debug_header);
  EXPECT_FALSE(config->group);
  // The modes are octal literals; without the leading zero the numbers would mean other permission
  // bits.
  EXPECT_EQ(config->file_mode, 0644u);
  EXPECT_EQ(config->dir_mode, 0755u);
  EXPECT_FALSE(config->log.file);
  EXPECT_EQ(config->log.max_size_mb, 10u);
  EXPECT_EQ(config->log.keep, 5u);
  EXPECT_EQ(config->log.format, LogFormat::Text);
  EXPECT_EQ(config->log.level, LogLevel::Info);
  // The block of the chosen form is the only one filled in, so it has to be checked before it is
  // dereferenced.
  ASSERT_TRUE(config->watch);
  EXPECT_EQ(config->watch->inventory, ScheduleSpec(CronSchedule{"0 3 * * *"}));
  EXPECT_EQ(config->watch->settle, 2u);
  EXPECT_FALSE(config->server);
  EXPECT_FALSE(config->php);
}

// Two rows differ from the rest: FreeBSD gets an interval of 3600 in place of the cron schedule,
// and Windows gets a map size of 64 in place of 1024.
TEST(BuildConfig, PlatformDefaults) {
  struct Case {
    PlatformDirs dirs;
    std::string root;
    uint64_t map_size_mb;
    ScheduleSpec inventory;
  };
  const Case cases[] = {
      {kLinux, "/srv/site", 1024, CronSchedule{"0 3 * * *"}},
      {{"/usr/local/etc/tessaline", "/var/db/tessaline", Platform::FreeBSD}, "/srv/site", 1024,
       IntervalSchedule{3600}},
      {{"/opt/homebrew/etc/tessaline", "/opt/homebrew/var/tessaline", Platform::MacOs}, "/srv/site", 1024,
       CronSchedule{"0 3 * * *"}},
      {{"C:\\ProgramData\\tessaline", "C:\\ProgramData\\tessaline", Platform::Windows},
       "C:\\inetpub\\wwwroot", 64, CronSchedule{"0 3 * * *"}},
  };
  for (const Case& c : cases) {
    // Single quotes keep the backslashes of the Windows root literal; inside double quotes they
    // would begin escapes.
    auto config = build("root = '" + c.root + "'", Form::Watch, c.dirs, c.dirs.config_dir);
    ASSERT_TRUE(config) << c.root << ": " << config.error().message;
    EXPECT_EQ(config->records_map_size_mb, c.map_size_mb) << c.root;
    EXPECT_EQ(config->watch->inventory, c.inventory) << c.root;
  }
  // Index 3 is the Windows row, so the order of `cases` matters here.
  auto windows = build("root = 'C:\\inetpub\\wwwroot'", Form::Watch, cases[3].dirs, cases[3].dirs.config_dir);
  ASSERT_TRUE(windows);
  // The colon and the backslash after the drive letter yield a single dash, and the letter keeps
  // its case.
  EXPECT_EQ(windows->site, "C-inetpub-wwwroot");
  // native() compares the characters themselves, which shows that joined parts get a backslash and
  // not the slash of a POSIX host.
  EXPECT_EQ(windows->cache_dir.native(), "C:\\inetpub\\wwwroot\\tessaline");
  EXPECT_EQ(windows->state_dir.native(), "C:\\ProgramData\\tessaline\\C-inetpub-wwwroot\\state");
}

TEST(BuildConfig, PathsResolveAgainstTheFileDirectory) {
  auto config = build("root = \"../www/./html\"\ncache_dir = \"cache\"\nstate_dir = \"/s\"\n"
                      "[log]\nfile = \"log/watch.log\"\n");
  ASSERT_TRUE(config) << config.error().message;
  // /etc/tessaline joined with ../www/./html has its dot parts folded away, giving /etc/www/html.
  // An absolute value such as /s ignores the file's directory.
  EXPECT_EQ(config->root, "/etc/www/html");
  EXPECT_EQ(config->cache_dir, "/etc/tessaline/cache");
  EXPECT_EQ(config->state_dir, "/s");
  EXPECT_FALSE(config->cache_dir_defaulted);
  EXPECT_FALSE(config->state_dir_defaulted);
  EXPECT_EQ(config->log.file, std::filesystem::path("/etc/tessaline/log/watch.log"));
  EXPECT_EQ(build("root = \"html\"")->root, "/etc/tessaline/html");
}

TEST(BuildConfig, SectionsAndValuesAsWritten) {
  auto config = build("root = \"/r\"\nextensions = [\"JPG\", \"jpg\"]\nwebp = {}\n"
                      "[log]\nfile = \"\"\nkeep = 9\n[avif]\npreset = \"fast\"\n");
  ASSERT_TRUE(config) << config.error().message;
  // Extensions keep their case and duplicates; nothing is normalized while building.
  EXPECT_EQ(config->extensions, (std::vector<std::string>{"JPG", "jpg"}));
  EXPECT_EQ(config->webp.quality, 80.0f);
  // An empty `file` means no log file at all; it isn't resolved to the configuration directory.
  EXPECT_FALSE(config->log.file);
  EXPECT_EQ(config->log.keep, 9u);
  EXPECT_EQ(config->log.max_size_mb, 10u);
  EXPECT_EQ(config->avif.preset, AvifPreset::Fast);
  EXPECT_EQ(config->avif.quality, 60u);
}

// A php file needs no root: the parent of its directory is taken, so /srv/site/conf gives
// /srv/site, with cache and state beside the file.
TEST(BuildConfig, OtherFormsDirectories) {
  auto php = build("form = \"php\"", Form::Php, kLinux, "/srv/site/conf");
  ASSERT_TRUE(php) << php.error().message;
  EXPECT_EQ(php->form, Form::Php);
  EXPECT_EQ(php->root, "/srv/site");
  EXPECT_EQ(php->cache_dir, "/srv/site/conf/cache");
  EXPECT_EQ(php->state_dir, "/srv/site/conf/.state");
  ASSERT_TRUE(php->php);
  EXPECT_FALSE(php->watch);

  // `origin` turns a server file into Form::Proxy. The site is then named after the lower-cased
  // host and port, with the colon as a dash, and even the root is placed under the state base.
  auto proxy = build("form = \"server\"\norigin = \"http://ImageHost:8080\"", Form::Server);
  ASSERT_TRUE(proxy) << proxy.error().message;
  EXPECT_EQ(proxy->form, Form::Proxy);
  EXPECT_EQ(proxy->site, "imagehost-8080");
  EXPECT_EQ(proxy->root, "/var/lib/tessaline/imagehost-8080/originals");
  EXPECT_EQ(proxy->cache_dir, "/var/lib/tessaline/imagehost-8080/cache");
  EXPECT_EQ(proxy->state_dir, "/var/lib/tessaline/imagehost-8080/state");
  ASSERT_TRUE(proxy->server);
  EXPECT_EQ(proxy->server->origin_host, "imagehost:8080");

  // Without an origin the form stays Server, and the cache default leaves the root for the state
  // base, unlike batch below.
  auto server = build("form = \"server\"\nroot = \"/srv/img\"", Form::Server);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->form, Form::Server);
  EXPECT_EQ(server->cache_dir, "/var/lib/tessaline/srv-img/cache");
  EXPECT_FALSE(server->server->origin);

  auto batch = build("form = \"batch\"\nroot = \"/srv/img\"", Form::Batch);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_FALSE(batch->watch);
  EXPECT_EQ(batch->cache_dir, "/srv/img/tessaline");
}

// The root is present and no key is foreign, so nothing earlier refuses the file and the zero
// reaches validation.
TEST(BuildConfig, ValidationRunsLast) {
  EXPECT_EQ(refusal("root = \"/r\"\njobs = 0"), "jobs must be at least 1");
}

}  // namespace
}  // namespace tess
