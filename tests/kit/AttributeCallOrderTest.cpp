// The exact attribute calls of each keyword attribute operation, in order,
// with their options: the probe written create-only and removed before the
// value is touched by the two writes, removed after the reads by the reading
// operation; every read of the value without following a link; the
// removal's second read inside the same lock.
//
// This binary defines the platform's attribute and lock functions itself, so
// the kit's calls land here first; each one is written down and handed on to
// the real function of the platform layer, on a real file system.
#include "KitFixture.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gCalls;
bool gRecording = false;

template <typename F> F realFunction(const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    fprintf(stderr, "the platform's %s cannot be found\n", name);
    abort();
  }
  return reinterpret_cast<F>(found);
}

void record(std::string call) {
  if (gRecording) {
    gCalls.push_back(std::move(call));
  }
}

std::string optionsText(int options) {
  switch (options) {
  case 0:
    return "";
  case kQZXattrCreate:
    return " create-only";
  case kQZXattrReplace:
    return " replace-only";
  default:
    return " options " + std::to_string(options);
  }
}

}  // namespace

extern "C" {

ssize_t QZGetXattr(const char *path, const char *name, void *value, size_t size) {
  static const auto real = realFunction<decltype(&QZGetXattr)>("QZGetXattr");
  record(std::string("get ") + name + (value == nullptr ? " size" : " value") + " following links");
  return real(path, name, value, size);
}

ssize_t QZLGetXattr(const char *path, const char *name, void *value, size_t size) {
  static const auto real = realFunction<decltype(&QZLGetXattr)>("QZLGetXattr");
  record(std::string("get ") + name + (value == nullptr ? " size" : " value"));
  return real(path, name, value, size);
}

int QZSetXattr(const char *path, const char *name, const void *value, size_t size, int options) {
  static const auto real = realFunction<decltype(&QZSetXattr)>("QZSetXattr");
  record(std::string("set ") + name + " '" + std::string(static_cast<const char *>(value), size) +
         "'" + optionsText(options));
  return real(path, name, value, size, options);
}

int QZRemoveXattr(const char *path, const char *name) {
  static const auto real = realFunction<decltype(&QZRemoveXattr)>("QZRemoveXattr");
  record(std::string("remove ") + name);
  return real(path, name);
}

// The kit locks a file by the identity its reference was made with.
int QZItemLockIdentified(const char *path, uint64_t device, uint64_t inode, int tryOnly) {
  static const auto real = realFunction<decltype(&QZItemLockIdentified)>("QZItemLockIdentified");
  const int lock = real(path, device, inode, tryOnly);
  if (lock >= 0) {
    record("lock");
  }
  return lock;
}

void QZItemUnlock(int lock) {
  static const auto real = realFunction<decltype(&QZItemUnlock)>("QZItemUnlock");
  if (lock >= 0) {
    record("unlock");
  }
  real(lock);
}

}  // extern "C"

namespace qz::test {
namespace {

using Calls = std::vector<std::string>;

enum class Operation { Add, Remove, Read };

struct CallCase {
  const char *name;
  Operation operation;
  std::optional<std::string> before;
  std::string keyword;
  Calls calls;
};

// The probe's pair as the two writing operations make it.
const Calls kProbe = {"set qztempkey 'qztempvalue' create-only", "remove qztempkey"};

Calls join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The reading operation: probe written, value read, probe removed.
Calls reading(bool hasValue) {
  Calls calls = {"set qztempkey 'qztempvalue' create-only", "get QZKeywords size"};
  if (hasValue) {
    calls.push_back("get QZKeywords value");
  }
  calls.push_back("remove qztempkey");
  return calls;
}

const Calls kSized = {"get QZKeywords size", "get QZKeywords value"};

class AKeywordAttributeCall : public KitTest {};

TEST_F(AKeywordAttributeCall, SequenceOfEachOperationIsFixed) {
  const CallCase cases[] = {
      {"add to a file without keywords", Operation::Add, std::nullopt, "Beach",
       join({{"lock"}, kProbe, {"get QZKeywords size", "set QZKeywords 'Beach;'", "unlock"}})},
      {"add to stored keywords", Operation::Add, "Beach;", "Sun",
       join({{"lock"}, kProbe, kSized, {"set QZKeywords 'Beach;Sun;'", "unlock"}})},
      {"add to a value that is not UTF-8", Operation::Add, "\xff;", "Sun",
       join({{"lock"}, kProbe, kSized, {"unlock"}})},
      {"remove one of two", Operation::Remove, "Beach;Sun;", "sun",
       join({{"lock"}, kProbe, kSized, reading(true), {"set QZKeywords 'Beach;'", "unlock"}})},
      {"remove the last keyword", Operation::Remove, "Beach;", "Beach",
       join({{"lock"}, kProbe, kSized, reading(true), {"remove QZKeywords", "unlock"}})},
      {"remove a keyword not stored", Operation::Remove, "Beach;", "Sun",
       join({{"lock"}, kProbe, kSized, reading(true), {"unlock"}})},
      {"remove the empty keyword", Operation::Remove, "Beach;;", "",
       join({{"lock"}, kProbe, kSized, reading(true), {"unlock"}})},
      {"remove from a file without keywords", Operation::Remove, std::nullopt, "Beach",
       join({{"lock"}, kProbe, {"get QZKeywords size", "unlock"}})},
      {"remove from a value that is not UTF-8", Operation::Remove, "\xff;Beach;", "Beach",
       join({{"lock"}, kProbe, kSized, reading(true), {"unlock"}})},
      {"read stored keywords", Operation::Read, "Beach;", "", reading(true)},
      {"read a file without keywords", Operation::Read, std::nullopt, "", reading(false)},
      {"read a zero-byte value", Operation::Read, "", "", reading(false)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.before);
    const FSRef ref = refFor(path);
    const auto keyword = str(c.keyword);
    gCalls.clear();
    gRecording = true;
    switch (c.operation) {
    case Operation::Add:
      (void)AddKeywordToXAttr(ref, keyword.get());
      break;
    case Operation::Remove:
      (void)RemoveKeywordFromXAttr(ref, keyword.get());
      break;
    case Operation::Read:
      (void)elements(GetKeywordsFromXAttr(ref));
      break;
    }
    gRecording = false;
    EXPECT_EQ(gCalls, c.calls);
  }
}

// The entry points make the same calls as the operations they forward to.
TEST_F(AKeywordAttributeCall, EntryPointsMakeTheCallsOfTheStore) {
  const std::string path = file("photo.jpg", "Beach;");
  const FSRef ref = refFor(path);
  gCalls.clear();
  gRecording = true;
  EXPECT_EQ(MarkAsFavorite(ref), 0);
  EXPECT_TRUE(HasKeyword(ref, CFSTR("favorite")));
  EXPECT_EQ(UnmarkAsFavorite(ref), 0);
  gRecording = false;
  EXPECT_EQ(gCalls, join({{"lock"},
                          kProbe,
                          kSized,
                          {"set QZKeywords 'Beach;Favorite;'", "unlock"},
                          reading(true),
                          {"lock"},
                          kProbe,
                          kSized,
                          reading(true),
                          {"set QZKeywords 'Beach;'", "unlock"}}));
}

}  // namespace
}  // namespace qz::test
