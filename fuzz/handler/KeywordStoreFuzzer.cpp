// The keyword list store as a whole: arbitrary bytes become the keyword
// preferences file, then a handler is made on it as a host makes one (the
// kit bound, the keyword list set up), queried, and edited. Checks that a
// stored list is never lost by creation, that an edit reported done is in
// the file, and that an added keyword can be removed again.
#include "FuzzHome.h"
#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <cstdint>
#include <filesystem>
#include <stdlib.h>
#include <string>

namespace {

using qzfuzz::check;

std::string gPrefs;
QZKeywordHandler *gShared = nullptr;

// An empty preferences folder, then the input as the preferences file.
void writePrefs(const uint8_t *data, size_t size) {
  std::error_code ignored;
  const auto folder = std::filesystem::path(gPrefs).parent_path();
  for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  check(qzfuzz::writeInput(gPrefs, data, size), "the preferences file cannot be written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Every edit is an atomic, synced write: a home in memory (tmpfs) keeps
  // the run fast; else one under the build tree.
  gPrefs = qzfuzz::makeHome("qz-store-fuzz", {"/dev/shm", qzfuzz::scratchFolder()});
  // The kit this build stages, with its factory list; no session bus, so
  // nothing is posted anywhere.
  const char *root = getenv("QZ_STAGING_ROOT");
  setenv("QZKEYWORDS_ROOT", root != nullptr ? root : QZ_FUZZ_STAGING_ROOT, 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The shared instance loads the kit's executable once, for the whole run;
  // the instances made for each input find it loaded and never unload it.
  gShared = QZKeywordHandler::sharedKeywordMarker();
  check(gShared != nullptr, "no handler");
  check(static_cast<bool>(gShared->defaultKeywords()), "the staged kit has no factory list");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  writePrefs(data, size);
  const bool storedBefore = static_cast<bool>(gShared->getCustomKeywords());

  auto *handler = new QZKeywordHandler();
  handler->initFunctionPointers();
  handler->initDefaultKeywordList();
  check(!storedBefore || handler->getCustomKeywords(), "creation lost the stored list");

  // A query, on whatever the list now is.
  const auto viewable = handler->viewableKeywords();
  if (viewable) {
    const auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(viewable.get(), 0));
    check(handler->isKeywordPresent(first), "a listed keyword is not found");
    check(static_cast<bool>(handler->infoForKeyword(first)), "a listed keyword has no entry");
  }

  // An edit, and its undoing.
  const auto added = qz::makeString("Fuzz Added \xC3\xA9");
  const auto album = qz::makeString("album.fuzz");
  if (handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
          added.get(), album.get(), true, true, true, nullptr)) {
    check(handler->isKeywordPresent(added.get()), "an added keyword is not found");
    check(gShared->isKeywordPresent(added.get()), "an added keyword is not in the file");
    check(handler->removeKeyword(added.get()), "an added keyword cannot be removed");
    check(!handler->isKeywordPresent(added.get()), "a removed keyword is still found");
  }
  handler->setVisible_forKeyword(false, added.get());
  handler->dealloc();
  return 0;
}
