// Messages of the tool, translated through its main bundle's "Localized"
// strings table, and the checks of command-line text.

#include "Tool.h"
#include "corefoundation/CFBundle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qzk {

Options &options() {
  static Options instance;
  return instance;
}

int worse(int a, int b) {
  if (a == kExitInterrupted || b == kExitInterrupted) {
    return kExitInterrupted;
  }
  return a > b ? a : b;
}

namespace {
bool translationDeferred = false;
}  // namespace

void deferTranslation(bool deferred) {
  translationDeferred = deferred;
}

std::string tr(std::string_view key, Substitutions arguments) {
  std::string text(key);
  if (translationDeferred && arguments.size() == 0) {
    return text;
  }
  if (CFBundleRef bundle = CFBundleGetMainBundle()) {
    const auto keyString = qz::makeString(key);
    const auto translated = qz::adopt(
        CFBundleCopyLocalizedString(bundle, keyString.get(), nullptr, CFSTR("Localized")));
    bool ok = false;
    std::string utf8 = qz::toUTF8(translated.get(), &ok);
    if (ok && !utf8.empty()) {
      text = std::move(utf8);
    }
  }
  if (arguments.size() == 0) {
    return text;
  }
  // One pass over the translated text: what an argument brings in is copied
  // as it is, never searched for placeholders itself.
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const size_t close = text.find('}', i + 1);
      if (close != std::string::npos) {
        const std::string_view name(text.data() + i + 1, close - i - 1);
        bool replaced = false;
        for (const auto &[argument, value] : arguments) {
          if (argument == name) {
            out.append(value);
            replaced = true;
            break;
          }
        }
        if (replaced) {
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

void printError(const std::string &text) {
  const auto lock = lockOutput();
  if (Progress *progress = Progress::current()) {
    progress->clear();
  }
  std::fprintf(stderr, "qzkeywords: %s\n", text.c_str());
}

void printNote(const std::string &text) {
  if (!options().quiet) {
    printError(text);
  }
}

std::string reason(int errorNumber) {
  switch (errorNumber) {
  case EACCES:
  case EPERM:
    return tr("permission denied");
  case ENOENT:
    return tr("no such file or directory");
  case ENOTDIR:
    return tr("not a directory");
  case ENOSPC:
  case E2BIG:
    return tr("no space for the attribute");
  case EROFS:
    return tr("read-only file system");
  case ENOTSUP:
    return tr("the file system does not support extended attributes");
  case ELOOP:
    return tr("too many levels of symbolic links");
  case EILSEQ:
    return tr("not UTF-8");
  case EMFILE:
  case ENFILE:
    return tr("too many open files");
  case ENOMEM:
    return tr("out of memory");
  default: {
    // Failures may be reported while the search's threads are running.
    char buffer[256];
    return ::strerror_r(errorNumber, buffer, sizeof buffer);  // the GNU form: returns the text
  }
  }
}

qz::CFRef<CFStringRef> textArgument(const std::string &text, std::string_view what) {
  auto string = qz::makeString(text);
  if (!string) {
    printError(tr("{what} is not valid UTF-8 text", {{"what", what}}));
  }
  return string;
}

qz::CFRef<CFStringRef> keywordArgument(const std::string &text) {
  // The keyword attribute has no escaping: a ";" would store two keywords
  // that no later removal finds as one; control characters have no place
  // in a keyword either. (A keyword too long for the attribute is refused
  // by the edit, with the file named.)
  QZKeywordProblem problem = kQZKeywordFine;
  if (QZKeywordCheck(text.c_str(), &problem) == kQZStatusNoMemory) {
    problem = kQZKeywordFine;  // the making of the string below says it
  }
  switch (problem) {
  case kQZKeywordNotUTF8:
    printError(tr("the keyword is not valid UTF-8 text"));
    return {};
  case kQZKeywordEmpty:
    printError(tr("the keyword is empty"));
    return {};
  case kQZKeywordHasSeparator:
    printError(tr("the keyword contains \";\", which separates keywords"));
    return {};
  case kQZKeywordHasControl:
    printError(tr("the keyword contains a control character"));
    return {};
  case kQZKeywordTooLong:
  case kQZKeywordFine:
    break;
  }
  return qz::makeString(nfcOf(text));
}

qz::CFRef<CFStringRef> pathArgument(const std::string &path) {
  auto string = qz::makeString(path);
  if (!string) {
    printError(tr("{path}: the path is not valid UTF-8", {{"path", path}}));
  }
  return string;
}

qz::CFRef<CFStringRef> albumIDForKeyword(const std::string &keyword) {
  char *id = nullptr;
  if (QZListCopyAlbumID(keyword.c_str(), &id) != kQZStatusOK) {
    return {};
  }
  auto string = qz::makeString(id);
  QZFree(id);
  return string;
}

std::string nfcOf(const std::string &text) {
  char *nfc = nullptr;
  if (QZTextCopyNFC(text.c_str(), &nfc) != kQZStatusOK) {
    return text;
  }
  std::string out = nfc;
  QZFree(nfc);
  return out;
}

}  // namespace qzk
