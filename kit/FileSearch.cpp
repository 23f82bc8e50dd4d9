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
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char *kKeywordAttribute = "QZKeywords";
constexpr size_t kBatchSize = 128;
// Subfolders are queued this many at a time (and at the end of their folder).
constexpr size_t kFolderGroup = 16;
constexpr unsigned kMaxThreads = 16;
// The stack of each walking thread but the caller's, as FileSearch.h
// promises the callbacks; sanitizers' instrumentation takes more of it.
#if defined(__SANITIZE_ADDRESS__)
#define QZ_SEARCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_SEARCH_SANITIZED 1
#endif
#endif
#ifdef QZ_SEARCH_SANITIZED
constexpr size_t kHelperStack = 4 * 512 * 1024;
#else
constexpr size_t kHelperStack = 512 * 1024;
#endif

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

// A buffer for values, left uninitialised: most items have no value, and
// their reads write nothing into it, so its memory is never touched.
class ValueBuffer {
public:
  char *data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  // Makes room for size bytes; what it held is lost.
  void reserve(size_t size) {
    if (size > size_) {
      bytes_.reset(new char[size]);
      size_ = size;
    }
  }

private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// Reads a keyword value into buffer (which keeps its size between calls;
// length is the size of the value) through read(into, size), one of the
// platform's attribute reads. A missing attribute, or a file system or item
// without user attributes, is no value, not a failure; so is an item gone
// since its folder was read.
template <typename Read>
ValueRead readKeywordValue(Read &&read, ValueBuffer &buffer, size_t &length, int &error) {
  // Most values fit the one attribute block a file system like ext4 keeps,
  // so one call usually does; a larger value is sized and read again.
  buffer.reserve(4096);
  ssize_t got = read(buffer.data(), buffer.size());
  for (int attempt = 0; got < 0 && attempt < 4 && errno == ERANGE; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      break;
    }
    buffer.reserve(static_cast<size_t>(size) + 1);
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
  ValueBuffer value;
  Results results;
  std::vector<FolderWork> subfolders;
  // The names of the batch a folder is read into, kept from folder to
  // folder (a batch handed to another thread takes its names along).
  std::string names;
};

// The walk's threads: the caller's own and its helpers.
class Walk {
public:
  Walk(const Selector &selector, const QZFileSearchCallbacks &callbacks)
      : selector_(selector), callbacks_(callbacks) {}

  int run(const char *const *folders, size_t count, unsigned threads) {
    if (threads == 0) {
      threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    }
    helpers_.resize(threads - 1);
    for (size_t i = 0; i < count; ++i) {
      if (folders[i] != nullptr) {
        std::lock_guard lock(queueMutex_);
        folders_.push_back(FolderWork{folders[i], true});
        ++pending_;
      }
    }
    // The helpers are all started before the walk: a thread started while
    // others already walk takes longer to be under way, and the walk waits
    // for it.
    for (size_t slot = 0; slot < helpers_.size(); ++slot) {
      startHelper(slot);
    }
    work();
    for (const Helper &helper : helpers_) {
      if (helper.running) {
        pthread_join(helper.thread, nullptr);
      }
    }
    return stop_.load() ? 1 : 0;
  }

private:
  // Starts the helper of slot. Small stacks: the walk needs little, and
  // the C library keeps that many stacks for reuse, where stacks of the
  // default size would be unmapped and mapped again at every walk.
  void startHelper(size_t slot) {
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
      started = pthread_attr_setstacksize(&attributes, kHelperStack) == 0 &&
                pthread_create(&helpers_[slot].thread, &attributes, &Walk::helperMain, this) == 0;
      pthread_attr_destroy(&attributes);
    }
    // One thread fewer when it could not be started: the others do it all.
    helpers_[slot].running = started;
  }

  static void *helperMain(void *walk) {
    static_cast<Walk *>(walk)->work();
    return nullptr;
  }

  // Queues the subfolders met so far, all under one lock: a folder of
  // many subfolders is not read one lock (and one wake-up) a subfolder
  // while every other thread takes and returns work through that lock.
  void pushFolders(std::vector<FolderWork> &group) {
    if (group.empty()) {
      return;
    }
    std::lock_guard lock(queueMutex_);
    for (FolderWork &work : group) {
      folders_.push_back(std::move(work));
    }
    pending_ += group.size();
    if (idle_ > 1 && group.size() > 1) {
      ready_.notify_all();
    } else if (idle_ > 0) {
      ready_.notify_one();
    }
    group.clear();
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
    std::unique_lock lock(queueMutex_);
    for (;;) {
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
      FolderWork folder;
      Batch batch;
      const bool isBatch = !batches_.empty();
      if (isBatch) {
        batch = std::move(batches_.front());
        batches_.pop_front();
      } else {
        folder = std::move(folders_.back());
        folders_.pop_back();
      }
      lock.unlock();
      if (!stop_.load()) {
        if (isBatch) {
          examineBatch(batch, scratch);
        } else {
          readFolder(folder, scratch);
        }
        deliver(scratch.results);
      }
      // The batch lets go of its folder (closing it) outside the lock.
      batch = Batch{};
      lock.lock();
      if (--pending_ == 0) {
        ready_.notify_all();
      }
    }
  }

  // The value of an item given by its path alone (the folders the caller gave).
  void examine(const char *path, bool followLink, Scratch &scratch) {
    record(path, scratch, [&](void *into, size_t size) {
      return followLink ? QZGetXattr(path, kKeywordAttribute, into, size)
                        : QZLGetXattr(path, kKeywordAttribute, into, size);
    });
  }

  // The value of a folder through its open descriptor (no path resolved).
  void examineOpen(int descriptor, const char *path, Scratch &scratch) {
    record(path, scratch, [&](void *into, size_t size) {
      return QZFGetXattr(descriptor, kKeywordAttribute, into, size);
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

  void readFolder(FolderWork &item, Scratch &scratch) {
    Results &results = scratch.results;
    // A folder that cannot be read usually cannot have its value read
    // either: one failure is reported for it, the folder's.
    const size_t failedBefore = results.failed.size();
    if (item.followLink) {
      // A path the caller gave may name a single file.
      examine(item.path.c_str(), true, scratch);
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
    auto folder = std::make_shared<OpenFolder>(std::move(item.path), item.followLink);
    qz::DirectoryReader &reader = folder->reader;
    if (reader.error() != 0) {
      if (!item.followLink) {
        // Its value may still be there to read (the folder may be gone, or
        // the process out of descriptors).
        examine(folder->path.c_str(), false, scratch);
      }
      results.failed.resize(failedBefore);
      results.addFailed(folder->path, reader.error());
      return;
    }
    if (!item.followLink) {
      examineOpen(reader.descriptor(), folder->path.c_str(), scratch);
    }
    const std::string &path = folder->path;
    std::vector<FolderWork> &subfolders = scratch.subfolders;
    Batch batch{folder, std::move(scratch.names), 0};
    batch.names.clear();
    const int error = reader.forEach([&](const char *name, QZEntryKind kind) {
      if (stop_.load(std::memory_order_relaxed)) {
        return false;
      }
      if (kind == kQZEntryOther) {
        return true;  // links and special files carry no keywords of their own
      }
      if (kind == kQZEntryFolder) {
        subfolders.push_back(FolderWork{joinPath(path, name), false});
        if (subfolders.size() == kFolderGroup) {
          pushFolders(subfolders);
        }
        return true;
      }
      batch.names.append(name);
      batch.names.push_back('\0');
      if (++batch.count == kBatchSize) {
        // The subfolders go first, for others to take while this thread
        // examines the batch.
        pushFolders(subfolders);
        if (handOff(batch)) {
          batch = Batch{folder, {}, 0};
          batch.names.reserve(kBatchSize * 16);
        } else {
          examineBatch(batch, scratch);
          deliver(results);
          batch.names.clear();
          batch.count = 0;
        }
      }
      return true;
    });
    pushFolders(subfolders);
    // The last, partial batch is examined here rather than queued.
    examineBatch(batch, scratch);
    scratch.names = std::move(batch.names);
    if (error != 0) {
      results.addFailed(path, error);
    }
  }

  void deliver(Results &results) {
    if (results.empty()) {
      return;
    }
    // With nothing but a count to pass on, a thread does not wait for
    // another's delivery: the count goes with its next one.
    std::unique_lock lock(callbackMutex_, std::defer_lock);
    if (results.found.empty() && results.failed.empty()) {
      if (!lock.try_lock()) {
        return;
      }
    } else {
      lock.lock();
    }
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
  // Folders are taken last in, first out: the walk goes deep before wide,
  // so that few folders wait in the queue.
  std::vector<FolderWork> folders_;
  std::deque<Batch> batches_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  // The helper threads (the caller's is the walk's first).
  struct Helper {
    pthread_t thread{};
    bool running = false;
  };
  std::vector<Helper> helpers_;
  std::mutex callbackMutex_;
  uint64_t examined_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace

extern "C" int QZFileSearchWalk(const char *const *folders, size_t folderCount, CFStringRef keyword,
                                const QZFileSearchCallbacks *callbacks, unsigned threads) {
  if (folders == nullptr || callbacks == nullptr || callbacks->size < sizeof *callbacks) {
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
  if (folders == nullptr || callbacks == nullptr || callbacks->size < sizeof *callbacks ||
      filter == nullptr || filter->size < sizeof *filter || filter->matches == nullptr) {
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
    QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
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
