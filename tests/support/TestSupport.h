// Test helpers shared by every test binary. Everything here works against
// real parts: real folders, a real private dbus-daemon, real child processes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace qz::test {

// The folders CTest hands every test (QZ_TEST_SOURCE_DIR and so on); the
// test fails when one is not set.
std::string sourceDir();
std::string binaryDir();
// The staged kit bundle of the build tree and the root it is staged under.
std::string stagingRoot();
std::string stagedKit();

// A fresh folder under the build tree (a real ext4 or similar file system),
// removed with everything in it at destruction.
class TempDir {
public:
  explicit TempDir(const std::string &prefix = "qztest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path()/name
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Makes a file with the given content and answers its path.
  std::string makeFile(const std::string &name, const std::string &content = "") const;
  std::string makeDir(const std::string &name) const;

private:
  std::string path_;
};

// The bytes of the file at path; "" when it cannot be read.
std::string readFile(const std::string &path);
// Makes or replaces the file at path with content; the test fails (fatally)
// when it cannot be written.
void writeFile(const std::string &path, const std::string &content);

// Whether user.* extended attributes can be written in dir; why says why not.
bool supportsUserXattrs(const std::string &dir, std::string *why);
// Fails the current test (fatally) when dir has no user.* attributes.
#define QZ_REQUIRE_USER_XATTRS(dir)                                                    \
  do {                                                                                 \
    std::string qzWhy;                                                                 \
    ASSERT_TRUE(::qz::test::supportsUserXattrs((dir), &qzWhy))                         \
        << "the test folder must support user.* extended attributes: " << qzWhy;       \
  } while (0)

// The raw value of an attribute as an independent reader sees it (the
// getxattr system call without any of the project's code, no-follow);
// nullopt when it is missing.
std::optional<std::string> rawXattr(const std::string &path, const std::string &name);
void setRawXattr(const std::string &path, const std::string &name, const std::string &value);
std::vector<std::string> rawXattrNames(const std::string &path);

// Runs body in a forked child; when the test runs as root the child first
// drops to an unprivileged user (nobody, 65534) so permission checks are real.
// Answers the child's exit status (body's return value), or 128+signal.
int runInChild(const std::function<int()> &body, bool dropPrivileges);
int runUnprivileged(const std::function<int()> &body);
// The uid/gid runUnprivileged drops to (the current ones when not root).
unsigned unprivilegedUid();
unsigned unprivilegedGid();
// Gives path and everything below it (symbolic links themselves, never what
// they lead to) to the unprivileged user; the test fails for each item that
// cannot be given.
void giveToUnprivilegedUser(const std::string &path);

struct CommandResult {
  int exitCode = -1;  // 128+signal when killed
  std::string out;
  std::string err;
};
// Runs run in a child as runUnprivileged does: its exit code, with the
// output and errors of the result run made, carried back to this process.
CommandResult runCommandUnprivileged(const std::function<CommandResult()> &run);
// The environment of this process with changes made (an empty value unsets
// a variable), as NAME=value strings for execve.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &changes);
// Null-terminated pointers into strings, as execve takes argv and envp; they
// stay valid while strings is unchanged. Made before a fork, so that the
// child only calls what is safe after it.
std::vector<char *> execPointers(std::vector<std::string> &strings);
// Starts argv[0] (a path) with the environment made by environmentWith(env)
// and returns at once: the child's pid, or -1 when it could not be forked.
// The caller waits for it (or kills it).
pid_t startProcess(std::vector<std::string> argv, const std::map<std::string, std::string> &env);

// Runs argv[0] (searched in PATH) with extra environment variables set (an
// empty value unsets one), feeding input on stdin; gives up after
// timeoutSeconds (killing the child, exitCode -1).
CommandResult runCommand(const std::vector<std::string> &argv,
                         const std::map<std::string, std::string> &env = {},
                         const std::string &input = "", int timeoutSeconds = 60);

// Reads one byte from fd, waiting up to timeoutSeconds: whether it came and
// is expected (as a forked child tells on a pipe how far it has come).
bool awaitByte(int fd, char expected, int timeoutSeconds = 60);

// What a running child process is doing, read from /proc, for tests that
// must act at a given moment of its run rather than after a guessed time.
//
// Waits up to timeoutSeconds until every thread of pid that does the work
// (all but the first when there are several) is asleep in nanosleep or
// clock_nanosleep at once, as a run's workers are while each waits for an
// item lock that another writer holds. False when that never happened.
bool waitUntilWorkersSleep(int pid, int timeoutSeconds = 20);
// Waits up to timeoutSeconds until pid has taken signal (sent to it with
// kill): the signal is no longer pending, and the first thread, which takes
// it (the others block it), has since been seen asleep in a system call
// again, so its handler has run; or the process has ended.
bool waitUntilSignalTaken(int pid, int signal, int timeoutSeconds = 20);

// Python 3 from Debian's packages (an independent reader: plistlib, os.getxattr).
std::string python3();
// What python3 prints (stdout) for script run with args, failing the test
// when the script fails.
std::string pythonOutput(const std::string &script, const std::vector<std::string> &args = {});
// The build tree's qzkeywords.
std::string toolPath();

// A private D-Bus session bus for this process: a dbus-daemon started for the
// test, whose service folders include the build tree's share/dbus-1/services
// (so qz-finder is started by activation). While it lives,
// DBUS_SESSION_BUS_ADDRESS names it; the destructor stops the daemon and
// restores the variable. Fails the test when no dbus-daemon can be started.
class PrivateSessionBus {
public:
  // extraServiceDirs: more folders holding .service files.
  explicit PrivateSessionBus(const std::vector<std::string> &extraServiceDirs = {});
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus &) = delete;
  PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;
  const std::string &address() const { return address_; }
  bool ok() const { return !address_.empty(); }

private:
  int pid_ = -1;
  std::string address_;
  std::string previous_;
  bool hadPrevious_ = false;
  std::string configPath_;
};

}  // namespace qz::test
