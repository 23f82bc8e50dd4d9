// Editing the keywords of many files at once through the engine's bulk
// edits: the keyword arguments checked, each file's failure said, and the
// run reported per file under --json and --dry-run, with a summary.
#pragma once

#include "Tool.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "engine/QZEngine.h"

#include <map>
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
  // The kit's own duplicate test (letter case only) finds exactly the
  // stored elements of this key.
  bool kitDecides = false;
};
std::string keywordKey(std::string_view utf8);
// The keyword arguments checked (usage errors printed), duplicates by key
// dropped, the first kept; false when one is refused.
bool keywordArguments(const std::vector<std::string> &texts, std::vector<Keyword> &out);

// What an edit did, or would do, to one file.
struct FileEditResult {
  bool changed = false;
  bool failed = false;
  std::vector<std::string> added;    // keywords added, as stored
  std::vector<std::string> removed;  // keywords taken out, as they were stored
};

// A run of an edit over files: counts, and each file's result (in the
// order of the files) only when the run keeps them.
struct EditRun {
  bool dryRun = false;
  std::vector<std::pair<std::string, FileEditResult>> results;
  size_t files = 0;  // given
  size_t done = 0;   // edited before the run ended (all unless interrupted)
  size_t changed = 0, unchanged = 0, failed = 0;
  bool interrupted = false;
  // Per keyword text, the files it was added to (known unless kQZEditFast).
  std::map<std::string, size_t> added;
};
// Runs edit on the files that paths name (scope as the command line says)
// through the engine, with the progress bar and Ctrl-C between files;
// failures are printed as they come, status worsened for a folder that
// could not be read. keepResults: keep each file's result for reportEdits.
// named: the folders named without -r.
EditRun runEdits(const std::vector<std::string> &paths, const EditScope &scope, const QZEdit &edit,
                 bool keepResults, int &status, NamedFolders &named);
// Whether a run's results are printed, so that runEdits must keep them.
bool resultsShown(bool dryRun);
// Prints what the run changed: under --json {"files": [...], "summary":
// {...}} with extra's members added at the top; with --dry-run a line per
// file that would change; the summary note on stderr when summaryNote.
// Answers the exit status (130 when interrupted, 3 when a file failed).
int reportEdits(const EditRun &run, bool summaryNote, const nlohmann::json &extra = {});

}  // namespace qzk
