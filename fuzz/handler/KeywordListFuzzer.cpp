// Arbitrary bytes become the keyword preferences file; the store reads them
// the way every query does, and each query runs on the result. Checks that
// the answers agree with one another: every listed keyword is found by name,
// and the filtered lists are no longer than the list of all keywords.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace {

std::string gHome;
std::string gPrefs;
QZKeywordHandler *gHandler = nullptr;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
  }
}

void removeHome() {
  std::error_code ignored;
  std::filesystem::remove_all(gHome, ignored);
}

CFIndex countOf(const qz::CFRef<CFArrayRef> &list) {
  return list ? CFArrayGetCount(list.get()) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = getenv("QZ_TEST_BINARY_DIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/qz-list-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    abort();
  }
  gHome = templ;
  atexit(removeHome);
  std::filesystem::create_directories(gHome + "/Library/Preferences");
  std::filesystem::create_directories(gHome + "/no-kit");
  setenv("HOME", gHome.c_str(), 1);
  // No kit: nothing is written at creation, and the queries read only the file.
  setenv("QZKEYWORDS_ROOT", (gHome + "/no-kit").c_str(), 1);
  gPrefs = gHome + "/Library/Preferences/com.qz.Tessaly.keywords.plist";
  gHandler = QZKeywordHandler::sharedKeywordMarker();
  check(gHandler != nullptr, "no handler");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(gPrefs, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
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
