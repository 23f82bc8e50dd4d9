/*
 * Prepares the surroundings a test process needs, converts values between JSON and CF objects, and
 * runs helper processes. The setup works through folders and environment variables, which belong
 * to the whole process and not to one object. Preferences files are checked through Python:
 * storedEntries takes the path from HandlerProcess, has plistlibRead turn the file into JSON, and
 * storedField picks one key out of that. Child owns a process id and the read end of a pipe, which
 * its constructor sets and wait and the destructor give up.
 */
#include "HandlerTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFNumber.h"

namespace qz::handlertest {

HandlerProcess::HandlerProcess(Kit kit) {
  std::filesystem::create_directories(home() + "/Library/Preferences");
  ::setenv("HOME", home().c_str(), 1);
  std::string root;
  switch (kit) {
  case Kit::Staged:
    root = qz::test::stagingRoot();
    // EXPECT and not ASSERT, because a fatal assertion returns from its function, which gtest does
    // not support in a constructor. A missing bundle is recorded as a failure and the root is
    // still set.
    EXPECT_TRUE(std::filesystem::is_directory(qz::test::stagedKit()))
        << "the staged kit bundle is missing: " << qz::test::stagedKit();
    break;
  case Kit::SevenNames:
    root = sevenKitRoot();
    break;
  case Kit::None:
    root = emptyRoot_.path();
    break;
  }
  ::setenv("QZKEYWORDS_ROOT", root.c_str(), 1);
}

std::string HandlerProcess::prefsPath() const {
  return home() + "/Library/Preferences/com.qz.Tessaly.keywords.plist";
}

std::string HandlerProcess::oldPrefsPath() const {
  return home() + "/Library/Preferences/com.qz.keywords.plist";
}

std::string sevenKitRoot() {
  EXPECT_TRUE(std::filesystem::is_directory(QZ_HANDLER_SEVEN_ROOT))
      << "the seven-name kit is not staged under " << QZ_HANDLER_SEVEN_ROOT;
  return QZ_HANDLER_SEVEN_ROOT;
}

// With localizations {"ja"} the folder gets ja.lproj; with none it stays bare. LANGUAGE stays set
// for the rest of the process.
void setHostLanguages(qz::test::TempDir &scratch, const std::vector<std::string> &localizations,
                      const std::string &languages) {
  const std::string host = scratch.makeDir("host");
  for (const auto &lang : localizations) {
    std::filesystem::create_directories(host + "/" + lang + ".lproj");
  }
  QZBundleSetMainBundlePath(str(host).get());
  ::setenv("LANGUAGE", languages.c_str(), 1);
}

CFRef<CFStringRef> str(const std::string &utf8) { return qz::makeString(utf8); }

// The marker keeps a null string apart from an empty one in a comparison.
std::string text(CFStringRef s) { return s == nullptr ? "<absent>" : qz::toUTF8(s); }

std::vector<std::string> texts(CFArrayRef array) {
  if (array == nullptr) {
    return {"<absent>"};
  }
  std::vector<std::string> out;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    // The cast is unchecked, so the array must hold strings only.
    out.push_back(text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
  }
  return out;
}

// Builds the object recursively. The containers retain what is put in them through the kCFType
// callbacks, so each temporary CFRef may drop its own reference at the end of its statement. JSON
// null has no counterpart here and is recorded as a test failure.
CFRef<CFTypeRef> fromJson(const json &value) {
  if (value.is_object()) {
    auto dict = qz::adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    for (const auto &[key, item] : value.items()) {
      CFDictionarySetValue(dict.get(), str(key).get(), fromJson(item).get());
    }
    // release hands over the reference that Create gave, so the count stays balanced under the
    // more general type.
    return qz::adopt<CFTypeRef>(dict.release());
  }
  if (value.is_array()) {
    auto array = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const auto &item : value) {
      CFArrayAppendValue(array.get(), fromJson(item).get());
    }
    return qz::adopt<CFTypeRef>(array.release());
  }
  if (value.is_string()) {
    return qz::adopt<CFTypeRef>(str(value.get<std::string>()).release());
  }
  if (value.is_boolean()) {
    // The two boolean constants are shared and not created here, so they are retained to balance
    // the release CFRef makes later.
    return qz::retain<CFTypeRef>(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
  }
  if (value.is_number_integer()) {
    const SInt64 whole = value.get<SInt64>();
    return qz::adopt<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &whole));
  }
  if (value.is_number_float()) {
    const double real = value.get<double>();
    return qz::adopt<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberDoubleType, &real));
  }
  ADD_FAILURE() << "no object for " << value.dump();
  return nullptr;
}

json toJson(CFTypeRef value) {
  if (value == nullptr) {
    return nullptr;
  }
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    return text(static_cast<CFStringRef>(value));
  }
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
  }
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(value);
    // Integers and reals are kept apart so that a large integer does not lose digits by passing
    // through a double.
    if (CFNumberIsFloatType(number)) {
      double real = 0;
      CFNumberGetValue(number, kCFNumberDoubleType, &real);
      return real;
    }
    SInt64 whole = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &whole);
    return whole;
  }
  if (type == CFArrayGetTypeID()) {
    json out = json::array();
    const auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      out.push_back(toJson(CFArrayGetValueAtIndex(array, i)));
    }
    return out;
  }
  if (type == CFDictionaryGetTypeID()) {
    const auto dict = static_cast<CFDictionaryRef>(value);
    const CFIndex count = CFDictionaryGetCount(dict);
    // Keys and values come back as parallel arrays, with keys[i] belonging to values[i]. Their
    // order does not matter, as a JSON object is compared by key.
    std::vector<const void *> keys(static_cast<size_t>(count));
    std::vector<const void *> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    json out = json::object();
    for (size_t i = 0; i < keys.size(); ++i) {
      out[text(static_cast<CFStringRef>(keys[i]))] = toJson(values[i]);
    }
    return out;
  }
  // Reached by types JSON has no form for, such as dates and data.
  return "<other>";
}

// The cast is unchecked, so entries must be a JSON array.
CFRef<CFArrayRef> list(const json &entries) {
  return qz::adopt(static_cast<CFArrayRef>(fromJson(entries).release()));
}

std::optional<json> plistlibRead(const std::string &path) {
  // After -c, the path is sys.argv[1]. The script also fails on a plist holding data or dates,
  // which json.dumps refuses, so nullopt does not prove that the file is missing or malformed.
  const auto r = qz::test::runCommand(
      {qz::test::python3(), "-c",
       "import plistlib,json,sys\n"
       "print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), ensure_ascii=False))",
       path});
  if (r.exitCode != 0) {
    return std::nullopt;
  }
  return json::parse(r.out);
}

void plistlibWrite(const std::string &path, const json &value, const std::string &format) {
  const auto r = qz::test::runCommand(
      {qz::test::python3(), "-c",
       "import plistlib,json,sys\n"
       "fmt = plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML\n"
       "plistlib.dump(json.loads(sys.stdin.read()), open(sys.argv[1],'wb'), fmt=fmt)",
       path, format},
      {}, value.dump());
  // ASSERT leaves only this function; the calling test carries on after the failure is recorded.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// An empty file gives an empty string, not nullopt.
std::optional<std::string> fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json storedEntries(const HandlerProcess &process) {
  const auto file = plistlibRead(process.prefsPath());
  if (!file || !file->contains("CustomKeywords")) {
    return json();
  }
  return (*file)["CustomKeywords"];
}

std::vector<std::string> storedField(const HandlerProcess &process, const std::string &key) {
  std::vector<std::string> out;
  for (const auto &entry : storedEntries(process)) {
    // dump gives JSON text, so a stored string keeps its quotes ("\"Beach\"") and cannot be
    // confused with the bare <missing> marker. A null result from storedEntries iterates zero
    // times and gives an empty vector.
    out.push_back(entry.contains(key) ? entry[key].dump() : "<missing>");
  }
  return out;
}

Child::Child(const std::vector<std::string> &argv) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes on standard
  // output does not inherit the flag and survives.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    // execvp needs a null-terminated array of pointers. They point into argv, which must not be
    // empty, as its first entry names the program.
    std::vector<char *> args;
    for (const auto &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent has closed its write end by now; while it held one, a read would never report the
  // end of output.
  out_ = pipeFds[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
  }
}

Child::~Child() {
  if (pid_ > 0) {
    // A zero time-out reaps a child that has already ended and kills one that is still running.
    wait(0);
  }
  if (out_ >= 0) {
    ::close(out_);
  }
}

// Serves lines from buffer_ before reading more. If one read brings "a\nb\nc", the first call
// returns "a", the next returns "b" without polling, and "c" stays buffered until its newline
// arrives.
std::optional<std::string> Child::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || out_ < 0) {
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      // Covers both a time-out and a poll interrupted by a signal; the time left is worked out
      // afresh, so retries do not extend the deadline.
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Polls with WNOHANG because waitpid has no time-out of its own. The status can be collected once;
// later calls return -1.
int Child::wait(int timeoutMs) {
  if (pid_ <= 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  // Once reaped, the id may be reused by the system, so it is forgotten before anything could
  // signal it again.
  pid_ = -1;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qz::handlertest
