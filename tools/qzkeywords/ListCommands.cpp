// The keyword list: keywords, keyword info|add|remove|show|hide|icon,
// keywords reset, and watch. The commands that only read (keywords, keyword
// info) make no handler: they read the list as the handler's set-up would
// store it, computed in memory, so that nothing is written.

#include "Commands.h"
#include "Output.h"
#include "Tool.h"
#include "appkit/Image.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFDictionary.h"
#include "engine/QZEngine.h"
#include "foundation/DistributedNotifications.h"
#include "keyword_handler/KeywordListStatus.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace qzk {
namespace {

// The name watch() subscribes under; a notification posted under another name is not asked for.
constexpr const char *kChangeNotification = "QZKeywordPreferencesChangedNotification";

// Filled by the option parser and read later by the callbacks, which share one instance through a
// shared_ptr. The last three defaults are those of a keyword being added, so markable starts as
// true here, while entryJSON reads a stored entry without that flag as false.
struct Arguments {
  std::string name;
  std::string album;
  std::string localized;
  std::string out;
  bool visibleOnly = false;
  bool markableOnly = false;
  bool all = false;
  bool albumGiven = false;
  bool force = false;
  bool deletable = true;
  bool visible = true;
  bool markable = true;
};

// A flag of an entry with the handler's default for a missing one.
bool flagOf(CFDictionaryRef entry, CFStringRef key, bool fallback) {
  // The value is borrowed from the dictionary, so it is not released here. Its type is checked
  // before the cast because the entry comes from a stored list: a value of another type, such as a
  // string "yes", gives the fallback just as a missing key does.
  const void *value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) {
    return fallback;
  }
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
}

// A missing key and a value that is not a string both give an empty string, so a caller that must
// tell absence from emptiness has to look for the key itself, as entryJSON does.
std::string stringOf(CFDictionaryRef entry, CFStringRef key) {
  const void *value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return {};
  }
  return qz::toUTF8(static_cast<CFStringRef>(value));
}

// An entry for --json: its keyword, album identifier, localized name and
// flags as the handler answers them (missing flags take the handler's
// defaults), and the stored record as it is under "entry".
nlohmann::json entryJSON(CFDictionaryRef entry) {
  // An entry holding nothing but Keyword "Red" comes out with album_id and localized null,
  // deletable and visible true, and markable false, while "entry" still shows that only Keyword is
  // stored.
  nlohmann::json json = {{"keyword", stringOf(entry, CFSTR("Keyword"))},
                         {"album_id", nullptr},
                         {"localized", nullptr},
                         {"deletable", flagOf(entry, CFSTR("Deletable"), true)},
                         {"visible", flagOf(entry, CFSTR("Visible"), true)},
                         {"markable", flagOf(entry, CFSTR("Markable"), false)},
                         {"entry", toJSON(entry)}};
  // Null stands for "no such key" only: an AlbumID that is present but is empty or not a string
  // comes out as "" instead.
  if (CFDictionaryGetValue(entry, CFSTR("AlbumID")) != nullptr) {
    json["album_id"] = stringOf(entry, CFSTR("AlbumID"));
  }
  if (CFDictionaryGetValue(entry, CFSTR("Localized")) != nullptr) {
    json["localized"] = stringOf(entry, CFSTR("Localized"));
  }
  return json;
}

std::string notInList(CFStringRef keyword) {
  return tr("\"{keyword}\" is not in the keyword list", {{"keyword", qz::toUTF8(keyword)}});
}

// Adopts the copied path, so the CFString is released once its UTF-8 text has been taken.
std::string preferencesPath() {
  const auto path = qz::adopt(QZKeywordListCopyPreferencesPath());
  return qz::toUTF8(path.get());
}

// Why the last edit of the keyword list wrote nothing; empty when it did.
std::string listWriteFailure() {
  // The outcome belongs to the last write, so this has to be asked right after the edit that
  // failed, before another edit replaces it. The errno-style code that comes with it is passed to
  // reason() for the message.
  int error = 0;
  const QZKeywordListWriteOutcome outcome = QZKeywordListLastWriteOutcome(&error);
  const std::string path = preferencesPath();
  switch (outcome) {
  case kQZKeywordListWritten:
    return {};
  case kQZKeywordListNotLocked:
    // These three codes are told as a wrong kind of file at the lock's path. Through reason(),
    // ELOOP would read "too many levels of symbolic links", which says little about a lock file.
    if (error == ELOOP || error == EISDIR || error == EINVAL) {
      return tr("the keyword list cannot be edited: its lock file {path} is not a regular file",
                {{"path", path + ".lock"}});
    }
    return tr("the keyword list cannot be edited: its lock file {path} cannot be opened ({reason})",
              {{"path", path + ".lock"}, {"reason", reason(error)}});
  case kQZKeywordListNotKeptAside:
    return tr("the keyword list {path} cannot be read and cannot be kept aside ({reason}); nothing "
              "was written",
              {{"path", path}, {"reason", reason(error)}});
  case kQZKeywordListNotRead:
    return tr("the keyword list {path} cannot be read ({reason}); it was left as it is and "
              "nothing was written",
              {{"path", path}, {"reason", reason(error)}});
  // Leaves the switch for the general message below, which also serves an outcome that none of the
  // cases names.
  case kQZKeywordListNotWritten:
    break;
  }
  return tr("the keyword list could not be written ({path}): {reason}",
            {{"path", path}, {"reason", reason(error)}});
}

// The line for a status of the engine's list calls: what the list's store
// met for its failures, else the status's message.
std::string listFailure(QZStatus status) {
  // Only these two statuses have details kept by the store. If the store's last outcome was a
  // successful write, the text is empty and the status's own message is used, so the user never
  // gets a blank error.
  if (status == kQZStatusListUnreadable || status == kQZStatusListNotWritten) {
    const std::string failure = listWriteFailure();
    if (!failure.empty()) {
      return failure;
    }
  }
  return QZStatusMessage(status);
}

// Whether the stored list could not be read at all (said once).
bool &listNotRead() {
  // Lasts for the whole process and is never cleared: once listAsSetUp has set it, printKeywords
  // and info end with kExitFailed.
  static bool failed = false;
  return failed;
}

// The list as the handler's set-up would store it, with nothing written; a
// note when the stored file cannot be read as a list, and the failure said
// (and kept for the exit status) when it cannot be read at all.
qz::CFRef<CFArrayRef> listAsSetUp() {
  Boolean unreadable = false;
  // A null list alone does not prove a failed read; errno decides. It is cleared first so that a
  // value left by an earlier call is not taken for this one's failure.
  errno = 0;
  auto list = qz::adopt(QZKeywordListCopyAsSetUp(&unreadable));
  if (!list && errno != 0) {
    if (!listNotRead()) {
      printError(tr("the keyword list {path} cannot be read ({reason})",
                    {{"path", preferencesPath()}, {"reason", reason(errno)}}));
    }
    listNotRead() = true;
  }
  // Milder than the failure above: it is a note, silent under the quiet option, and it does not
  // set listNotRead(), so the exit status is not changed by it.
  if (unreadable) {
    printNote(tr("the keyword list {path} cannot be read as a keyword list; the next change "
                 "keeps it aside and starts a new list",
                 {{"path", preferencesPath()}}));
  }
  return list;
}

int printKeywords(const Arguments &args) {
  const auto list = listAsSetUp();
  // --all is tested before --markable, and with neither the visible keywords are chosen. The
  // option parser refuses the flags together, so this order settles no real conflict.
  const auto keywords =
      qz::adopt(QZKeywordListCopyKeywords(list.get(), args.all            ? kQZKeywordListViewable
                                                      : args.markableOnly ? kQZKeywordListMarkable
                                                                          : kQZKeywordListVisible));
  // Checked before anything is printed, so a list that could not be read yields no output that
  // might pass for an empty list.
  if (listNotRead()) {
    return kExitFailed;
  }
  const auto strings = qz::stringsOf(keywords.get());
  if (options().json) {
    printJSON(strings);
  } else {
    for (const auto &keyword : strings) {
      std::printf("%s\n", keyword.c_str());
    }
  }
  return kExitOK;
}

int info(CFStringRef name) {
  const auto list = listAsSetUp();
  const auto entry = qz::adopt(QZKeywordListCopyEntryForName(list.get(), name));
  // Has to come before the test of the entry: with an unreadable list no entry is found either,
  // and the answer would be "not in the keyword list" with kExitNo instead of a failure.
  if (listNotRead()) {
    return kExitFailed;
  }
  if (!entry) {
    printError(notInList(name));
    return kExitNo;
  }
  // The text form prints the stored record alone, without defaults. An entry lacking Markable
  // therefore has no such line here, while --json reports markable as false through entryJSON.
  const auto json = toJSON(entry.get());
  if (options().json) {
    printJSON(entryJSON(entry.get()));
    return kExitOK;
  }
  for (const auto &[key, value] : json.items()) {
    // Strings are printed without JSON quotes and booleans as a translated yes or no; numbers,
    // arrays and the like keep their JSON form.
    const std::string text = value.is_string()    ? value.get<std::string>()
                             : value.is_boolean() ? (value.get<bool>() ? tr("yes") : tr("no"))
                                                  : value.dump();
    std::printf("%s: %s\n", key.c_str(), text.c_str());
  }
  return kExitOK;
}

int add(CFStringRef keyword, const Arguments &args) {
  // albumGiven separates an identifier typed as "" from one left out; the string is empty in both
  // cases, but only the first is a usage error.
  if (args.albumGiven && args.album.empty()) {
    printError(
        tr("the album identifier is empty (leave it out to have one made from the keyword)"));
    return kExitUsage;
  }
  // Called only for its check: the string it makes is dropped, and it has already printed the
  // error when the text is not UTF-8.
  if (args.albumGiven && !textArgument(args.album, tr("the album identifier"))) {
    return kExitUsage;
  }
  qz::CFRef<CFStringRef> localized;
  // Unlike the album identifier, an empty localized name counts as not given. Any other must pass
  // the keyword rules, so one containing ";" is refused, and it is stored in normalized form.
  if (!args.localized.empty()) {
    localized = keywordArgument(args.localized);
    if (!localized) {
      return kExitUsage;
    }
  }
  // The request holds bare pointers into these local strings, so they must stay alive and
  // unchanged until QZListAddEntry returns.
  const std::string text = qz::toUTF8(keyword);
  std::string localizedText = localized ? qz::toUTF8(localized.get()) : std::string();
  std::string album = args.album;
  std::string keywordText = text;
  QZListEntry request{};
  request.size = sizeof request;
  request.keyword = keywordText.data();
  request.localizedName = localized ? localizedText.data() : nullptr;
  // Null asks for an identifier made from the keyword.
  request.albumID = args.albumGiven ? album.data() : nullptr;
  request.deletable = args.deletable;
  request.visible = args.visible;
  request.markable = args.markable;
  // A keyword already present gets its own message but still ends with kExitFailed, not with the
  // kExitNo that the other commands use for a keyword not found.
  if (const QZStatus result = QZListAddEntry(&request); result != kQZStatusOK) {
    printError(result == kQZStatusExists
                   ? tr("\"{keyword}\" is already in the keyword list", {{"keyword", text}})
                   : listFailure(result));
    return kExitFailed;
  }
  if (options().json) {
    // Reads the entry back so that the output shows what was stored, including an identifier made
    // by the engine. The update overwrites "keyword" with the stored one and leaves "action",
    // which entryJSON does not produce. Without an entry, just those two fields are printed.
    const auto entry = handler().infoForKeyword(keyword);
    nlohmann::json json = {{"action", "added"}, {"keyword", qz::toUTF8(keyword)}};
    if (entry) {
      json.update(entryJSON(entry.get()));
    }
    printJSON(json);
  }
  return kExitOK;
}

// Letter case counts here but not in info, so "red" may be found by info and still be refused
// here; the message for a missing keyword says so. kExitNo means that the list itself gave the
// refusal, kExitFailed that the edit went wrong.
int removeFromList(CFStringRef keyword, bool force) {
  const std::string text = qz::toUTF8(keyword);
  size_t removed = 0;
  switch (const QZStatus result = QZListRemoveEntries(text.c_str(), force, &removed)) {
  case kQZStatusOK:
    break;
  case kQZStatusNotFound:
    printError(notInList(keyword) + " " + tr("(letter case counts)"));
    return kExitNo;
  case kQZStatusNotDeletable:
    printError(tr("\"{keyword}\" is marked as not deletable in the keyword list; nothing was "
                  "removed (--force removes it)",
                  {{"keyword", text}}));
    return kExitNo;
  default:
    printError(listFailure(result));
    return kExitFailed;
  }
  if (options().json) {
    printJSON({{"action", "removed"}, {"keyword", text}, {"entries", removed}});
  }
  return kExitOK;
}

// Serves both show and hide. Only a missing keyword gives kExitNo; other failures give kExitFailed
// with the store's reason where there is one.
int setVisible(CFStringRef keyword, bool visible) {
  const std::string text = qz::toUTF8(keyword);
  if (const QZStatus result = QZListSetVisible(text.c_str(), visible); result != kQZStatusOK) {
    printError(result == kQZStatusNotFound ? notInList(keyword) + " " + tr("(letter case counts)")
                                           : listFailure(result));
    return result == kQZStatusNotFound ? kExitNo : kExitFailed;
  }
  if (options().json) {
    printJSON({{"action", visible ? "shown" : "hidden"}, {"keyword", text}, {"visible", visible}});
  }
  return kExitOK;
}

int icon(CFStringRef keyword, const std::string &out) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  // The image of a keyword the list does not hold would be the kit's
  // generic one: refused, with nothing written.
  const auto list = listAsSetUp();
  if (const auto entry = qz::adopt(QZKeywordListCopyEntryForName(list.get(), keyword)); !entry) {
    printError(notInList(keyword));
    return kExitNo;
  }
  const auto image = handler().iconForKeyword(keyword);
  if (!image) {
    printError(tr("the kit has no image for \"{keyword}\"", {{"keyword", qz::toUTF8(keyword)}}));
    return kExitNoKit;
  }
  // A path that is not UTF-8 has already been reported by pathArgument.
  const auto path = pathArgument(out);
  if (!path) {
    return kExitFailed;
  }
  // Cleared so that a zero after a failed write means that no system reason was left, in which
  // case the general text is used.
  errno = 0;
  if (!QZImageWritePNGToFile(image.get(), path.get())) {
    printError(out + ": " + (errno != 0 ? reason(errno) : tr("the image could not be written")));
    return kExitFailed;
  }
  if (options().json) {
    printJSON({{"keyword", qz::toUTF8(keyword)},
               {"out", out},
               {"width", QZImageGetWidth(image.get())},
               {"height", QZImageGetHeight(image.get())}});
  }
  return kExitOK;
}

// The kit is checked first because the new list is the kit's factory list; without it the present
// list is left untouched.
int reset() {
  if (!requireKit()) {
    return kExitNoKit;
  }
  if (const QZStatus result = QZListReset(); result != kQZStatusOK) {
    printError(listFailure(result));
    return kExitFailed;
  }
  if (options().json) {
    // The list is read back for its count only when --json asks for it; a missing list counts as 0
    // entries.
    const auto list = handler().getCustomKeywords();
    printJSON({{"action", "reset"}, {"entries", list ? CFArrayGetCount(list.get()) : 0}});
  }
  return kExitOK;
}

int watch() {
  const auto name = qz::makeString(kChangeNotification);
  const auto observer = qz::adopt(QZNotificationObserverCreate(name.get()));
  if (!observer) {
    printError(tr("cannot watch: the session bus is not reachable"));
    return kExitNoService;
  }
  // Goes to stderr, so stdout carries nothing but the changes, and comes only once the observer
  // exists.
  printNote(tr("watching the keyword list for changes (Ctrl-C stops)"));
  while (!interrupted()) {
    CFStringRef received = nullptr;
    CFDictionaryRef userInfo = nullptr;
    // The wait is bounded so that interrupted() is looked at again even when no notification
    // comes: 0 means nothing arrived, and a negative result is a failure unless an interruption
    // caused it.
    const int result = QZNotificationObserverWait(observer.get(), 200, &received, &userInfo);
    if (result < 0 && interrupted()) {
      break;  // the wait was cut short by the interruption itself
    }
    if (result < 0) {
      printError(tr("cannot watch: the session bus is not reachable"));
      return kExitNoService;
    }
    if (result == 0) {
      continue;
    }
    // Both objects are owned by this loop once a notification has arrived; adopting them releases
    // them at the end of each round, including the rounds left by continue.
    const auto receivedName = qz::adopt(received);
    const auto info = qz::adopt(userInfo);
    const auto json = toJSON(info.get());
    if (options().json) {
      // One object a line: the change ("added", "removed", "reset"), its
      // keyword, and the notification's user information as it came.
      nlohmann::json line = {{"notification", qz::toUTF8(receivedName.get())},
                             {"change", nullptr},
                             {"keyword", nullptr},
                             {"user_info", json}};
      // The first of these keys found decides the change. {"Added": "Red"} gives change "added"
      // and keyword "Red"; a key whose value is not a string leaves keyword null, and with none of
      // the keys both stay null.
      for (const char *key : {"Added", "Removed", "Reset"}) {
        if (json.is_object() && json.contains(key)) {
          line["change"] = lowercase(key);
          if (json[key].is_string()) {
            line["keyword"] = json[key];
          }
          break;
        }
      }
      printJSON(line, true);
      continue;
    }
    // In text form {"Added": "Red"} prints as Added, a tab and Red; a value that is not a string
    // is left out and its key stands alone.
    for (const auto &[key, value] : json.items()) {
      if (value.is_string()) {
        std::printf("%s\t%s\n", key.c_str(), value.get<std::string>().c_str());
      } else {
        std::printf("%s\n", key.c_str());
      }
    }
    // Stdout is buffered in blocks when it goes to a pipe or file, so without the flush a reader
    // would see a change only much later.
    std::fflush(stdout);
  }
  // The loop ends only when a signal stopped it.
  return kExitInterrupted;
}

}  // namespace

// Only registers the commands; the work happens in callbacks run during parsing. They hold status
// by reference, so the caller's variable must outlive the parse, and the Arguments by shared_ptr,
// since this function's locals are gone by then.
void addListCommands(CLI::App &app, int &status) {
  if (buildsCommand("keywords")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "keywords", tr("Print the keyword list (the visible keywords by default)"));
    // Names the default that printKeywords falls back to, so its value is not consulted there; it
    // matters through the exclusions below, which make combined choices a usage error.
    auto *visible = cmd->add_flag("--visible", args->visibleOnly, tr("the visible keywords"));
    auto *markable = cmd->add_flag("--markable", args->markableOnly,
                                   tr("the keywords that may be marked on files"));
    auto *all = cmd->add_flag("--all", args->all, tr("every keyword of the list"));
    visible->excludes(markable)->excludes(all);
    markable->excludes(all);
    CLI::App *resetCmd =
        addCommand(*cmd, "reset", tr("Replace the keyword list by the kit's factory list"));
    resetCmd->callback([&status] { status = reset(); });
    cmd->require_subcommand(0, 1);
    // The parser runs this callback after that of a subcommand too. Without the test, "keywords
    // reset" would also print the list and replace the status that reset() had set.
    cmd->callback([args, cmd, &status] {
      if (!cmd->got_subcommand("reset")) {
        status = printKeywords(*args);
      }
    });
  }
  if (buildsCommand("keyword")) {
    CLI::App *keyword =
        addCommand(app, "keyword", tr("Look up or edit one keyword of the keyword list"));
    keyword->require_subcommand(1);
    // One instance serves all the subcommands of keyword; exactly one of them must be given, so
    // their values do not mix.
    auto args = std::make_shared<Arguments>();
    auto withName = [&](const std::string &name, const std::string &help) {
      CLI::App *cmd = addCommand(*keyword, name, help);
      cmd->add_option("name", args->name, tr("the keyword"))->required();
      return cmd;
    };
    // Captures by value because the callbacks keep copies of it after this function has returned,
    // whereas withName is used only during registration and may capture by reference. The plain
    // function pointer accepts add itself and lambdas without captures.
    auto run = [args, &status](int (*body)(CFStringRef, const Arguments &)) {
      // keywordArgument has printed the error when it gives null, so only the usage status is left
      // to set. The name stays owned here while the body borrows it.
      const auto name = keywordArgument(args->name);
      status = name ? body(name.get(), *args) : kExitUsage;
    };
    withName("info", tr("Show a keyword's entry (found by name or localized name, ignoring case)"))
        ->callback([run] { run([](CFStringRef n, const Arguments &) { return info(n); }); });
    CLI::App *addCmd = withName("add", tr("Add a keyword to the keyword list"));
    // The each hook runs only when a value is given on the command line, which is how add learns
    // that an empty identifier was typed.
    addCmd
        ->add_option("album-id", args->album,
                     tr("its album identifier (default: made from the keyword)"))
        ->each([args](const std::string &) { args->albumGiven = true; });
    // The "!" makes the second spelling store false in the same variable, so --no-deletable turns
    // the default of true off; the two flags below work alike.
    addCmd->add_flag("--deletable,!--no-deletable", args->deletable,
                     tr("whether it may be deleted (default: yes)"));
    addCmd->add_flag("--visible,!--no-visible", args->visible,
                     tr("whether it is visible (default: yes)"));
    addCmd->add_flag("--markable,!--no-markable", args->markable,
                     tr("whether it may be marked on files (default: yes)"));
    addCmd->add_option("--localized", args->localized, tr("its localized name"));
    addCmd->callback([run] { run(add); });
    CLI::App *removeCmd =
        withName("remove", tr("Remove a keyword from the keyword list (letter case counts)"));
    removeCmd->add_flag("--force", args->force,
                        tr("remove it also when it is marked as not deletable"));
    removeCmd->callback([run] {
      run([](CFStringRef n, const Arguments &a) { return removeFromList(n, a.force); });
    });
    withName("show", tr("Make a keyword visible"))->callback([run] {
      run([](CFStringRef n, const Arguments &) { return setVisible(n, true); });
    });
    withName("hide", tr("Hide a keyword"))->callback([run] {
      run([](CFStringRef n, const Arguments &) { return setVisible(n, false); });
    });
    CLI::App *iconCmd = withName("icon", tr("Write a keyword's image as a PNG file"));
    iconCmd->add_option("--out", args->out, tr("the PNG file to write"))->required();
    iconCmd->callback(
        [run] { run([](CFStringRef n, const Arguments &a) { return icon(n, a.out); }); });
  }
  if (buildsCommand("watch")) {
    CLI::App *cmd = addCommand(
        app, "watch",
        tr("Print each change of the keyword list as it is announced, until interrupted"));
    cmd->callback([&status] { status = watch(); });
  }
}

}  // namespace qzk
