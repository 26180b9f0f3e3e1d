// The rules that `gen` writes, served by real nginx and Apache processes on
// loopback: curl asks for every image of a fixture site with the Accept
// headers that matter, and a headless Chromium loads a page of it. Each
// server runs as this test's own process, with its own configuration, pid
// and log files on a free port, and is stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/shell.h"
#include "core/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tess::test::read_file;
using tess::test::sh_quote;
using tess::test::write_file;

constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

// A fixture image: its path below the root and the URL path that asks for it.
struct Image {
  std::string path;
  std::string url;
};

const Image kImages[] = {
    {"a.jpg", "a.jpg"},
    {"b.png", "b.png"},  // a WebP variant, and only a marker for AVIF
    {"sub/c.gif", "sub/c.gif"},
    {"d.JPG", "d.JPG"},
    {"my photo.jpg", "my%20photo.jpg"},
    {"100%.jpg", "100%25.jpg"},
    {"q?x.jpg", "q%3Fx.jpg"},
    {"a#b.jpg", "a%23b.jpg"},
    {"nov.jpg", "nov.jpg"},  // no variant
};

bool has_variant(const Image& image, const std::string& format) {
  if (image.path == "nov.jpg") return false;
  return format == "webp" || image.path != "b.png";
}

std::string body_of(const Image& image, const std::string& kind) { return kind + " " + image.path; }

std::string original_type(const Image& image) {
  std::string extension = fs::path(image.path).extension().string();
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  return "image/jpeg";
}

// An Accept header and the variant formats it accepts.
struct Accept {
  std::string header;
  bool webp;
  bool avif;
};

const Accept kAccepts[] = {
    {"image/avif,image/webp,*/*", true, true},
    {"image/webp,*/*", true, false},
    {"image/avif;q=0,image/webp;q=0.8", true, false},
    {"image/webp;q=0.0, image/avif;q=0.000", false, false},
    {"image/webp;q=0.5", true, false},
    {"image/avif", false, true},
    {"*/*", false, false},
    {"IMAGE/WEBP", true, false},
    {"image/webp;Q=0", false, false},
};

// Writes the originals below `root` and their variants and markers below
// `cache`, each with a body that names it; and a variant whose original is gone.
void write_site(const fs::path& root, const fs::path& cache) {
  for (const Image& image : kImages) {
    write_file(root / image.path, body_of(image, "original"));
    for (const std::string format : {"webp", "avif"}) {
      if (has_variant(image, format)) {
        write_file(cache / (image.path + "." + format), body_of(image, format));
      } else if (image.path == "b.png") {
        write_file(cache / (image.path + "." + format + ".none"), "");
      }
    }
  }
  write_file(cache / "gone.jpg.webp", "webp gone.jpg");
}

// Makes the tree readable by the web server's user.
void open_tree(const fs::path& top) {
  ::chmod(top.c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
}

// A free TCP port on loopback, as the kernel hands one out.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A server started in the foreground as a child of the test, listening on
// the given ports once started; stopped by its pid when it goes.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const fs::path& log, const std::vector<int>& ports) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int port : ports) {
      while (pid_ != 0 && !accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ready_ = ready_ && accepts_connections(port);
    }
    ready_ = ready_ && pid_ != 0;
  }
  ~ServerProcess() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = true;
};

struct Response {
  int status = 0;
  std::string type;
  std::string vary;
  std::string body;
};

struct Request {
  std::string url;
  std::string accept;
};

// Asks for every URL with one curl process, each with its own Accept header.
std::vector<Response> fetch_all(const std::vector<Request>& requests, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::ostringstream config;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) config << "next\n";
    config << "silent\ngloboff\nurl = \"" << requests[i].url << "\"\nheader = \"Accept: " << requests[i].accept
           << "\"\noutput = \"" << (scratch / std::to_string(i)).string()
           << "\"\nwrite-out = \"%{http_code}\\t%{content_type}\\t%header{vary}\\n\"\n";
  }
  write_file(scratch / "curl.conf", config.str());
  tess::test::ShellResult run = tess::test::run_shell("curl -K " + sh_quote((scratch / "curl.conf").string()));
  std::vector<Response> responses;
  std::istringstream lines(run.out);
  std::string line;
  for (size_t i = 0; i < requests.size() && std::getline(lines, line); ++i) {
    Response response;
    std::istringstream fields(line);
    std::string status;
    std::getline(fields, status, '\t');
    std::getline(fields, response.type, '\t');
    std::getline(fields, response.vary, '\t');
    response.status = std::atoi(status.c_str());
    response.body = read_file(scratch / std::to_string(i));
    responses.push_back(std::move(response));
  }
  responses.resize(requests.size());
  return responses;
}

// How one site is served: the base URL of the root, the policy's formats in
// the order the rules try them, and the URL of the cache's directory.
struct ServedSite {
  std::string name;
  std::string base;  // "http://127.0.0.1:port/" or with "blog/"
  std::vector<std::string> formats;
  std::string cache_url;
  // The names the server's substitution cannot carry keep their original.
  bool syntax_names_keep_original = false;
};

std::string expected_kind(const ServedSite& site, const Image& image, const Accept& accept) {
  if (site.syntax_names_keep_original && image.path.find_first_of("%?#") != std::string::npos) return "original";
  for (const std::string& format : site.formats) {
    bool accepted = format == "webp" ? accept.webp : accept.avif;
    if (accepted && has_variant(image, format)) return format;
  }
  return "original";
}

// Every image with every Accept, the variant without its original, and a
// direct request into the cache, for each site; then the answers checked.
void expect_served(const std::vector<ServedSite>& sites, const fs::path& scratch) {
  std::vector<Request> requests;
  for (const ServedSite& site : sites) {
    for (const Accept& accept : kAccepts) {
      for (const Image& image : kImages) requests.push_back({site.base + image.url, accept.header});
      requests.push_back({site.base + "gone.jpg", accept.header});
      requests.push_back({site.cache_url + "a.jpg.webp", accept.header});
    }
  }
  std::vector<Response> responses = fetch_all(requests, scratch);
  size_t i = 0;
  for (const ServedSite& site : sites) {
    for (const Accept& accept : kAccepts) {
      for (const Image& image : kImages) {
        const Response& response = responses[i++];
        std::string kind = expected_kind(site, image, accept);
        SCOPED_TRACE(site.name + " " + image.url + " Accept: " + accept.header);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, body_of(image, kind));
        EXPECT_EQ(response.type, kind == "original" ? original_type(image) : "image/" + kind);
        EXPECT_NE(response.vary.find("Accept"), std::string::npos) << response.vary;
      }
      EXPECT_EQ(responses[i++].status, 404) << site.name << " gone.jpg Accept: " << accept.header;
      EXPECT_EQ(responses[i++].status, 404) << site.name << " " << site.cache_url << " Accept: " << accept.header;
    }
  }
}

bool have_servers_and_curl(const char* server) {
  return tess::test::have_program(server) && tess::test::have_program("curl");
}

class ServedRules : public testing::Test {
 protected:
  void SetUp() override { open_tree(dir_.path()); }

  // A site of the watch form with its root and cache, its files written.
  fs::path make_site(const std::string& name, const fs::path& root, const fs::path& cache,
                     const std::string& policy) {
    write_site(root, cache);
    fs::path config = dir_ / (name + ".toml");
    write_file(config, "form = \"watch\"\nroot = \"" + root.string() + "\"\ncache_dir = \"" + cache.string() +
                           "\"\nstate_dir = \"" + (dir_ / (name + "-state")).string() + "\"\npolicy = \"" +
                           policy + "\"\n");
    return config;
  }

  // Runs `tessaline-watch gen` into the directory `out`.
  void gen(const fs::path& config, const std::string& target, const fs::path& out, const std::string& extra = "") {
    tess::test::ShellResult run = tess::test::run_shell(sh_quote(TESSALINE_BINARY) + " gen " + target + " --config " +
                                                        sh_quote(config.string()) + " --out " +
                                                        sh_quote(out.string()) + " " + extra);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  tess::test::TempDir dir_{"served"};
};

// nginx's http { } block: a private prefix, temp paths, pid and logs, and an
// access log that records the Content-Type each answer had.
std::string nginx_config(const fs::path& dir, const std::string& http_extra, const std::string& servers) {
  std::string d = dir.string();
  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log;\nevents { worker_connections 64; }\nhttp {\n  include /etc/nginx/mime.types;\n"
         "  default_type application/octet-stream;\n"
         "  log_format served '$server_port $request_uri $status $sent_http_content_type';\n"
         "  access_log " + d + "/access.log served;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " +
         d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " +
         d + "/scgi;\n" + http_extra + servers + "}\n";
}

std::string nginx_server(int port, const fs::path& root, const fs::path& rules) {
  return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root.string() +
         ";\n    include " + rules.string() + ";\n  }\n";
}

std::unique_ptr<ServerProcess> start_nginx(const fs::path& dir, const std::string& config, const std::vector<int>& ports) {
  fs::create_directories(dir);
  write_file(dir / "nginx.conf", config);
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      dir / "stderr.log", ports);
}

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Inline rules for policies webp and smallest, and a cache outside the root
// (served through an internal location), in one nginx; then Chromium loads
// a page with images of the smallest site and of the webp site.
TEST_F(ServedRules, NginxInlineAndCacheOutsideTheRoot) {
  if (!have_servers_and_curl("nginx")) GTEST_SKIP() << "nginx or curl is not installed";
  fs::path www = dir_ / "www";
  fs::path smallest = make_site("smallest", www, www / "tessaline", "smallest");
  fs::path webp = make_site("webp", www, www / "tessaline", "webp");
  fs::path outside = make_site("outside", dir_ / "www2", dir_ / "cache2", "smallest");
  gen(smallest, "nginx", dir_ / "smallest");
  gen(webp, "nginx", dir_ / "webp");
  gen(outside, "nginx", dir_ / "outside");
  open_tree(dir_.path());

  int ports[] = {free_port(), free_port(), free_port()};
  // The browser's page, on the smallest site, shows images of both sites.
  const std::tuple<int, const char*, const char*> shown[] = {{ports[0], "/a.jpg", "image/avif"},
                                                             {ports[0], "/b.png", "image/webp"},
                                                             {ports[0], "/sub/c.gif", "image/avif"},
                                                             {ports[1], "/a.jpg", "image/webp"},
                                                             {ports[1], "/sub/c.gif", "image/webp"}};
  std::string page = "<html><body>\n";
  for (const auto& [port, url, type] : shown) {
    page += "<img src=\"http://127.0.0.1:" + std::to_string(port) + url + "?browser\">\n";
  }
  write_file(www / "page.html", page + "</body></html>\n");
  open_tree(dir_.path());
  std::string servers = nginx_server(ports[0], www, dir_ / "smallest" / "tessaline.conf") +
                        nginx_server(ports[1], www, dir_ / "webp" / "tessaline.conf") +
                        nginx_server(ports[2], dir_ / "www2", dir_ / "outside" / "tessaline.conf");
  fs::path run = dir_ / "nginx";
  auto nginx = start_nginx(run, nginx_config(run, "", servers), {ports[0], ports[1], ports[2]});
  ASSERT_TRUE(nginx->ready()) << read_file(run / "error.log") << read_file(run / "stderr.log");

  expect_served({{"nginx smallest", local(ports[0]), {"avif", "webp"}, local(ports[0]) + "tessaline/"},
                 {"nginx webp", local(ports[1]), {"webp"}, local(ports[1]) + "tessaline/"},
                 {"nginx outside", local(ports[2]), {"avif", "webp"}, local(ports[2]) + ".tessaline-cache/"}},
                dir_ / "curl");

  if (!tess::test::have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  tess::test::ShellResult browser = tess::test::run_shell(
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --user-data-dir=" +
      sh_quote((dir_ / "chromium").string()) + " --dump-dom " + local(ports[0]) + "page.html");
  EXPECT_EQ(browser.status, 0) << browser.err;
  // nginx logs a request once it has answered it: give the last one a moment.
  auto logged = [&] {
    std::string log = read_file(run / "access.log");
    for (const auto& [port, url, type] : shown) {
      if (log.find(std::to_string(port) + " " + url + "?browser 200 " + type + "\n") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(logged()) << read_file(run / "access.log");
}

// --split: the map goes in the http { } block, the locations in the server.
TEST_F(ServedRules, NginxSplit) {
  if (!have_servers_and_curl("nginx")) GTEST_SKIP() << "nginx or curl is not installed";
  fs::path www = dir_ / "www";
  fs::path config = make_site("split", www, www / "cache" / "t", "smallest");
  gen(config, "nginx", dir_ / "split", "--split");
  open_tree(dir_.path());
  int port = free_port();
  fs::path run = dir_ / "nginx";
  auto nginx = start_nginx(
      run, nginx_config(run, "  include " + (dir_ / "split" / "tessaline-map.conf").string() + ";\n",
                        nginx_server(port, www, dir_ / "split" / "tessaline-location.conf")),
      {port});
  ASSERT_TRUE(nginx->ready()) << read_file(run / "error.log") << read_file(run / "stderr.log");
  expect_served({{"nginx split", local(port), {"avif", "webp"}, local(port) + "cache/t/"}}, dir_ / "curl");
}

// The root's .htaccess (smallest) and a second site behind Alias /blog with
// --base blog (webp), in one Apache running as www-data.
TEST_F(ServedRules, ApacheHtaccessAtTheRootAndBehindAnAlias) {
  if (!have_servers_and_curl("apache2")) GTEST_SKIP() << "apache2 or curl is not installed";
  if (!fs::exists(fs::path(kApacheModules) / "mod_rewrite.so")) GTEST_SKIP() << "Apache's modules are not installed";
  fs::path www = dir_ / "www";
  fs::path blog = dir_ / "blog";
  fs::path root_site = make_site("root", www, www / "tessaline", "smallest");
  fs::path blog_site = make_site("blog", blog, blog / "tessaline", "webp");
  gen(root_site, "htaccess", dir_ / "root-rules");
  gen(blog_site, "htaccess", dir_ / "blog-rules", "--base blog");
  fs::copy_file(dir_ / "root-rules" / ".htaccess.tessaline", www / ".htaccess");
  fs::copy_file(dir_ / "blog-rules" / ".htaccess.tessaline", blog / ".htaccess");
  open_tree(dir_.path());

  int port = free_port();
  fs::path run = dir_ / "apache";
  fs::create_directories(run);
  std::string modules;
  for (const char* module : {"mpm_prefork", "authz_core", "mime", "rewrite", "headers", "alias", "dir"}) {
    modules += "LoadModule " + std::string(module) + "_module " + kApacheModules + "/mod_" + module + ".so\n";
  }
  std::string user = ::geteuid() == 0 ? "User www-data\nGroup www-data\n" : "";
  std::string directory = "  AllowOverride All\n  Require all granted\n</Directory>\n";
  write_file(run / "httpd.conf", "ServerRoot " + run.string() + "\nServerName localhost\nListen 127.0.0.1:" +
                                     std::to_string(port) + "\nPidFile " + (run / "httpd.pid").string() +
                                     "\nDefaultRuntimeDir " + run.string() + "\nErrorLog " +
                                     (run / "error.log").string() + "\n" + modules + user +
                                     "TypesConfig /etc/mime.types\nDocumentRoot " + www.string() + "\nAlias /blog " +
                                     blog.string() + "\n<Directory />\n  AllowOverride None\n  Require all denied\n"
                                     "</Directory>\n<Directory " + www.string() + ">\n" + directory +
                                     "<Directory " + blog.string() + ">\n" + directory);
  ServerProcess apache({"/usr/sbin/apache2", "-X", "-f", (run / "httpd.conf").string()}, run / "stderr.log", {port});
  ASSERT_TRUE(apache.ready()) << read_file(run / "error.log") << read_file(run / "stderr.log");

  expect_served({{"apache root", local(port), {"avif", "webp"}, local(port) + "tessaline/", true},
                 {"apache blog", local(port) + "blog/", {"webp"}, local(port) + "blog/tessaline/", true}},
                dir_ / "curl");
}

}  // namespace
