// Tagging files through the handler: add, remove, list, has, favorite,
// unfavorite and is-favorite.

#include "Commands.h"
#include "FileJobs.h"
#include "Output.h"
#include "Tool.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qzk {
namespace {

// The handler's favourite keyword.
constexpr const char *kFavoriteKeyword = "Favorites";

struct Arguments {
  std::string keyword;
  std::vector<std::string> paths;
  bool recursive = false;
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

// The path of a file given on the command line, when there is something at
// it; otherwise null, with the failure said and counted in status.
qz::CFRef<CFStringRef> existingPath(const std::string &file, int &status) {
  auto path = pathArgument(file);
  if (!path) {
    status = worse(status, kExitFailed);
    return nullptr;
  }
  if (!exists(file, status)) {
    return nullptr;
  }
  return path;
}

// Says so when the keyword is not in the user's keyword list, or puts it
// there with --to-list.
void checkKeywordList(CFStringRef keyword, bool toList, int &status) {
  QZKeywordHandler &h = handler();
  if (h.isKeywordPresent(keyword)) {
    return;
  }
  const std::string text = qz::toUTF8(keyword);
  if (!toList) {
    printNote(
        tr("\"{keyword}\" is not in your keyword list (--to-list adds it)", {{"keyword", text}}));
    return;
  }
  const auto album = qz::makeString(albumIDForKeyword(text));
  if (h.addKeyword_albumID_deletable_visible_markable_localizedKeyword(keyword, album.get(), true,
                                                                       true, true, nullptr)) {
    printNote(tr("added \"{keyword}\" to your keyword list", {{"keyword", text}}));
  } else {
    printError(tr("cannot add \"{keyword}\" to the keyword list: {reason}",
                  {{"keyword", text}, {"reason", tr("the keyword list could not be written")}}));
    status = worse(status, kExitFailed);
  }
}

int tag(bool adding, CFStringRef keyword, const Arguments &args, bool checkList) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  const PathList files = listPaths(args.paths, args.recursive, status);
  // Made before the workers start: the handler's creation is not for
  // several threads at once. Its per-file operations are.
  QZKeywordHandler &h = handler();
  const std::string keywordText = qz::toUTF8(keyword);
  const FileJobSummary summary = runIndexedJobs(files.size(), tr("files"), [&](size_t i) {
    const std::string file(files.view(i));
    int fileStatus = kExitOK;
    // Nothing is looked up before the handler's own calls: a file that is
    // not there is told from the failure.
    const std::string absolute = absoluteForHandler(file);
    const auto path = qz::makeString(absolute);
    if (!path) {
      if (absolute.empty()) {
        printError(file + ": " + reason(ENOENT));  // the current folder is gone
      } else {
        (void)pathArgument(file);  // says it is not UTF-8
      }
      return FileOutcome::Failed;
    }
    // A value that cannot be read (not UTF-8, no read permission) is not
    // the state the user asked to change: the kit leaves it alone, and the
    // diagnosis says so.
    const bool ok = adding ? h.addKeyword_toFile(keyword, path.get())
                           : h.removeKeyword_fromFile(keyword, path.get());
    if (ok) {
      return FileOutcome::Changed;
    }
    if (!exists(file, fileStatus)) {
      return FileOutcome::Failed;
    }
    const std::string why = diagnoseTaggingFailure(file, keywordText, adding, fileStatus);
    printError(tr(adding ? "{path}: cannot add \"{keyword}\": {reason}"
                         : "{path}: cannot remove \"{keyword}\": {reason}",
                  {{"path", file}, {"keyword", keywordText}, {"reason", why}}));
    return FileOutcome::Failed;
  });
  if (summary.failed > 0) {
    status = worse(status, kExitFailed);
  }
  if (summary.interrupted) {
    // Each file is tagged whole or not at all: the workers look for an
    // interruption only between two files.
    printError(
        tr("interrupted: {done} of {total} files done, the others untouched",
           {{"done", std::to_string(summary.done)}, {"total", std::to_string(files.size())}}));
    return kExitInterrupted;
  }
  if (checkList && summary.changed > 0) {
    checkKeywordList(keyword, args.toList, status);
  }
  return status;
}

// The commands that only read go through the kit's read-only view of the
// keyword value: they create no handler (whose creation writes the keyword
// list) and write nothing to the files, not even the probe attribute.

// The stored keywords of file, or nothing with the failure said and counted.
std::optional<StoredKeywords> readable(const std::string &file, int &status) {
  if (!existingPath(file, status)) {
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
  const PathList files = listPaths(args.paths, args.recursive, status);
  const bool single = files.size() == 1 && !args.recursive;
  // -0 ends each output line with NUL instead of a newline, for names and
  // keywords that hold newlines.
  const char end = args.nulSeparated ? '\0' : '\n';
  auto json = nlohmann::json::array();
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string file(files.view(f));
    const auto stored = readable(file, status);
    if (!stored) {
      continue;
    }
    const auto keywords = stored->keywords();
    if (options().json) {
      json.push_back({{"path", file}, {"keywords", keywords}});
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
  }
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
  const bool answer = stored->has(keyword);
  if (options().json) {
    printJSON({{"path", file}, {"keyword", qz::toUTF8(keyword)}, {"has", answer}});
  }
  return answer ? kExitOK : kExitNo;
}

int isFavorite(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  bool all = true;
  const PathList files = listPaths(args.paths, args.recursive, status);
  const auto favoriteKeyword = qz::makeString(kFavoriteKeyword);
  auto json = nlohmann::json::array();
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string file(files.view(f));
    const auto stored = readable(file, status);
    if (!stored) {
      continue;
    }
    const bool favorite = stored->hasExactly(favoriteKeyword.get());
    all = all && favorite;
    if (options().json) {
      json.push_back({{"path", file}, {"favorite", favorite}});
    } else if (files.size() > 1 && !options().quiet) {
      std::printf("%s: %s\n", file.c_str(), (favorite ? tr("yes") : tr("no")).c_str());
    }
  }
  if (options().json) {
    printJSON(json);
  }
  if (status != kExitOK) {
    return status;
  }
  return all ? kExitOK : kExitNo;
}

}  // namespace

void addFileCommands(CLI::App &app, int &status) {
  const auto recursiveHelp =
      tr("for a folder, the folder itself and everything below it, files and folders");
  for (const bool adding : {true, false}) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, adding ? "add" : "remove",
                   adding ? tr("Add a keyword to files") : tr("Remove a keyword from files"));
    cmd->add_option("keyword", args->keyword, tr("the keyword"))->required();
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    if (adding) {
      cmd->add_flag("--to-list", args->toList,
                    tr("also add the keyword to your keyword list when it is not there"));
    }
    cmd->callback([args, adding, &status] {
      const auto keyword = keywordArgument(args->keyword);
      status = keyword ? tag(adding, keyword.get(), *args, adding) : kExitUsage;
    });
  }
  {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "list", tr("List the keywords of files"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("end each output line with NUL, not a newline"));
    cmd->callback([args, &status] { status = list(*args); });
  }
  {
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
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, adding ? "favorite" : "unfavorite",
                   adding ? tr("Mark files as favourites") : tr("Unmark favourite files"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->callback([args, adding, &status] {
      status = tag(adding, qz::makeString(kFavoriteKeyword).get(), *args, false);
    });
  }
  {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, "is-favorite",
                               tr("Whether files are favourites (exit status 0 when all are)"));
    cmd->add_option("paths", args->paths, tr("files or folders"))->required();
    cmd->add_flag("-r,--recursive", args->recursive, recursiveHelp);
    cmd->callback([args, &status] { status = isFavorite(*args); });
  }
}

}  // namespace qzk
