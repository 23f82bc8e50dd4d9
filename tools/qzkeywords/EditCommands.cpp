// Editing keywords on many files at once: set, clear, copy, rename and
// merge, and the run through the engine's bulk edits that add and remove
// share with them. The engine edits each file under its item lock; here
// the arguments are checked and what happened is said.

#include "EditCommands.h"

#include "Commands.h"
#include "Output.h"
#include "Tool.h"
#include "keyword_handler/KeywordListStatus.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace qzk {

// Makes the form in which keywords are compared: composed, case-folded, then composed again. "É"
// typed as E plus a combining accent and "é" typed as one letter so get the same key.
// keywordArguments drops duplicates by it and renameInList finds list entries by it; the key is
// not shown to the user or written to files here.
std::string keywordKey(std::string_view utf8) {
  std::string nfc;
  // Text that cannot be normalized is its own key, unfolded, so two such texts match only when
  // their bytes are equal.
  if (!normalizeNFC(utf8, nfc)) {
    return std::string(utf8);
  }
  // Folding can undo the composed form of a few letters: normalized again.
  std::string key;
  // If the folded text cannot be normalized, the composed but unfolded text serves as the key, so
  // letter case then still counts.
  return normalizeNFC(foldCase(nfc), key) ? key : nfc;
}

// Turns command-line texts into keywords, in the order given, and keeps the first spelling of
// those that share a key: "Red", "blue", "red" leave "Red" and "blue". Accepted keywords are
// appended to out, which is not cleared first. On false, out may already hold the keywords before
// the refused one, so callers must not go on with it. On true, a non-empty texts gives at least
// one keyword.
bool keywordArguments(const std::vector<std::string> &texts, std::vector<Keyword> &out) {
  std::set<std::string> seen;
  for (const auto &text : texts) {
    auto string = keywordArgument(text);
    if (!string) {
      return false;
    }
    // The braces matter: their initializers run from left to right, so the UTF-8 text is read from
    // string before the move empties it. In a call with parentheses the order would not be fixed.
    Keyword keyword{qz::toUTF8(string.get()), std::move(string), {}};
    keyword.key = keywordKey(keyword.text);
    keyword.kitDecides = kitDecidesAsKey(keyword.text);
    if (seen.insert(keyword.key).second) {
      out.push_back(std::move(keyword));
    }
  }
  return true;
}

namespace {

// The placeholders are filled in by tr. runEdits picks one of the three for the whole run, and
// printFailure supplies path, keyword and reason to whichever it is.
constexpr std::string_view kCannotChange = "{path}: cannot change its keywords: {reason}";
constexpr std::string_view kCannotAdd = "{path}: cannot add \"{keyword}\": {reason}";
constexpr std::string_view kCannotRemove = "{path}: cannot remove \"{keyword}\": {reason}";

// What the engine's callbacks of one run share.
struct RunContext {
  // onEdited fills in the added counts and the results while the engine runs; runEdits sets the
  // totals from the engine's summary afterwards.
  EditRun run;
  // Whether onEdited stores a result for each file; without it only the counts are gathered.
  bool keep = false;
  std::string_view line;  // the failure line of the edit
  // Tells diagnoseTaggingFailure whether the edit was putting keywords on the file.
  bool adding = false;
  // The caller's exit status. onEdited writes through it without a null check, so it must be set
  // before the engine starts.
  int *status = nullptr;
  // Empty until onProgress first hears of a total above zero.
  std::optional<Progress> bar;
};

// Why the edit of path failed, as a line on stderr.
void printFailure(const RunContext &c, const std::string &path, QZStatus status,
                  const QZEditResult &result) {
  // failedKeyword may be null, and a std::string must not be built from a null pointer.
  const std::string keyword = result.failedKeyword != nullptr ? result.failedKeyword : "";
  // The causes are tried from the most certain to the least: a path that is not UTF-8 and a lack
  // of memory are known from the engine's answer alone, so they are told before the file itself is
  // looked at.
  if (status == kQZStatusInvalidArgument && result.errorNumber == EILSEQ) {
    printError(tr("{path}: the path is not valid UTF-8", {{"path", path}}));
    return;
  }
  if (status == kQZStatusNoMemory) {
    printError(tr(kCannotChange, {{"path", path}, {"reason", reason(ENOMEM)}}));
    return;
  }
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link that leads nowhere still counts as present
  // and goes on to the diagnosis below.
  if (::lstat(path.c_str(), &st) != 0) {
    printError(path + ": " + reason(errno));  // nothing there (any more)
    return;
  }
  std::string why;
  // These two errors concern the lock and not the file, so they get their own words and the file
  // is not diagnosed.
  if (result.errorNumber == EBUSY) {
    why = tr("busy: another program is editing its keywords");
  } else if (result.errorNumber == ENOLCK) {
    why = tr("its keywords cannot be locked for editing");
  } else {
    // The exit status that the diagnosis offers is dropped: a failed file reaches the exit status
    // through run.failed in reportEdits.
    int ignored = kExitOK;
    why = diagnoseTaggingFailure(path, keyword, c.adding, ignored);
  }
  printError(tr(c.line, {{"path", path}, {"keyword", keyword}, {"reason", why}}));
}

// The engine's report on one item, with context the RunContext of runEdits. A null result stands
// for a folder that could not be read; it raises the exit status here and leaves no entry in the
// results. Any other item is counted, and stored when keep is set.
void onEdited(void *context, const char *path, QZStatus status, const QZEditResult *result) {
  auto &c = *static_cast<RunContext *>(context);
  if (result == nullptr) {
    // A folder of the walk that could not be read.
    printError(std::string(path) + ": " + reason(errno));
    *c.status = worse(*c.status, kExitFailed);
    return;
  }
  // A failed edit does not return here: its result is still counted and kept below, so that the
  // JSON output lists the file as failed.
  if (status != kQZStatusOK) {
    printFailure(c, path, status, *result);
  }
  // Counts, for each keyword, the items it was added to; a keyword not seen before starts from
  // zero.
  for (size_t i = 0; i < result->added.count; ++i) {
    ++c.run.added[result->added.strings[i]];
  }
  if (c.keep) {
    FileEditResult kept;
    // A failed file is not shown as changed, whatever its result says.
    kept.changed = status == kQZStatusOK && result->changed;
    kept.failed = status != kQZStatusOK;
    // The strings are copied, so the kept result does not depend on the engine's memory after this
    // callback returns.
    kept.added.assign(result->added.strings, result->added.strings + result->added.count);
    kept.removed.assign(result->removed.strings, result->removed.strings + result->removed.count);
    c.run.results.emplace_back(path, std::move(kept));
  }
}

// Creates the bar at the first call with a total above zero and keeps that total for the bar's
// life; later calls only move it on.
void onProgress(void *context, size_t done, size_t total) {
  auto &c = *static_cast<RunContext *>(context);
  if (total == 0) {
    return;
  }
  if (!c.bar) {
    c.bar.emplace(total, tr("files"));
  }
  c.bar->update(done);
}

// Asked by the engine during the run; true makes it stop, and the summary then says that the run
// was cancelled.
bool onCancelled(void * /*context*/) {
  return interrupted();
}

}  // namespace

// Whether reportEdits will need the result of each file. Callers pass the answer to runEdits as
// keepResults, so that an ordinary run does not store a list nobody prints.
bool resultsShown(bool dryRun) {
  return options().json || dryRun;
}

// Runs one edit over the paths and returns the counts, with the results of each file if
// keepResults is set. The status is raised here only for folders that could not be read; failed
// files are left in run.failed for reportEdits, so a caller must combine both with worse. named is
// reset on every call.
EditRun runEdits(const std::vector<std::string> &paths, const EditScope &scope, const QZEdit &edit,
                 bool keepResults, int &status, NamedFolders &named) {
  named = {};
  // A folder named without either option is noted for a remark after the run. stat follows links,
  // so a link to a folder counts too. For "a.txt docs pics", with docs and pics folders, count
  // becomes 2 and first stays "docs".
  if (!scope.recursive && !scope.folders) {
    for (const auto &path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ++named.count == 1) {
        named.first = path;
      }
    }
  }
  RunContext c;
  c.run.dryRun = (edit.flags & kQZEditDryRun) != 0;
  c.keep = keepResults;
  c.status = &status;
  // A copy that does not replace only adds keywords, so its failures are worded and diagnosed as
  // those of an add.
  const bool copying = edit.kind == kQZEditCopy && (edit.flags & kQZCopyReplace) == 0;
  c.adding = edit.kind == kQZEditAdd || copying;
  // Set, clear, rename and a replacing copy both take away and put on, so their failures get the
  // general line without a keyword.
  c.line = c.adding ? kCannotAdd : edit.kind == kQZEditRemove ? kCannotRemove : kCannotChange;
  std::vector<const char *> pointers;
  // The pointers borrow the strings of paths, which must stay unchanged until QZEditFiles returns.
  pointers.reserve(paths.size());
  for (const auto &path : paths) {
    pointers.push_back(path.c_str());
  }
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  options.recursive = scope.recursive;
  options.withFolders = scope.folders;
  // Order is asked for only when results are kept, since onEdited stores them in the order in
  // which it is called.
  options.ordered = keepResults;
  options.progress = Progress::wanted() ? onProgress : nullptr;
  options.cancelled = onCancelled;
  // The same context goes to the engine twice: here for the progress and cancel callbacks, and as
  // an argument of QZEditFiles for onEdited. It lives on this stack frame, so no callback may run
  // after that call returns.
  options.context = &c;
  QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
  const QZStatus outcome =
      QZEditFiles(pointers.data(), pointers.size(), &edit, &options, onEdited, &c, &summary);
  // The bar is taken off the terminal before any message below is printed.
  if (c.bar) {
    c.bar->clear();
    c.bar.reset();
  }
  // Ends the process, so callers need not handle a run that had no kit.
  if (outcome == kQZStatusNoKit) {
    printError(tr("the keyword component could not be set up"));
    std::exit(kExitFailed);
  }
  // The totals come from the summary and not from the results, so they also hold when no results
  // were kept.
  c.run.files = summary.items;
  c.run.done = summary.done;
  c.run.changed = summary.changed;
  c.run.unchanged = summary.unchanged;
  c.run.failed = summary.failed;
  c.run.interrupted = summary.cancelled;
  // The move is needed because run is a member of c: returning it plainly would copy all the
  // results.
  return std::move(c.run);
}

// Prints what a run did and gives its exit status. With --json everything goes into one object and
// the summary note is left out; otherwise a dry run lists its files and the note follows if
// summaryNote is set. The results printed are those runEdits kept, so it must have been called
// with keepResults from resultsShown.
int reportEdits(const EditRun &run, bool summaryNote, const nlohmann::json &extra) {
  if (options().json) {
    auto files = nlohmann::json::array();
    for (const auto &[path, result] : run.results) {
      nlohmann::json file = {{"changed", result.changed},
                             {"failed", result.failed},
                             {"added", result.added},
                             {"removed", result.removed}};
      putPath(file, path);
      files.push_back(std::move(file));
    }
    nlohmann::json out = {{"files", files},
                          {"summary",
                           {{"files", run.files},
                            {"changed", run.changed},
                            {"unchanged", run.unchanged},
                            {"failed", run.failed},
                            {"dry_run", run.dryRun},
                            {"interrupted", run.interrupted}}}};
    // Without an object in extra nothing is added. Its keys go to the top level and would replace
    // "files" or "summary" if they had the same name.
    if (extra.is_object()) {
      for (const auto &[key, value] : extra.items()) {
        out[key] = value;
      }
    }
    printJSON(out);
  } else if (run.dryRun && !options().quiet) {
    for (const auto &[path, result] : run.results) {
      if (!result.changed) {
        continue;
      }
      // Each change brings its own leading space, as the message has none after the colon: adding
      // red and removing blue gives "would change a.txt: +red -blue".
      std::string line;
      for (const auto &keyword : result.added) {
        line += " +" + keyword;
      }
      for (const auto &keyword : result.removed) {
        line += " -" + keyword;
      }
      // Changed with nothing added or removed means that only the order differs, as when "a, b" is
      // set on a file that holds "b, a".
      if (line.empty()) {
        line = " " + tr("(new order)");
      }
      std::printf("%s\n",
                  tr("would change {path}:{changes}", {{"path", path}, {"changes", line}}).c_str());
    }
  }
  if (summaryNote && !options().json) {
    // One file has its own wording (and, in some languages, so have the
    // counts of it, each 0 or 1).
    const bool one = run.files == 1;
    printNote(tr(run.dryRun ? (one ? "{total} file: {changed} would change, {unchanged} "
                                     "unchanged, {failed} failed"
                                   : "{total} files: {changed} would change, {unchanged} "
                                     "unchanged, {failed} failed")
                 : one      ? "{total} file: {changed} changed, {unchanged} unchanged, {failed} "
                              "failed"
                            : "{total} files: {changed} changed, {unchanged} unchanged, "
                              "{failed} failed",
                 {{"total", std::to_string(run.files)},
                  {"changed", std::to_string(run.changed)},
                  {"unchanged", std::to_string(run.unchanged)},
                  {"failed", std::to_string(run.failed)}}));
  }
  // An interruption outranks failures: the exit status is kExitInterrupted even when some files
  // failed.
  if (run.interrupted) {
    // Each file is done whole or not at all: the jobs look for an
    // interruption only between two files.
    printError(tr("interrupted: {done} of {total} files done, the others untouched",
                  {{"done", std::to_string(run.done)}, {"total", std::to_string(run.files)}}));
    return kExitInterrupted;
  }
  return run.failed > 0 ? kExitFailed : kExitOK;
}

namespace {

struct Arguments {
  std::vector<std::string> keywords;  // -k, or the keywords of merge
  std::vector<std::string> positionals;
  std::vector<std::string> paths;
  // The source file for copy, the old keyword for rename.
  std::string from;
  // The new keyword of rename and merge.
  std::string into;
  bool recursive = false;
  bool folders = false;
  bool dryRun = false;
  bool replace = false;
  bool filesOnly = false;
};

// Runs the edit over the command's files and reports it.
int editCommand(const Arguments &args, QZEdit edit) {
  int status = kExitOK;
  NamedFolders named;
  // The flag is added to those already there, so that the replace flag set by copyCommand
  // survives.
  if (args.dryRun) {
    edit.flags |= kQZEditDryRun;
  }
  const auto run = runEdits(args.paths, {args.recursive, args.folders}, edit,
                            resultsShown(args.dryRun), status, named);
  status = worse(status, reportEdits(run, true));
  // After an interruption the remark on named folders is left out.
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  return status;
}

// Serves both set and clear: an empty keyword list becomes a clear. The set command cannot get
// there by accident, because -k is required and keywordArguments keeps at least one keyword.
int setCommand(const std::vector<Keyword> &keywords, const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  std::vector<const char *> texts;
  for (const auto &keyword : keywords) {
    texts.push_back(keyword.text.c_str());
  }
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = texts.empty() ? kQZEditClear : kQZEditSet;
  // Taken only once texts is complete, since a later push_back could move the array. The edit
  // borrows both texts and the strings in keywords until editCommand returns.
  edit.keywords = texts.data();
  edit.count = texts.size();
  return editCommand(args, edit);
}

// Checks the source before the run, so that a missing or unreadable one gives a single message
// instead of one for each target. A source that can be read but has no keywords passes.
int copyCommand(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  struct stat st {};
  if (::lstat(args.from.c_str(), &st) != 0) {
    printError(args.from + ": " + reason(errno));
    return kExitFailed;
  }
  if (const StoredKeywords source = readStoredKeywords(args.from);
      source.state == StoredKeywords::Unreadable) {
    printError(unreadableKeywords(args.from, source.error));
    return kExitFailed;
  }
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = kQZEditCopy;
  edit.source = args.from.c_str();
  edit.flags = args.replace ? kQZCopyReplace : 0;
  return editCommand(args, edit);
}

// The keyword list's side of a rename: the entries of the olds (by keyword
// key, so that a stored form in other normalization is found) renamed
// after every file is done. Answers the JSON of what happened.
nlohmann::json renameInList(const std::vector<Keyword> &olds, const Keyword &newKeyword,
                            bool dryRun, int &status) {
  std::set<std::string> oldKeys;
  for (const auto &old : olds) {
    oldKeys.insert(old.key);
  }
  // A dry run reads a copy of the list instead of asking the handler, whose creation would set the
  // list up.
  const auto list =
      dryRun ? qz::adopt(QZKeywordListCopyAsSetUp(nullptr)) : handler().getCustomKeywords();
  const auto oldStrings =
      qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  std::vector<std::string> found;
  bool newExists = false;
  // A null list skips the loop, finds nothing and so ends as "unchanged". Entries that are not
  // dictionaries with a string keyword are passed over.
  for (CFIndex i = 0; list && i < CFArrayGetCount(list.get()); ++i) {
    const void *entry = CFArrayGetValueAtIndex(list.get(), i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
      continue;
    }
    const void *keyword = CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), k_KeywordKey);
    if (keyword == nullptr || CFGetTypeID(keyword) != CFStringGetTypeID()) {
      continue;
    }
    const std::string text = qz::toUTF8(static_cast<CFStringRef>(keyword));
    const std::string key = keywordKey(text);
    // The old keys are tested first, so a change of case alone is no merge: for "red" to "Red"
    // both share one key, the entry goes into found and newExists stays false.
    if (oldKeys.count(key) != 0) {
      // The list's own spelling is collected, not the one typed, because the rename below is given
      // these strings.
      CFArrayAppendValue(oldStrings.get(), keyword);
      found.push_back(text);
    } else if (key == newKeyword.key) {
      newExists = true;
    }
  }
  // A single entry already spelled like the new keyword leaves nothing to do.
  const bool same = found.size() == 1 && found.front() == newKeyword.text;
  if (found.empty() || same) {
    return "unchanged";
  }
  // Foretold from what was read. A dry run reports this; a real run replaces it with the answer of
  // the rename.
  std::string outcome = newExists ? "merged" : "renamed";
  if (!dryRun) {
    switch (QZKeywordListRenameKeywords(oldStrings.get(), newKeyword.string.get())) {
    case kQZKeywordListRenamed:
      outcome = "renamed";
      break;
    case kQZKeywordListRenameMerged:
      outcome = "merged";
      break;
    case kQZKeywordListRenameNotFound:
      return "unchanged";
    // An answer not known here is treated as a failure too.
    case kQZKeywordListRenameFailed:
    default:
      printError(tr(
          "cannot rename \"{keyword}\" in the keyword list: {reason}",
          {{"keyword", found.front()}, {"reason", tr("the keyword list could not be written")}}));
      status = worse(status, kExitFailed);
      return "failed";
    }
  }
  // Builds the quoted list for the message: red and blue become "red", "blue", each in its stored
  // spelling.
  std::string names;
  for (const auto &name : found) {
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  }
  const Substitutions words = {{"keywords", names}, {"keyword", newKeyword.text}};
  if (dryRun) {
    printNote(outcome == "renamed"
                  ? tr("your keyword list: {keywords} would become \"{keyword}\"", words)
                  : tr("your keyword list: {keywords} would go into \"{keyword}\"", words));
  } else {
    printNote(outcome == "renamed"
                  ? tr("your keyword list: {keywords} became \"{keyword}\"", words)
                  : tr("your keyword list: {keywords} went into \"{keyword}\"", words));
  }
  return outcome;
}

// Does both rename, with one old keyword, and merge, with several. The engine is given pointers
// into olds and newKeyword, which must outlive the run.
int renameCommand(const std::vector<Keyword> &olds, const Keyword &newKeyword,
                  const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  std::vector<const char *> texts;
  for (const auto &old : olds) {
    texts.push_back(old.text.c_str());
  }
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = kQZEditRename;
  edit.keywords = texts.data();
  edit.count = texts.size();
  edit.newKeyword = newKeyword.text.c_str();
  if (args.dryRun) {
    edit.flags |= kQZEditDryRun;
  }
  // Files first, the list last: while a rename is unfinished (interrupted,
  // killed), the list still offers the old keyword, so it is the old name
  // that is seen and given again, and the run given again finds the files
  // still to do and then renames the entry.
  int status = kExitOK;
  NamedFolders named;
  const auto run = runEdits(args.paths, {args.recursive, args.folders}, edit,
                            resultsShown(args.dryRun), status, named);
  nlohmann::json extra = nlohmann::json::object();
  // The value told under "keyword_list" in the JSON output. Only an interruption or --files-only
  // holds the list back; files that failed do not.
  if (args.filesOnly) {
    extra["keyword_list"] = "skipped";
  } else if (run.interrupted) {
    extra["keyword_list"] = "unchanged";
  } else {
    // Comes before reportEdits, so that its outcome can be part of the JSON and a failure to write
    // the list counts in the exit status.
    extra["keyword_list"] = renameInList(olds, newKeyword, args.dryRun, status);
  }
  status = worse(status, reportEdits(run, true, extra));
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  return status;
}

}  // namespace

// Registers the editing commands. The options are bound to fields of an Arguments that the parser
// fills in after this function has returned, so each callback holds a shared pointer to its own.
// status is captured by reference and must outlive the parsing.
void addEditCommands(CLI::App &app, int &status) {
  const auto recursiveHelp = tr("for a folder, the files below it, at any depth (never *.xmp "
                                "sidecar files; the folders too with --folders)");
  const auto foldersHelp = tr("with -r, edit the folders too: the one named and those below it");
  const auto dryRunHelp = tr("say what would change, change nothing");
  if (buildsCommand("set")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "set", tr("Make the keywords of files exactly these, in this order"));
    // Without allow_extra_args(false) one -k would take the words after it as well: in "set -k red
    // a.jpg" the path would become a keyword.
    cmd->add_option("-k,--keyword", args->keywords, tr("a keyword (give -k once for each)"))
        ->required()
        ->allow_extra_args(false);
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("-n,--dry-run", args->dryRun, dryRunHelp);
    cmd->callback([args, &status] {
      std::vector<Keyword> keywords;
      if (!keywordArguments(args->keywords, keywords)) {
        status = kExitUsage;
        return;
      }
      status = setCommand(keywords, *args);
    });
  }
  if (buildsCommand("clear")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "clear", tr("Remove every keyword from files"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("-n,--dry-run", args->dryRun, dryRunHelp);
    cmd->callback([args, &status] { status = setCommand({}, *args); });
  }
  if (buildsCommand("copy")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "copy", tr("Add the keywords of one file to other files"));
    cmd->add_option("--from", args->from, tr("the file whose keywords are copied"))->required();
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("--replace", args->replace,
                  tr("make the keywords of each file exactly those of the source"));
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("-n,--dry-run", args->dryRun, dryRunHelp);
    cmd->callback([args, &status] { status = copyCommand(*args); });
  }
  if (buildsCommand("rename")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "rename", tr("Rename a keyword on files and in your keyword list"));
    // Positional arguments are filled in the order they are added, so "rename red crimson a.jpg
    // b.jpg" takes two keywords and leaves two paths.
    cmd->add_option("old", args->from, tr("the keyword to rename"))->required();
    cmd->add_option("new", args->into, tr("its new name"))->required();
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("--files-only", args->filesOnly, tr("leave your keyword list as it is"));
    cmd->add_flag("-n,--dry-run", args->dryRun, dryRunHelp);
    cmd->callback([args, &status] {
      std::vector<Keyword> olds;
      std::vector<Keyword> news;
      if (!keywordArguments({args->from}, olds) || !keywordArguments({args->into}, news)) {
        status = kExitUsage;
        return;
      }
      // news has exactly one element here, as keywordArguments returned true for a single text.
      status = renameCommand(olds, news.front(), *args);
    });
  }
  if (buildsCommand("merge")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "merge",
                               tr("Make several keywords one, on files and in your keyword list"));
    // The keywords are options: the positional arguments are all paths, so
    // that no path is ever taken for a keyword.
    cmd->add_option("-k,--keyword", args->keywords,
                    tr("a keyword to merge (give -k once for each)"))
        ->required()
        ->allow_extra_args(false);
    cmd->add_option("--into", args->into, tr("the keyword they become"))->required();
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("--files-only", args->filesOnly, tr("leave your keyword list as it is"));
    cmd->add_flag("-n,--dry-run", args->dryRun, dryRunHelp);
    cmd->callback([args, &status] {
      std::vector<Keyword> olds;
      std::vector<Keyword> news;
      // Old keywords that share a key are reduced to one, so "-k Red -k red" merges a single
      // keyword.
      if (!keywordArguments(args->keywords, olds) || !keywordArguments({args->into}, news)) {
        status = kExitUsage;
        return;
      }
      status = renameCommand(olds, news.front(), *args);
    });
  }
}

}  // namespace qzk
