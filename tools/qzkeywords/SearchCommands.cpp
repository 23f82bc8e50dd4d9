// Searching folders, read-only: find (the items carrying a keyword) and used
// (every keyword in use, with the number of items carrying it).

#include "Commands.h"
#include "Output.h"
#include "Tool.h"
#include "kit/FileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qzk {
namespace {

struct Arguments {
  std::string keyword;
  std::vector<std::string> folders;
  bool nulSeparated = false;
};

// What a walk collects. The walk calls its callbacks one at a time.
struct Collector {
  std::vector<std::string> found;
  // For used: folded keyword -> (spelling -> items), and items per keyword.
  std::map<std::string, std::map<std::string, size_t>> spellings;
  std::map<std::string, size_t> counts;
  bool countKeywords = false;
  size_t failures = 0;
  Progress *progress = nullptr;
};

void addKeywordsOf(Collector &collector, const char *value, size_t length) {
  const auto text = qz::makeString(std::string_view(value, length));
  if (!text) {
    return;  // not UTF-8: the value holds no keywords
  }
  const auto elements =
      qz::adopt(CFStringCreateArrayBySeparatingStrings(nullptr, text.get(), CFSTR(";")));
  std::set<std::string> seen;
  for (const auto &keyword : qz::stringsOf(elements.get())) {
    if (keyword.empty()) {
      continue;
    }
    std::string folded = foldCase(keyword);
    if (seen.insert(folded).second) {
      ++collector.counts[folded];
      ++collector.spellings[folded][keyword];
    }
  }
}

int walk(const std::vector<std::string> &folders, CFStringRef keyword, Collector &collector) {
  std::vector<const char *> paths;
  paths.reserve(folders.size());
  for (const auto &folder : folders) {
    paths.push_back(folder.c_str());
  }
  QZFileSearchCallbacks callbacks{};
  callbacks.context = &collector;
  callbacks.found = [](void *context, const char *path, const char *value, size_t length) {
    auto &c = *static_cast<Collector *>(context);
    if (c.countKeywords) {
      addKeywordsOf(c, value, length);
    } else {
      c.found.emplace_back(path);
    }
  };
  callbacks.failed = [](void *context, const char *path, int error) {
    auto &c = *static_cast<Collector *>(context);
    ++c.failures;
    // EILSEQ: a keyword value that is there but is not UTF-8.
    printError(error == EILSEQ ? unreadableKeywords(path, error)
                               : std::string(path) + ": " + reason(error));
  };
  callbacks.shouldContinue = [](void *context, uint64_t examined) -> Boolean {
    auto &c = *static_cast<Collector *>(context);
    if (c.progress != nullptr) {
      c.progress->update(static_cast<size_t>(examined));
    }
    return !interrupted();
  };
  Progress progress(0, tr("items examined"));
  collector.progress = &progress;
  const int result = QZFileSearchWalk(paths.data(), paths.size(), keyword, &callbacks, 0);
  collector.progress = nullptr;
  progress.clear();
  if (result < 0) {
    printError(tr("the search could not be started"));
    return kExitFailed;
  }
  if (result == 1) {
    printError(tr("interrupted: the search stopped early"));
    return kExitInterrupted;
  }
  return collector.failures > 0 ? kExitFailed : kExitOK;
}

int find(CFStringRef keyword, const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  Collector collector;
  const int status = walk(args.folders, keyword, collector);
  std::sort(collector.found.begin(), collector.found.end());
  if (options().json) {
    printJSON(collector.found);
  } else {
    for (const auto &path : collector.found) {
      std::fwrite(path.data(), 1, path.size(), stdout);
      std::fputc(args.nulSeparated ? '\0' : '\n', stdout);
    }
    std::fflush(stdout);
  }
  if (status != kExitOK) {
    return status;
  }
  return collector.found.empty() ? kExitNo : kExitOK;
}

int used(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  Collector collector;
  collector.countKeywords = true;
  const int status = walk(args.folders, nullptr, collector);
  struct Row {
    std::string keyword;
    size_t files;
  };
  std::vector<Row> rows;
  for (const auto &[folded, spellings] : collector.spellings) {
    // Keywords that differ only in letter case are one keyword; it is shown
    // in its most frequent spelling.
    const auto best =
        std::max_element(spellings.begin(), spellings.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
    rows.push_back({best->first, collector.counts[folded]});
  }
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
    return a.files != b.files ? a.files > b.files : a.keyword < b.keyword;
  });
  if (options().json) {
    auto json = nlohmann::json::array();
    for (const auto &row : rows) {
      json.push_back({{"keyword", row.keyword}, {"files", row.files}});
    }
    printJSON(json);
  } else {
    for (const auto &row : rows) {
      std::printf("%zu\t%s\n", row.files, row.keyword.c_str());
    }
  }
  return status;
}

}  // namespace

void addSearchCommands(CLI::App &app, int &status) {
  {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "find", tr("Find the files under folders that carry a keyword"));
    cmd->add_option("keyword", args->keyword, tr("the keyword"))->required();
    cmd->add_option("folders", args->folders,
                    tr("folders to search (default: the current folder)"));
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("end each path with a NUL byte, not a line end"));
    cmd->callback([args, &status] {
      const auto keyword = keywordArgument(args->keyword);
      if (!keyword) {
        status = kExitUsage;
        return;
      }
      if (args->folders.empty()) {
        args->folders.emplace_back(".");
      }
      status = find(keyword.get(), *args);
    });
  }
  {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "used", tr("Every keyword in use under folders, most used first"));
    cmd->add_option("folders", args->folders,
                    tr("folders to search (default: the current folder)"));
    cmd->callback([args, &status] {
      if (args->folders.empty()) {
        args->folders.emplace_back(".");
      }
      status = used(*args);
    });
  }
}

}  // namespace qzk
