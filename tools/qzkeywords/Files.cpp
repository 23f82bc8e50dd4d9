// The files a command works on, and why tagging one of them did not happen.
//
// The handler answers only whether an add or a removal took effect. When it
// did not, the file is examined afterwards, without writing anything, for
// the reason a user can act on.

#include "Tool.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"
#include "kit/KeywordValue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

}  // namespace

namespace {

// The tool's side of an item run: the caller's function, and a failure
// (out of memory) kept to be thrown again on the tool's own frames.
struct ItemRun {
  const std::function<void(const char *path, size_t index, size_t total)> &each;
  int &status;
  size_t total = 0;
  std::exception_ptr failure;
};

QZStatus onItem(void *context, const char *path, size_t index) {
  auto &run = *static_cast<ItemRun *>(context);
  try {
    run.each(path, index, run.total);
  } catch (...) {
    run.failure = std::current_exception();
    return kQZStatusCancelled;
  }
  return kQZStatusOK;
}

void onItems(void *context, size_t, size_t total) {
  static_cast<ItemRun *>(context)->total = total;
}

bool onItemFailure(void *context) {
  return static_cast<ItemRun *>(context)->failure != nullptr;
}

void onUnreadableFolder(void *context, const char *path, QZStatus, int errorNumber) {
  auto &run = *static_cast<ItemRun *>(context);
  printError(std::string(path) + ": " + reason(errorNumber));
  run.status = worse(run.status, kExitFailed);
}

}  // namespace

void forEachItem(const std::vector<std::string> &paths, const ItemSelection &selection, int &status,
                 const std::function<void(const char *path, size_t index, size_t total)> &each) {
  std::vector<const char *> texts;
  texts.reserve(paths.size());
  for (const auto &path : paths) {
    texts.push_back(path.c_str());
  }
  ItemRun run{each, status, 0, nullptr};
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  options.recursive = selection.recursive;
  options.withFolders = selection.folders;
  options.withSidecars = selection.sidecars;
  options.ordered = true;
  options.progress = onItems;
  options.cancelled = onItemFailure;
  options.context = &run;
  const QZStatus answer =
      QZRunFiles(texts.data(), texts.size(), &options, onItem, onUnreadableFolder, &run, nullptr);
  if (run.failure) {
    std::rethrow_exception(run.failure);
  }
  if (answer == kQZStatusNoMemory) {
    throw std::bad_alloc();
  }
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
