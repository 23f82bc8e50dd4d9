/*
 * Gives tests their surroundings: temporary folders, raw extended attributes, child processes with
 * captured output, waits on another process's state, and a session bus of their own. Locations
 * come from environment variables, read through requiredEnv. The process helpers build on one
 * another: runCommand and startProcess get their environment from environmentWith and their
 * pointer arrays from execPointers, while runCommandUnprivileged runs a command inside runInChild
 * and brings its output back through files in a TempDir. PrivateSessionBus changes this process's
 * environment, so commands started during its lifetime inherit the bus address. Many setup errors
 * are recorded as test failures while the caller carries on with a fallback value.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char **environ;

namespace qz::test {
namespace {

// A variable that is unset or empty is recorded as a non-fatal failure, and the caller goes on
// with an empty string.
std::string requiredEnv(const char *name) {
  const char *value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): tests read env once
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through ctest";
    return {};
  }
  return value;
}

// The generator is seeded once per process, and a forked child inherits its state. The pid in
// front keeps the names of parent and child apart even when both draw the same number.
std::string uniqueSuffix() {
  static std::mt19937_64 rng{std::random_device{}() ^
                             static_cast<uint64_t>(getpid()) << 32U};
  return std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000000ULL);
}

// write may take less than it is offered: of 10 bytes with 4 taken, done becomes 4 and the next
// call offers the other 6. An error other than EINTR ends the loop without a report.
void writeAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// The system call a thread of pid is asleep in: its number, or -1 while it
// runs (or when it cannot be read, or has ended).
long sleepingIn(int pid, const std::string &tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + tid + "/syscall");
  std::string first;
  // The file begins with the call's number in decimal, so "230 0x1 ..." gives 230. Both "running"
  // and the "-1" of a thread blocked outside a system call contain a non-digit and end here.
  if (!(file >> first) || first.empty() ||
      first.find_first_not_of("0123456789") != std::string::npos) {
    return -1;  // "running", or nothing
  }
  return std::stol(first);
}

// The state letter of /proc/pid/stat (R, S, D, Z, ...); 0 when it is gone.
char processState(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  // In "42 (a) b) S 1" the last parenthesis is at index 8 and the state two further on, at 10.
  // Searching from the front would stop inside the name. A file that could not be read leaves the
  // line empty and yields 0.
  const size_t close = line.rfind(')');  // the name in parentheses may hold anything
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// The mask of the signals pending for the whole of pid (ShdPnd).
unsigned long long sharedPending(int pid) {
  // The mask is hexadecimal, with bit 0 for signal 1: 0000000000004000 has bit 14 set, which is
  // signal 15. A process that is gone also gives 0, so its state has to be looked at first to tell
  // that from "nothing pending".
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return 0;
}

}  // namespace

std::string sourceDir() { return requiredEnv("QZ_TEST_SOURCE_DIR"); }
std::string binaryDir() { return requiredEnv("QZ_TEST_BINARY_DIR"); }
std::string stagingRoot() { return requiredEnv("QZ_STAGING_ROOT"); }
std::string stagedKit() { return requiredEnv("QZ_STAGED_KIT"); }

// Works below test-tmp in the build folder, or in the system's temporary folder when the build
// folder is not known.
TempDir::TempDir(const std::string &prefix) {
  std::string base = binaryDir();
  if (base.empty()) {
    base = std::filesystem::temp_directory_path().string();
  }
  base += "/test-tmp";
  std::filesystem::create_directories(base);
  std::string templ = base + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in place, which is why it gets the writable buffer and why path_
  // is copied from templ afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
  }
  path_ = templ;
}

// Uses the error_code forms of the filesystem calls, so trouble while cleaning up does not throw
// out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Children of a test may have left read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and chmod both follow links, so without the second test a link could change the
    // mode of a folder outside this tree. The mode is set while the iterator stands on the folder,
    // before increment tries to enter it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// Makes no folders: the parent of "a/photo.jpg" must exist already, for example through makeDir. A
// file that exists is emptied and rewritten, so it keeps its inode.
std::string TempDir::makeFile(const std::string &name, const std::string &content) const {
  const std::string path = *this / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

// Makes missing parents too, and accepts a folder that is already there.
std::string TempDir::makeDir(const std::string &name) const {
  const std::string path = *this / name;
  std::filesystem::create_directories(path);
  return path;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A failed ASSERT returns from this function alone; the caller runs on unless it checks for a
// fatal failure.
void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Tries a real attribute on a real file, because support depends on the file system that holds
// dir. On failure the reason goes into why, which must not be null.
bool supportsUserXattrs(const std::string &dir, std::string *why) {
  const std::string probe = dir + "/.xattr-probe-" + uniqueSuffix();
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create " + probe + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  const bool ok = ::setxattr(probe.c_str(), "user.qzprobe", "1", 1, 0) == 0;
  // The reason is put together before unlink, which may overwrite errno.
  if (!ok) {
    *why = "setxattr user.* in " + dir + ": " + std::strerror(errno);
  }
  ::unlink(probe.c_str());
  return ok;
}

// Reads a link's own attributes, not its target's. An attribute with an empty value gives an empty
// string; nullopt stands for a missing attribute or another error.
std::optional<std::string> rawXattr(const std::string &path, const std::string &name) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      return std::nullopt;
    }
    // The value may grow between the two calls, hence the spare 16 bytes and the loop. A value of
    // 300 bytes fails with ERANGE at 256, is measured, and is read into 316 bytes, which are then
    // cut to 300.
    buffer.assign(static_cast<size_t>(size) + 16, '\0');
  }
}

// Creates the attribute or replaces its value. Unlike the reading functions here, it follows a
// symbolic link.
void setRawXattr(const std::string &path, const std::string &name, const std::string &value) {
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << "setxattr " << name << " on " << path << ": " << std::strerror(errno);
}

// An empty result means either no attributes or a list that could not be read.
std::vector<std::string> rawXattrNames(const std::string &path) {
  std::vector<std::string> names;
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) {
    return names;
  }
  std::string buffer(static_cast<size_t>(size), '\0');
  const ssize_t n = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0) {
    return names;
  }
  buffer.resize(static_cast<size_t>(n));
  size_t start = 0;
  // Names are separated by NULs: for "user.a", NUL, "user.b", NUL the first name ends at 6 and the
  // next starts at 7; after the second, start is 14, the buffer's size, and the loop ends.
  while (start < buffer.size()) {
    const size_t end = buffer.find('\0', start);
    names.push_back(buffer.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return names;
}

// Root is mapped to 65534, customarily the "nobody" user; any other user keeps their own ids, so
// tests started without root need no change of user.
unsigned unprivilegedUid() { return ::geteuid() == 0 ? 65534U : ::geteuid(); }
unsigned unprivilegedGid() { return ::geteuid() == 0 ? 65534U : ::getegid(); }

// The body's result comes back as an exit status, which keeps the low 8 bits: 256 arrives as 0.
// Besides the body's own codes, 124 means it threw, 126 that privileges could not be dropped, 128
// plus the signal that a signal ended it, and -1 that fork or waitpid failed. Test failures
// recorded in the child stay in its memory, so the body must report through its return value.
int runInChild(const std::function<int()> &body, bool dropPrivileges) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    if (dropPrivileges && ::geteuid() == 0) {
      // Groups and group id go first, since changing them needs the root rights that setuid gives
      // up. The ids are also computed while the effective user is still 0.
      if (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedGid()) != 0 ||
          ::setuid(unprivilegedUid()) != 0) {
        ::_exit(126);
      }
    }
    int rc = 125;
    try {
      rc = body();
    } catch (...) {
      rc = 124;
    }
    // Skip static destructors and atexit handlers of the test binary.
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

int runUnprivileged(const std::function<int()> &body) { return runInChild(body, true); }

// Changes links themselves and not their targets. The path is handled on its own because the
// iterator does not list its starting folder, and it must be a folder, as the iterator throws
// otherwise.
void giveToUnprivilegedUser(const std::string &path) {
  const auto give = [](const std::string &p) {
    EXPECT_EQ(::lchown(p.c_str(), unprivilegedUid(), unprivilegedGid()), 0) << p;
  };
  give(path);
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
    give(entry.path().string());
  }
}

CommandResult runCommandUnprivileged(const std::function<CommandResult()> &run) {
  // The child's output comes back through files in a folder it may write.
  TempDir scratch("unprivileged-out");
  ::chmod(scratch.path().c_str(), 0777);
  const std::string out = scratch / "out";
  const std::string err = scratch / "err";
  CommandResult result;
  // The exit code passes through the child's exit status, so the -1 of a command that timed out
  // arrives as 255.
  result.exitCode = runUnprivileged([&] {
    const CommandResult r = run();
    // The unnamed stream is closed at the end of the statement, which flushes it. The child ends
    // with _exit, which would drop data still held in a stream buffer.
    std::ofstream(out) << r.out;
    std::ofstream(err) << r.err;
    return r.exitCode;
  });
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

// Starts from this process's environment and applies the changes. An empty value removes the
// variable, so a variable cannot be set to empty this way. The result is sorted by name, as the
// map is.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &changes) {
  std::map<std::string, std::string> merged;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first "=", so a value may contain more of them: "A=b=c" becomes A with the
    // value "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto &[key, value] : changes) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto &[key, value] : merged) {
    out.push_back(key + "=" + value);
  }
  return out;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged until exec. The
// null at the end is what tells exec where the list stops.
std::vector<char *> execPointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (auto &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Does not wait: the caller gets the pid, or -1 when fork failed, and has to reap the child.
// execve does no PATH search, so argv must start with a path to the program. The child shares this
// process's input and output, and exits with 127 when the program cannot be started.
pid_t startProcess(std::vector<std::string> argv, const std::map<std::string, std::string> &env) {
  std::vector<std::string> envStrings = environmentWith(env);
  auto args = execPointers(argv);
  auto envp = execPointers(envStrings);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Feeds input to the command, collects both outputs, and waits for its end. The exit code is the
// command's own, 127 when it could not be started, 128 plus the signal when a signal ended it (137
// for SIGKILL), or -1 after a timeout, which is also recorded as a test failure.
CommandResult runCommand(const std::vector<std::string> &argv,
                         const std::map<std::string, std::string> &env, const std::string &input,
                         int timeoutSeconds) {
  CommandResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "runCommand without a command";
    return result;
  }
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipes' original ends out of the command; the copies dup2 makes on 0, 1
  // and 2 lose the flag and stay open. Otherwise the command would hold the write end of its own
  // input and wait for an end that does not come.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // Build argv and the environment before forking: only async-signal-safe
  // calls happen in the child.
  std::vector<std::string> argStrings = argv;
  std::vector<char *> args = execPointers(argStrings);
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char *> envp = execPointers(envStrings);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends are closed in the parent by now. If it kept a write end of the output pipes,
  // the loop below would not see them end.
  writeAll(inPipe[1], input);
  ::close(inPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  // Runs until both outputs have ended, not until the command exits. A background process that
  // inherited them keeps the loop going, up to the deadline.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the time ran out; a negative result is an error of poll itself and is not counted
    // as a timeout.
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up alone also leads to a read: its result of 0 is what closes the stream here.
      // Output beyond 4096 bytes stays in the pipe for the next round.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so a finished stream does not wake it again while the
          // other one is still open.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  // A killed command still has to be reaped, or it would stay behind as a zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    ADD_FAILURE() << argv[0] << " did not finish within " << timeoutSeconds << " s";
    result.exitCode = -1;
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

std::string python3() {
  // Debian's interpreter, which has python3-dbus beside plistlib.
  if (::access("/usr/bin/python3", X_OK) == 0) {
    return "/usr/bin/python3";
  }
  ADD_FAILURE() << "/usr/bin/python3 is missing: run scripts/install-deps.sh";
  return "python3";
}

// The args reach the script as sys.argv[1:]. A non-zero exit is recorded as a failure together
// with the script's error output, and whatever it printed is still returned.
std::string pythonOutput(const std::string &script, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {python3(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = runCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// True when the next byte is the expected one. A timeout, a different byte and a writer that
// closed without writing all give false. A signal starts the wait afresh with the full time.
bool awaitByte(int fd, char expected, int timeoutSeconds) {
  pollfd ready{fd, POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&ready, 1, timeoutSeconds * 1000)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  return polled == 1 && ::read(fd, &byte, 1) == 1 && byte == expected;
}

// Looks for a moment at which the workers are all inside nanosleep or clock_nanosleep. A thread
// waiting for a lock is in another call and does not count as asleep.
bool waitUntilWorkersSleep(int pid, int timeoutSeconds) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::string first = std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> threads;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
      threads.push_back(entry.path().filename().string());
    }
    // The first thread's id equals the pid, and it is left out when there are others: 100, 101 and
    // 102 become 101 and 102. A process with one thread is judged by that thread.
    if (threads.size() > 1) {
      threads.erase(std::remove(threads.begin(), threads.end(), first), threads.end());
    }
    // all_of is true for an empty list, so without the first test a process that is gone would
    // pass for one whose workers sleep.
    const bool allAsleep = !threads.empty() &&
                           std::all_of(threads.begin(), threads.end(), [&](const std::string &tid) {
                             const long call = sleepingIn(pid, tid);
                             return call == SYS_nanosleep || call == SYS_clock_nanosleep;
                           });
    if (allAsleep) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The signal must have been sent before the call, since a signal that is not pending is taken as
// delivered. Success means that the first thread was then seen in a system call, or that the
// process has ended.
bool waitUntilSignalTaken(int pid, int signal, int timeoutSeconds) {
  // Signals count from 1 and bits from 0: signal 15 is bit 14, or 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  const std::string first = std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Stays true once set, so the same signal arriving again and pending anew does not undo it.
  bool delivered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = processState(pid);
    // Gone, a zombie or dead: a process that has ended, perhaps by this very signal, will run no
    // handler to wait for.
    if (state == '\0' || state == 'Z' || state == 'X') {
      return true;
    }
    // Once no longer pending, the signal is being handled by the thread
    // that took it, which sleeps in no system call until its handler is done.
    delivered = delivered || (sharedPending(pid) & bit) == 0;
    if (delivered && sleepingIn(pid, first) >= 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string toolPath() {
  return binaryDir() + "/bin/qzkeywords";
}

// Writes a configuration, starts dbus-daemon with it, waits for the address it prints, and puts
// that into DBUS_SESSION_BUS_ADDRESS. The order matters: the old value has to be saved before it
// is overwritten.
PrivateSessionBus::PrivateSessionBus(const std::vector<std::string> &extraServiceDirs) {
  const std::string build = binaryDir();
  configPath_ = build + "/test-tmp/session-bus-" + uniqueSuffix() + ".conf";
  std::filesystem::create_directories(build + "/test-tmp");
  {
    // The block around the stream closes it, so the whole configuration is on disk before the
    // daemon is started.
    std::ofstream conf(configPath_);
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n"
            "  <listen>unix:tmpdir=/tmp</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>"
         << build << "/share/dbus-1/services</servicedir>\n";
    for (const auto &dir : extraServiceDirs) {
      conf << "  <servicedir>" << dir << "</servicedir>\n";
    }
    conf << "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow user=\"*\"/>\n"
            "  </policy>\n</busconfig>\n";
  }
  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const std::string configArg = "--config-file=" + configPath_;
  // The daemon gets the pipe's write end by number, which is the same in the child after fork.
  const std::string fdArg = "--print-address=" + std::to_string(addressPipe[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // Keep the write end open across exec; the daemon prints its address there.
    ::fcntl(addressPipe[1], F_SETFD, 0);
    ::setpgid(0, 0);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(),
             fdArg.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(addressPipe[1]);
  // Stored before the wait for the address, so the destructor stops the daemon even when none
  // arrives.
  pid_ = pid;
  std::string line;
  pollfd pfd{addressPipe[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The address may come in pieces, so reading goes on up to the newline. Waiting in steps of 200
  // ms keeps the deadline of 20 s in view, and a daemon that ends early closes the pipe, which
  // stops the loop at once.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 200) > 0) {
      char buffer[512];
      const ssize_t n = ::read(addressPipe[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      line.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(addressPipe[0]);
  const size_t newline = line.find('\n');
  if (newline == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon did not start (is the dbus-daemon package installed?)";
    return;
  }
  address_ = line.substr(0, newline);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests set the bus before any thread starts
  if (const char *prev = std::getenv("DBUS_SESSION_BUS_ADDRESS"); prev != nullptr) {
    // Tells a variable that was set, even to nothing, from one that was not set, so the destructor
    // knows whether to restore or remove it.
    hadPrevious_ = true;
    previous_ = prev;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

PrivateSessionBus::~PrivateSessionBus() {
  // Without a started daemon there is nothing to stop, and kill treats 0 and -1 specially: they
  // would reach the test's own process group or every process it may signal.
  if (pid_ > 0) {
    // The daemon leads its own process group; activated services join it
    // only when they do not make their own, so stop both.
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Waits until the daemon has really ended, so it is reaped before its configuration file is
    // removed.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (hadPrevious_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  }
  if (!configPath_.empty()) {
    ::unlink(configPath_.c_str());
  }
}

}  // namespace qz::test
