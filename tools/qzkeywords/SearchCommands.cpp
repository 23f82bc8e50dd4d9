// Searching folders, read-only: find (the items matching a query) and used
// (every keyword in use, with the number of items carrying it).

#include "Commands.h"
#include "Output.h"
#include "Query.h"
#include "Tool.h"
#include "kit/FileSearch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qzk {
namespace {

struct Arguments {
  std::string query;
  std::vector<std::string> folders;
  bool nulSeparated = false;
  bool untagged = false;
};

// Paths kept in blocks of 64 KiB, each ended by a NUL and packed one after
// the other: a result of a million paths costs their bytes and a pointer
// each, and it grows without copying what it holds.
class PathList {
public:
  void add(const char *path) {
    const size_t length = std::strlen(path) + 1;
    // Each block keeps eight bytes after its last path (see sort).
    if (blocks_.empty() || used_ + length + kSlack > blockSize_) {
      closeBlock();
      blockSize_ = std::max(kBlockSize, length + kSlack);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
      used_ = 0;
    }
    char *at = blocks_.back().get() + used_;
    std::memcpy(at, path, length);
    paths_.push_back(at);
    used_ += length;
  }

  const std::vector<const char *> &paths() const { return paths_; }

  // Sorts the paths by their bytes, as strcmp orders them, comparing eight
  // bytes at a time read as one number, from the first byte where any two
  // paths differ (those found under one folder all begin with its path).
  void sort() {
    if (paths_.size() < 2) {
      return;
    }
    const char *first = paths_.front();
    size_t common = std::strlen(first);
    for (const char *path : paths_) {
      size_t i = 0;
      while (i < common && path[i] == first[i]) {
        ++i;
      }
      common = i;
    }
    closeBlock();
    std::sort(paths_.begin(), paths_.end(), [common](const char *a, const char *b) {
      for (size_t i = common;; i += sizeof(uint64_t)) {
        const uint64_t chunkA = chunk(a + i);
        const uint64_t chunkB = chunk(b + i);
        if (chunkA != chunkB) {
          return chunkA < chunkB;
        }
        if ((chunkA & 0xff) == 0) {
          return false;  // the same path
        }
      }
    });
  }

private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kSlack = sizeof(uint64_t);

  // The eight bytes after the block's last path are set: sort reads eight
  // bytes from anywhere in a path, past its end too (a path holds no NUL,
  // and after it come the next path's bytes or these).
  void closeBlock() {
    if (!blocks_.empty()) {
      std::memset(blocks_.back().get() + used_, 0, kSlack);
    }
  }

  // The eight bytes at from, the first the most significant; those after
  // the path's terminating NUL count as zeros.
  static uint64_t chunk(const char *from) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, from, sizeof word);
      // The lowest byte flagged here is the first NUL (flags above it may
      // be wrong, and do not matter).
      const uint64_t nul = (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
      if (nul != 0) {
        const int kept = std::countr_zero(nul) / 8 * 8;
        word = kept == 0 ? 0 : word & (~uint64_t{0} >> (64 - kept));
      }
      return __builtin_bswap64(word);
    } else {
      for (size_t i = 0; i < sizeof word && from[i] != '\0'; ++i) {
        word |= uint64_t{static_cast<unsigned char>(from[i])} << (56 - 8 * i);
      }
      return word;
    }
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockSize_ = 0;
  size_t used_ = 0;
  std::vector<const char *> paths_;
};

// What a walk collects. The walk calls its callbacks one at a time.
struct Collector {
  PathList found;
  // For used: match key -> (spelling -> items), and items per key.
  std::map<std::string, std::map<std::string, size_t>> spellings;
  std::map<std::string, size_t> counts;
  bool countKeywords = false;
  size_t failures = 0;
  Progress *progress = nullptr;
};

void addKeywordsOf(Collector &collector, const char *value, size_t length) {
  // The walk passes only values that are well-formed UTF-8.
  const std::string_view text(value, length);
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != ';') {
      continue;
    }
    const std::string_view keyword = text.substr(start, i - start);
    start = i + 1;
    if (keyword.empty()) {
      continue;
    }
    std::string key = matchKey(keyword);
    if (seen.insert(key).second) {
      // Each file counts once, with its first spelling of the keyword.
      ++collector.spellings[key][std::string(keyword)];
      ++collector.counts[key];
    }
  }
}

// A query evaluated on the walking threads.
struct QueryFilter {
  const Query *query;
  std::atomic<bool> literalSeen{false};

  static Boolean matches(void *context, const char *value, size_t length) {
    auto &self = *static_cast<QueryFilter *>(context);
    const auto result = self.query->evaluate(std::string_view(value, length));
    if (result.literal) {
      self.literalSeen.store(true, std::memory_order_relaxed);
    }
    return result.found ? 1 : 0;
  }
};

int walk(const std::vector<std::string> &folders, QueryFilter *filter, Collector &collector) {
  std::vector<const char *> paths;
  paths.reserve(folders.size());
  for (const auto &folder : folders) {
    paths.push_back(folder.c_str());
  }
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &collector;
  callbacks.found = [](void *context, const char *path, const char *value, size_t length) {
    auto &c = *static_cast<Collector *>(context);
    if (c.countKeywords) {
      addKeywordsOf(c, value, length);
    } else {
      c.found.add(path);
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
  // Without a bar the strings table is not read at all.
  Progress progress(0, Progress::wanted() ? tr("items examined") : std::string());
  collector.progress = &progress;
  int result = 0;
  if (filter != nullptr) {
    QZFileSearchFilter search = QZMakeFileSearchFilter();
    search.matches = &QueryFilter::matches;
    search.context = filter;
    search.untaggedFound = filter->query->findsUntagged() ? 1 : 0;
    result = QZFileSearchWalkFiltered(paths.data(), paths.size(), &search, &callbacks, 0);
  } else {
    result = QZFileSearchWalk(paths.data(), paths.size(), nullptr, &callbacks, 0);
  }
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

// Writes a path as an element of the JSON array of paths: its string, or
// for a path that is not UTF-8 the object with its bytes (pathElement).
void writeJSONPath(std::string &out, std::string_view path) {
  if (isUTF8(path)) {
    out += nlohmann::json(path).dump();
  } else {
    out += pathElement(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

constexpr size_t kOutputChunk = 64 * 1024;

int find(const Query &query, const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  Collector collector;
  QueryFilter filter{&query};
  const int status = walk(args.folders, &filter, collector);
  collector.found.sort();
  const auto &paths = collector.found.paths();
  // The output goes out 64 KiB at a time.
  std::string out;
  out.reserve(kOutputChunk + 4096);
  if (options().json) {
    // The same array printJSON gives, written a path at a time.
    out = paths.empty() ? "[]\n" : "[\n";
    for (size_t i = 0; i < paths.size(); ++i) {
      out += "  ";
      writeJSONPath(out, paths[i]);
      out += i + 1 < paths.size() ? ",\n" : "\n]\n";
      if (out.size() > kOutputChunk) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
  } else {
    const char end = args.nulSeparated ? '\0' : '\n';
    for (const char *path : paths) {
      out.append(path);
      out.push_back(end);
      if (out.size() > kOutputChunk) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (filter.literalSeen.load() && !options().quiet) {
    printNote(tr("\"{keyword}\" was read as a query; items here carry it as one keyword: to find "
                 "them, write it in double quotes: {quoted}",
                 {{"keyword", query.literal()}, {"quoted", quoteKeyword(query.literal())}}));
  }
  if (status != kExitOK) {
    return status;
  }
  return paths.empty() ? kExitNo : kExitOK;
}

bool isNFC(const std::string &text) {
  std::string normalized;
  return normalizeNFC(text, normalized) && normalized == text;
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
  for (const auto &[key, spellings] : collector.spellings) {
    // Keywords that differ only in letter case or in Unicode normalization
    // are one keyword; it is shown in its most frequent spelling, the
    // composed form (NFC) first among equals.
    const std::string *best = nullptr;
    size_t bestCount = 0;
    bool bestNFC = false;
    for (const auto &[spelling, count] : spellings) {
      const bool nfc = isNFC(spelling);
      if (best == nullptr || count > bestCount || (count == bestCount && nfc && !bestNFC)) {
        best = &spelling;
        bestCount = count;
        bestNFC = nfc;
      }
    }
    rows.push_back({*best, collector.counts[key]});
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
    const char end = args.nulSeparated ? '\0' : '\n';
    for (const auto &row : rows) {
      std::printf("%zu\t%s%c", row.files, row.keyword.c_str(), end);
    }
  }
  return status;
}

}  // namespace

void addSearchCommands(CLI::App &app, int &status) {
  if (buildsCommand("find")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "find", tr("Find the files and folders under folders that match a query"));
    cmd->add_option("query", args->query,
                    tr("keywords joined by and, or, not and parentheses; a keyword holding "
                       "spaces at its ends, operators or quotes in double quotes"));
    cmd->add_option("folders", args->folders,
                    tr("folders to search (default: the current folder)"));
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("end each path with a NUL byte, not a line end"));
    cmd->add_flag("--untagged", args->untagged,
                  tr("find the items without keywords (every argument is then a folder)"));
    cmd->callback([args, &status] {
      std::optional<Query> query;
      if (args->untagged) {
        if (!args->query.empty()) {
          args->folders.insert(args->folders.begin(), args->query);
        }
        query = Query::untagged();
      } else {
        if (args->query.empty() && args->folders.empty()) {
          printError(tr("find needs a query, or --untagged"));
          status = kExitUsage;
          return;
        }
        QueryError error;
        query = Query::parse(args->query, error);
        if (!query) {
          printQueryError(args->query, error);
          status = kExitUsage;
          return;
        }
      }
      if (args->folders.empty()) {
        args->folders.emplace_back(".");
      }
      status = find(*query, *args);
    });
  }
  if (buildsCommand("used")) {
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd =
        addCommand(app, "used", tr("Every keyword in use under folders, most used first"));
    cmd->add_option("folders", args->folders,
                    tr("folders to search (default: the current folder)"));
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("end each line with a NUL byte, not a line end"));
    cmd->callback([args, &status] {
      if (args->folders.empty()) {
        args->folders.emplace_back(".");
      }
      status = used(*args);
    });
  }
}

}  // namespace qzk
