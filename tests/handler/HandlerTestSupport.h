// What the handler's tests share: a process prepared for its first use of
// the class (its own home folder, the kit root it asks for), a view of the
// instance's fields, conversions between the layer's objects and JSON, and
// Python's plistlib as an independent reader and writer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

// Reads the instance's fields (a friend of the class).
class QZKeywordHandlerTestAccess {
public:
  static CFBundleRef bundle(const QZKeywordHandler &h) { return h.m_pKeywordsBundle; }
  // Whether each of the nine entry-point fields is bound, in field order.
  static std::array<bool, 9> bound(const QZKeywordHandler &h) {
    return {h.m_fpAddKeywordToFile != nullptr,    h.m_fpRemoveKeywordFromFile != nullptr,
            h.m_fpGetKeywordsForFile != nullptr,  h.m_fpMarkAsFavorite != nullptr,
            h.m_fpUnmarkAsFavorite != nullptr,    h.m_fpIsFavorite != nullptr,
            h.m_fpGetDefaultKeywords != nullptr,  h.m_fpGetFilesWithKeyword != nullptr,
            h.m_fpHasKeyword != nullptr};
  }
  // The addresses bound, in field order (null where unbound).
  static std::array<void *, 9> pointers(const QZKeywordHandler &h) {
    return {as(h.m_fpAddKeywordToFile),   as(h.m_fpRemoveKeywordFromFile),
            as(h.m_fpGetKeywordsForFile), as(h.m_fpMarkAsFavorite),
            as(h.m_fpUnmarkAsFavorite),   as(h.m_fpIsFavorite),
            as(h.m_fpGetDefaultKeywords), as(h.m_fpGetFilesWithKeyword),
            as(h.m_fpHasKeyword)};
  }

private:
  template <typename F> static void *as(F f) { return reinterpret_cast<void *>(f); }
};

// The nine names in field order.
inline constexpr const char *kEntryPointNames[9] = {
    "AddKeywordToFile", "RemoveKeywordFromFile", "GetKeywordsForFile",
    "MarkAsFavorite",   "UnmarkAsFavorite",      "IsFavorite",
    "GetDefaultKeywords", "GetFilesWithKeyword", "HasKeyword"};

namespace qz::handlertest {

using nlohmann::json;

enum class Kit {
  Staged,      // the kit bundle the build stages
  SevenNames,  // a kit whose executable exports all but GetDefaultKeywords and GetFilesWithKeyword
  None,        // a root with nothing installed
};

// Prepares this process for its first use of the class: HOME is a fresh
// folder holding Library/Preferences, QZKEYWORDS_ROOT the root of the kit
// asked for. Must be made before anything touches the class.
class HandlerProcess {
public:
  explicit HandlerProcess(Kit kit);
  const std::string &home() const { return home_.path(); }
  std::string prefsPath() const;
  std::string oldPrefsPath() const;
  std::string lockPath() const { return prefsPath() + ".lock"; }
  qz::test::TempDir &scratch() { return scratch_; }

private:
  qz::test::TempDir home_{"handler-home"};
  qz::test::TempDir scratch_{"handler-scratch"};
  qz::test::TempDir emptyRoot_{"handler-nokit"};
};

// The root under which the seven-name kit is staged.
std::string sevenKitRoot();

// Names the host's main bundle as a folder with these .lproj folders (none:
// the host reports no preferred localization) and sets the user's
// languages (LANGUAGE) to languages.
void setHostLanguages(qz::test::TempDir &scratch, const std::vector<std::string> &localizations,
                      const std::string &languages);

CFRef<CFStringRef> str(const std::string &utf8);
std::string text(CFStringRef s);
std::vector<std::string> texts(CFArrayRef array);  // {"<absent>"} for null

// Objects of the layer from JSON (objects, arrays, strings, booleans,
// integers, reals) and back.
CFRef<CFTypeRef> fromJson(const json &value);
json toJson(CFTypeRef value);
CFRef<CFArrayRef> list(const json &entries);

// The file as Python's plistlib reads it, as JSON; nullopt when it cannot.
std::optional<json> plistlibRead(const std::string &path);
// Writes value with plistlib, as "xml" or "binary".
void plistlibWrite(const std::string &path, const json &value, const std::string &format);
// The raw bytes of a file; nullopt when it cannot be read.
std::optional<std::string> fileBytes(const std::string &path);
using qz::test::writeFile;

// The "CustomKeywords" entries of the preferences file as plistlib reads
// them (json() when there is no file or no such key).
json storedEntries(const HandlerProcess &process);
// One stored key of every entry, in order.
std::vector<std::string> storedField(const HandlerProcess &process, const std::string &key);

// A child process with its standard output read through a pipe.
class Child {
public:
  Child(const std::vector<std::string> &argv);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // The next line of output, waiting up to timeoutMs; nullopt on end or time-out.
  std::optional<std::string> readLine(int timeoutMs);
  // Waits for the child's end (killing it after timeoutMs); its exit status.
  int wait(int timeoutMs);

private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace qz::handlertest
