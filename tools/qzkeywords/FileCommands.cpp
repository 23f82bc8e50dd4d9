// Tagging files through the handler: add, remove, list, has, favorite,
// unfavorite and is-favorite.

#include "Commands.h"
#include "EditCommands.h"
#include "FileJobs.h"
#include "Output.h"
#include "Tool.h"
#include "keyword_handler/KeywordListStatus.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace qzk {
namespace {

// The handler's favourite keyword.
constexpr const char *kFavoriteKeyword = "Favorites";

struct Arguments {
  std::string keyword;
  std::vector<std::string> keywordOptions;  // -k
  bool dryRun = false;
  std::vector<std::string> paths;
  bool recursive = false;
  bool folders = false;
  bool toList = false;
  bool nulSeparated = false;
};

bool exists(const std::string &path, int &status) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return true;
  }
  printError(path + ": " + reason(errno));
  status = worse(status, kExitFailed);
  return false;
}

// Whether the keyword list's entry marks its keyword as not for tagging:
// it has a "Markable" flag, and by the handler's reading of flags it is
// false.
bool notForTagging(CFDictionaryRef entry) {
  if (CFDictionaryGetValue(entry, k_MarkableKey) == nullptr) {
    return false;
  }
  const void *one[] = {entry};
  const auto list = qz::adopt(CFArrayCreate(kCFAllocatorDefault, one, 1, &kCFTypeArrayCallBacks));
  return !qz::adopt(QZKeywordListCopyKeywords(list.get(), kQZKeywordListMarkable));
}

// The keyword list's entry of each keyword (null where it has none), looked
// up in one reading of the list for the whole run.
std::vector<qz::CFRef<CFDictionaryRef>> listEntries(const std::vector<Keyword> &keywords) {
  std::vector<qz::CFRef<CFDictionaryRef>> entries;
  const auto list = handler().getCustomKeywords();
  for (const auto &keyword : keywords) {
    entries.push_back(qz::adopt(QZKeywordListCopyEntryForName(list.get(), keyword.string.get())));
  }
  return entries;
}

// After count files were tagged with the keyword (entry: its entry in the
// keyword list, or null): warns when the keyword list marks it as not for
// tagging, and says so when it is not in the list or puts it there with
// --to-list.
void checkKeywordList(const Keyword &keyword, const qz::CFRef<CFDictionaryRef> &entry, size_t count,
                      bool toList, int &status) {
  QZKeywordHandler &h = handler();
  const std::string counted = std::to_string(count);
  const Substitutions words = {{"count", counted}, {"keyword", keyword.text}};
  if (entry) {
    if (notForTagging(entry.get())) {
      printError(count == 1 ? tr("tagged {count} file with \"{keyword}\", which your keyword "
                                 "list marks as not for tagging",
                                 words)
                            : tr("tagged {count} files with \"{keyword}\", which your keyword "
                                 "list marks as not for tagging",
                                 words));
    }
    return;
  }
  if (!toList) {
    printNote(count == 1 ? tr("tagged {count} file with \"{keyword}\"; it is not in your "
                              "keyword list (--to-list adds it)",
                              words)
                         : tr("tagged {count} files with \"{keyword}\"; it is not in your "
                              "keyword list (--to-list adds it)",
                              words));
    return;
  }
  const auto album = albumIDForKeyword(keyword.text);
  if (h.addKeyword_albumID_deletable_visible_markable_localizedKeyword(
          keyword.string.get(), album.get(), true, true, true, nullptr)) {
    printNote(tr("added \"{keyword}\" to your keyword list", {{"keyword", keyword.text}}));
  } else {
    printError(
        tr("cannot add \"{keyword}\" to the keyword list: {reason}",
           {{"keyword", keyword.text}, {"reason", tr("the keyword list could not be written")}}));
    status = worse(status, kExitFailed);
  }
}

// Starts work on a thread of its own with the interruption signals blocked
// there, so that they reach the main thread alone (as with the file jobs'
// workers) and never cut the work's system calls short.
template <typename Work> std::thread startOnItsOwnThread(Work work) {
  const InterruptsBlocked blocked;
  return std::thread(std::move(work));
}

// Whether the note after tagging will name how many files were tagged with
// one of the keywords (which only careful edits know): a keyword the list
// marks as not for tagging is warned of even under -q, and one not in the
// list is noted unless -q or --to-list.
bool countsShown(const std::vector<qz::CFRef<CFDictionaryRef>> &entries, bool toList) {
  return std::any_of(entries.begin(), entries.end(), [&](const qz::CFRef<CFDictionaryRef> &entry) {
    if (entry) {
      return notForTagging(entry.get());
    }
    return !toList && !options().quiet;
  });
}

// Each file edited by the engine under its lock: the keywords it does not
// carry yet (in any letter case or normalization) added in order, or every
// stored form of them removed. Where nothing printed needs to know what
// changed, the engine may go straight to the kit (kQZEditFast).
int tag(bool adding, const std::vector<Keyword> &keywords, const Arguments &args, bool checkList) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  std::vector<qz::CFRef<CFDictionaryRef>> entries;
  // With one keyword to add, every edit tells whether it added it, so the
  // way of editing need not wait for the keyword's entry in the list, which
  // only the notes after the run use: it is looked up while the files are
  // edited (the engine makes the handler meanwhile, while it lists the
  // paths).
  const bool lookUpMeanwhile = checkList && adding && keywords.size() == 1 && !args.dryRun;
  if (!args.dryRun && checkList && !lookUpMeanwhile) {
    entries = listEntries(keywords);
  }
  const bool keep = resultsShown(args.dryRun);
  const bool counted = lookUpMeanwhile || (!entries.empty() && countsShown(entries, args.toList));
  std::vector<const char *> texts;
  for (const auto &keyword : keywords) {
    texts.push_back(keyword.text.c_str());
  }
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = adding ? kQZEditAdd : kQZEditRemove;
  edit.keywords = texts.data();
  edit.count = texts.size();
  edit.flags = (args.dryRun ? unsigned{kQZEditDryRun} : 0u) |
               (!keep && !counted ? unsigned{kQZEditFast} : 0u);
  std::thread lookUp;
  if (lookUpMeanwhile) {
    try {
      lookUp = startOnItsOwnThread([&] { entries = listEntries(keywords); });
    } catch (const std::system_error &) {
      // No thread to be had: looked up afterwards.
    }
  }
  NamedFolders named;
  const EditRun run =
      runEdits(args.paths, {args.recursive, args.folders}, edit, keep, status, named);
  if (lookUp.joinable()) {
    lookUp.join();
  } else if (lookUpMeanwhile) {
    entries = listEntries(keywords);
  }
  status = worse(status, reportEdits(run, false));
  if (!run.interrupted) {
    noteNamedFolders(named, args.dryRun);
  }
  if (run.interrupted || !checkList || args.dryRun) {
    return status;
  }
  for (size_t i = 0; i < keywords.size(); ++i) {
    const Keyword &keyword = keywords[i];
    // Edits straight through the handler leave every file they did not
    // fail on carrying the keyword; the count is then not shown.
    const auto found = run.added.find(keyword.text);
    const size_t count = run.direct                 ? run.done - run.failed
                         : found != run.added.end() ? found->second
                                                    : 0;
    if (count > 0) {
      checkKeywordList(keyword, entries[i], count, args.toList, status);
    }
  }
  return status;
}

// The commands that only read go through the kit's read-only view of the
// keyword value: they create no handler (whose creation writes the keyword
// list) and write nothing to the files, not even the probe attribute.

// The stored keywords of file, or nothing with the failure said and counted.
// The value is read by the path's bytes, UTF-8 or not (only the handler's
// edits need UTF-8 paths).
std::optional<StoredKeywords> readable(const std::string &file, int &status) {
  if (!exists(file, status)) {
    return std::nullopt;
  }
  StoredKeywords stored = readStoredKeywords(file);
  if (stored.state == StoredKeywords::Unreadable) {
    printError(unreadableKeywords(file, stored.error));
    status = worse(status, kExitFailed);
    return std::nullopt;
  }
  return stored;
}

int list(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  const bool single = args.paths.size() == 1 && !args.recursive;
  // -0 ends each output line with NUL instead of a newline, for names and
  // keywords that hold newlines.
  const char end = args.nulSeparated ? '\0' : '\n';
  auto json = nlohmann::json::array();
  forEachItem(args.paths, {args.recursive}, status, [&](const char *path, size_t, size_t) {
    const std::string file(path);
    const auto stored = readable(file, status);
    if (!stored) {
      return;
    }
    const auto keywords = stored->keywords();
    if (options().json) {
      nlohmann::json entry = {{"keywords", keywords}};
      putPath(entry, file);
      json.push_back(std::move(entry));
    } else if (single) {
      for (const auto &keyword : keywords) {
        std::fwrite(keyword.data(), 1, keyword.size(), stdout);
        std::fputc(end, stdout);
      }
    } else if (!keywords.empty()) {
      std::string line = file + ":";
      for (size_t i = 0; i < keywords.size(); ++i) {
        line += (i == 0 ? " " : "; ") + keywords[i];
      }
      line += end;
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  });
  if (options().json) {
    printJSON(json);
  }
  std::fflush(stdout);
  return status;
}

int has(CFStringRef keyword, const std::string &file) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  const auto stored = readable(file, status);
  if (!stored) {
    return status;
  }
  // One keyword in any letter case and Unicode normalization.
  const std::string text = qz::toUTF8(keyword);
  bool answer = false;
  for (const auto &carried : stored->keywords()) {
    answer = answer || QZKeywordsAreSame(carried.c_str(), text.c_str());
  }
  if (options().json) {
    nlohmann::json answerJSON = {{"keyword", qz::toUTF8(keyword)}, {"has", answer}};
    putPath(answerJSON, file);
    printJSON(answerJSON);
  }
  return answer ? kExitOK : kExitNo;
}

int isFavorite(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  bool all = true;
  const auto favoriteKeyword = qz::makeString(kFavoriteKeyword);
  auto json = nlohmann::json::array();
  forEachItem(args.paths, {args.recursive}, status, [&](const char *path, size_t, size_t total) {
    const std::string file(path);
    const auto stored = readable(file, status);
    if (!stored) {
      return;
    }
    const bool favorite = stored->hasExactly(favoriteKeyword.get());
    all = all && favorite;
    if (options().json) {
      nlohmann::json entry = {{"favorite", favorite}};
      putPath(entry, file);
      json.push_back(std::move(entry));
    } else if (total > 1 && !options().quiet) {
      std::printf("%s: %s\n", file.c_str(), (favorite ? tr("yes") : tr("no")).c_str());
    }
  });
  if (options().json) {
    printJSON(json);
  }
  if (status != kExitOK) {
    return status;
  }
  return all ? kExitOK : kExitNo;
}

}  // namespace

int listFiles(const std::vector<std::string> &paths) {
  Arguments args;
  args.paths = paths;
  return list(args);
}

void addFileCommands(CLI::App &app, int &status) {
  const auto recursiveHelp =
      tr("for a folder, the folder itself and everything below it, files and folders");
  const auto editRecursiveHelp = tr("for a folder, the files below it, at any depth (never "
                                    "*.xmp sidecar files; the folders too with --folders)");
  const auto foldersHelp = tr("with -r, edit the folders too: the one named and those below it");
  for (const bool adding : {true, false}) {
    if (!buildsCommand(adding ? "add" : "remove")) {
      continue;
    }
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, adding ? "add" : "remove",
                   adding ? tr("Add a keyword to files") : tr("Remove a keyword from files"));
    cmd->add_option("keyword", args->keyword, tr("the keyword"));
    cmd->add_option("paths", args->paths, tr("files or folders"));
    cmd->add_option("-k,--keyword", args->keywordOptions,
                    tr("the keywords (give -k once for each) instead of KEYWORD"))
        ->allow_extra_args(false);
    cmd->add_flag("-r,--recursive", args->recursive, editRecursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("-n,--dry-run", args->dryRun, tr("say what would change, change nothing"));
    if (adding) {
      cmd->add_flag("--to-list", args->toList,
                    tr("also add the keyword to your keyword list when it is not there"));
    }
    cmd->callback([args, adding, &status] {
      // With -k, every plain argument is a path.
      std::vector<std::string> texts = args->keywordOptions;
      if (!texts.empty() && !args->keyword.empty()) {
        args->paths.insert(args->paths.begin(), args->keyword);
      } else if (texts.empty() && !args->keyword.empty()) {
        texts.push_back(args->keyword);
      }
      if (texts.empty() || args->paths.empty()) {
        printError(tr("{command} takes a keyword (or -k KEYWORD) and files or folders",
                      {{"command", adding ? "add" : "remove"}}) +
                   " " + tr("(--help shows the usage)"));
        status = kExitUsage;
        return;
      }
      std::vector<Keyword> keywords;
      status =
          keywordArguments(texts, keywords) ? tag(adding, keywords, *args, adding) : kExitUsage;
    });
  }
  if (buildsCommand("list")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "list", tr("List the keywords of files"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("end each output line with NUL, not a newline"));
    cmd->callback([args, &status] { status = list(*args); });
  }
  if (buildsCommand("has")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "has", tr("Whether a file carries a keyword (exit status 0 or 1)"));
    cmd->add_option("keyword", args->keyword, tr("the keyword"))->required();
    cmd->add_option("path", args->paths, tr("the file"))->required()->expected(1);
    cmd->callback([args, &status] {
      const auto keyword = keywordArgument(args->keyword);
      status = keyword ? has(keyword.get(), args->paths.front()) : kExitUsage;
    });
  }
  for (const bool adding : {true, false}) {
    if (!buildsCommand(adding ? "favorite" : "unfavorite")) {
      continue;
    }
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, adding ? "favorite" : "unfavorite",
                   adding ? tr("Mark files as favourites") : tr("Unmark favourite files"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, editRecursiveHelp);
    cmd->add_flag("--folders", args->folders, foldersHelp);
    cmd->add_flag("-n,--dry-run", args->dryRun, tr("say what would change, change nothing"));
    cmd->callback([args, adding, &status] {
      std::vector<Keyword> favorite;
      keywordArguments({kFavoriteKeyword}, favorite);
      status = tag(adding, favorite, *args, false);
    });
  }
  if (buildsCommand("is-favorite")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "is-favorite",
                               tr("Whether files are favourites (exit status 0 when all are)"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->callback([args, &status] { status = isFavorite(*args); });
  }
}

}  // namespace qzk
