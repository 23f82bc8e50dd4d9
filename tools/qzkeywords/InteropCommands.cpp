// export, import and sync: a file's keywords between its keyword attribute
// and the places other programs read (embedded XMP and IPTC, the XMP
// sidecar, user.xdg.tags).
//
// Files are worked on on all cores, each whole by one worker: its metadata
// read and written, and the keywords it lacks added to its attribute through
// the handler (whose per-file operations may run on any thread). What
// prints or translates happens on the main thread, in the order of the
// files. An interrupt stops the workers from taking new files; each file
// taken is finished and told, but for a file whose keywords are still
// being gathered: that one is left untouched (the gathering looks at the
// interruption between two keywords, so that a file of very many keywords
// does not hold it up). What goes into the attribute is bounded by the
// attribute's size, and a file's additions are made whole.

#include "Commands.h"
#include "FileJobs.h"
#include "Output.h"
#include "Tool.h"
#include "foundation/ItemLock.h"
#include "interop/KeywordInterop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qzk {
namespace {

using Strings = std::vector<std::string>;

enum class Mode { kExport, kImport, kSync };

struct Arguments {
  std::vector<std::string> paths;
  std::string places;
  bool recursive = false;
  bool replace = false;
  bool dryRun = false;
  bool nulSeparated = false;
  unsigned jobs = 0;
};

struct PlaceName {
  unsigned bit;
  const char *name;
};
constexpr PlaceName kPlaceNames[] = {{kQZKeywordPlaceAttribute, "attribute"},
                                     {kQZKeywordPlaceXMP, "xmp"},
                                     {kQZKeywordPlaceIPTC, "iptc"},
                                     {kQZKeywordPlaceSidecar, "sidecar"},
                                     {kQZKeywordPlaceXDGTags, "xdg"}};

const char *nameOf(unsigned bit) {
  for (const auto &p : kPlaceNames) {
    if (p.bit == bit) {
      return p.name;
    }
  }
  return "?";
}

// "xmp,iptc" as place bits; 0 (with the error printed) for a name that is
// not one of the four.
unsigned parsePlaces(const std::string &text) {
  unsigned places = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string name = text.substr(start, end - start);
    bool known = false;
    for (const auto &p : kPlaceNames) {
      if (name == p.name && p.bit != kQZKeywordPlaceAttribute) {
        places |= p.bit;
        known = true;
      }
    }
    if (!known) {
      printError(
          tr("unknown place \"{name}\" (places are xmp, iptc, sidecar and xdg)", {{"name", name}}));
      return 0;
    }
    start = end + 1;
  }
  return places;
}

// One place of one file, as the library reported it.
struct PlaceOutcome {
  unsigned bit = 0;
  QZKeywordResult result = kQZKeywordResultOK;
  int error = 0;
  Strings keywords, added, removed, refused;
  bool changed = false;
  std::string message;  // why it failed or was not written, when the library says
  Strings kept;
};

struct Report {
  QZKeywordResult result = kQZKeywordResultOK;
  int error = 0;
  std::string message;
  unsigned sidecarInstead = 0;
  std::vector<PlaceOutcome> places;
  const PlaceOutcome *at(unsigned bit) const {
    for (const auto &p : places) {
      if (p.bit == bit) {
        return &p;
      }
    }
    return nullptr;
  }
};

Report reportOf(QZKeywordReport &raw) {
  Report out;
  out.result = raw.result;
  out.error = raw.errorNumber;
  out.message = raw.message != nullptr ? raw.message : "";
  out.sidecarInstead = raw.sidecarInstead;
  for (unsigned i = 0; i < raw.count; ++i) {
    const auto &p = raw.places[i];
    out.places.push_back({p.place, p.result, p.errorNumber, qz::stringsOf(p.keywords),
                          qz::stringsOf(p.added), qz::stringsOf(p.removed),
                          qz::stringsOf(p.refused), p.changed != 0,
                          p.message != nullptr ? p.message : "", qz::stringsOf(p.kept)});
  }
  QZReleaseKeywordReport(&raw);
  return out;
}

// The key by which the library matches keywords (the places' rule, NFC,
// full case folding): keywords gathered from many places are told apart
// through a set of these, in time linear in their number.
std::string matchKey(const std::string &keyword) {
  char *key = QZCopyKeywordMatchKey(keyword.c_str());
  if (key == nullptr) {
    return keyword;  // out of memory: the keyword as its own key
  }
  std::string out = key;
  std::free(key);
  return out;
}

// Why a keyword cannot go into the keyword attribute; empty when it can.
enum class Unstorable { kNone, kSeparator, kControl };
Unstorable unstorable(const std::string &keyword) {
  for (const char c : keyword) {
    if (c == ';') {
      return Unstorable::kSeparator;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Unstorable::kControl;
    }
  }
  return Unstorable::kNone;
}

// What a worker found out about one file.
struct Work {
  std::string path;
  bool ready = false;
  Report read;     // the attribute and the sources
  Report written;  // the destinations (export, sync)
  bool wrote = false;
  Strings all;                                      // what is written to the places
  bool toWrite = false;                             // a write of all waits in the worker's batch
  QZKeywordReport pending = QZMakeKeywordReport();  // its report, filled by the batch's commit
  Strings toImport;                                 // keywords the attribute lacks
  Strings imported;                                 // added to the attribute (or, dry, would be)
  std::string importFailed;                         // the keyword whose addition failed
  std::vector<std::pair<std::string, Unstorable>> unstorableFound;
  bool noAttributeForReplace = false;
  bool abandoned = false;    // interrupted before anything was done: untouched, untold
  bool outOfMemory = false;  // the work ran out of memory: the file failed
};

class Runner {
public:
  Runner(Mode mode, const Arguments &args, unsigned places)
      : mode_(mode), args_(args), places_(places) {}

  int run(const std::vector<std::string> &files);

private:
  void work(std::vector<Work> &works, size_t begin, size_t end, QZKeywordWriteBatch *batch) const;
  void read(Work &w) const;
  void write(Work &w, QZKeywordWriteBatch *batch) const;
  void addToAttribute(Work &w) const;
  void finish(Work &w, nlohmann::json &json);
  std::string placeFailure(const std::string &path, const PlaceOutcome &p, const Report &r);

  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

  Mode mode_;
  const Arguments &args_;
  unsigned places_;
  std::atomic<bool> stop_{false};  // an interruption: workers stop between keywords
  int status_ = kExitOK;
  size_t changed_ = 0;
  size_t unchanged_ = 0;
  size_t failed_ = 0;
  size_t skipped_ = 0;
};

// Files begin..end, each whole: read, written (in the worker's batch when
// it has one, committed together), then the keywords they lack added to
// their attributes (after the writes, which replace the files).
void Runner::work(std::vector<Work> &works, size_t begin, size_t end,
                  QZKeywordWriteBatch *batch) const {
  for (size_t i = begin; i < end; ++i) {
    if (stopping()) {
      works[i].abandoned = true;
      continue;
    }
    read(works[i]);
    if (works[i].toWrite) {
      write(works[i], batch);
    }
  }
  if (batch != nullptr) {
    QZCommitKeywordWriteBatch(batch);
  }
  for (size_t i = begin; i < end; ++i) {
    Work &w = works[i];
    if (w.toWrite) {
      w.written = reportOf(w.pending);
      w.wrote = true;
    }
    if (!w.abandoned && mode_ != Mode::kExport && w.read.at(kQZKeywordPlaceAttribute) != nullptr &&
        w.read.at(kQZKeywordPlaceAttribute)->result < kQZKeywordResultUnparsable) {
      addToAttribute(w);
    }
  }
}

// The file's attribute and sources read, and what goes where worked out.
void Runner::read(Work &w) const {
  const char *path = w.path.c_str();
  unsigned sources = kQZKeywordPlaceAttribute;
  if (mode_ != Mode::kExport) {
    sources |= places_;
  } else if (args_.replace && (places_ & kQZKeywordPlaceSidecar) == 0) {
    // Sidecars left as they are by a replace: what they hold that the
    // attribute lacks would come back with the next import, and is told.
    sources |= kQZKeywordPlaceSidecar;
  }
  QZKeywordReport raw = QZMakeKeywordReport();
  QZReadKeywordsFromPlaces(path, sources, &raw);
  w.read = reportOf(raw);
  const PlaceOutcome *attribute = w.read.at(kQZKeywordPlaceAttribute);
  if (attribute == nullptr || attribute->result >= kQZKeywordResultUnparsable) {
    return;  // the keyword attribute itself cannot be read: nothing is done
  }
  Strings all = attribute->keywords;
  if (mode_ != Mode::kExport) {
    std::unordered_set<std::string> keys;
    keys.reserve(all.size());
    for (const auto &k : all) {
      if (stopping()) {
        w.abandoned = true;
        return;
      }
      keys.insert(matchKey(k));
    }
    for (const auto &p : w.read.places) {
      if (p.bit == kQZKeywordPlaceAttribute || p.result != kQZKeywordResultOK) {
        continue;
      }
      for (const auto &k : p.keywords) {
        if (stopping()) {
          w.abandoned = true;
          return;
        }
        char *normalized = nullptr;
        if (QZTextCopyNFC(k.c_str(), &normalized) != kQZStatusOK) {
          continue;
        }
        std::string nfc = normalized;
        QZFree(normalized);
        if (!keys.insert(matchKey(nfc)).second) {
          continue;
        }
        all.push_back(nfc);
        if (const Unstorable why = unstorable(nfc); why != Unstorable::kNone) {
          w.unstorableFound.emplace_back(nfc, why);
        } else {
          w.toImport.push_back(nfc);
        }
      }
    }
  }
  if (mode_ == Mode::kImport) {
    return;
  }
  if (mode_ == Mode::kExport && args_.replace && attribute->keywords.empty()) {
    // Replacing with nothing would wipe the copies that may be all that is
    // left of the file's keywords.
    w.noAttributeForReplace = true;
    return;
  }
  w.toWrite = !all.empty();
  w.all = std::move(all);
}

// The keywords the file's attribute lacks, added through the handler in the
// order found; the first failure ends the file's additions. They come from
// the sources that could be read: one that could not is reported (and
// fails the file) without keeping the others' keywords out.
void Runner::addToAttribute(Work &w) const {
  const auto file = qz::makeString(w.path);
  for (const auto &k : w.toImport) {
    if (!args_.dryRun) {
      const auto keyword = qz::makeString(k);
      if (!handler().addKeyword_toFile(keyword.get(), file.get())) {
        w.importFailed = k;
        return;
      }
    }
    w.imported.push_back(k);
  }
}

// The keywords (the attribute's and, for sync, those found in the places)
// written to the destinations: at once, or added to batch.
void Runner::write(Work &w, QZKeywordWriteBatch *batch) const {
  const char *path = w.path.c_str();
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  const auto keywords = qz::adopt(static_cast<CFArrayRef>(array));
  for (const auto &k : w.all) {
    if (const auto s = qz::makeString(k)) {
      CFArrayAppendValue(array, s.get());
    }
  }
  unsigned options = args_.dryRun ? kQZKeywordWriteDryRun : 0;
  if (args_.replace) {
    options |= kQZKeywordWriteReplace;
  }
  if (batch != nullptr) {
    QZAddKeywordWriteToBatch(batch, path, places_, keywords.get(), options, &w.pending);
  } else {
    QZWriteKeywordsToPlaces(path, places_, keywords.get(), options, &w.pending);
  }
}

std::string Runner::placeFailure(const std::string &path, const PlaceOutcome &p, const Report &r) {
  const std::string place = nameOf(p.bit);
  if (p.result == kQZKeywordResultUnparsable) {
    return tr(
        "{path}: {place}: cannot be read: {reason}",
        {{"path", path}, {"place", place}, {"reason", p.message.empty() ? r.message : p.message}});
  }
  // What the library names (a sidecar that is a folder, another user's
  // link) says more than the errno behind it.
  return tr("{path}: {place}: {reason}",
            {{"path", path},
             {"place", place},
             {"reason", p.message.empty() ? reason(p.error) : p.message}});
}

nlohmann::json placesJSON(const Report &report) {
  auto out = nlohmann::json::object();
  for (const auto &p : report.places) {
    if (p.bit == kQZKeywordPlaceAttribute) {
      continue;
    }
    nlohmann::json entry = {{"keywords", p.keywords}, {"changed", p.changed}};
    if (!p.added.empty()) {
      entry["added"] = p.added;
    }
    if (!p.removed.empty()) {
      entry["removed"] = p.removed;
    }
    if (!p.refused.empty()) {
      entry["refused"] = p.refused;
    }
    if (!p.kept.empty()) {
      auto kept = nlohmann::json::array();
      for (const auto &k : p.kept) {
        kept.push_back(
            {{"keyword", k},
             {"reason", unstorable(k) == Unstorable::kControl ? "control" : "separator"}});
      }
      entry["kept"] = kept;
    }
    if (p.result == kQZKeywordResultNotCarried) {
      entry["carried"] = false;
    } else if (p.result != kQZKeywordResultOK) {
      entry["error"] = p.result == kQZKeywordResultUnparsable ? "unparsable" : reason(p.error);
    }
    if (!p.message.empty()) {
      entry["reason"] = p.message;
    }
    out[nameOf(p.bit)] = entry;
  }
  return out;
}

void Runner::finish(Work &w, nlohmann::json &json) {
  const std::string &path = w.path;
  const bool dry = args_.dryRun;
  bool failed = false;
  bool changed = false;
  bool skipped = false;
  nlohmann::json entry = nlohmann::json::object();
  putPath(entry, path);
  std::string line;
  auto fail = [&](const std::string &text) {
    printError(text);
    failed = true;
  };

  const PlaceOutcome *attribute = w.read.at(kQZKeywordPlaceAttribute);
  if (attribute == nullptr || attribute->result >= kQZKeywordResultUnparsable) {
    if (attribute != nullptr && attribute->result == kQZKeywordResultUnparsable) {
      fail(tr("the keywords of {path} cannot be read (not UTF-8)", {{"path", path}}));
    } else {
      fail(path + ": " +
           reason(w.outOfMemory          ? ENOMEM
                  : attribute != nullptr ? attribute->error
                                         : EINVAL));
    }
  } else {
    // Sources that could not be read.
    for (const auto &p : w.read.places) {
      if (p.bit != kQZKeywordPlaceAttribute && p.result >= kQZKeywordResultUnparsable &&
          mode_ != Mode::kExport) {
        fail(placeFailure(path, p, w.read));
      }
    }
    for (const auto &[keyword, why] : w.unstorableFound) {
      printNote(tr(why == Unstorable::kSeparator
                       ? "{path}: \"{keyword}\" holds \";\", which the keyword attribute cannot "
                         "store: skipped"
                       : "{path}: \"{keyword}\" holds a control character, which the keyword "
                         "attribute cannot store: skipped",
                   {{"path", path}, {"keyword", keyword}}));
    }
    if (w.noAttributeForReplace) {
      printNote(
          tr("{path}: no keywords in the keyword attribute: nothing replaced", {{"path", path}}));
      skipped = true;
    }
    // Keywords into the attribute, added by the worker.
    if (!w.importFailed.empty()) {
      int ignored = kExitOK;
      fail(tr("{path}: cannot add \"{keyword}\": {reason}",
              {{"path", path},
               {"keyword", w.importFailed},
               {"reason", diagnoseTaggingFailure(path, w.importFailed, true, ignored)}}));
    }
    if (!w.imported.empty()) {
      changed = true;
      entry["attribute"]["added"] = w.imported;
      line += " attribute";
      for (const auto &k : w.imported) {
        line += " +" + k;
      }
    }
    if (w.wrote) {
      const Report &r = w.written;
      for (const auto &p : r.places) {
        if (p.result >= kQZKeywordResultUnparsable) {
          fail(placeFailure(path, p, r));
          continue;
        }
        if (p.result == kQZKeywordResultNotCarried && (r.sidecarInstead & p.bit) == 0) {
          const std::string &why = p.message.empty() ? r.message : p.message;
          if (why.empty()) {
            printNote(tr("{path}: this format holds no {place} keywords",
                         {{"path", path}, {"place", nameOf(p.bit)}}));
          } else {
            printNote(tr("{path}: {place}: skipped ({reason})",
                         {{"path", path}, {"place", nameOf(p.bit)}, {"reason", why}}));
          }
          skipped = skipped || r.result == kQZKeywordResultNotCarried;
        }
        for (const auto &k : p.refused) {
          printNote(tr(p.bit == kQZKeywordPlaceIPTC
                           ? "{path}: \"{keyword}\" is longer than IPTC's 64 bytes: in XMP only"
                           : "{path}: \"{keyword}\" holds \",\", which user.xdg.tags cannot "
                             "hold: not written there",
                       {{"path", path}, {"keyword", k}}));
        }
        for (const auto &k : p.kept) {
          printNote(tr(unstorable(k) == Unstorable::kControl
                           ? "{path}: {place}: \"{keyword}\" kept: it holds a control character, "
                             "which the keyword attribute cannot store"
                           : "{path}: {place}: \"{keyword}\" kept: it holds \";\", which the "
                             "keyword attribute cannot store",
                       {{"path", path}, {"place", nameOf(p.bit)}, {"keyword", k}}));
        }
        if (p.result == kQZKeywordResultOK && !p.message.empty()) {
          printNote(path + ": " + p.message);
        }
        if (p.changed) {
          changed = true;
          line += std::string(" ") + nameOf(p.bit);
          for (const auto &k : p.added) {
            line += " +" + k;
          }
          for (const auto &k : p.removed) {
            line += " -" + k;
          }
        }
      }
      const PlaceOutcome *sidecar = w.read.at(kQZKeywordPlaceSidecar);
      if (mode_ == Mode::kExport && sidecar != nullptr && sidecar->result == kQZKeywordResultOK &&
          r.at(kQZKeywordPlaceSidecar) == nullptr) {
        std::unordered_set<std::string> keys;
        for (const auto &k : attribute->keywords) {
          keys.insert(matchKey(k));
        }
        for (const auto &k : sidecar->keywords) {
          // (One the attribute cannot store, import would not bring back.)
          if (keys.count(matchKey(k)) == 0 && unstorable(k) == Unstorable::kNone) {
            printNote(tr("{path}: its sidecar still holds \"{keyword}\", which import would "
                         "bring back: --to sidecar replaces it there too",
                         {{"path", path}, {"keyword", k}}));
          }
        }
      }
      if (r.sidecarInstead != 0) {
        std::string why;
        for (const auto &p : r.places) {
          if ((r.sidecarInstead & p.bit) != 0 && !p.message.empty()) {
            why = p.message;
            break;
          }
        }
        printNote(
            tr("{path}: not written into ({reason}): its keywords go to the sidecar",
               {{"path", path}, {"reason", why.empty() ? tr("a raw or read-only format") : why}}));
      }
      const nlohmann::json places = placesJSON(r);
      for (auto it = places.begin(); it != places.end(); ++it) {
        entry[it.key()] = it.value();
      }
    } else if (mode_ == Mode::kImport) {
      const nlohmann::json places = placesJSON(w.read);
      for (auto it = places.begin(); it != places.end(); ++it) {
        if (!entry.contains(it.key())) {
          entry[it.key()] = it.value();
        }
      }
    }
  }

  if (failed) {
    ++failed_;
    status_ = worse(status_, kExitFailed);
  } else if (changed) {
    ++changed_;
  } else if (skipped) {
    ++skipped_;
  } else {
    ++unchanged_;
  }
  entry["changed"] = changed;
  entry["failed"] = failed;
  if (options().json) {
    json.push_back(entry);
  } else if (changed && !options().quiet) {
    std::printf("%s%s:%s\n", dry ? "would change " : "", path.c_str(), line.c_str());
  }
}

// How many files a writer takes at a time: enough that the syncs of their
// replacements, made side by side, cost little more than one; few enough
// that every worker gets several runs, and that their descriptors (three a
// file at most: the temporaries of the file and of its sidecar, and the
// file's item lock, held from its reading to its replacement) stay well
// within the process's limit.
size_t filesPerBatch(size_t files, unsigned jobs) {
  constexpr size_t kMost = 64;
  size_t most = kMost;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t kept = 256 + size_t{jobs} * 4;
    const size_t spare = limit.rlim_cur > kept ? static_cast<size_t>(limit.rlim_cur) - kept : 0;
    most = std::min(most, spare / ((2 + QZ_ITEM_LOCK_DESCRIPTORS) * size_t{jobs}));
  }
  return std::clamp<size_t>(files / (4 * size_t{jobs}), 1, std::max<size_t>(1, most));
}

int Runner::run(const std::vector<std::string> &files) {
  std::vector<Work> works(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    works[i].path = files[i];
  }
  // As many as asked (one a core by default), as far as the descriptors
  // and the address space allow, and at most a few a processor; an image is read
  // whole, so a worker counts on a few tens of MiB.
  constexpr size_t kMemoryPerWorker = size_t{48} << 20;
  unsigned jobs = workersFor(files.size(), args_.jobs, kMemoryPerWorker);

  std::mutex mutex;
  std::condition_variable readyChanged;
  std::atomic<size_t> next{0};
  size_t running = jobs;
  std::vector<std::thread> workers;
  const JoinAtExit joinAtExit(workers, stop_);
  // Writers take files a run at a time, whose replacements are committed
  // together; readers take them one by one.
  const size_t taken = mode_ == Mode::kImport ? 1 : filesPerBatch(files.size(), std::max(jobs, 1u));
  // Interrupts go to the main thread, which tells the workers to stop
  // taking files.
  const auto body = [&] {
    QZKeywordWriteBatch *batch = mode_ == Mode::kImport ? nullptr : QZCreateKeywordWriteBatch();
    while (!stopping() && !interrupted()) {
      const size_t begin = next.fetch_add(taken);
      if (begin >= works.size()) {
        break;
      }
      const size_t end = std::min(works.size(), begin + taken);
      try {
        work(works, begin, end, batch);
      } catch (const std::bad_alloc &) {
        // Memory ran out on the way: the run's files fail, none is
        // reported done (what was committed is whole, what was not is
        // untouched). Nothing here allocates.
        for (size_t i = begin; i < end; ++i) {
          works[i].read.places.clear();
          works[i].toWrite = false;
          works[i].wrote = false;
          works[i].outOfMemory = true;
        }
        refillMemoryReserve();
      }
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t i = begin; i < end; ++i) {
        works[i].ready = true;
      }
      readyChanged.notify_all();
    }
    QZReleaseKeywordWriteBatch(batch);
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    readyChanged.notify_all();
  };
  // A worker that cannot be started means fewer workers; with none, the
  // work is done here before it is reported.
  const unsigned started = startWorkers(workers, jobs, body);
  {
    std::lock_guard<std::mutex> lock(mutex);
    running -= jobs - started;
  }
  if (started == 0) {
    ++running;
    body();
  }

  auto json = nlohmann::json::array();
  size_t done = 0;
  bool wasInterrupted = false;
  {
    Progress progress(files.size(), tr("files"));
    for (size_t i = 0; i < works.size(); ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        readyChanged.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return works[i].ready || running == 0; });
        while (!works[i].ready && running > 0) {
          if (interrupted()) {
            stop_ = true;
          }
          readyChanged.wait_for(lock, std::chrono::milliseconds(20),
                                [&] { return works[i].ready || running == 0; });
        }
        if (!works[i].ready) {
          wasInterrupted = true;
          break;
        }
      }
      if (interrupted()) {
        // Files are done whole or not at all: what the workers finished is
        // told, the rest is left untouched.
        stop_ = true;
      }
      if (works[i].abandoned) {
        continue;  // interrupted before anything was done to it
      }
      progress.clear();
      try {
        finish(works[i], json);
      } catch (const std::bad_alloc &) {
        // No memory to tell this file's outcome: it counts as failed,
        // said in a line that needs none.
        static constexpr char kLine[] = "qzkeywords: out of memory\n";
        (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        ++failed_;
        status_ = worse(status_, kExitFailed);
        refillMemoryReserve();
      }
      progress.update(++done);
    }
  }
  stop_ = true;
  for (auto &worker : workers) {
    worker.join();
  }
  if (interrupted() && done < works.size()) {
    wasInterrupted = true;
  }
  if (options().json) {
    // The files' entries are moved, not copied (a copy of them all is what
    // a run short of memory could not have, and is made where a failed
    // allocation cannot be caught).
    nlohmann::json result = nlohmann::json::object();
    result["files"] = std::move(json);
    nlohmann::json &summary = result["summary"];
    summary["files"] = files.size();
    summary["changed"] = changed_;
    summary["unchanged"] = unchanged_;
    summary["skipped"] = skipped_;
    summary["failed"] = failed_;
    summary["dry_run"] = args_.dryRun;
    summary["interrupted"] = wasInterrupted;
    printJSON(result);
  }
  printNote(tr(args_.dryRun ? "{total} files: {changed} would change, {unchanged} unchanged, "
                              "{skipped} skipped, {failed} failed"
                            : "{total} files: {changed} changed, {unchanged} unchanged, "
                              "{skipped} skipped, {failed} failed",
               {{"total", std::to_string(files.size())},
                {"changed", std::to_string(changed_)},
                {"unchanged", std::to_string(unchanged_)},
                {"skipped", std::to_string(skipped_)},
                {"failed", std::to_string(failed_)}}));
  if (wasInterrupted) {
    printError(tr("interrupted: {done} of {total} files done, the others untouched",
                  {{"done", std::to_string(done)}, {"total", std::to_string(files.size())}}));
    return kExitInterrupted;
  }
  return status_;
}

// The paths of the command line, then (with -0) those on standard input,
// each ended by a NUL byte; with -r, folders give the files below them
// (sidecars are not images of their own and are left out).
std::vector<std::string> filesOf(const Arguments &args, int &status) {
  std::vector<std::string> paths = args.paths;
  if (args.nulSeparated) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < input.size()) {
      size_t end = input.find('\0', start);
      if (end == std::string::npos) {
        end = input.size();
      }
      if (end > start) {
        paths.push_back(input.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  std::vector<std::string> files;
  const auto asciiLower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // (A sidecar named is left out too.)
  const ItemSelection selection{args.recursive, false, false};
  forEachItem(paths, selection, status, [&](const char *path, size_t, size_t) {
    const std::string_view file(path);
    const bool sidecar = file.size() > 4 && file[file.size() - 4] == '.' &&
                         asciiLower(file[file.size() - 3]) == 'x' &&
                         asciiLower(file[file.size() - 2]) == 'm' &&
                         asciiLower(file[file.size() - 1]) == 'p';
    if (!(args.recursive && sidecar)) {
      files.emplace_back(file);
    }
  });
  return files;
}

int runCommand(Mode mode, const Arguments &args) {
  const std::string defaults = mode == Mode::kImport ? "xmp,iptc,sidecar" : "xmp,iptc";
  const unsigned places = parsePlaces(args.places.empty() ? defaults : args.places);
  if (places == 0) {
    return kExitUsage;
  }
  if (args.paths.empty() && !args.nulSeparated) {
    printError(tr("no files given (--help shows the usage)"));
    return kExitUsage;
  }
  if (mode != Mode::kExport && !requireKit()) {
    return kExitNoKit;
  }
  int status = kExitOK;
  const auto files = filesOf(args, status);
  if (mode != Mode::kExport && !args.dryRun && !files.empty()) {
    handler();  // set up before the workers start
  }
  Runner runner(mode, args, places);
  return worse(status, runner.run(files));
}

}  // namespace

void addInteropCommands(CLI::App &app, int &status) {
  struct Spec {
    Mode mode;
    const char *name;
    const char *description;
    const char *placesFlag;
    const char *placesHelp;
  };
  const Spec specs[] = {
      {Mode::kExport, "export",
       "Copy the keyword attribute's keywords into the file's metadata, sidecar or desktop tags",
       "--to", "where to: xmp, iptc, sidecar, xdg, separated by \",\" (default: xmp,iptc)"},
      {Mode::kImport, "import",
       "Add keywords found in the file's metadata, sidecar or desktop tags to its keyword "
       "attribute",
       "--from", "where from: xmp, iptc, sidecar, xdg (default: xmp,iptc,sidecar)"},
      {Mode::kSync, "sync", "Make the keyword attribute and the places hold the same keywords",
       "--places", "which places: xmp, iptc, sidecar, xdg (default: xmp,iptc)"},
  };
  for (const auto &spec : specs) {
    if (!buildsCommand(spec.name)) {
      continue;
    }
    auto args = std::make_shared<Arguments>();
    CLI::App *cmd = addCommand(app, spec.name, tr(spec.description));
    cmd->add_option("paths", args->paths, tr("files or folders"));
    cmd->add_option(spec.placesFlag, args->places, tr(spec.placesHelp));
    cmd->add_flag("-r,--recursive", args->recursive,
                  tr("for a folder, every regular file below it instead of the folder"));
    if (spec.mode == Mode::kExport) {
      cmd->add_flag("--replace", args->replace,
                    tr("make each place hold exactly the keyword attribute's keywords (keeping "
                       "those the attribute cannot store)"));
    }
    cmd->add_flag("-n,--dry-run", args->dryRun, tr("say what would change, change nothing"));
    cmd->add_flag("-0,--null", args->nulSeparated,
                  tr("read more paths from standard input, each ended by a NUL byte"));
    cmd->add_option("-j,--jobs", args->jobs,
                    tr("files worked on at once (default: one for each processor; at most four "
                       "for each processor, and as many as the open-file and memory limits "
                       "allow)"));
    const Mode mode = spec.mode;
    cmd->callback([args, mode, &status] { status = runCommand(mode, *args); });
  }
}

}  // namespace qzk
