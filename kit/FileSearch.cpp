// The search for items carrying a keyword: a pool of threads sharing a queue
// of work, each piece either one folder to read or a batch of names in a
// folder whose keyword values are to be read. Batches keep the pool busy
// when one folder holds most of the items.

#include "kit/FileSearch.h"

#include "corefoundation/CFRef.h"
#include "foundation/DirectoryReader.h"
#include "foundation/ExtendedAttributes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char *kKeywordAttribute = "QZKeywords";
constexpr size_t kBatchSize = 128;
constexpr unsigned kMaxThreads = 16;

bool isASCII(const char *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
      return false;
    }
  }
  return true;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decides whether a keyword value carries the keyword, as HasKeyword does.
// ASCII on both sides is compared byte by byte (full case folding of ASCII
// text is exactly ASCII lower-casing, and no non-ASCII letter can take part);
// everything else goes through the string layer's case-insensitive compare.
class KeywordMatcher {
public:
  explicit KeywordMatcher(CFStringRef keyword) : keyword_(qz::retain(keyword)) {
    if (keyword != nullptr) {
      bool ok = false;
      utf8_ = qz::toUTF8(keyword, &ok);
      asciiKeyword_ = ok && isASCII(utf8_.data(), utf8_.size());
    }
  }

  enum class Match { Yes, No, NotUTF8 };

  // A value that is there but is not UTF-8 carries no keywords; it is told
  // apart so that the caller can report it.
  Match matches(const char *value, size_t length) const {
    if (length == 0) {
      return Match::No;  // an empty value reads like a missing one
    }
    const bool ascii = isASCII(value, length);
    if (!keyword_) {
      return ascii || isUTF8(value, length) ? Match::Yes : Match::NotUTF8;
    }
    if (asciiKeyword_ && ascii) {
      return matchesASCII(value, length) ? Match::Yes : Match::No;
    }
    return matchesUnicode(value, length);
  }

private:
  bool matchesASCII(const char *value, size_t length) const {
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
      if (i == length || value[i] == ';') {
        if (i - start == utf8_.size() &&
            std::equal(value + start, value + i, utf8_.begin(),
                       [](char a, char b) { return asciiLower(a) == asciiLower(b); })) {
          return true;
        }
        start = i + 1;
      }
    }
    return false;
  }

  static bool isUTF8(const char *value, size_t length) {
    return static_cast<bool>(qz::makeString(std::string_view(value, length)));
  }

  Match matchesUnicode(const char *value, size_t length) const {
    const auto text = qz::makeString(std::string_view(value, length));
    if (!text) {
      return Match::NotUTF8;
    }
    const auto elements =
        qz::adopt(CFStringCreateArrayBySeparatingStrings(nullptr, text.get(), CFSTR(";")));
    if (!elements) {
      return Match::No;
    }
    const CFIndex count = CFArrayGetCount(elements.get());
    for (CFIndex i = 0; i < count; ++i) {
      const auto *element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(elements.get(), i));
      if (CFStringCompare(element, keyword_.get(), kCFCompareCaseInsensitive) ==
          kCFCompareEqualTo) {
        return Match::Yes;
      }
    }
    return Match::No;
  }

  qz::CFRef<CFStringRef> keyword_;
  std::string utf8_;
  bool asciiKeyword_ = false;
};

enum class ValueRead { Value, None, Failed };

// Reads the keyword value of path into value. A missing attribute, or a file
// system or item without user attributes, is no value, not a failure; so is
// an item gone since its folder was read.
ValueRead readKeywordValue(const std::string &path, bool followLink, std::string &value,
                           int &error) {
  auto read = [&](void *buffer, size_t size) {
    return followLink ? QZGetXattr(path.c_str(), kKeywordAttribute, buffer, size)
                      : QZLGetXattr(path.c_str(), kKeywordAttribute, buffer, size);
  };
  // Most values fit the one attribute block a file system like ext4 keeps,
  // so one call usually does; a larger value is sized and read again.
  char buffer[4096];
  ssize_t got = read(buffer, sizeof buffer);
  if (got >= 0) {
    value.assign(buffer, static_cast<size_t>(got));
    return ValueRead::Value;
  }
  for (int attempt = 0; attempt < 4 && errno == ERANGE; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      break;
    }
    value.resize(static_cast<size_t>(size));
    got = read(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return ValueRead::Value;
    }
  }
  if (errno == ENODATA || errno == ENOTSUP || errno == ENOENT) {
    return ValueRead::None;
  }
  error = errno;
  return ValueRead::Failed;
}

std::string joinPath(const std::string &folder, const char *name) {
  std::string path;
  path.reserve(folder.size() + 1 + std::char_traits<char>::length(name));
  path = folder;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

struct Work {
  // A folder to examine and read (names empty), or a batch of names of
  // regular files inside folder.
  std::string folder;
  std::vector<std::string> names;
  bool isFolder = true;
  bool followLink = false;  // only the paths the caller gave
};

class Walk {
public:
  Walk(const KeywordMatcher &matcher, const QZFileSearchCallbacks &callbacks)
      : matcher_(matcher), callbacks_(callbacks) {}

  int run(const char *const *folders, size_t count, unsigned threads) {
    for (size_t i = 0; i < count; ++i) {
      if (folders[i] != nullptr) {
        push(Work{folders[i], {}, true, true});
      }
    }
    if (threads == 0) {
      threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    }
    std::vector<std::thread> pool;
    try {
      for (unsigned i = 1; i < threads; ++i) {
        pool.emplace_back([this] { work(); });
      }
    } catch (...) {
      // Fewer threads than asked for: the ones there are, and this one, do it all.
    }
    work();
    for (auto &thread : pool) {
      thread.join();
    }
    return stop_.load() ? 1 : 0;
  }

private:
  struct Results {
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::pair<std::string, int>> failed;
    uint64_t examined = 0;
  };

  void push(Work work) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(work));
    ++pending_;
    ready_.notify_one();
  }

  void work() {
    for (;;) {
      Work item;
      {
        std::unique_lock lock(queueMutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0 || stop_.load(); });
        if (queue_.empty() || stop_.load()) {
          ready_.notify_all();
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      Results results;
      if (!stop_.load()) {
        if (item.isFolder) {
          readFolder(item, results);
        } else {
          for (const auto &name : item.names) {
            examine(joinPath(item.folder, name.c_str()), false, results);
          }
        }
        deliver(results);
      }
      std::lock_guard lock(queueMutex_);
      if (--pending_ == 0) {
        ready_.notify_all();
      }
    }
  }

  void examine(std::string path, bool followLink, Results &results) {
    std::string value;
    int error = 0;
    ++results.examined;
    switch (readKeywordValue(path, followLink, value, error)) {
    case ValueRead::Value:
      switch (matcher_.matches(value.data(), value.size())) {
      case KeywordMatcher::Match::Yes:
        results.found.emplace_back(std::move(path), std::move(value));
        break;
      case KeywordMatcher::Match::NotUTF8:
        results.failed.emplace_back(std::move(path), EILSEQ);
        break;
      case KeywordMatcher::Match::No:
        break;
      }
      break;
    case ValueRead::Failed:
      results.failed.emplace_back(std::move(path), error);
      break;
    case ValueRead::None:
      break;
    }
  }

  void readFolder(const Work &item, Results &results) {
    // A folder that cannot be read usually cannot have its value read
    // either: one failure is reported for it, the folder's.
    Results own;
    examine(item.folder, item.followLink, own);
    results.examined += own.examined;
    std::move(own.found.begin(), own.found.end(), std::back_inserter(results.found));
    if (item.followLink) {
      // A path the caller gave may name a single file.
      const int kind = QZPathKind(item.folder.c_str());
      if (kind < 0) {
        results.failed.emplace_back(item.folder, errno);
        return;
      }
      if (kind != kQZEntryFolder) {
        std::move(own.failed.begin(), own.failed.end(), std::back_inserter(results.failed));
        return;
      }
    }
    qz::DirectoryReader reader(item.folder.c_str(), item.followLink);
    if (reader.error() != 0) {
      results.failed.emplace_back(item.folder, reader.error());
      return;
    }
    std::move(own.failed.begin(), own.failed.end(), std::back_inserter(results.failed));
    std::vector<std::string> batch;
    const int error = reader.forEach([&](const char *name, QZEntryKind kind) {
      if (kind == kQZEntryOther) {
        return;  // links and special files carry no keywords of their own
      }
      if (kind == kQZEntryFolder) {
        push(Work{joinPath(item.folder, name), {}, true, false});
        return;
      }
      batch.emplace_back(name);
      if (batch.size() == kBatchSize) {
        push(Work{item.folder, std::exchange(batch, {}), false, false});
      }
    });
    // The last, partial batch is examined here rather than queued.
    for (const auto &name : batch) {
      examine(joinPath(item.folder, name.c_str()), false, results);
    }
    if (error != 0) {
      results.failed.emplace_back(item.folder, error);
    }
  }

  void deliver(Results &results) {
    std::lock_guard lock(callbackMutex_);
    if (stop_.load()) {
      return;
    }
    for (const auto &[path, value] : results.found) {
      if (callbacks_.found != nullptr) {
        callbacks_.found(callbacks_.context, path.c_str(), value.data(), value.size());
      }
    }
    for (const auto &[path, error] : results.failed) {
      if (callbacks_.failed != nullptr) {
        callbacks_.failed(callbacks_.context, path.c_str(), error);
      }
    }
    examined_ += results.examined;
    if (callbacks_.shouldContinue != nullptr &&
        !callbacks_.shouldContinue(callbacks_.context, examined_)) {
      stop_.store(true);
      std::lock_guard queueLock(queueMutex_);
      ready_.notify_all();
    }
  }

  const KeywordMatcher &matcher_;
  const QZFileSearchCallbacks &callbacks_;
  std::mutex queueMutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;
  size_t pending_ = 0;
  std::mutex callbackMutex_;
  uint64_t examined_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace

extern "C" int QZFileSearchWalk(const char *const *folders, size_t folderCount, CFStringRef keyword,
                                const QZFileSearchCallbacks *callbacks, unsigned threads) {
  if (folders == nullptr || callbacks == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    const KeywordMatcher matcher(keyword);
    Walk walk(matcher, *callbacks);
    return walk.run(folders, folderCount, threads);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

extern "C" CFArrayRef GetFilesWithKeyword(CFArrayRef folders, CFStringRef keyword) {
  if (folders == nullptr || keyword == nullptr || CFArrayGetCount(folders) == 0) {
    return nullptr;
  }
  try {
    std::vector<std::string> paths;
    const CFIndex count = CFArrayGetCount(folders);
    for (CFIndex i = 0; i < count; ++i) {
      bool ok = false;
      std::string path =
          qz::toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(folders, i)), &ok);
      if (ok && !path.empty()) {
        paths.push_back(std::move(path));
      }
    }
    std::vector<const char *> argv;
    argv.reserve(paths.size());
    for (const auto &path : paths) {
      argv.push_back(path.c_str());
    }
    std::vector<std::string> found;
    QZFileSearchCallbacks callbacks{};
    callbacks.context = &found;
    callbacks.found = [](void *context, const char *path, const char *, size_t) {
      static_cast<std::vector<std::string> *>(context)->emplace_back(path);
    };
    if (QZFileSearchWalk(argv.data(), argv.size(), keyword, &callbacks, 0) < 0 || found.empty()) {
      return nullptr;
    }
    std::sort(found.begin(), found.end());
    auto result = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const auto &path : found) {
      if (auto string = qz::makeString(path)) {
        CFArrayAppendValue(result.get(), string.get());
      }
    }
    if (CFArrayGetCount(result.get()) == 0) {
      return nullptr;
    }
    return result.release();
  } catch (...) {
    return nullptr;
  }
}
