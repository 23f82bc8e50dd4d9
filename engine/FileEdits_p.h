// The engine's edits of one file, shared by the per-file calls and the bulk
// runs: the keywords checked once, the edit prepared once, then made on
// each file under one hold of its item lock.
#pragma once

#include "corefoundation/CFRef.h"
#include "engine/QZEngine.h"

#include <string>
#include <vector>

namespace qzk::engine {

// A keyword given to an edit: in NFC, with its same-keyword key.
struct EditKeyword {
  std::string text;
  std::string key;
  // The kit's own test (letter case only) finds exactly the stored
  // keywords of this key.
  bool kitDecides = false;
  qz::CFRef<CFStringRef> string;
};

// Checks and normalizes keywords[0..count); duplicates by key are dropped,
// the first kept.
// refused (may be null) gets the keyword refused, as given.
QZStatus prepareKeywords(const char *const *keywords, size_t count, std::vector<EditKeyword> &out,
                         std::string *refused = nullptr);

// The same-keyword key of text.
std::string keywordKey(std::string_view text);

// The status for an errno value.
QZStatus statusForErrno(int errorNumber);

// What an edit did, or would do, to one file.
struct EditOutcome {
  QZStatus status = kQZStatusOK;
  int error = 0;
  bool changed = false;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::string failedKeyword;  // the keyword the failure is about, if one
};

// An edit checked and made ready for any number of files.
class PreparedEdit {
public:
  QZStatus prepare(const QZEdit &edit);
  // After prepare answered kQZStatusInvalidKeyword: the keyword refused.
  const std::string &refused() const { return refused_; }
  // Makes the edit on path; cwd (may be empty) is the current folder the
  // handler's absolute path is made from, taken once for a run.
  EditOutcome run(const char *path, const std::string &cwd) const;
  bool dryRun() const { return dryRun_; }
  // Whether every file's add or removal goes straight to the kit's call
  // (kQZEditFast, and the kit's test decides for every keyword).
  bool direct() const;
  // Whether run needs the keyword handler.
  bool writes() const { return !dryRun_; }

private:
  std::string refused_;
  QZEditKind kind_ = kQZEditAdd;
  bool dryRun_ = false;
  bool fast_ = false;
  std::vector<EditKeyword> keywords_;
  std::vector<std::string> target_;  // set, clear, copy with replace
  EditKeyword newKeyword_;
};

// The current folder, or empty when it cannot be had.
std::string currentFolder();

// Fills result (as far as its size reaches) from an outcome.
QZStatus fillResult(const EditOutcome &outcome, QZEditResult *result);

}  // namespace qzk::engine
