// Editing the keywords of many files at once: the per-file edits (each made
// under one hold of the file's item lock, the lock the kit's writers take)
// and the run over the files that reports them, per file under --json and
// --dry-run, with a summary.
#pragma once

#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qzk {

// A keyword from the command line (NFC, checked) with its matching key.
struct Keyword {
  std::string text;
  qz::CFRef<CFStringRef> string;
  // Equal keys are one keyword on files: the same letters once both are in
  // NFC, without regard to letter case (full case folding).
  std::string key;
};
std::string keywordKey(std::string_view utf8);
// The keyword arguments checked (usage errors printed), duplicates by key
// dropped, the first kept; false when one is refused.
bool keywordArguments(const std::vector<std::string> &texts, std::vector<Keyword> &out);

// What an edit did, or would do, to one file.
struct FileEditResult {
  enum Outcome { Changed, Unchanged, Failed } outcome = Unchanged;
  std::vector<std::string> added;    // keywords added, as stored
  std::vector<std::string> removed;  // keywords taken out, as they were stored
};

// The per-file edits. Each reads the stored value and changes it through
// the handler under one hold of the file's lock; dryRun reads only. A file
// whose value cannot be read is left untouched and reported. Failures are
// printed. Safe to call from several threads at once.
FileEditResult addToFile(const std::string &path, const std::vector<Keyword> &keywords,
                         bool dryRun);
FileEditResult removeFromFile(const std::string &path, const std::vector<Keyword> &keywords,
                              bool dryRun);

// A run of an edit over files: each file's result, in the order given.
struct EditRun {
  bool dryRun = false;
  std::vector<std::pair<std::string, FileEditResult>> results;
  size_t files = 0;  // given; results holds those done
  size_t changed = 0, unchanged = 0, failed = 0;
  bool interrupted = false;
};
// Runs edit on every file (on the file jobs' threads, with the progress bar
// and Ctrl-C between files; each file whole or untouched).
EditRun runEdits(const std::vector<std::string> &files,
                 const std::function<FileEditResult(const std::string &)> &edit, bool dryRun);
// Prints what the run changed: under --json {"files": [...], "summary":
// {...}} with extra's members added at the top; with --dry-run a line per
// file that would change; the summary note on stderr when summaryNote.
// Answers the exit status (130 when interrupted, 3 when a file failed).
int reportEdits(const EditRun &run, bool summaryNote, const nlohmann::json &extra = {});

}  // namespace qzk
