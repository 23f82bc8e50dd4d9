// Searching folders, read-only: find (the items matching a query) and used
// (every keyword in use, with the number of items carrying it).

#include "Commands.h"
#include "Output.h"
#include "Tool.h"
#include "engine/QZEngine.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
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

// The terminal width of text, for placing the caret under a query's
// error: wide characters take two columns, combining marks none.
size_t columns(std::string_view text) {
  size_t width = 0;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, length, c);
    if (c < 0) {
      ++width;
      continue;
    }
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || c == 0x200B) {
      continue;
    }
    const auto eastAsian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

// A parse error on stderr: the message, then the query with a caret under
// the place, then the hint.
void printQueryError(std::string_view text, const QZQueryError &error) {
  printError(error.message != nullptr ? error.message : "");
  if (error.pointsAtPlace) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      shown += space ? ' ' : (control ? '?' : c);
    }
    const size_t offset = std::min(error.offset, text.size());
    const std::string caret(columns(text.substr(0, offset)), ' ');
    std::fprintf(stderr, "  %s\n  %s^\n", shown.c_str(), caret.c_str());
  }
  if (error.hint != nullptr) {
    std::fprintf(stderr, "  %s\n", error.hint);
  }
}

std::string quoteKeyword(std::string_view keyword) {
  std::string out = "\"";
  for (const char c : keyword) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// The engine's walks report here: failures printed, progress drawn,
// interruption asked.
struct Run {
  PathList found;
  size_t failures = 0;
  Progress *progress = nullptr;
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;

  Run() {
    options.context = this;
    options.progress = [](void *context, size_t done, size_t) {
      auto &run = *static_cast<Run *>(context);
      if (run.progress != nullptr) {
        run.progress->update(done);
      }
    };
    options.cancelled = [](void *) { return interrupted(); };
  }

  static void failed(void *context, const char *path, QZStatus, int error) {
    ++static_cast<Run *>(context)->failures;
    // EILSEQ: a keyword value that is there but is not UTF-8.
    printError(error == EILSEQ ? unreadableKeywords(path, error)
                               : std::string(path) + ": " + reason(error));
  }

  // The exit status of a walk that answered status.
  int exitStatus(QZStatus status) const {
    if (status == kQZStatusCancelled) {
      printError(tr("interrupted: the search stopped early"));
      return kExitInterrupted;
    }
    if (status != kQZStatusOK) {
      printError(tr("the search could not be started"));
      return kExitFailed;
    }
    return failures > 0 ? kExitFailed : kExitOK;
  }
};

std::vector<const char *> rootsOf(const std::vector<std::string> &folders) {
  std::vector<const char *> roots;
  roots.reserve(folders.size());
  for (const auto &folder : folders) {
    roots.push_back(folder.c_str());
  }
  return roots;
}

// Runs a walk with the progress bar (the strings table is not read at all
// without one).
template <typename Walk> int walk(Run &run, Walk body) {
  Progress progress(0, Progress::wanted() ? tr("items examined") : std::string());
  run.progress = &progress;
  const QZStatus status = body();
  run.progress = nullptr;
  progress.clear();
  return run.exitStatus(status);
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

int find(const QZQuery *query, const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  Run run;
  const auto roots = rootsOf(args.folders);
  const int status = walk(run, [&] {
    return QZFind(
        roots.data(), roots.size(), query, &run.options,
        [](void *context, const char *path, const char *, size_t) {
          static_cast<Run *>(context)->found.add(path);
        },
        &Run::failed, &run);
  });
  run.found.sort();
  const auto &paths = run.found.paths();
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
  char *literal = nullptr;
  if (QZQueryLiteralSeen(query) && !options().quiet &&
      QZQueryCopyLiteral(query, &literal) == kQZStatusOK && literal != nullptr) {
    printNote(tr("\"{keyword}\" was read as a query; items here carry it as one keyword: to find "
                 "them, write it in double quotes: {quoted}",
                 {{"keyword", literal}, {"quoted", quoteKeyword(literal)}}));
  }
  QZFree(literal);
  if (status != kExitOK) {
    return status;
  }
  return paths.empty() ? kExitNo : kExitOK;
}

int used(const Arguments &args) {
  if (!requireKit()) {
    return kExitNoKit;
  }
  Run run;
  const auto roots = rootsOf(args.folders);
  QZKeywordCount *counts = nullptr;
  size_t length = 0;
  const int status = walk(run, [&] {
    return QZCountKeywords(roots.data(), roots.size(), &run.options, &Run::failed, &run, &counts,
                           &length);
  });
  const std::span<const QZKeywordCount> rows(counts, length);
  if (options().json) {
    auto json = nlohmann::json::array();
    for (const auto &row : rows) {
      json.push_back({{"keyword", row.keyword}, {"files", row.items}});
    }
    printJSON(json);
  } else {
    const char end = args.nulSeparated ? '\0' : '\n';
    for (const auto &row : rows) {
      std::printf("%zu\t%s%c", row.items, row.keyword, end);
    }
  }
  QZKeywordCountsRelease(counts, length);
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
      QZQuery *query = nullptr;
      if (args->untagged) {
        if (!args->query.empty()) {
          args->folders.insert(args->folders.begin(), args->query);
        }
        if (QZQueryCreateUntagged(&query) != kQZStatusOK) {
          printError(QZStatusMessage(kQZStatusNoMemory));
          status = kExitFailed;
          return;
        }
      } else {
        if (args->query.empty() && args->folders.empty()) {
          printError(tr("find needs a query, or --untagged"));
          status = kExitUsage;
          return;
        }
        QZQueryError error = QZ_INIT_QUERY_ERROR;
        if (QZQueryCreate(args->query.c_str(), &query, &error) != kQZStatusOK) {
          printQueryError(args->query, error);
          QZFree(error.message);
          QZFree(error.hint);
          status = kExitUsage;
          return;
        }
      }
      const std::unique_ptr<QZQuery, void (*)(QZQuery *)> owned(query, &QZQueryRelease);
      if (args->folders.empty()) {
        args->folders.emplace_back(".");
      }
      status = find(query, *args);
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
