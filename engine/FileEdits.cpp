// The edits of one file's keywords.
//
// Every edit of a file holds the file's item lock (the lock the kit's
// writers take, which they re-enter) from its read of the stored value to
// its last write, so that the test of what the file carries and the change
// made from it are one step for every other writer. The stored value is
// matched by the same-keyword key (NFC and full case folding), so that a
// keyword another program wrote in decomposed form is the same keyword.
// Nothing here prints: every failure is a status, an errno and, where one
// keyword is concerned, that keyword.

#include "engine/FileEdits_p.h"
#include "engine/Keywords_p.h"
#include "engine/Unicode_p.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"
#include "keyword_handler/QZKeywordHandler.h"
#include "kit/KeywordValue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qzk::engine {
namespace {

constexpr const char *kKeywordAttribute = "QZKeywords";

bool validUTF8(std::string_view text) {
  std::string ignored;
  return normalizeNFC(text, ignored);
}

// The stored value as its pieces (split at every ";", the empty piece after
// a final ";" included), or why it cannot be read.
struct Value {
  bool present = false;
  int error = 0;  // EILSEQ for a value that is not UTF-8
  std::vector<std::string> pieces;

  std::vector<std::string> keywords() const {
    std::vector<std::string> out;
    for (const auto &piece : pieces) {
      if (!piece.empty()) {
        out.push_back(piece);
      }
    }
    return out;
  }
};

Value readValue(const char *path) {
  Value value;
  char *text = nullptr;
  size_t length = 0;
  int error = 0;
  switch (QZCopyKeywordValue(path, &text, &length, &error)) {
  case kQZKeywordValueText: {
    value.present = true;
    const std::string_view all(text, length);
    size_t start = 0;
    for (;;) {
      const size_t end = all.find(';', start);
      value.pieces.emplace_back(
          all.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) {
        break;
      }
      start = end + 1;
    }
    break;
  }
  case kQZKeywordValueNotUTF8:
    value.error = EILSEQ;
    break;
  case kQZKeywordValueUnreadable:
    value.error = error != 0 ? error : EIO;
    break;
  case kQZKeywordValueNone:
  default:
    break;
  }
  std::free(text);
  return value;
}

// One file's edit: its path for the handler, its lock, and its outcome.
class FileEdit {
public:
  FileEdit(const char *path, const std::string &cwd, EditOutcome &outcome)
      : path_(path), cwd_(cwd), outcome_(outcome) {}

  // Whether the edit may go on: the path is text the handler takes, and
  // (unless dryRun) the file's lock is held, or (for a dry run) there is
  // something at the path.
  bool begin(bool dryRun, bool lock = true) {
    if (!dryRun) {
      std::string absolute;
      if (path_[0] == '/' || cwd_.empty()) {
        absolute = path_;
      } else {
        absolute = cwd_;
        if (absolute.back() != '/') {
          absolute += '/';
        }
        absolute += path_;
      }
      string_ = qz::makeString(absolute);
      if (!string_) {
        return fail(kQZStatusInvalidArgument, EILSEQ);
      }
      handler_ = QZKeywordHandler::sharedKeywordMarker();
      if (handler_ == nullptr || !handler_->isKitBound()) {
        return fail(kQZStatusNoKit, 0);
      }
    }
    if (dryRun) {
      if (!validUTF8(path_)) {
        return fail(kQZStatusInvalidArgument, EILSEQ);
      }
      struct stat st {};
      if (::lstat(path_, &st) != 0) {
        return failErrno(errno);
      }
      return true;
    }
    if (!lock) {
      return true;
    }
    errno = 0;
    lock_ = qz::ItemLock::path(path_);
    if (!lock_) {
      return failErrno(errno != 0 ? errno : ENOLCK);
    }
    return true;
  }

  bool read(Value &value) {
    value = readValue(path_);
    if (value.error != 0) {
      return failErrno(value.error);
    }
    return true;
  }

  bool add(const std::string &keyword, CFStringRef string = nullptr) {
    qz::CFRef<CFStringRef> made;
    if (string == nullptr) {
      made = qz::makeString(keyword);
      string = made.get();
    }
    errno = 0;
    if (handler_->addKeyword_toFile(string, string_.get())) {
      return true;
    }
    return failKit(keyword);
  }

  bool addUnlessCarried(const EditKeyword &keyword, bool (*carries)(CFArrayRef, void *),
                        void *context) {
    errno = 0;
    if (handler_->addKeyword_toFile_unlessCarried(keyword.string.get(), string_.get(), carries,
                                                  context, nullptr)) {
      return true;
    }
    return failKit(keyword.text);
  }

  bool remove(const std::string &keyword, CFStringRef string = nullptr) {
    qz::CFRef<CFStringRef> made;
    if (string == nullptr) {
      made = qz::makeString(keyword);
      string = made.get();
    }
    errno = 0;
    if (handler_->removeKeyword_fromFile(string, string_.get())) {
      return true;
    }
    return failKit(keyword);
  }

  // The whole value written in one step (nothing in between to lose when
  // the process is killed), or the attribute removed for no pieces.
  bool write(const std::vector<std::string> &pieces) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i != 0) {
        text += ';';
      }
      text += pieces[i];
    }
    const int result = text.empty()
                           ? QZRemoveXattr(path_, kKeywordAttribute)
                           : QZSetXattr(path_, kKeywordAttribute, text.data(), text.size(), 0);
    if (result != 0 && !(text.empty() && errno == ENODATA)) {
      return failErrno(errno);
    }
    return true;
  }

  bool fail(QZStatus status, int error) {
    outcome_.status = status;
    outcome_.error = error;
    return false;
  }
  bool failErrno(int error) { return fail(statusForErrno(error), error); }

private:
  // The kit's call failed: errno says why where it is an error number.
  bool failKit(const std::string &keyword) {
    const int error = errno;
    outcome_.failedKeyword = keyword;
    struct stat st {};
    if (::lstat(path_, &st) != 0) {
      return failErrno(errno);  // nothing there (any more)
    }
    if (error != 0) {
      return failErrno(error);
    }
    // The kit wrote nothing and said no more: a value it cannot read, a
    // file system without user attributes, or no room.
    if (const Value value = readValue(path_); value.error != 0) {
      return failErrno(value.error);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return fail(kQZStatusNotSupported, ENOTSUP);
    }
    if (QZGetXattr(path_, kKeywordAttribute, nullptr, 0) < 0 &&
        (errno == ENOTSUP || errno == EACCES || errno == EPERM)) {
      return failErrno(errno);
    }
    return fail(kQZStatusIOError, 0);
  }

  const char *path_;
  const std::string &cwd_;
  EditOutcome &outcome_;
  qz::CFRef<CFStringRef> string_;
  QZKeywordHandler *handler_ = nullptr;
  qz::ItemLock lock_;
};

void finish(EditOutcome &outcome) {
  outcome.changed = !outcome.added.empty() || !outcome.removed.empty();
}

// The file's keywords become exactly target (keys distinct), in its order:
// through the kit's removals and additions, under the file's lock.
// Keywords the file already carries as target begins are kept; from the
// first difference on, the stored keywords are removed and the rest of
// target added in order.
EditOutcome setOnFile(const char *path, const std::string &cwd,
                      const std::vector<std::string> &target, bool dryRun) {
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return outcome;
  }
  const auto before = value.keywords();
  for (const auto &keyword : before) {
    if (std::find(target.begin(), target.end(), keyword) == target.end()) {
      outcome.removed.push_back(keyword);
    }
  }
  for (const auto &keyword : target) {
    if (std::find(before.begin(), before.end(), keyword) == before.end()) {
      outcome.added.push_back(keyword);
    }
  }
  const bool changed = before != target || (target.empty() && !value.pieces.empty());
  if (!changed) {
    return outcome;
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
        return outcome;
      }
    }
    for (size_t i = kept; i < target.size(); ++i) {
      if (!edit.add(target[i])) {
        return outcome;
      }
    }
    // Empty pieces (written by another program) are no keywords the kit
    // removes: a value left with nothing else goes.
    if (target.empty()) {
      if (!edit.read(value)) {
        return outcome;
      }
      if (!value.pieces.empty() && value.keywords().empty() && !edit.write({})) {
        return outcome;
      }
    }
  }
  // A change of order alone is a change too.
  outcome.changed = true;
  return outcome;
}

// Every keyword of olds the file carries becomes newKeyword at the place of
// the first of them; where the file carries newKeyword already (and not as
// one of olds), the olds just go. Written in one step.
EditOutcome renameOnFile(const char *path, const std::string &cwd,
                         const std::vector<EditKeyword> &olds, const EditKeyword &newKeyword,
                         bool dryRun) {
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    return outcome;
  }
  std::set<std::string> oldKeys;
  for (const auto &old : olds) {
    oldKeys.insert(old.key);
  }
  bool hasNew = false;
  bool hasOld = false;
  std::vector<std::string> keys;
  keys.reserve(value.pieces.size());
  for (const auto &piece : value.pieces) {
    keys.push_back(piece.empty() ? std::string() : keywordKey(piece));
    if (piece.empty()) {
      continue;
    }
    const bool old = oldKeys.count(keys.back()) != 0;
    hasOld = hasOld || old;
    hasNew = hasNew || (keys.back() == newKeyword.key && !old);
  }
  if (!hasOld) {
    return outcome;
  }
  std::vector<std::string> pieces;
  bool placed = hasNew;
  for (size_t i = 0; i < value.pieces.size(); ++i) {
    const std::string &piece = value.pieces[i];
    if (piece.empty() || oldKeys.count(keys[i]) == 0) {
      pieces.push_back(piece);
      continue;
    }
    if (!placed) {
      pieces.push_back(newKeyword.text);
      placed = true;
      if (piece == newKeyword.text) {
        continue;  // already as it should be
      }
      outcome.added.push_back(newKeyword.text);
    }
    outcome.removed.push_back(piece);
  }
  if (pieces == value.pieces) {
    return outcome;
  }
  if (!dryRun && !edit.write(pieces)) {
    return outcome;
  }
  outcome.changed = true;
  return outcome;
}

// Straight to the kit: its test, under the lock it takes, finds the
// keyword exactly where the key would (kitDecides), and what is not found
// there is added (or what is found removed, every occurrence).
EditOutcome directEdit(const char *path, const std::string &cwd,
                       const std::vector<EditKeyword> &keywords, bool adding) {
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  if (!edit.begin(false, false)) {
    return outcome;
  }
  for (const auto &keyword : keywords) {
    if (adding ? !edit.add(keyword.text, keyword.string.get())
               : !edit.remove(keyword.text, keyword.string.get())) {
      return outcome;
    }
  }
  outcome.changed = true;
  return outcome;
}

// One keyword added with the key's test: the kit's own test and this one
// are asked of one reading of the file, under the one hold of the file's
// lock that the kit's write is made in.
EditOutcome addOneToFile(const char *path, const std::string &cwd, const EditKeyword &keyword) {
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  if (!edit.begin(false, false)) {
    outcome.failedKeyword = keyword.text;
    return outcome;
  }
  struct Test {
    const EditKeyword &keyword;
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
    return outcome;
  }
  if (!test.carried) {
    outcome.added.push_back(keyword.text);
  }
  finish(outcome);
  return outcome;
}

EditOutcome addToFile(const char *path, const std::string &cwd,
                      const std::vector<EditKeyword> &keywords, bool dryRun, bool fast) {
  const bool decided = std::all_of(keywords.begin(), keywords.end(),
                                   [](const EditKeyword &keyword) { return keyword.kitDecides; });
  if (fast && decided && !dryRun) {
    return directEdit(path, cwd, keywords, true);
  }
  if (keywords.size() == 1 && !dryRun) {
    return addOneToFile(path, cwd, keywords.front());
  }
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    if (!keywords.empty()) {
      outcome.failedKeyword = keywords.front().text;
    }
    return outcome;
  }
  std::set<std::string> carried;
  for (const auto &keyword : value.keywords()) {
    carried.insert(keywordKey(keyword));
  }
  for (const auto &keyword : keywords) {
    // The kit's own test ignores letter case only; this one, under the
    // same hold of the lock (which the kit's re-enters), also finds a
    // stored form in another Unicode normalization.
    if (!carried.insert(keyword.key).second) {
      continue;
    }
    if (!dryRun && !edit.add(keyword.text, keyword.string.get())) {
      return outcome;
    }
    outcome.added.push_back(keyword.text);
  }
  finish(outcome);
  return outcome;
}

EditOutcome removeFromFile(const char *path, const std::string &cwd,
                           const std::vector<EditKeyword> &keywords, bool dryRun, bool fast) {
  const bool decided = std::all_of(keywords.begin(), keywords.end(),
                                   [](const EditKeyword &keyword) { return keyword.kitDecides; });
  if (fast && decided && !dryRun) {
    return directEdit(path, cwd, keywords, false);
  }
  EditOutcome outcome;
  FileEdit edit(path, cwd, outcome);
  Value value;
  if (!edit.begin(dryRun) || !edit.read(value)) {
    if (!keywords.empty()) {
      outcome.failedKeyword = keywords.front().text;
    }
    return outcome;
  }
  const auto stored = value.keywords();
  std::vector<std::string> keys;
  keys.reserve(stored.size());
  for (const auto &piece : stored) {
    keys.push_back(keywordKey(piece));
  }
  for (const auto &keyword : keywords) {
    // Each stored form of the keyword (letter case, normalization) is
    // removed by its own text, which the kit finds.
    std::vector<std::string> forms;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (keys[i] == keyword.key &&
          std::find(forms.begin(), forms.end(), stored[i]) == forms.end()) {
        forms.push_back(stored[i]);
      }
    }
    for (const auto &form : forms) {
      if (!dryRun && !edit.remove(form)) {
        outcome.failedKeyword = keyword.text;
        return outcome;
      }
      outcome.removed.push_back(form);
    }
  }
  finish(outcome);
  return outcome;
}

// Whether a caller's struct of this size holds the field ending at end.
bool covers(size_t size, size_t end) {
  return size >= end;
}

QZStatus keywordsOf(const char *path, QZStringList *keywords) {
  if (path == nullptr || keywords == nullptr) {
    return kQZStatusInvalidArgument;
  }
  const Value value = readValue(path);
  if (value.error != 0) {
    return statusForErrno(value.error);
  }
  if (!value.present) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      return statusForErrno(errno);
    }
  }
  QZStringList list{0, nullptr};
  if (!fillList(list, value.keywords())) {
    return kQZStatusNoMemory;
  }
  *keywords = list;
  return kQZStatusOK;
}

}  // namespace

std::string keywordKey(std::string_view text) {
  return matchKey(text);
}

QZStatus statusForErrno(int errorNumber) {
  switch (errorNumber) {
  case ENOLCK:
    return kQZStatusBusy;  // the lock cannot be had
  case EILSEQ:
    return kQZStatusDamaged;  // a stored value that is not UTF-8
  case ELOOP:
    return kQZStatusNotFound;
  default:
    return QZStatusFromErrno(errorNumber);
  }
}

QZStatus prepareKeywords(const char *const *keywords, size_t count, std::vector<EditKeyword> &out,
                         std::string *refused) {
  if (count != 0 && keywords == nullptr) {
    return kQZStatusInvalidArgument;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    if (keywords[i] == nullptr) {
      return kQZStatusInvalidArgument;
    }
    EditKeyword keyword;
    if (checkKeyword(keywords[i], keyword.text) != kQZKeywordFine) {
      if (refused != nullptr) {
        *refused = keywords[i];
      }
      return kQZStatusInvalidKeyword;
    }
    keyword.key = keywordKey(keyword.text);
    if (!seen.insert(keyword.key).second) {
      continue;
    }
    keyword.kitDecides = kitDecidesAsKey(keyword.text);
    keyword.string = qz::makeString(keyword.text);
    if (!keyword.string) {
      return kQZStatusNoMemory;
    }
    out.push_back(std::move(keyword));
  }
  return kQZStatusOK;
}

QZStatus PreparedEdit::prepare(const QZEdit &edit) {
  if (!covers(edit.size, offsetof(QZEdit, flags) + sizeof(edit.flags))) {
    return kQZStatusInvalidArgument;
  }
  kind_ = edit.kind;
  dryRun_ = (edit.flags & kQZEditDryRun) != 0;
  fast_ = (edit.flags & kQZEditFast) != 0;
  keywords_.clear();
  target_.clear();
  switch (kind_) {
  case kQZEditAdd:
  case kQZEditRemove:
  case kQZEditSet:
  case kQZEditRename: {
    if (const QZStatus status = prepareKeywords(edit.keywords, edit.count, keywords_, &refused_);
        status != kQZStatusOK) {
      return status;
    }
    if (kind_ == kQZEditSet) {
      for (const auto &keyword : keywords_) {
        target_.push_back(keyword.text);
      }
    }
    if (kind_ == kQZEditRename) {
      if (keywords_.empty() || edit.newKeyword == nullptr) {
        return kQZStatusInvalidArgument;
      }
      std::vector<EditKeyword> news;
      const char *const one[] = {edit.newKeyword};
      if (const QZStatus status = prepareKeywords(one, 1, news, &refused_); status != kQZStatusOK) {
        return status;
      }
      newKeyword_ = std::move(news.front());
    }
    return kQZStatusOK;
  }
  case kQZEditClear:
    return kQZStatusOK;
  case kQZEditCopy: {
    if (edit.source == nullptr) {
      return kQZStatusInvalidArgument;
    }
    struct stat st {};
    if (::lstat(edit.source, &st) != 0) {
      return statusForErrno(errno);
    }
    const Value source = readValue(edit.source);
    if (source.error != 0) {
      return statusForErrno(source.error);
    }
    // The source's keywords as stored, each once.
    std::set<std::string> seen;
    for (auto &text : source.keywords()) {
      EditKeyword keyword{text, keywordKey(text), false, qz::makeString(text)};
      if (seen.insert(keyword.key).second) {
        target_.push_back(keyword.text);
        keywords_.push_back(std::move(keyword));
      }
    }
    if ((edit.flags & kQZCopyReplace) == 0) {
      kind_ = kQZEditAdd;
      fast_ = false;
    } else {
      kind_ = kQZEditSet;
    }
    return kQZStatusOK;
  }
  default:
    return kQZStatusInvalidArgument;
  }
}

bool PreparedEdit::direct() const {
  return fast_ && !dryRun_ && (kind_ == kQZEditAdd || kind_ == kQZEditRemove) &&
         std::all_of(keywords_.begin(), keywords_.end(),
                     [](const EditKeyword &keyword) { return keyword.kitDecides; });
}

EditOutcome PreparedEdit::run(const char *path, const std::string &cwd) const {
  try {
    switch (kind_) {
    case kQZEditAdd:
      return addToFile(path, cwd, keywords_, dryRun_, fast_);
    case kQZEditRemove:
      return removeFromFile(path, cwd, keywords_, dryRun_, fast_);
    case kQZEditSet:
    case kQZEditClear:
      return setOnFile(path, cwd, target_, dryRun_);
    case kQZEditRename:
      return renameOnFile(path, cwd, keywords_, newKeyword_, dryRun_);
    case kQZEditCopy:
    default:
      break;
    }
  } catch (const std::bad_alloc &) {
    EditOutcome outcome;
    outcome.status = kQZStatusNoMemory;
    outcome.error = ENOMEM;
    return outcome;
  }
  EditOutcome outcome;
  outcome.status = kQZStatusInvalidArgument;
  return outcome;
}

std::string currentFolder() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

QZStatus fillResult(const EditOutcome &outcome, QZEditResult *result) {
  if (result == nullptr) {
    return outcome.status;
  }
  const size_t size = result->size;
  if (covers(size, offsetof(QZEditResult, changed) + sizeof(bool))) {
    result->changed = outcome.changed;
  }
  bool filled = true;
  if (covers(size, offsetof(QZEditResult, added) + sizeof(QZStringList))) {
    filled = fillList(result->added, outcome.added) && filled;
  }
  if (covers(size, offsetof(QZEditResult, removed) + sizeof(QZStringList))) {
    filled = fillList(result->removed, outcome.removed) && filled;
  }
  if (covers(size, offsetof(QZEditResult, errorNumber) + sizeof(int))) {
    result->errorNumber = outcome.error;
  }
  if (covers(size, offsetof(QZEditResult, failedKeyword) + sizeof(char *))) {
    result->failedKeyword = outcome.status != kQZStatusOK && !outcome.failedKeyword.empty()
                                ? copyString(outcome.failedKeyword)
                                : nullptr;
  }
  if (!filled) {
    QZEditResultRelease(result);
    return outcome.status != kQZStatusOK ? outcome.status : kQZStatusNoMemory;
  }
  return outcome.status;
}

namespace {

bool resultSizeOK(const QZEditResult *result) {
  return result == nullptr || result->size >= offsetof(QZEditResult, errorNumber) + sizeof(int);
}

QZStatus runOne(const char *path, const QZEdit &edit, QZEditResult *result) {
  if (path == nullptr || !resultSizeOK(result)) {
    return kQZStatusInvalidArgument;
  }
  PreparedEdit prepared;
  if (const QZStatus status = prepared.prepare(edit); status != kQZStatusOK) {
    if (status != kQZStatusInvalidKeyword) {
      return status;
    }
    // The keyword refused, named in the result as a failure on a file is.
    EditOutcome refused;
    refused.status = status;
    refused.failedKeyword = prepared.refused();
    return fillResult(refused, result);
  }
  const std::string cwd = path[0] == '/' ? std::string() : currentFolder();
  return fillResult(prepared.run(path, cwd), result);
}

// The one-file calls: their edit made into a QZEdit and run on path.
QZStatus editOne(const char *path, QZEditKind kind, const char *const *keywords, size_t count,
                 unsigned flags, QZEditResult *result, const char *newKeyword = nullptr,
                 const char *source = nullptr) {
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = kind;
  edit.keywords = keywords;
  edit.count = count;
  edit.newKeyword = newKeyword;
  edit.source = source;
  edit.flags = flags;
  try {
    return runOne(path, edit, result);
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

}  // namespace
}  // namespace qzk::engine

using qzk::engine::editOne;

extern "C" void QZEditResultRelease(QZEditResult *result) {
  if (result == nullptr) {
    return;
  }
  const size_t size = result->size;
  if (size >= offsetof(QZEditResult, added) + sizeof(QZStringList)) {
    QZStringListRelease(&result->added);
  }
  if (size >= offsetof(QZEditResult, removed) + sizeof(QZStringList)) {
    QZStringListRelease(&result->removed);
  }
  if (size >= offsetof(QZEditResult, failedKeyword) + sizeof(char *)) {
    std::free(result->failedKeyword);
    result->failedKeyword = nullptr;
  }
}

extern "C" QZStatus QZFileCopyKeywords(const char *path, QZStringList *keywords) {
  try {
    return qzk::engine::keywordsOf(path, keywords);
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" QZStatus QZFileAddKeywords(const char *path, const char *const *keywords, size_t count,
                                      unsigned flags, QZEditResult *result) {
  return editOne(path, kQZEditAdd, keywords, count, flags, result);
}

extern "C" QZStatus QZFileRemoveKeywords(const char *path, const char *const *keywords,
                                         size_t count, unsigned flags, QZEditResult *result) {
  return editOne(path, kQZEditRemove, keywords, count, flags, result);
}

extern "C" QZStatus QZFileSetKeywords(const char *path, const char *const *keywords, size_t count,
                                      unsigned flags, QZEditResult *result) {
  return editOne(path, kQZEditSet, keywords, count, flags, result);
}

extern "C" QZStatus QZFileClearKeywords(const char *path, unsigned flags, QZEditResult *result) {
  return editOne(path, kQZEditClear, nullptr, 0, flags, result);
}

extern "C" QZStatus QZFileCopyKeywordsFrom(const char *path, const char *source, unsigned flags,
                                           QZEditResult *result) {
  return editOne(path, kQZEditCopy, nullptr, 0, flags, result, nullptr, source);
}

extern "C" QZStatus QZFileRenameKeywords(const char *path, const char *const *olds, size_t count,
                                         const char *newKeyword, unsigned flags,
                                         QZEditResult *result) {
  return editOne(path, kQZEditRename, olds, count, flags, result, newKeyword);
}
