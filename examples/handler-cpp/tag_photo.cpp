// A C++ host of the keyword handler: tags a photo with keywords, reads them
// back and shows the user's keyword list.
//
//   tag-photo PHOTO KEYWORD...
//
// Exit status: 0 done, 1 a keyword could not be added or read back, 2 bad
// arguments, 4 the kit is not installed.
#include "keyword_handler/QZKeywordHandler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One keyword a line. The stored form ends every keyword with ";", so the
// array read back ends with an empty element: it is not a keyword.
void printKeywords(CFArrayRef keywords) {
  const CFIndex count = keywords != nullptr ? CFArrayGetCount(keywords) : 0;
  for (CFIndex i = 0; i < count; ++i) {
    const auto keyword = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keywords, i));
    if (CFStringGetLength(keyword) > 0) {
      std::printf("%s\n", qz::toUTF8(keyword).c_str());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PHOTO KEYWORD...\n", argv[0]);
    return 2;
  }
  // One handler a process. It binds the kit bundle by name; an install
  // under a root of its own is found while QZKEYWORDS_ROOT names that root.
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  if (handler == nullptr || !handler->isKitBound()) {
    std::fprintf(stderr, "the keywords kit is not installed (is QZKEYWORDS_ROOT set?)\n");
    return 4;
  }

  // Paths and keywords go in as strings; every object the handler hands
  // back is held by a qz::CFRef, which releases it.
  const qz::CFRef<CFStringRef> photo = qz::makeString(argv[1]);
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const qz::CFRef<CFStringRef> keyword = qz::makeString(argv[i]);
    if (!keyword || !QZKeywordHandler::isKeywordStorable(keyword.get())) {
      std::fprintf(stderr, "not a keyword: '%s'\n", argv[i]);
      status = 1;
      continue;
    }
    // True when the photo carries the keyword afterwards (it may have
    // already); on false errno tells why.
    if (!handler->addKeyword_toFile(keyword.get(), photo.get())) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[1], argv[i], std::strerror(errno));
      status = 1;
    } else if (!handler->file_hasKeyword(photo.get(), keyword.get())) {
      std::fprintf(stderr, "%s: %s was not read back\n", argv[1], argv[i]);
      status = 1;
    }
  }

  // The photo's keywords, absent when it has none (errno 0) or cannot be
  // read (errno says why).
  errno = 0;
  const qz::CFRef<CFArrayRef> keywords = handler->keywordsForFile(photo.get());
  if (!keywords && errno != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  printKeywords(keywords.get());

  // The user's keyword list (the kit's factory list until the user edits it).
  const qz::CFRef<CFArrayRef> list = handler->viewableKeywords();
  std::fprintf(stderr, "the keyword list has %ld entries\n",
               static_cast<long>(list ? CFArrayGetCount(list.get()) : 0));
  return status;
}
