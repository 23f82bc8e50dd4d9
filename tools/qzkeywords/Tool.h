// What every command of qzkeywords shares: exit statuses, the options of the
// whole tool, messages on stderr, and the checks that turn command-line text
// into keywords and paths.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFRef.h"
#include "engine/QZEngine.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzk {

// Exit statuses, as the manual page lists them.
enum ExitStatus : int {
  kExitOK = 0,
  kExitNo = 1,            // a "no" answer: has, is-favorite, find without a match
  kExitUsage = 2,         // the command line is wrong
  kExitFailed = 3,        // an operation failed on a file or on the keyword list
  kExitNoKit = 4,         // the kit bundle is not installed
  kExitNoService = 5,     // the file-manager service or the session bus is not reachable
  kExitInterrupted = 130  // stopped by SIGINT/SIGTERM/SIGHUP
};

// Options of the whole tool.
struct Options {
  bool json = false;
  bool quiet = false;
};
Options &options();

// The worst of two statuses: interruption over the others, then the higher.
int worse(int a, int b);

// The tool's messages are keys of its "Localized" strings table; {name}
// placeholders are filled in after translation, and what is filled in is
// never read as a placeholder again.
using Substitutions = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string tr(std::string_view key, Substitutions arguments = {});
// While the command line's help texts are registered, a tr() without
// placeholders answers its key untranslated, so that the strings table is
// read only when a message or the help is printed (the help translates
// its texts just before it is shown).
void deferTranslation(bool deferred);

// One line on stderr, "qzkeywords: " and the text (already translated).
// Safe from several threads at once: lines never mix, and the progress bar
// is taken off the terminal first.
void printError(const std::string &text);
// A note on stderr (suppressed by -q).
void printNote(const std::string &text);
// The translated reason for an errno value, for the reasons a user meets
// (permission denied, no such file, ...); the system's text for the others.
std::string reason(int errorNumber);

// A keyword from the command line: valid UTF-8, not empty, in Unicode NFC.
// Prints the usage error and answers an empty handle otherwise.
qz::CFRef<CFStringRef> keywordArgument(const std::string &text);
// Text from the command line (a comment, a title): valid UTF-8, as given.
qz::CFRef<CFStringRef> textArgument(const std::string &text, std::string_view what);
// A path as a string for the handler; empty handle when it is not UTF-8
// (the error is printed).
qz::CFRef<CFStringRef> pathArgument(const std::string &path);

// The album identifier that --to-list gives a keyword from the command line
// (the keyword list's own); an empty handle when out of memory.
qz::CFRef<CFStringRef> albumIDForKeyword(const std::string &keyword);
// The NFC form of text (text itself when it is not UTF-8).
std::string nfcOf(const std::string &text);

// Start-up: names the tool's main bundle (its translations) and, run from a
// build tree, points the kit lookup at the build's staged kit.
void startUp();
// Whether the kit bundle is where the handler looks for it; prints the
// failure line and answers false otherwise.
bool requireKit();

// Which items a path names: itself, or with recursive, for a folder (also
// one named through a link), the folder and everything below it (links
// below it are neither followed nor listed), each folder before what it
// holds, the files of a folder before its subfolders, names in byte order.
// folders: the folders themselves too; sidecars: XMP sidecar files
// ("*.xmp", any letter case) below a folder too.
struct ItemSelection {
  bool recursive = false;
  bool folders = true;
  bool sidecars = true;
};
// Calls each with every item the paths name, one after another in their
// order on this thread, with its place and the number of items (known
// before the first). A folder that cannot be read is printed and worsens
// status.
void forEachItem(const std::vector<std::string> &paths, const ItemSelection &selection, int &status,
                 const std::function<void(const char *path, size_t index, size_t total)> &each);

// The items an edit works on (add, remove, favorite, unfavorite, set, clear,
// copy, rename, merge). With recursive, a folder named stands for the files
// below it (never XMP sidecar files, "*.xmp" in any letter case, which
// carry other programs' keywords, nor links); with folders too, for itself
// and the folders below as well. A path named is always taken itself: a
// folder named without recursive is edited itself, and counted in named
// (unless folders asks for folders anyway).
struct EditScope {
  bool recursive = false;
  bool folders = false;
};
struct NamedFolders {
  size_t count = 0;
  std::string first;
};
// The note, once for the run, that a folder named without -r was edited
// itself and not what it holds.
void noteNamedFolders(const NamedFolders &named, bool dryRun);

// The absolute form of a path given on the command line (the current
// folder taken once per process): what the handler is given, so that a
// file reference needs no look-up of the current folder. Empty when the
// current folder cannot be had.
std::string absoluteForHandler(std::string_view path);

// A file's keywords as they are stored, read without writing anything (no
// probe attribute, no lock, no change to the file's times).
struct StoredKeywords {
  enum State { None, Text, Unreadable } state = None;
  // Text: the value split at every ";" as the kit splits it, the empty last
  // element of the stored form included.
  qz::CFRef<CFArrayRef> elements;
  // Unreadable: the errno of the failed read, EILSEQ for a value that is
  // there but is not UTF-8.
  int error = 0;

  // Whether one element equals keyword without regard to letter case, as
  // the kit's HasKeyword decides it.
  bool has(CFStringRef keyword) const;
  // Whether one element is exactly keyword (the handler's favourite test).
  bool hasExactly(CFStringRef keyword) const;
  // The keywords for showing: the elements without the empty last one.
  std::vector<std::string> keywords() const;
};
StoredKeywords readStoredKeywords(const std::string &path);
// The one line that says why the keywords of path could not be read:
// "path: no such file or directory" for an item that is not there, else
// "the keywords of path cannot be read (reason)".
std::string unreadableKeywords(const std::string &path, int errorNumber);

// The reason, for an add or a removal, that the file's keywords could not be
// read (errorNumber as StoredKeywords gives it).
std::string unreadableForTagging(int errorNumber);

// Why adding or removing a keyword on the file at path did not happen.
std::string diagnoseTaggingFailure(const std::string &path, std::string_view keyword, bool adding,
                                   int &status);

// Whether a SIGINT, SIGTERM or SIGHUP has arrived since installInterruptHandlers.
void installInterruptHandlers();
bool interrupted();

// A progress bar on stderr for bulk work, shown only when stderr is a
// terminal and -q is not given: items done, items per second and, with a
// known total, the time left.
// The lock that keeps the tool's lines on stderr (and stdout) and the
// progress bar from mixing when threads print; taken again by its holder
// without harm.
std::unique_lock<std::recursive_mutex> lockOutput();

class Progress {
public:
  explicit Progress(size_t total, std::string_view unit);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void update(size_t done);
  // Takes the bar off the terminal line (before a message, or at the end).
  void clear();
  static Progress *current();
  // Whether a bar would be shown (stderr is a terminal, no -q): a caller
  // whose unit text costs something to make makes it only then.
  static bool wanted();

private:
  size_t total_;
  std::string unit_;
  bool enabled_;
  bool shown_ = false;
  double start_;
  double lastDraw_ = 0;
};

}  // namespace qzk
