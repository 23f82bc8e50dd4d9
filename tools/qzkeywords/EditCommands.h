// Editing the keywords of many files at once: the per-file edits (each made
// under one hold of the file's item lock, the lock the kit's writers take)
// and the run over the files that reports them, per file under --json and
// --dry-run, with a summary.
#pragma once

#include "Tool.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <functional>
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
  // stored elements of this key (engine/KitMatch_p.h).
  bool kitDecides = false;
};
std::string keywordKey(std::string_view utf8);
// The keyword arguments checked (usage errors printed), duplicates by key
// dropped, the first kept; false when one is refused.
bool keywordArguments(const std::vector<std::string> &texts, std::vector<Keyword> &out);

// What an edit did, or would do, to one file.
struct FileEditResult {
  // Done: the handler made the edit; whether the file had to change is not
  // known (nothing was read to tell).
  enum Outcome { Changed, Unchanged, Failed, Done } outcome = Unchanged;
  std::vector<std::string> added;    // keywords added, as stored
  std::vector<std::string> removed;  // keywords taken out, as they were stored
};

// How an add or a removal goes about a file.
enum class EditWay {
  // Reads the stored value itself under the file's lock, then changes it
  // through the handler: what was added or removed is known, and stored
  // forms in other normalizations are found.
  Careful,
  // Straight to the handler, which tests and writes under the lock it takes
  // itself; only where every keyword's kitDecides holds and nothing needs
  // to know what changed. The outcome is Done.
  Direct,
};
// The way for these keywords: Direct when allowed and every keyword's
// kitDecides holds.
EditWay editWayFor(const std::vector<Keyword> &keywords, bool directAllowed);

// The per-file edits. Each reads the stored value and changes it through
// the handler under one hold of the file's lock, or goes straight to the
// handler (EditWay::Direct); dryRun reads only. A file whose value cannot
// be read is left untouched and reported. Failures are printed. Safe to
// call from several threads at once.
FileEditResult addToFile(const char *path, const std::vector<Keyword> &keywords, bool dryRun,
                         EditWay way = EditWay::Careful);
FileEditResult removeFromFile(const char *path, const std::vector<Keyword> &keywords, bool dryRun,
                              EditWay way = EditWay::Careful);

// A run of an edit over files: counts, and each file's result (in the
// order given) only when the run keeps them.
struct EditRun {
  bool dryRun = false;
  std::vector<std::pair<std::string, FileEditResult>> results;
  size_t files = 0;  // given
  size_t done = 0;   // edited before the run ended (all unless interrupted)
  size_t changed = 0, unchanged = 0, failed = 0;
  bool interrupted = false;
  // Per keyword text, the files it was added to (known from careful edits).
  std::map<std::string, size_t> added;
};
// Runs edit on every file of the list (on the file jobs' threads, with the
// progress bar and Ctrl-C between files; each file whole or untouched).
// keepResults: keep each file's result for reportEdits (always under
// --json and --dry-run, which print them). meanwhile, when given, runs on
// the calling thread while the files are edited.
EditRun runEdits(const PathList &files, const std::function<FileEditResult(const char *)> &edit,
                 bool dryRun, bool keepResults, const std::function<void()> &meanwhile = {});
// Whether a run's results are printed, so that runEdits must keep them.
bool resultsShown(bool dryRun);
// Prints what the run changed: under --json {"files": [...], "summary":
// {...}} with extra's members added at the top; with --dry-run a line per
// file that would change; the summary note on stderr when summaryNote.
// Answers the exit status (130 when interrupted, 3 when a file failed).
int reportEdits(const EditRun &run, bool summaryNote, const nlohmann::json &extra = {});

}  // namespace qzk
