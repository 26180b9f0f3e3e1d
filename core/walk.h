// The one walk of a directory tree: depth first, real directories only (a
// link, to a directory or not, is handed over as a file and never followed),
// with a visitor that says whether to walk into each directory and one that
// is handed everything else. Best effort: a directory that cannot be listed
// is passed over in silence, and so is every name that is not valid UTF-8
// (such a name can be neither a key nor a relative path text).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// One entry of a directory: its name and whether it is a directory itself
// (a link to a directory is not).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of one directory without "." and "..", in listing order;
// `listed` is false when the directory cannot be listed. The entry types come
// from the listing itself, so a name costs no metadata read on the file
// systems that give the type there (a metadata read without following links
// otherwise).
struct DirListing {
  bool listed = false;
  std::vector<DirEntry> entries;
};
DirListing list_directory(const std::filesystem::path& dir);

// Why the directory cannot be listed, in the system's words ("it could not
// be opened" when it can be listed now).
std::string listing_error_text(const std::filesystem::path& dir);

// What the walk hands a visitor; valid only for the duration of the call.
struct WalkEntry {
  const std::filesystem::path& dir;  // the directory that holds the entry
  std::string_view prefix;           // that directory's relative path text
  std::string_view name;             // the entry's name, valid UTF-8
  std::string_view relative;         // prefix, "/" and name; the name alone for an empty prefix
  size_t worker = 0;                 // the walking thread, below the walk's `threads`

  std::filesystem::path path() const { return dir / name; }
};

// True: walk into this directory.
using DirectoryVisitor = std::function<bool(const WalkEntry&)>;
// False: end the whole walk at once.
using FileVisitor = std::function<bool(const WalkEntry&)>;

// Walks the tree below `dir`, whose "/"-separated relative path is `prefix`
// (empty for the top of the tree; relative paths are then the names alone).
// Each directory's entries are handed over in listing order, every
// subdirectory to `directory` and every other entry to `file` (when given);
// then the subdirectories accepted are walked the same way, in listing order.
// So the entries of one directory reach the visitors together, and a
// directory comes before everything below it. The walk keeps its own stack:
// no depth is too deep, and it holds no open descriptor while visiting.
// With more than one of `threads`, directories are listed on that many
// threads at once (the caller's among them) and the visitors are called from
// all of them: each directory's entries still reach them together, on one
// thread, whose number is in WalkEntry::worker; the order between
// directories is then not fixed. Gives whether `dir` itself could be listed.
bool walk_tree(const std::filesystem::path& dir, std::string_view prefix,
               const DirectoryVisitor& directory, const FileVisitor& file, size_t threads = 1);

// The same walk of the tree of the directory open as `top`, whose path is
// `dir` (for WalkEntry::dir only): every directory is opened from `top`
// without following a link on the way and without leaving it, so a link
// put in place of a directory of the tree is never entered.
bool walk_tree_at(int top, const std::filesystem::path& dir, std::string_view prefix,
                  const DirectoryVisitor& directory, const FileVisitor& file, size_t threads = 1);

}  // namespace tess
