// The command line of a bench program: its usage on -h or --help (exit 0),
// and a message with the usage on a bad argument (exit 2).
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace bench {

class Args {
 public:
  Args(int argc, char** argv, const char* usage) : argc_(argc), argv_(argv), usage_(usage) {}

  // The next argument, or null after the last one; -h and --help end the
  // program with the usage.
  const char* next() {
    if (index_ + 1 >= argc_) return nullptr;
    const std::string_view arg = argv_[++index_];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_, stdout);
      std::exit(0);
    }
    return argv_[index_];
  }

  // Ends the program: "{program}: {what} {argument}" and the usage, exit 2.
  [[noreturn]] void fail(const char* what, std::string_view argument) const {
    std::fprintf(stderr, "%s: %s %.*s\n%s", argv_[0], what, int(argument.size()), argument.data(),
                 usage_);
    std::exit(2);
  }

  // The value of the option just read.
  const char* value(std::string_view option) {
    const char* text = index_ + 1 < argc_ ? argv_[++index_] : nullptr;
    if (text == nullptr) fail("a value is missing after", option);
    return text;
  }

  // The option's value as a whole number of at least `least`.
  int number(std::string_view option, int least) {
    const std::string_view text = value(option);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < least) {
      fail("not a valid number:", text);
    }
    return number;
  }

  // The argument as an existing directory.
  std::filesystem::path directory(std::string_view text) const {
    std::error_code error;
    if (!std::filesystem::is_directory(text, error)) fail("not a directory:", text);
    return text;
  }

  // An argument that is an option this program does not know.
  static bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

 private:
  int argc_;
  char** argv_;
  const char* usage_;
  int index_ = 0;
};

}  // namespace bench
