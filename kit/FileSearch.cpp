// The search for items carrying a keyword: a pool of threads sharing a queue
// of work, each piece either one folder to read or a batch of names in a
// folder whose keyword values are to be read. A thread reading a folder
// examines its names as it reads them, a batch at a time, and hands a batch
// to the queue only when another thread waits for work: the pool stays busy
// when one folder holds most of the items, and names never pile up in the
// queue (its memory stays that of a batch or two a thread).

#include "kit/FileSearch.h"

#include "corefoundation/CFRef.h"
#include "foundation/DirectoryReader.h"
#include "foundation/ExtendedAttributes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Decides for each keyword value whether its item is found: either the
// keyword matcher or a caller's filter.
class Selector {
public:
  explicit Selector(const KeywordMatcher &keyword) : keyword_(&keyword) {}
  explicit Selector(const QZFileSearchFilter &filter) : filter_(&filter) {}

  using Match = KeywordMatcher::Match;

  Match matches(const char *value, size_t length) const {
    if (keyword_ != nullptr) {
      return keyword_->matches(value, length);
    }
    if (length == 0) {
      return filter_->untaggedFound ? Match::Yes : Match::No;
    }
    if (!isASCII(value, length) && !qz::makeString(std::string_view(value, length))) {
      return Match::NotUTF8;
    }
    return filter_->matches(filter_->context, value, length) ? Match::Yes : Match::No;
  }

  // Whether an item without a value is found.
  bool untaggedFound() const { return filter_ != nullptr && filter_->untaggedFound; }

private:
  const KeywordMatcher *keyword_ = nullptr;
  const QZFileSearchFilter *filter_ = nullptr;
};

enum class ValueRead { Value, None, Failed };

// Reads a keyword value into buffer (which keeps its size between calls;
// length is the size of the value) through read(into, size), one of the
// platform's attribute reads. A missing attribute, or a file system or item
// without user attributes, is no value, not a failure; so is an item gone
// since its folder was read.
template <typename Read>
ValueRead readKeywordValue(Read &&read, std::vector<char> &buffer, size_t &length, int &error) {
  // Most values fit the one attribute block a file system like ext4 keeps,
  // so one call usually does; a larger value is sized and read again.
  if (buffer.size() < 4096) {
    buffer.resize(4096);
  }
  ssize_t got = read(buffer.data(), buffer.size());
  for (int attempt = 0; got < 0 && attempt < 4 && errno == ERANGE; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      break;
    }
    buffer.resize(static_cast<size_t>(size) + 1);
    got = read(buffer.data(), buffer.size());
  }
  if (got >= 0) {
    length = static_cast<size_t>(got);
    return ValueRead::Value;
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

// A folder to examine and read.
struct FolderWork {
  std::string path;
  bool followLink = false;  // only the paths the caller gave
};

// A folder being read, kept open while any batch of its names is examined
// (on whichever thread), so that values are read relative to it: the
// kernel then resolves one name a file instead of the whole path.
struct OpenFolder {
  OpenFolder(std::string folderPath, bool followLink)
      : path(std::move(folderPath)), reader(path.c_str(), followLink) {}
  const std::string path;
  qz::DirectoryReader reader;
};

// Names of regular files inside one folder, packed one after the other,
// each ended by a NUL: one allocation for the whole batch.
struct Batch {
  std::shared_ptr<OpenFolder> folder;
  std::string names;
  size_t count = 0;
};

// What one thread has found since it last delivered: paths and values kept
// in one buffer that is reused from delivery to delivery.
struct Results {
  struct Found {
    size_t path, value, valueLength;
  };
  struct Failed {
    size_t path;
    int error;
  };
  std::string bytes;
  std::vector<Found> found;
  std::vector<Failed> failed;
  uint64_t examined = 0;

  size_t store(std::string_view text) {
    const size_t at = bytes.size();
    bytes.append(text);
    bytes.push_back('\0');
    return at;
  }
  void addFound(std::string_view path, const char *value, size_t length) {
    const size_t at = store(path);
    const size_t valueAt = store(std::string_view(value, length));
    found.push_back({at, valueAt, length});
  }
  void addFailed(std::string_view path, int error) { failed.push_back({store(path), error}); }
  bool empty() const { return found.empty() && failed.empty() && examined == 0; }
  void clear() {
    bytes.clear();
    found.clear();
    failed.clear();
    examined = 0;
  }
};

// The reusable buffers of one walking thread.
struct Scratch {
  std::string path;
  std::vector<char> value;
  Results results;
};

class Walk {
public:
  Walk(const Selector &selector, const QZFileSearchCallbacks &callbacks)
      : selector_(selector), callbacks_(callbacks) {}

  int run(const char *const *folders, size_t count, unsigned threads) {
    for (size_t i = 0; i < count; ++i) {
      if (folders[i] != nullptr) {
        std::lock_guard lock(queueMutex_);
        folders_.push_back(FolderWork{folders[i], true});
        ++pending_;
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
  void pushFolder(FolderWork work) {
    std::lock_guard lock(queueMutex_);
    folders_.push_back(std::move(work));
    ++pending_;
    ready_.notify_one();
  }

  // Hands a full batch to an idle thread, if one waits for work; answers
  // false when every thread is busy (the caller then examines the batch
  // itself, so that names are never piled up in the queue).
  bool handOff(Batch &batch) {
    std::lock_guard lock(queueMutex_);
    if (idle_ <= batches_.size()) {
      return false;
    }
    batches_.push_back(std::move(batch));
    ++pending_;
    ready_.notify_one();
    return true;
  }

  void work() {
    Scratch scratch;
    for (;;) {
      FolderWork folder;
      Batch batch;
      bool isBatch = false;
      {
        std::unique_lock lock(queueMutex_);
        ++idle_;
        ready_.wait(lock, [this] {
          return !batches_.empty() || !folders_.empty() || pending_ == 0 || stop_.load();
        });
        --idle_;
        if ((batches_.empty() && folders_.empty()) || stop_.load()) {
          ready_.notify_all();
          return;
        }
        // Batches first: they hold names already read.
        if (!batches_.empty()) {
          batch = std::move(batches_.front());
          batches_.pop_front();
          isBatch = true;
        } else {
          folder = std::move(folders_.front());
          folders_.pop_front();
        }
      }
      if (!stop_.load()) {
        if (isBatch) {
          examineBatch(batch, scratch);
        } else {
          readFolder(folder, scratch);
        }
        deliver(scratch.results);
      }
      std::lock_guard lock(queueMutex_);
      if (--pending_ == 0) {
        ready_.notify_all();
      }
    }
  }

  // The value of an item given by its path alone (the folders themselves).
  void examine(const char *path, bool followLink, Scratch &scratch) {
    record(path, scratch, [&](void *into, size_t size) {
      return followLink ? QZGetXattr(path, kKeywordAttribute, into, size)
                        : QZLGetXattr(path, kKeywordAttribute, into, size);
    });
  }

  // The value of the entry name of the open folder, whose path is path.
  void examineEntry(int folder, const char *name, const char *path, Scratch &scratch) {
    record(path, scratch, [&](void *into, size_t size) {
      return QZLGetXattrAt(folder, name, path, kKeywordAttribute, into, size);
    });
  }

  template <typename Read> void record(const char *path, Scratch &scratch, Read &&read) {
    Results &results = scratch.results;
    size_t length = 0;
    int error = 0;
    ++results.examined;
    switch (readKeywordValue(read, scratch.value, length, error)) {
    case ValueRead::Value:
      switch (selector_.matches(scratch.value.data(), length)) {
      case Selector::Match::Yes:
        results.addFound(path, scratch.value.data(), length);
        break;
      case Selector::Match::NotUTF8:
        results.addFailed(path, EILSEQ);
        break;
      case Selector::Match::No:
        break;
      }
      break;
    case ValueRead::Failed:
      results.addFailed(path, error);
      break;
    case ValueRead::None:
      if (selector_.untaggedFound()) {
        results.addFound(path, "", 0);
      }
      break;
    }
  }

  void examineBatch(const Batch &batch, Scratch &scratch) {
    std::string &path = scratch.path;
    path = batch.folder->path;
    const int folder = batch.folder->reader.descriptor();
    if (path.empty() || path.back() != '/') {
      path += '/';
    }
    const size_t base = path.size();
    const char *name = batch.names.data();
    for (size_t i = 0; i < batch.count; ++i) {
      const size_t length = std::char_traits<char>::length(name);
      path.resize(base);
      path.append(name, length);
      examineEntry(folder, name, path.c_str(), scratch);
      name += length + 1;
    }
  }

  void readFolder(const FolderWork &item, Scratch &scratch) {
    Results &results = scratch.results;
    // A folder that cannot be read usually cannot have its value read
    // either: one failure is reported for it, the folder's.
    const size_t failedBefore = results.failed.size();
    examine(item.path.c_str(), item.followLink, scratch);
    const bool ownValueFailed = results.failed.size() > failedBefore;
    if (item.followLink) {
      // A path the caller gave may name a single file.
      const int kind = QZPathKind(item.path.c_str());
      if (kind < 0) {
        const int error = errno;
        results.failed.resize(failedBefore);
        results.addFailed(item.path, error);
        return;
      }
      if (kind != kQZEntryFolder) {
        return;
      }
    }
    auto folder = std::make_shared<OpenFolder>(item.path, item.followLink);
    qz::DirectoryReader &reader = folder->reader;
    if (reader.error() != 0) {
      if (ownValueFailed) {
        results.failed.resize(failedBefore);
      }
      results.addFailed(item.path, reader.error());
      return;
    }
    Batch batch{folder, {}, 0};
    const int error = reader.forEach([&](const char *name, QZEntryKind kind) {
      if (stop_.load(std::memory_order_relaxed)) {
        return false;
      }
      if (kind == kQZEntryOther) {
        return true;  // links and special files carry no keywords of their own
      }
      if (kind == kQZEntryFolder) {
        pushFolder(FolderWork{joinPath(item.path, name), false});
        return true;
      }
      batch.names.append(name);
      batch.names.push_back('\0');
      if (++batch.count == kBatchSize) {
        if (!handOff(batch)) {
          examineBatch(batch, scratch);
          deliver(results);
        }
        batch = Batch{folder, {}, 0};
        batch.names.reserve(kBatchSize * 16);
      }
      return true;
    });
    // The last, partial batch is examined here rather than queued.
    examineBatch(batch, scratch);
    if (error != 0) {
      results.addFailed(item.path, error);
    }
  }

  void deliver(Results &results) {
    if (results.empty()) {
      return;
    }
    std::lock_guard lock(callbackMutex_);
    if (stop_.load()) {
      results.clear();
      return;
    }
    const char *bytes = results.bytes.data();
    if (callbacks_.found != nullptr) {
      for (const auto &found : results.found) {
        callbacks_.found(callbacks_.context, bytes + found.path, bytes + found.value,
                         found.valueLength);
      }
    }
    if (callbacks_.failed != nullptr) {
      for (const auto &failed : results.failed) {
        callbacks_.failed(callbacks_.context, bytes + failed.path, failed.error);
      }
    }
    examined_ += results.examined;
    results.clear();
    if (callbacks_.shouldContinue != nullptr &&
        !callbacks_.shouldContinue(callbacks_.context, examined_)) {
      stop_.store(true);
      std::lock_guard queueLock(queueMutex_);
      ready_.notify_all();
    }
  }

  const Selector &selector_;
  const QZFileSearchCallbacks &callbacks_;
  std::mutex queueMutex_;
  std::condition_variable ready_;
  std::deque<FolderWork> folders_;
  std::deque<Batch> batches_;
  size_t pending_ = 0;
  size_t idle_ = 0;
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
    const Selector selector(matcher);
    Walk walk(selector, *callbacks);
    return walk.run(folders, folderCount, threads);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

extern "C" int QZFileSearchWalkFiltered(const char *const *folders, size_t folderCount,
                                        const QZFileSearchFilter *filter,
                                        const QZFileSearchCallbacks *callbacks, unsigned threads) {
  if (folders == nullptr || callbacks == nullptr || filter == nullptr ||
      filter->matches == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    const Selector selector(*filter);
    Walk walk(selector, *callbacks);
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
