// Arbitrary bytes become the keyword preferences file; the store reads them
// the way every query does, and each query runs on the result. Checks that
// the answers agree with one another: every listed keyword is found by name,
// and the filtered lists are no longer than the list of all keywords.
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
QZKeywordHandler *gHandler = nullptr;

CFIndex countOf(const qz::CFRef<CFArrayRef> &list) {
  return list ? CFArrayGetCount(list.get()) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gPrefs = qzfuzz::makeHome("qz-list-fuzz", {qzfuzz::scratchFolder()});
  const std::string noKit = qzfuzz::homeFolder() + "/no-kit";
  std::filesystem::create_directories(noKit);
  // No kit: nothing is written at creation, and the queries read only the file.
  setenv("QZKEYWORDS_ROOT", noKit.c_str(), 1);
  gHandler = QZKeywordHandler::sharedKeywordMarker();
  check(gHandler != nullptr, "no handler");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qzfuzz::writeInput(gPrefs, data, size);
  const auto stored = gHandler->getCustomKeywords();
  const auto viewable = gHandler->viewableKeywords();
  const auto visible = gHandler->visibleKeywords();
  const auto markable = gHandler->markableKeywords();
  check(!stored || CFGetTypeID(stored.get()) == CFArrayGetTypeID(), "stored list is no array");
  check(countOf(visible) <= countOf(viewable), "more visible than viewable");
  check(countOf(markable) <= countOf(viewable), "more markable than viewable");
  check(!viewable || CFArrayGetCount(viewable.get()) > 0, "an empty list answered");

  for (CFIndex i = 0; i < countOf(viewable); ++i) {
    const auto keyword = static_cast<CFStringRef>(CFArrayGetValueAtIndex(viewable.get(), i));
    check(gHandler->isKeywordPresent(keyword), "a listed keyword is not found");
    check(static_cast<bool>(gHandler->infoForKeyword(keyword)), "a listed keyword has no entry");
    check(static_cast<bool>(gHandler->localizedKeywordFor(keyword)), "no localized name");
    gHandler->canKeywordBeDeleted(keyword);
    gHandler->canKeywordBeMarked(keyword);
    gHandler->isKeywordVisible(keyword);
    gHandler->isAlbumIDPresent(keyword);
    gHandler->keywordForAlbumID(keyword);
    gHandler->isKeywordFavorite(keyword);
    if (i >= 8) {
      break;  // a few are enough; the rest repeat the same paths
    }
  }
  // Names the input did not give, and the empty name.
  for (const char *name : {"", "Favorites", "a"}) {
    const auto s = qz::makeString(name);
    gHandler->isKeywordPresent(s.get());
    gHandler->isAlbumIDPresent(s.get());
    gHandler->localizedKeywordFor(s.get());
  }
  return 0;
}
