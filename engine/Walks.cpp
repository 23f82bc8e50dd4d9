// Walks over folders: the items a query finds, and the keywords in use with
// their counts. Both run over the kit's parallel search; the engine adds no
// allocation per item to what the walk itself makes.

#include "engine/Keywords_p.h"
#include "engine/QZEngine.h"
#include "engine/Query_p.h"
#include "engine/Unicode_p.h"
#include "kit/FileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// What every walk passes to the kit's callbacks.
struct Walk {
  const QZRunOptions *options = nullptr;
  QZItemFailedCallback failed = nullptr;
  void *context = nullptr;
  bool cancelled = false;
};

// Gives the defaults for null and null for a struct too short to hold ordered, so after this call
// a null pointer means only a bad size, which both callers answer with kQZStatusInvalidArgument.
// The defaults are static because the walk keeps the pointer.
const QZRunOptions *usable(const QZRunOptions *options) {
  static const QZRunOptions kDefaults = QZ_INIT_RUN_OPTIONS;
  if (options == nullptr) {
    return &kDefaults;
  }
  // The walks read no field past ordered: a host built before the options
  // grew passes a smaller size.
  return options->size >= offsetof(QZRunOptions, ordered) + sizeof(options->ordered) ? options
                                                                                     : nullptr;
}

void itemFailed(Walk &walk, const char *path, int errorNumber) {
  if (walk.failed != nullptr) {
    // EILSEQ: a keyword value that is there but is not UTF-8.
    walk.failed(walk.context, path,
                errorNumber == EILSEQ ? kQZStatusInvalidKeyword : QZStatusFromErrno(errorNumber),
                errorNumber);
  }
}

// Progress is reported before cancellation is asked about, so the host hears the latest count even
// when this call ends the walk. Returning 0 asks the search to stop.
Boolean goOn(Walk &walk, uint64_t examined) {
  const QZRunOptions &options = *walk.options;
  if (options.progress != nullptr) {
    options.progress(options.context, static_cast<size_t>(examined), 0);
  }
  if (options.cancelled != nullptr && options.cancelled(options.context)) {
    walk.cancelled = true;
    return 0;
  }
  return 1;
}

// A negative result is explained by errno, so this has to run before any other call that could
// overwrite it.
QZStatus finished(int result) {
  if (result < 0) {
    return errno == EINVAL ? kQZStatusInvalidArgument : QZStatusFromErrno(errno);
  }
  return result == 1 ? kQZStatusCancelled : kQZStatusOK;
}

struct FindWalk : Walk {
  void (*found)(void *, const char *, const char *, size_t) = nullptr;
};

}  // namespace

extern "C" QZStatus
QZFind(const char *const *roots, size_t count, const QZQuery *query, const QZRunOptions *options,
       void (*found)(void *context, const char *path, const char *value, size_t length),
       QZItemFailedCallback failed, void *context) {
  options = usable(options);
  if (roots == nullptr || count == 0 || query == nullptr || options == nullptr) {
    return kQZStatusInvalidArgument;
  }
  for (size_t i = 0; i < count; ++i) {
    if (roots[i] == nullptr) {
      return kQZStatusInvalidArgument;
    }
  }
  FindWalk walk;
  walk.options = options;
  walk.failed = failed;
  walk.context = context;
  walk.found = found;
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  // The search gets the address of a local, and each callback casts it back to FindWalk, the exact
  // type stored here; the conversion to Walk happens only after that cast.
  callbacks.context = &walk;
  callbacks.found = [](void *c, const char *path, const char *value, size_t length) {
    auto &w = *static_cast<FindWalk *>(c);
    if (w.found != nullptr) {
      w.found(w.context, path, value, length);
    }
  };
  callbacks.failed = [](void *c, const char *path, int errorNumber) {
    itemFailed(*static_cast<FindWalk *>(c), path, errorNumber);
  };
  callbacks.shouldContinue = [](void *c, uint64_t examined) -> Boolean {
    return goOn(*static_cast<FindWalk *>(c), examined);
  };
  QZFileSearchFilter filter = QZMakeFileSearchFilter();
  // The cast only fits the context's type: the lambda below takes the query back as const.
  filter.context = const_cast<QZQuery *>(query);
  filter.matches = [](void *q, const char *value, size_t length) -> Boolean {
    // A bad_alloc is answered as no match here, so that it does not unwind into the search that
    // called the lambda.
    try {
      return qzk::engine::queryMatches(static_cast<const QZQuery *>(q), value, length) ? 1 : 0;
    } catch (const std::bad_alloc &) {
      return 0;
    }
  };
  filter.untaggedFound = qzk::engine::queryFindsUntagged(query) ? 1 : 0;
  const int result = QZFileSearchWalkFiltered(roots, count, &filter, &callbacks, options->threads);
  return finished(result);
}

namespace {

// used: match key -> (spelling -> items), and items per key.
struct CountWalk : Walk {
  // The inner counts of a key add up to counts[key]: two items with "Cat" and one with "cat" give
  // {Cat: 2, cat: 1} and 3. Nothing here takes a lock, so the search must deliver values one at a
  // time.
  std::map<std::string, std::map<std::string, size_t>> spellings;
  std::map<std::string, size_t> counts;
  bool outOfMemory = false;

  // Splits the value at semicolons, running i up to size() so that the last keyword needs no
  // closing one. "Cat;dog;;cat" yields "Cat" at i = 3, "dog" at 7, an empty piece at 8 that is
  // skipped, and "cat" at 12, which is dropped because its key was already seen. No byte of a
  // multibyte UTF-8 character equals ';', so no character is cut.
  void add(const char *value, size_t length) {
    // The walk passes only values that are well-formed UTF-8.
    const std::string_view text(value, length);
    std::set<std::string> seen;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i != text.size() && text[i] != ';') {
        continue;
      }
      const std::string_view keyword = text.substr(start, i - start);
      // Moved on before the empty test, so that skipping an empty piece still advances the start.
      start = i + 1;
      if (keyword.empty()) {
        continue;
      }
      std::string key = qzk::engine::matchKey(keyword);
      if (seen.insert(key).second) {
        // Each item counts once, with its first spelling of the keyword.
        ++spellings[key][std::string(keyword)];
        ++counts[key];
      }
    }
  }
};

bool isNFC(const std::string &text) {
  std::string normalized;
  return qzk::normalizeNFC(text, normalized) && normalized == text;
}

}  // namespace

// Collects spellings during the walk, then picks one per key, sorts the rows and copies them out.
// The two outputs are written only when the status is OK or cancelled; the caller then owns the
// array and frees it with QZKeywordCountsRelease.
extern "C" QZStatus QZCountKeywords(const char *const *roots, size_t count,
                                    const QZRunOptions *options, QZItemFailedCallback failed,
                                    void *context, QZKeywordCount **counts, size_t *countsLength) {
  options = usable(options);
  if (roots == nullptr || count == 0 || options == nullptr || counts == nullptr ||
      countsLength == nullptr) {
    return kQZStatusInvalidArgument;
  }
  for (size_t i = 0; i < count; ++i) {
    if (roots[i] == nullptr) {
      return kQZStatusInvalidArgument;
    }
  }
  try {
    CountWalk walk;
    walk.options = options;
    walk.failed = failed;
    walk.context = context;
    QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
    callbacks.context = &walk;
    callbacks.found = [](void *c, const char *, const char *value, size_t length) {
      auto &w = *static_cast<CountWalk *>(c);
      // Values may still arrive before the search heeds the stop; the totals are already void.
      if (w.outOfMemory) {
        return;
      }
      try {
        w.add(value, length);
      } catch (const std::bad_alloc &) {
        w.outOfMemory = true;
      }
    };
    callbacks.failed = [](void *c, const char *path, int errorNumber) {
      itemFailed(*static_cast<CountWalk *>(c), path, errorNumber);
    };
    callbacks.shouldContinue = [](void *c, uint64_t examined) -> Boolean {
      auto &w = *static_cast<CountWalk *>(c);
      return w.outOfMemory ? 0 : goOn(w, examined);
    };
    const int result = QZFileSearchWalk(roots, count, nullptr, &callbacks, options->threads);
    // Running out of memory stops the walk through shouldContinue just as cancelling does, so the
    // flag is tested before the result is read.
    if (walk.outOfMemory) {
      return kQZStatusNoMemory;
    }
    const QZStatus status = finished(result);
    // A cancelled walk still yields rows, for the items seen until then.
    if (status != kQZStatusOK && status != kQZStatusCancelled) {
      return status;
    }
    struct Row {
      // Points at a key inside walk.spellings; map nodes stay in place, so sorting rows moves only
      // pointers.
      const std::string *keyword;
      size_t items;
    };
    std::vector<Row> rows;
    rows.reserve(walk.spellings.size());
    for (const auto &[key, spellings] : walk.spellings) {
      // Keywords that differ only in letter case or in Unicode
      // normalization are one keyword; it is given in its most frequent
      // spelling, the composed form (NFC) first among equals.
      const std::string *best = nullptr;
      size_t bestCount = 0;
      bool bestNFC = false;
      for (const auto &[spelling, items] : spellings) {
        const bool nfc = isNFC(spelling);
        // With three items each, decomposed "é" (first byte 0x65) is met before composed (0xC3)
        // and then replaced by it. "Cat" and "cat" at equal counts are both NFC, so the first in
        // byte order, "Cat", stays.
        if (best == nullptr || items > bestCount || (items == bestCount && nfc && !bestNFC)) {
          best = &spelling;
          bestCount = items;
          bestNFC = nfc;
        }
      }
      // The row carries the total over all spellings, not bestCount.
      rows.push_back({best, walk.counts[key]});
    }
    // Equal counts fall back to byte order, so the order is fully determined.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
      return a.items != b.items ? a.items > b.items : *a.keyword < *b.keyword;
    });
    QZKeywordCount *out = nullptr;
    if (!rows.empty()) {
      out = static_cast<QZKeywordCount *>(std::calloc(rows.size(), sizeof(QZKeywordCount)));
      if (out == nullptr) {
        return kQZStatusNoMemory;
      }
      for (size_t i = 0; i < rows.size(); ++i) {
        // Copied because the spellings die with walk on return.
        out[i].keyword = qzk::engine::copyString(*rows[i].keyword);
        out[i].items = rows[i].items;
        if (out[i].keyword == nullptr) {
          // Passes i, not the full size: with a failure at i = 2, entries 0 and 1 hold strings to
          // free.
          QZKeywordCountsRelease(out, i);
          return kQZStatusNoMemory;
        }
      }
    }
    *counts = out;
    *countsLength = rows.size();
    return status;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

// Null is the result for no keywords, so it is accepted.
extern "C" void QZKeywordCountsRelease(QZKeywordCount *counts, size_t countsLength) {
  if (counts == nullptr) {
    return;
  }
  for (size_t i = 0; i < countsLength; ++i) {
    std::free(counts[i].keyword);
  }
  std::free(counts);
}
