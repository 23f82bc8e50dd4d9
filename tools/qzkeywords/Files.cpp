// The files a command works on, and why tagging one of them did not happen.
//
// The handler answers only whether an add or a removal took effect. When it
// did not, the file is examined afterwards, without writing anything, for
// the reason a user can act on.

#include "Tool.h"
#include "foundation/DirectoryReader.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"
#include "kit/KeywordValue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qzk {
namespace {

constexpr const char *kKeywordAttribute = "QZKeywords";

size_t roundUp4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The room the file's user attributes take in the one block that file
// systems like ext4 give them (entry headers and padding included), after
// adding extra bytes to the keyword value.
size_t attributeSpaceAfter(const std::string &path, size_t extra) {
  const ssize_t listSize = QZListXattr(path.c_str(), nullptr, 0);
  if (listSize <= 0) {
    return 32 + 16 + roundUp4(sizeof("user.QZKeywords") - 1) + roundUp4(extra);
  }
  std::string names(static_cast<size_t>(listSize), '\0');
  const ssize_t got = QZListXattr(path.c_str(), names.data(), names.size());
  size_t total = 32;
  bool sawKeywords = false;
  for (size_t start = 0; got > 0 && start < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + start);
    start += name.size() + 1;
    const ssize_t valueSize = QZGetXattr(path.c_str(), name.c_str(), nullptr, 0);
    size_t size = valueSize > 0 ? static_cast<size_t>(valueSize) : 0;
    if (name == kKeywordAttribute) {
      size += extra;
      sawKeywords = true;
    }
    total += 16 + roundUp4(name.size() + 5) + roundUp4(size);
  }
  if (!sawKeywords) {
    total += 16 + roundUp4(sizeof("user.QZKeywords") - 1) + roundUp4(extra);
  }
  return total;
}

// One entry of a folder being listed: its name in the folder's own block.
struct Entry {
  uint32_t at;
  uint32_t length;
  bool folder;
  uint64_t inode;
};

// A folder of a recursive listing, read by any thread of the pool: its
// entries sorted (files in name order, then folders in name order), and a
// node for each subfolder, in that order. Read first, listed afterwards in
// order, so that the list and its messages are the same whichever thread
// read what.
struct FolderNode {
  std::string path;
  uint64_t device = 0;  // of the walked folder at the top
  // The folder named on the command line is opened through a link too;
  // those met below it are never followed.
  bool followLink = false;
  std::string names;
  std::vector<Entry> entries;
  std::vector<std::unique_ptr<FolderNode>> subfolders;
  int error = 0;
};

void readFolder(FolderNode &node) {
  {
    qz::DirectoryReader reader(node.path.c_str(), node.followLink);
    node.error = reader.error();
    if (node.error == 0) {
      node.error = reader.forEach([&](const char *name, QZEntryKind kind) {
        if (kind == kQZEntryOther) {
          return;  // links are not followed; special files carry no keywords
        }
        const size_t length = std::strlen(name);
        node.entries.push_back({static_cast<uint32_t>(node.names.size()),
                                static_cast<uint32_t>(length), kind == kQZEntryFolder,
                                reader.inode()});
        node.names.append(name, length);
      });
    }
  }
  const std::string_view all(node.names);
  std::sort(node.entries.begin(), node.entries.end(), [&](const Entry &a, const Entry &b) {
    if (a.folder != b.folder) {
      return !a.folder;
    }
    return all.substr(a.at, a.length) < all.substr(b.at, b.length);
  });
  const bool slash = !node.path.empty() && node.path.back() == '/';
  for (const Entry &entry : node.entries) {
    if (entry.folder) {
      auto sub = std::make_unique<FolderNode>();
      sub->device = node.device;
      sub->path.reserve(node.path.size() + 1 + entry.length);
      sub->path = node.path;
      if (!slash) {
        sub->path += '/';
      }
      sub->path.append(all.substr(entry.at, entry.length));
      node.subfolders.push_back(std::move(sub));
    }
  }
}

// Reads a folder and every folder below it on a pool of threads. A helper
// thread is started only once folders wait for it (a few each), so that a
// small tree is not read by more threads than it has folders for.
class FolderReaders {
public:
  void run(FolderNode &root) {
    queue_.push_back(&root);
    pending_ = 1;
    helpersWanted_ = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads) - 1;
    work();
    // Nothing is pending any more, so no helper is being started.
    for (auto &thread : pool_) {
      thread.join();
    }
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

private:
  static constexpr unsigned kMostThreads = 16;
  static constexpr size_t kFoldersPerHelper = 4;

  // Starts helpers for the folders waiting; called with the lock held,
  // which it gives up while the threads start. The start counts as a
  // pending folder, so that the pool is complete before the reading ends.
  void startHelpers(std::unique_lock<std::mutex> &lock) {
    const size_t wanted = std::min<size_t>(helpersWanted_, queue_.size() / kFoldersPerHelper);
    if (wanted <= started_) {
      return;
    }
    const size_t more = wanted - started_;
    started_ = wanted;
    ++pending_;
    lock.unlock();
    std::vector<std::thread> threads;
    try {
      for (size_t i = 0; i < more; ++i) {
        threads.emplace_back([this] { work(); });
      }
    } catch (...) {
      // Fewer threads: those there are read it all.
    }
    lock.lock();
    for (auto &thread : threads) {
      pool_.push_back(std::move(thread));
    }
    if (--pending_ == 0) {
      ready_.notify_all();
    }
  }

  void work() {
    for (;;) {
      FolderNode *node = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) {
          return;
        }
        node = queue_.back();  // the newest first: the pending folders stay few
        queue_.pop_back();
      }
      try {
        readFolder(*node);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) {
          failure_ = std::current_exception();
        }
        node->subfolders.clear();
      }
      std::unique_lock lock(mutex_);
      for (auto &sub : node->subfolders) {
        queue_.push_back(sub.get());
      }
      pending_ += node->subfolders.size();
      if (--pending_ == 0) {
        ready_.notify_all();
      } else if (!node->subfolders.empty()) {
        ready_.notify_all();
        startHelpers(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<FolderNode *> queue_;
  size_t pending_ = 0;
  size_t helpersWanted_ = 0;  // at most
  size_t started_ = 0;
  std::vector<std::thread> pool_;
  std::exception_ptr failure_;
};

// What a walk lists besides the regular files below a folder.
struct WalkRule {
  bool folders = true;  // the folders below (and the one walked)
};

// The temporary of a replacement in progress, or one that a killed writer
// left (".<name>.qztmp.<pid>.<random>"): never one of the user's files.
bool isReplacementTemporaryName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name.find(".qztmp.") != std::string_view::npos;
}

// Adds what is below a folder that has been read (the folder itself already
// added) to out, depth first: the folder's files in name order, then each
// subfolder and what it holds, in name order. Each folder's names are let go
// once they are listed.
void list(FolderNode &node, PathList &out, const WalkRule &rule, int &status) {
  if (node.error != 0) {
    printError(node.path + ": " + reason(node.error));
    status = worse(status, kExitFailed);
  }
  std::string path = node.path;
  const size_t base = path.size();
  const bool slash = base > 0 && path.back() == '/';
  const std::string_view all(node.names);
  size_t next = 0;
  for (const Entry &entry : node.entries) {
    if (!slash) {
      path += '/';
    }
    path.append(all.substr(entry.at, entry.length));
    const ListedIdentity listed{node.device, entry.inode};
    if (!entry.folder) {
      const std::string_view name = all.substr(entry.at, entry.length);
      if (!isReplacementTemporaryName(name)) {
        out.add(path, listed);
      }
    } else {
      if (rule.folders) {
        out.add(path, listed);
      }
      FolderNode &sub = *node.subfolders[next];
      list(sub, out, rule, status);
      node.subfolders[next++].reset();
    }
    path.resize(base);
  }
}

// Blocks of this size hold the paths' text; a longer path gets its own. The
// first is smaller: most commands are given a few paths, and a block that
// size comes from the heap, not from a mapping of its own.
constexpr size_t kPathBlock = 256 * 1024;
constexpr size_t kFirstPathBlock = 16 * 1024;

}  // namespace

void PathList::add(std::string_view path, ListedIdentity listed) {
  const size_t need = path.size() + 1;
  if (blocks_.empty() || blockSize_ - used_ < need) {
    const size_t size = std::max(blocks_.empty() ? kFirstPathBlock : kPathBlock, need);
    // Not cleared: only what the paths write is ever touched.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    blockSize_ = size;
    used_ = 0;
  }
  char *at = blocks_.back().get() + used_;
  std::memcpy(at, path.data(), path.size());
  at[path.size()] = '\0';
  used_ += need;
  items_.push_back({at, listed});
}

namespace {

PathList walkPaths(const std::vector<std::string> &paths, bool recursive, const WalkRule &rule,
                   int &status) {
  PathList out;
  for (const auto &path : paths) {
    // A folder named on the command line is walked also through a link.
    struct stat st {};
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (recursive && folder) {
      if (rule.folders) {
        out.add(path);
      }
      FolderNode root;
      root.path = path;
      root.followLink = true;
      // What the folder holds is taken to be on its device; an item
      // elsewhere (below a mount point) merely shows another identity.
      root.device = static_cast<uint64_t>(st.st_dev);
      FolderReaders().run(root);
      list(root, out, rule, status);
    } else {
      out.add(path);
    }
  }
  return out;
}

}  // namespace

PathList listPaths(const std::vector<std::string> &paths, bool recursive, int &status,
                   bool withFolders) {
  return walkPaths(paths, recursive, WalkRule{withFolders}, status);
}

void noteNamedFolders(const NamedFolders &named, bool dryRun) {
  if (named.count == 0) {
    return;
  }
  if (named.count == 1) {
    printNote(tr(dryRun ? "{path} is a folder: only the folder itself would be edited, not what "
                          "it holds (-r edits the files inside it)"
                        : "{path} is a folder: only the folder itself was edited, not what it "
                          "holds (-r edits the files inside it)",
                 {{"path", named.first}}));
    return;
  }
  printNote(tr(dryRun ? "{count} folders were named: only the folders themselves would be "
                        "edited, not what they hold (-r edits the files inside them)"
                      : "{count} folders were named: only the folders themselves were edited, "
                        "not what they hold (-r edits the files inside them)",
               {{"count", std::to_string(named.count)}}));
}

std::vector<std::string> expandPaths(const std::vector<std::string> &paths, bool recursive,
                                     int &status, bool withFolders) {
  const PathList list = listPaths(paths, recursive, status, withFolders);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out.emplace_back(list.view(i));
  }
  return out;
}

std::string absoluteForHandler(std::string_view path) {
  if (!path.empty() && path[0] == '/') {
    return std::string(path);
  }
  // Taken once: the tool never changes its current folder.
  static const std::string cwd = [] {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  }();
  if (cwd.empty()) {
    return {};
  }
  std::string out = cwd;
  if (out.back() != '/') {
    out += '/';
  }
  out.append(path);
  return out;
}

bool StoredKeywords::has(CFStringRef keyword) const {
  if (!elements || keyword == nullptr) {
    return false;
  }
  const CFIndex count = CFArrayGetCount(elements.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto *element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(elements.get(), i));
    if (CFStringCompare(element, keyword, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      return true;
    }
  }
  return false;
}

bool StoredKeywords::hasExactly(CFStringRef keyword) const {
  if (!elements || keyword == nullptr) {
    return false;
  }
  const CFIndex count = CFArrayGetCount(elements.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto *element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(elements.get(), i));
    if (CFStringCompare(element, keyword, 0) == kCFCompareEqualTo) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> StoredKeywords::keywords() const {
  auto out = qz::stringsOf(elements.get());
  // The stored form ends every keyword with ";", which reads as an empty
  // last element: not a keyword.
  if (!out.empty() && out.back().empty()) {
    out.pop_back();
  }
  return out;
}

StoredKeywords readStoredKeywords(const std::string &path) {
  StoredKeywords stored;
  char *value = nullptr;
  size_t length = 0;
  int error = 0;
  const QZKeywordValueState state = QZCopyKeywordValue(path.c_str(), &value, &length, &error);
  switch (state) {
  case kQZKeywordValueText: {
    const auto text = qz::makeString(std::string_view(value, length));
    if (!text) {
      stored.state = StoredKeywords::Unreadable;
      stored.error = EILSEQ;
      break;
    }
    stored.elements =
        qz::adopt(CFStringCreateArrayBySeparatingStrings(nullptr, text.get(), CFSTR(";")));
    stored.state = stored.elements ? StoredKeywords::Text : StoredKeywords::Unreadable;
    stored.error = stored.elements ? 0 : ENOMEM;
    break;
  }
  case kQZKeywordValueNotUTF8:
    stored.state = StoredKeywords::Unreadable;
    stored.error = EILSEQ;
    break;
  case kQZKeywordValueUnreadable:
    stored.state = StoredKeywords::Unreadable;
    stored.error = error != 0 ? error : EIO;
    break;
  case kQZKeywordValueNone:
  default:
    break;
  }
  std::free(value);
  return stored;
}

std::string unreadableKeywords(const std::string &path, int errorNumber) {
  if (errorNumber == ENOENT || errorNumber == ENOTDIR || errorNumber == ELOOP) {
    return path + ": " + reason(errorNumber);
  }
  return tr("the keywords of {path} cannot be read ({reason})",
            {{"path", path}, {"reason", reason(errorNumber)}});
}

std::string unreadableForTagging(int errorNumber) {
  if (errorNumber == ENOENT || errorNumber == ENOTDIR || errorNumber == ELOOP) {
    return reason(errorNumber);
  }
  return tr("its keywords cannot be read ({reason})", {{"reason", reason(errorNumber)}});
}

std::string diagnoseTaggingFailure(const std::string &path, std::string_view keyword, bool adding,
                                   int &status) {
  status = worse(status, kExitFailed);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return reason(errno);
  }
  // A value that cannot be read is never replaced: the kit leaves it alone.
  const StoredKeywords stored = readStoredKeywords(path);
  if (stored.state == StoredKeywords::Unreadable) {
    return unreadableForTagging(stored.error);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return tr("special files cannot carry keywords");
  }
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return reason(EROFS);
  }
  if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    return reason(EACCES);
  }
  if (QZGetXattr(path.c_str(), kKeywordAttribute, nullptr, 0) < 0 && errno == ENOTSUP) {
    return reason(ENOTSUP);
  }
  if (adding && fs.f_bsize > 0 &&
      attributeSpaceAfter(path, keyword.size() + 1) > static_cast<size_t>(fs.f_bsize)) {
    return reason(ENOSPC);
  }
  // The kit gives up, with nothing written, when another writer keeps the
  // file's lock for the whole of its wait; a lock that cannot be had now
  // either names that.
  errno = 0;
  if (const auto lock = qz::ItemLock::path(path.c_str()); !lock) {
    if (errno == EBUSY) {
      return tr("busy: another program is editing its keywords");
    }
    if (errno == ENOLCK) {
      return tr("its keywords cannot be locked for editing");
    }
  }
  return tr("the keyword attribute could not be written");
}

}  // namespace qzk
