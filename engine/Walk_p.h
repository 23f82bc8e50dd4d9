// The items of a run over many paths: each path as given, or with a walk, a
// folder and what is below it, kept compactly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qzk::engine {

// What a folder's listing told of an item: its device (the walked
// folder's) and inode number. The item at the path may have changed since;
// inode 0: not known (a path given by the caller).
struct ListedIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The paths of a run: the text of every path in large shared blocks, one
// pointer a path (a walk of a million files holds a million of them), with
// what the listing told of each item.
class PathList {
public:
  PathList() = default;
  PathList(PathList &&) noexcept = default;
  PathList &operator=(PathList &&) noexcept = default;
  void add(std::string_view path, ListedIdentity listed = {});
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The path, zero-terminated; valid as long as the list.
  const char *operator[](size_t i) const { return items_[i].path; }
  std::string_view view(size_t i) const { return items_[i].path; }
  const ListedIdentity &listed(size_t i) const { return items_[i].listed; }

private:
  struct Item {
    const char *path;
    ListedIdentity listed;
  };
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // of the last block
  size_t blockSize_ = 0;
  std::deque<Item> items_;
};

// What a walk lists besides the regular files below a folder.
struct WalkRule {
  bool folders = true;   // the folders below (and the one walked)
  bool sidecars = true;  // XMP sidecar files ("*.xmp", any letter case)
};

// Each path as given, or with recursive, a folder (named through a link
// too) and everything below it in place of the folder (links below it are
// neither followed nor listed): each folder before what it holds, the files
// of a folder before its subfolders, names in byte order. Replacement
// temporaries (".name.qztmp.*") are never listed. unreadable hears of each
// folder that could not be read, with the errno.
PathList walkPaths(const char *const *paths, size_t count, bool recursive, const WalkRule &rule,
                   const std::function<void(const std::string &path, int error)> &unreadable);

}  // namespace qzk::engine
