// Walks over folders: each folder read on a pool of threads, listed
// afterwards in one order whichever thread read what.

#include "engine/Unicode_p.h"
#include "engine/Walk_p.h"
#include "foundation/DirectoryReader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace qzk::engine {
namespace {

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

bool isSidecarName(std::string_view name) {
  constexpr std::string_view kSuffix = ".xmp";
  if (name.size() <= kSuffix.size()) {
    return false;
  }
  const std::string_view end = name.substr(name.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    if (asciiLower(end[i]) != kSuffix[i]) {
      return false;
    }
  }
  return true;
}

// The temporary of a replacement in progress, or one that a killed writer
// left (".<name>.qztmp.<pid>.<random>"): never one of the user's files.
bool isReplacementTemporaryName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name.find(".qztmp.") != std::string_view::npos;
}

// Adds what is below a folder that has been read (the folder itself already
// added) to out, depth first: the folder's files in name order, then each
// subfolder and what it holds, in name order. Each folder's names are let go
// once they are listed.
void list(FolderNode &node, PathList &out, const WalkRule &rule,
          const std::function<void(const std::string &, int)> &unreadable) {
  if (node.error != 0 && unreadable) {
    unreadable(node.path, node.error);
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
      if ((rule.sidecars || !isSidecarName(name)) && !isReplacementTemporaryName(name)) {
        out.add(path, listed);
      }
    } else {
      if (rule.folders) {
        out.add(path, listed);
      }
      FolderNode &sub = *node.subfolders[next];
      list(sub, out, rule, unreadable);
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

PathList walkPaths(const char *const *paths, size_t count, bool recursive, const WalkRule &rule,
                   const std::function<void(const std::string &path, int error)> &unreadable) {
  PathList out;
  for (size_t i = 0; i < count; ++i) {
    const char *path = paths[i];
    // A folder named is walked also through a link.
    struct stat st {};
    const bool folder = recursive && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    if (folder) {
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
      list(root, out, rule, unreadable);
    } else {
      out.add(path);
    }
  }
  return out;
}

}  // namespace qzk::engine
