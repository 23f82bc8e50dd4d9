// Editing keywords on many files at once: set, clear, copy, rename and
// merge, and the per-file edits that add and remove share with them.
//
// Every edit of a file holds the file's item lock (the lock the kit's
// writers take, which they re-enter) from its read of the stored value to
// its last write, so that the test of what the file carries and the change
// made from it are one step for every other writer. The stored value is
// matched by keyword key: NFC and full case folding, so that a keyword
// written by another program in decomposed form is the same keyword.

#include "EditCommands.h"

#include "Commands.h"
#include "FileJobs.h"
#include "Output.h"
#include "Tool.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"
#include "keyword_handler/KeywordListStatus.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace qzk {

std::string keywordKey(std::string_view utf8) {
  std::string nfc;
  if (!normalizeNFC(utf8, nfc)) {
    return std::string(utf8);
  }
  // Folding can undo the composed form of a few letters: normalized again.
  std::string key;
  return normalizeNFC(foldCase(nfc), key) ? key : nfc;
}

bool keywordArguments(const std::vector<std::string> &texts, std::vector<Keyword> &out) {
  std::set<std::string> seen;
  for (const auto &text : texts) {
    auto string = keywordArgument(text);
    if (!string) {
      return false;
    }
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

constexpr const char *kKeywordAttribute = "QZKeywords";

// The stored value of a file as its pieces (split at every ";", the empty
// piece after a final ";" included).
struct Value {
  StoredKeywords stored;
  std::vector<std::string> pieces;

  // The keywords: the pieces that are not empty.
  std::vector<std::string> keywords() const {
    std::vector<std::string> out;
    for (const auto &piece : pieces) {
      if (!piece.empty()) {
        out.push_back(piece);
      }
    }
    return out;
  }
  bool carries(const std::string &key) const {
    return std::any_of(pieces.begin(), pieces.end(), [&](const std::string &piece) {
      return !piece.empty() && keywordKey(piece) == key;
    });
  }
};

Value readValue(const std::string &path) {
  Value value;
  value.stored = readStoredKeywords(path);
  if (value.stored.state == StoredKeywords::Text) {
    value.pieces = qz::stringsOf(value.stored.elements.get());
  }
  return value;
}

// One file's edit: its path for the handler, its lock, and the failure line
// of the edit it makes.
class FileEdit {
public:
  // line: the key of the failure line, with {path}, {keyword} and {reason}.
  FileEdit(const std::string &path, std::string_view line, std::string keyword = {})
      : path_(path), line_(line), keyword_(std::move(keyword)) {}

  // Whether the edit may go on: the path is text the handler takes, and
  // (unless dryRun) the file's lock is held, or (for a dry run) there is
  // something at the path. Nothing is looked up twice: whether the item
  // exists is asked only after the lock could not be had.
  bool begin(bool dryRun, bool lock = true) {
    string_ = qz::makeString(absoluteForHandler(path_));
    if (!string_ || !qz::makeString(path_)) {
      printError(tr("{path}: the path is not valid UTF-8", {{"path", path_}}));
      return false;
    }
    if (dryRun) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) != 0) {
        printError(path_ + ": " + reason(errno));
        return false;
      }
      return true;
    }
    if (!lock) {
      return true;
    }
    errno = 0;
    lock_ = qz::ItemLock::path(path_.c_str());
    if (!lock_) {
      return failLock(errno);
    }
    return true;
  }

  // The stored value; false, with the failure said, when it cannot be read
  // (it is then left as it is).
  bool read(Value &value) {
    value = readValue(path_);
    if (value.stored.state == StoredKeywords::Unreadable) {
      fail(unreadableForTagging(value.stored.error));
      return false;
    }
    return true;
  }

  bool add(const std::string &keyword) {
    const auto string = qz::makeString(keyword);
    return add(keyword, string.get());
  }
  bool add(const std::string &keyword, CFStringRef string) {
    if (handler().addKeyword_toFile(string, string_.get())) {
      return true;
    }
    return failTagging(keyword, true);
  }
  // The keyword added unless the handler's test or carries finds it, both
  // asked of one reading under the lock the handler takes.
  // A failure is said as begin() would have said it had it taken the lock
  // itself (nothing there, the lock busy or not to be had), else as the
  // handler's other failures are.
  bool addUnlessCarried(const Keyword &keyword, bool (*carries)(CFArrayRef, void *),
                        void *context) {
    errno = 0;
    if (handler().addKeyword_toFile_unlessCarried(keyword.string.get(), string_.get(), carries,
                                                  context, nullptr)) {
      return true;
    }
    const int error = errno;
    struct stat st {};
    if (error == EBUSY || error == ENOLCK) {
      return failLock(error);
    }
    if (::stat(path_.c_str(), &st) != 0) {
      return failLock(errno);  // what the lock's look-up of the item met
    }
    return failTagging(keyword.text, true);
  }
  bool remove(const std::string &keyword) {
    const auto string = qz::makeString(keyword);
    return remove(keyword, string.get());
  }
  bool remove(const std::string &keyword, CFStringRef string) {
    if (handler().removeKeyword_fromFile(string, string_.get())) {
      return true;
    }
    return failTagging(keyword, false);
  }
  // The failure line names this keyword from now on.
  void about(const std::string &keyword) { keyword_ = keyword; }
  // The whole value written in one step (nothing in between to lose when
  // the process is killed), or the attribute removed for no pieces.
  bool write(const std::vector<std::string> &pieces) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      text += (i == 0 ? "" : ";") + pieces[i];
    }
    const int result =
        text.empty() ? QZRemoveXattr(path_.c_str(), kKeywordAttribute)
                     : QZSetXattr(path_.c_str(), kKeywordAttribute, text.data(), text.size(), 0);
    if (result != 0 && !(text.empty() && errno == ENODATA)) {
      fail(reason(errno));
      return false;
    }
    return true;
  }

  bool fail(const std::string &why) {
    printError(tr(line_, {{"path", path_}, {"keyword", keyword_}, {"reason", why}}));
    return false;
  }

private:
  // The lock of the file could not be had (error as the lock sets it).
  bool failLock(int error) {
    struct stat st {};
    if (error == ENOENT && ::lstat(path_.c_str(), &st) != 0) {
      printError(path_ + ": " + reason(errno));  // nothing there at all
      return false;
    }
    return fail(error == EBUSY    ? tr("busy: another program is editing its keywords")
                : error == ENOLCK ? tr("its keywords cannot be locked for editing")
                                  : reason(error));
  }

  bool failTagging(const std::string &keyword, bool adding) {
    int status = kExitOK;
    const std::string why = diagnoseTaggingFailure(path_, keyword, adding, status);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
      printError(path_ + ": " + reason(errno));  // nothing there (any more)
      return false;
    }
    return fail(why);
  }

  std::string path_;
  std::string_view line_;
  std::string keyword_;
  qz::CFRef<CFStringRef> string_;
  qz::ItemLock lock_;
};

constexpr std::string_view kCannotChange = "{path}: cannot change its keywords: {reason}";
constexpr std::string_view kCannotAdd = "{path}: cannot add \"{keyword}\": {reason}";
constexpr std::string_view kCannotRemove = "{path}: cannot remove \"{keyword}\": {reason}";

FileEditResult failed(FileEditResult result) {
  result.outcome = FileEditResult::Failed;
  return result;
}

FileEditResult finished(FileEditResult result) {
  result.outcome = result.added.empty() && result.removed.empty() ? FileEditResult::Unchanged
                                                                  : FileEditResult::Changed;
  return result;
}

// The file's keywords become exactly target (keys distinct), in its order:
// through the handler's removals and additions, under the file's lock.
// Keywords the file already carries as target begins are kept; from the
// first difference on, the stored keywords are removed and the rest of
// target added in order.
FileEditResult setOnFile(const std::string &path, const std::vector<std::string> &target,
                         bool dryRun) {
  FileEditResult result;
  FileEdit edit(path, kCannotChange);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return failed(result);
  }
  const auto before = value.keywords();
  for (const auto &keyword : before) {
    if (std::find(target.begin(), target.end(), keyword) == target.end()) {
      result.removed.push_back(keyword);
    }
  }
  for (const auto &keyword : target) {
    if (std::find(before.begin(), before.end(), keyword) == before.end()) {
      result.added.push_back(keyword);
    }
  }
  const bool changed = before != target || (target.empty() && !value.pieces.empty());
  if (!changed) {
    return finished(result);
  }
  if (!dryRun) {
    // Each removal takes out every stored form of the keyword, perhaps one
    // of those kept: the common beginning is found again after each.
    size_t kept = 0;
    for (size_t round = 0; round <= before.size(); ++round) {
      const auto now = value.keywords();
      kept = 0;
      while (kept < now.size() && kept < target.size() && now[kept] == target[kept]) {
        ++kept;
      }
      if (kept == now.size()) {
        break;
      }
      if (!edit.remove(now[kept]) || !edit.read(value)) {
        return failed(result);
      }
    }
    for (size_t i = kept; i < target.size(); ++i) {
      if (!edit.add(target[i])) {
        return failed(result);
      }
    }
    // Empty pieces (written by another program) are no keywords the kit
    // removes: a value left with nothing else goes.
    if (target.empty()) {
      if (!edit.read(value)) {
        return failed(result);
      }
      if (!value.pieces.empty() && value.keywords().empty() && !edit.write({})) {
        return failed(result);
      }
    }
  }
  // A change of order alone is a change too.
  result.outcome = FileEditResult::Changed;
  return result;
}

// Every keyword of olds the file carries becomes newKeyword at the place of
// the first of them; where the file carries newKeyword already (and not as
// one of olds), the olds just go. Written in one step.
FileEditResult renameOnFile(const std::string &path, const std::vector<Keyword> &olds,
                            const Keyword &newKeyword, bool dryRun) {
  FileEditResult result;
  FileEdit edit(path, kCannotChange);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return failed(result);
  }
  std::set<std::string> oldKeys;
  for (const auto &old : olds) {
    oldKeys.insert(old.key);
  }
  bool hasNew = false;
  bool hasOld = false;
  for (const auto &piece : value.pieces) {
    if (piece.empty()) {
      continue;
    }
    const std::string key = keywordKey(piece);
    hasOld = hasOld || oldKeys.count(key) != 0;
    hasNew = hasNew || (key == newKeyword.key && oldKeys.count(key) == 0);
  }
  if (!hasOld) {
    return finished(result);
  }
  std::vector<std::string> pieces;
  bool placed = hasNew;
  for (const auto &piece : value.pieces) {
    if (piece.empty() || oldKeys.count(keywordKey(piece)) == 0) {
      pieces.push_back(piece);
      continue;
    }
    if (!placed) {
      pieces.push_back(newKeyword.text);
      placed = true;
      if (piece == newKeyword.text) {
        continue;  // already as it should be
      }
      result.added.push_back(newKeyword.text);
    }
    result.removed.push_back(piece);
  }
  if (pieces == value.pieces) {
    return finished(result);
  }
  if (!dryRun && !edit.write(pieces)) {
    return failed(result);
  }
  result.outcome = FileEditResult::Changed;
  return result;
}

}  // namespace

EditWay editWayFor(const std::vector<Keyword> &keywords, bool directAllowed) {
  const bool all = std::all_of(keywords.begin(), keywords.end(),
                               [](const Keyword &keyword) { return keyword.kitDecides; });
  return directAllowed && all ? EditWay::Direct : EditWay::Careful;
}

namespace {

// Straight to the handler: its test, under the lock it takes, finds the
// keyword exactly where the keyword key would (kitDecides), and what is
// not found there is added (or what is found removed, every occurrence).
FileEditResult directEdit(const char *path, const std::vector<Keyword> &keywords, bool adding) {
  FileEditResult result;
  FileEdit edit(path, adding ? kCannotAdd : kCannotRemove);
  if (!edit.begin(false, false)) {
    return failed(result);
  }
  for (const auto &keyword : keywords) {
    edit.about(keyword.text);
    if (adding ? !edit.add(keyword.text, keyword.string.get())
               : !edit.remove(keyword.text, keyword.string.get())) {
      return failed(result);
    }
  }
  result.outcome = FileEditResult::Done;
  return result;
}

// One keyword added with the keyword key's test: the handler's own test
// and this one are asked of one reading of the file, under the one hold of
// the file's lock that the handler's write is made in.
FileEditResult addOneToFile(const char *path, const Keyword &keyword) {
  FileEditResult result;
  FileEdit edit(path, kCannotAdd, keyword.text);
  if (!edit.begin(false, false)) {
    return failed(result);
  }
  struct Test {
    const Keyword &keyword;
    bool carried = false;
  } test{keyword};
  const auto carries = [](CFArrayRef stored, void *context) {
    auto &t = *static_cast<Test *>(context);
    for (const auto &piece : qz::stringsOf(stored)) {
      if (!piece.empty() && keywordKey(piece) == t.keyword.key) {
        t.carried = true;
        break;
      }
    }
    return t.carried;
  };
  if (!edit.addUnlessCarried(keyword, carries, &test)) {
    return failed(result);
  }
  if (!test.carried) {
    result.added.push_back(keyword.text);
  }
  return finished(result);
}

}  // namespace

FileEditResult addToFile(const char *path, const std::vector<Keyword> &keywords, bool dryRun,
                         EditWay way) {
  if (way == EditWay::Direct && !dryRun) {
    return directEdit(path, keywords, true);
  }
  if (keywords.size() == 1 && !dryRun) {
    return addOneToFile(path, keywords.front());
  }
  FileEditResult result;
  const std::string first = keywords.empty() ? std::string() : keywords.front().text;
  FileEdit edit(path, kCannotAdd, first);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return failed(result);
  }
  std::set<std::string> carried;
  for (const auto &keyword : value.keywords()) {
    carried.insert(keywordKey(keyword));
  }
  for (const auto &keyword : keywords) {
    // The handler's own test ignores letter case only; this one, under the
    // same hold of the lock (which the handler's re-enters), also finds a
    // stored form in another Unicode normalization.
    if (!carried.insert(keyword.key).second) {
      continue;
    }
    if (!dryRun) {
      edit.about(keyword.text);
      if (!edit.add(keyword.text, keyword.string.get())) {
        return failed(result);
      }
    }
    result.added.push_back(keyword.text);
  }
  return finished(result);
}

FileEditResult removeFromFile(const char *path, const std::vector<Keyword> &keywords, bool dryRun,
                              EditWay way) {
  if (way == EditWay::Direct && !dryRun) {
    return directEdit(path, keywords, false);
  }
  FileEditResult result;
  const std::string first = keywords.empty() ? std::string() : keywords.front().text;
  FileEdit edit(path, kCannotRemove, first);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return failed(result);
  }
  for (const auto &keyword : keywords) {
    // Each stored form of the keyword (letter case, normalization) is
    // removed by its own text, which the kit finds.
    std::vector<std::string> forms;
    for (const auto &piece : value.keywords()) {
      if (keywordKey(piece) == keyword.key &&
          std::find(forms.begin(), forms.end(), piece) == forms.end()) {
        forms.push_back(piece);
      }
    }
    for (const auto &form : forms) {
      if (!dryRun) {
        edit.about(keyword.text);
        if (!edit.remove(form)) {
          return failed(result);
        }
      }
      result.removed.push_back(form);
    }
  }
  return finished(result);
}

bool resultsShown(bool dryRun) {
  return options().json || dryRun;
}

EditRun runEdits(const PathList &files, const std::function<FileEditResult(const char *)> &edit,
                 bool dryRun, bool keepResults, const std::function<void()> &meanwhile) {
  EditRun run;
  run.dryRun = dryRun;
  run.files = files.size();
  // Kept only when they will be printed: a run over a million files
  // otherwise holds nothing per file beyond its path.
  std::vector<std::optional<FileEditResult>> results(keepResults ? files.size() : 0);
  std::mutex addedMutex;
  const FileJobSummary summary = runIndexedJobs(
      files.size(), tr("files"),
      [&](size_t i) {
        // An item a folder's listing named is locked first by the identity
        // listed, when that lock is free: the reference the edit then makes
        // under the hold needs no second look at the item. Should the path name
        // another item by now, the edit takes that one's lock as it always does.
        qz::ItemLock listedLock;
        if (const ListedIdentity &listed = files.listed(i); !dryRun && listed.inode != 0) {
          listedLock = qz::ItemLock::tryIdentified(files[i], listed.device, listed.inode);
        }
        FileEditResult result;
        try {
          result = edit(files[i]);
        } catch (const std::bad_alloc &) {
          refillMemoryReserve();
          result = FileEditResult{};
          result.outcome = FileEditResult::Failed;
          try {
            printError(tr("{path}: cannot change its keywords: {reason}",
                          {{"path", files.view(i)}, {"reason", reason(ENOMEM)}}));
          } catch (...) {
            // No memory even to say so: the summary counts the file.
          }
        }
        const FileOutcome outcome = result.outcome == FileEditResult::Failed ? FileOutcome::Failed
                                    : result.outcome == FileEditResult::Unchanged
                                        ? FileOutcome::Unchanged
                                        : FileOutcome::Changed;
        if (!result.added.empty()) {
          const std::lock_guard<std::mutex> guard(addedMutex);
          for (const auto &keyword : result.added) {
            ++run.added[keyword];
          }
        }
        if (keepResults) {
          results[i] = std::move(result);
        }
        return outcome;
      },
      meanwhile);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      run.results.emplace_back(files.view(i), std::move(*results[i]));
    }
  }
  run.done = summary.done;
  run.changed = summary.changed;
  run.unchanged = summary.unchanged;
  run.failed = summary.failed;
  run.interrupted = summary.interrupted;
  return run;
}

int reportEdits(const EditRun &run, bool summaryNote, const nlohmann::json &extra) {
  if (options().json) {
    auto files = nlohmann::json::array();
    for (const auto &[path, result] : run.results) {
      nlohmann::json file = {{"changed", result.outcome == FileEditResult::Changed},
                             {"failed", result.outcome == FileEditResult::Failed},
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
    if (extra.is_object()) {
      for (const auto &[key, value] : extra.items()) {
        out[key] = value;
      }
    }
    printJSON(out);
  } else if (run.dryRun && !options().quiet) {
    for (const auto &[path, result] : run.results) {
      if (result.outcome != FileEditResult::Changed) {
        continue;
      }
      std::string line;
      for (const auto &keyword : result.added) {
        line += " +" + keyword;
      }
      for (const auto &keyword : result.removed) {
        line += " -" + keyword;
      }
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
  std::string from;
  std::string into;
  bool recursive = false;
  bool folders = false;
  bool dryRun = false;
  bool replace = false;
  bool filesOnly = false;
};

// The files of a command (with -r, the files below a folder; the folders
// too with --folders), and the handler made before the jobs start when the
// command will write. named: the folders named without -r.
PathList filesFor(const Arguments &args, int &status, NamedFolders &named) {
  auto files = editPaths(args.paths, {args.recursive, args.folders}, status, named);
  if (!args.dryRun && !files.empty()) {
    handler();
  }
  return files;
}

int setCommand(const std::vector<std::string> &target, const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  NamedFolders named;
  const auto files = filesFor(args, status, named);
  const auto run = runEdits(
      files, [&](const char *path) { return setOnFile(path, target, args.dryRun); }, args.dryRun,
      resultsShown(args.dryRun));
  status = worse(status, reportEdits(run, true));
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  return status;
}

int copyCommand(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  struct stat st {};
  if (::lstat(args.from.c_str(), &st) != 0) {
    printError(args.from + ": " + reason(errno));
    return kExitFailed;
  }
  const StoredKeywords source = readStoredKeywords(args.from);
  if (source.state == StoredKeywords::Unreadable) {
    printError(unreadableKeywords(args.from, source.error));
    return kExitFailed;
  }
  // The source's keywords as stored, each once.
  std::vector<Keyword> keywords;
  std::vector<std::string> target;
  std::set<std::string> seen;
  for (auto &text : source.keywords()) {
    if (text.empty()) {
      continue;
    }
    Keyword keyword{text, qz::makeString(text), keywordKey(text), false};
    if (seen.insert(keyword.key).second) {
      target.push_back(keyword.text);
      keywords.push_back(std::move(keyword));
    }
  }
  int status = kExitOK;
  NamedFolders named;
  const auto files = filesFor(args, status, named);
  const auto run = runEdits(
      files,
      [&](const char *path) {
        return args.replace ? setOnFile(path, target, args.dryRun)
                            : addToFile(path, keywords, args.dryRun);
      },
      args.dryRun, resultsShown(args.dryRun));
  status = worse(status, reportEdits(run, true));
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  return status;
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
  const auto list =
      dryRun ? qz::adopt(QZKeywordListCopyAsSetUp(nullptr)) : handler().getCustomKeywords();
  const auto oldStrings =
      qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  std::vector<std::string> found;
  bool newExists = false;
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
    if (oldKeys.count(key) != 0) {
      CFArrayAppendValue(oldStrings.get(), keyword);
      found.push_back(text);
    } else if (key == newKeyword.key) {
      newExists = true;
    }
  }
  const bool same = found.size() == 1 && found.front() == newKeyword.text;
  if (found.empty() || same) {
    return "unchanged";
  }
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
    case kQZKeywordListRenameFailed:
    default:
      printError(tr(
          "cannot rename \"{keyword}\" in the keyword list: {reason}",
          {{"keyword", found.front()}, {"reason", tr("the keyword list could not be written")}}));
      status = worse(status, kExitFailed);
      return "failed";
    }
  }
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

int renameCommand(const std::vector<Keyword> &olds, const Keyword &newKeyword,
                  const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  NamedFolders named;
  const auto files = filesFor(args, status, named);
  if (!args.dryRun && !args.filesOnly) {
    handler();
  }
  // Files first, the list last: while a rename is unfinished (interrupted,
  // killed), the list still offers the old keyword, so it is the old name
  // that is seen and given again, and the run given again finds the files
  // still to do and then renames the entry.
  const auto run = runEdits(
      files, [&](const char *path) { return renameOnFile(path, olds, newKeyword, args.dryRun); },
      args.dryRun, resultsShown(args.dryRun));
  nlohmann::json extra = nlohmann::json::object();
  if (args.filesOnly) {
    extra["keyword_list"] = "skipped";
  } else if (run.interrupted) {
    extra["keyword_list"] = "unchanged";
  } else {
    extra["keyword_list"] = renameInList(olds, newKeyword, args.dryRun, status);
  }
  status = worse(status, reportEdits(run, true, extra));
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  return status;
}

}  // namespace

void addEditCommands(CLI::App &app, int &status) {
  const auto recursiveHelp = tr("for a folder, the files below it, at any depth (never *.xmp "
                                "sidecar files; the folders too with --folders)");
  const auto foldersHelp = tr("with -r, edit the folders too: the one named and those below it");
  const auto dryRunHelp = tr("say what would change, change nothing");
  if (buildsCommand("set")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "set", tr("Make the keywords of files exactly these, in this order"));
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
      std::vector<std::string> target;
      for (const auto &keyword : keywords) {
        target.push_back(keyword.text);
      }
      status = setCommand(target, *args);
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
      if (!keywordArguments(args->keywords, olds) || !keywordArguments({args->into}, news)) {
        status = kExitUsage;
        return;
      }
      status = renameCommand(olds, news.front(), *args);
    });
  }
}

}  // namespace qzk
