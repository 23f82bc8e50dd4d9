// The modal alert and the handler's error alert, against real parts: a real
// X server (Xvfb) started by the test, a real pseudo-terminal, the real GTK
// module, and a host process with a main bundle of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "appkit/Alert.h"
#include "corefoundation/CFRef.h"

namespace {

using namespace std::chrono_literals;
using qz::test::readFile;
using qz::test::TempDir;

std::string hostPath() { return qz::test::binaryDir() + "/bin/qz_alert_test_host"; }

// A child process whose output (stdout and stderr, or the terminal) is read
// through one descriptor.
class Child {
public:
  enum class Terminal { None, Pseudo };

  // With Terminal::None the child starts a session of its own (so it has no
  // controlling terminal) and reads /dev/null; with Terminal::Pseudo it runs
  // on a new pseudo-terminal that is its controlling terminal.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string> &env,
        Terminal terminal) {
    std::vector<std::string> envStrings = qz::test::environmentWith(env);
    std::vector<char *> envp = qz::test::execPointers(envStrings);
    std::vector<char *> args = qz::test::execPointers(argv);
    if (terminal == Terminal::Pseudo) {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        execve(args[0], args.data(), envp.data());
        _exit(127);
      }
    } else {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
        return;
      }
      pid_ = fork();
      if (pid_ == 0) {
        setsid();
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
      }
      close(out[1]);
      fd_ = out[0];
    }
    EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Reads output until it holds text (true) or the time is up (false).
  bool readUntil(const std::string &text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      if (!readSome(deadline)) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }
  // Reads everything until the child closes its output and ends; its exit
  // status, or nullopt when it is still running after timeout.
  std::optional<int> finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  bool running() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !status_;
  }
  pid_t pid() const { return pid_; }
  void type(const std::string &keys) {
    ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Output so far, without the terminal's carriage returns.
  std::string output() const {
    std::string out;
    for (const char c : output_) {
      if (c != '\r') {
        out += c;
      }
    }
    return out;
  }

private:
  // False at the end of output (or of the time).
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) {
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      return ready < 0 && errno == EINTR;
    }
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      return n < 0 && errno == EINTR;  // EOF, or EIO once a pty's child is gone
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// A host main bundle (a flat bundle: .lproj folders in the folder itself)
// with a German "Localized" table in classic text form, and a German
// default table with other texts that must never be used for alerts.
std::string makeGermanHostBundle(const TempDir &dir) {
  dir.makeDir("Host");
  dir.makeDir("Host/de.lproj");
  dir.makeFile("Host/de.lproj/Localized.strings",
               "/* Texts of the host's alerts. */\n"
               "\"Could not save\" = \"Speichern nicht m\xC3\xB6glich\";\n"
               "\"The disk is full.\" = \"Die Festplatte ist voll.\";  // the usual case\n"
               "\"Copy failed\" = \"Kopieren von %@ fehlgeschlagen: %d%% <b>&amp;</b> \\\"_x\\\"\";\n"
               "\"OK\" = \"Verstanden\";\n");
  dir.makeFile("Host/de.lproj/Localizable.strings",
               "\"Could not save\" = \"FALSCHE TABELLE\";\n\"OK\" = \"FALSCHE TABELLE\";\n");
  return dir / "Host";
}

// What every host run needs: the kit found under the build's staging root,
// a home of its own, German as the user's language, and no display.
// Under the sanitizers, leaks are traced through GTK's libraries (built
// without frame pointers) by full unwinding, so that the suppressions for
// GTK's own caches can name them.
std::map<std::string, std::string> hostEnvironment(const TempDir &home) {
  const char *asan = getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan == nullptr ? "" : asan) + ":fast_unwind_on_malloc=0"},
          {"QZKEYWORDS_ROOT", qz::test::stagingRoot()},
          {"HOME", home.path()},
          {"LANGUAGE", "de"},
          {"LANG", "de_DE.UTF-8"},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// ---------------------------------------------------------------------------
// What loads GTK

TEST(AlertLinkage, theLibrariesDoNotLinkGTKOnlyTheAlertModuleDoes) {
  const std::string lib = qz::test::binaryDir() + "/lib/";
  for (const char *name : {"libqzplatform.so", "libqzkeywords.so"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(lib + name));
    const auto ldd = qz::test::runCommand({"ldd", lib + name});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    EXPECT_EQ(ldd.out.find("libgtk"), std::string::npos) << ldd.out;
    EXPECT_EQ(ldd.out.find("libgdk"), std::string::npos) << ldd.out;
  }
  // The module in their private module folder is where GTK comes from; the
  // public library folder holds none.
  EXPECT_FALSE(std::filesystem::exists(lib + "libqzalert-gtk.so"));
  const auto module = qz::test::runCommand({"ldd", lib + "qzkeywords/libqzalert-gtk.so"});
  ASSERT_EQ(module.exitCode, 0) << module.err;
  EXPECT_NE(module.out.find("libgtk-3.so"), std::string::npos) << module.out;
}

bool mapped(const std::string &fragment) {
  return readFile("/proc/self/maps").find(fragment) != std::string::npos;
}

TEST(AlertLinkage, anAlertWithoutDisplayOrTerminalReturnsAtOnceAndNeverLoadsGTK) {
  const int status = qz::test::runInChild(
      [] {
        setsid();  // no controlling terminal
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (mapped("libgtk-3") || mapped("libqzalert-gtk")) {
          return 10;
        }
        const auto started = std::chrono::steady_clock::now();
        QZRunAlertPanel(CFSTR("Title"), CFSTR("Message"), CFSTR("OK"));
        // (An alert that waits for an answer nobody can give waits for ever.)
        if (std::chrono::steady_clock::now() - started > 10s) {
          return 11;
        }
        return mapped("libgtk-3") || mapped("libqzalert-gtk") ? 12 : 0;
      },
      false);
  EXPECT_EQ(status, 0) << "10: GTK mapped before the alert; 11: the alert waited; 12: GTK "
                          "mapped by an alert without a display";
}

// ---------------------------------------------------------------------------
// The terminal form

TEST(TerminalAlert, showsTheTextsAndWaitsForEnter) {
  TempDir home("qzhome");
  Child host({hostPath(), "--panel", "Weiter", "--title", "Titel", "--message",
              "Zeile eins\n\tZeile zwei %d %@ %s %%"},
             hostEnvironment(home), Child::Terminal::Pseudo);
  ASSERT_TRUE(host.readUntil("[Weiter] ", 20s)) << host.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host.running()) << "the alert returned before Enter: " << host.output();
  EXPECT_EQ(host.output(), "Titel\nZeile eins\n\tZeile zwei %d %@ %s %%\n[Weiter] ");
  host.type("\r");
  EXPECT_EQ(host.finish(20s), 0) << host.output();
  EXPECT_NE(host.output().find("\nreturned\n"), std::string::npos) << host.output();
}

TEST(TerminalAlert, controlCharactersCannotDriveTheTerminal) {
  TempDir home("qzhome");
  // A window-title sequence, a colour, a cursor move (C1 CSI) and a bell.
  Child host({hostPath(), "--panel", "OK\x1b[2J", "--title", "A\x1b]0;owned\x07Z", "--message",
              "red\x1b[31m \xC2\x9B" "2J\rover"},
             hostEnvironment(home), Child::Terminal::Pseudo);
  ASSERT_TRUE(host.readUntil("] ", 20s)) << host.output();
  const std::string shown = host.output();
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
  const std::string mark = "\xEF\xBF\xBD";
  EXPECT_EQ(shown, "A" + mark + "]0;owned" + mark + "Z\nred" + mark + "[31m " + mark + "2J" +
                       mark + "over\n[OK" + mark + "[2J] ");
  host.type("\r");
  EXPECT_EQ(host.finish(20s), 0) << host.output();
}

TEST(TerminalAlert, withoutDisplayOrTerminalTheHostReturnsAtOnce) {
  TempDir home("qzhome");
  TempDir bundle("qzbundle");
  Child host({hostPath(), "--bundle", makeGermanHostBundle(bundle), "--title", "Could not save",
              "--message", "The disk is full."},
             hostEnvironment(home), Child::Terminal::None);
  EXPECT_EQ(host.finish(10s), 0) << host.output();
  EXPECT_EQ(host.output(), "returned\n");
}

TEST(TerminalAlert, aDisplayThatCannotBeOpenedFallsBackToTheTerminal) {
  TempDir home("qzhome");
  auto env = hostEnvironment(home);
  int number = 4000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
    ++number;
  }
  env["DISPLAY"] = ":" + std::to_string(number);
  Child host({hostPath(), "--panel", "OK", "--title", "Titel", "--message", "Text"}, env,
             Child::Terminal::Pseudo);
  ASSERT_TRUE(host.readUntil("[OK] ", 30s)) << host.output();
  EXPECT_EQ(host.output(), "Titel\nText\n[OK] ");
  host.type("\r");
  EXPECT_EQ(host.finish(20s), 0) << host.output();
}

// ---------------------------------------------------------------------------
// The handler's error alert: which texts it shows (seen on the terminal)

struct TranslationCase {
  const char *name;
  bool germanBundle;   // else the host's bundle holds no strings at all
  const char *title;   // null: absent
  const char *message; // null: absent
  const char *shown;   // everything the terminal shows
  const char *kitKey = nullptr;  // a key the kit's own German table translates
};

void PrintTo(const TranslationCase &c, std::ostream *out) { *out << c.name; }

class ErrorAlertTexts : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(ErrorAlertTexts, comeFromTheHostsLocalizedTable) {
  const TranslationCase &c = GetParam();
  if (c.kitKey != nullptr) {
    const std::string kitTable =
        readFile(qz::test::stagedKit() + "/Contents/Resources/de.lproj/Localizable.strings");
    ASSERT_NE(kitTable.find(std::string("\"") + c.kitKey + "\""), std::string::npos)
        << "the staged kit must translate \"" << c.kitKey << "\" for this case to mean anything";
  }
  TempDir home("qzhome");
  TempDir bundle("qzbundle");
  std::vector<std::string> argv = {hostPath(), "--bundle",
                                   c.germanBundle ? makeGermanHostBundle(bundle)
                                                  : bundle.makeDir("Empty")};
  if (c.title != nullptr) {
    argv.insert(argv.end(), {"--title", c.title});
  }
  if (c.message != nullptr) {
    argv.insert(argv.end(), {"--message", c.message});
  }
  Child host(argv, hostEnvironment(home), Child::Terminal::Pseudo);
  ASSERT_TRUE(host.readUntil("] ", 30s)) << host.output();
  EXPECT_EQ(host.output(), c.shown);
  host.type("\r");
  EXPECT_EQ(host.finish(20s), 0) << host.output();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorAlertTexts,
    ::testing::Values(
        TranslationCase{"german_translations", true, "Could not save", "The disk is full.",
                        "Speichern nicht m\xC3\xB6glich\nDie Festplatte ist voll.\n[Verstanden] "},
        TranslationCase{"keys_without_translation_show_as_they_are", true, "Unknown title",
                        "Unknown message", "Unknown title\nUnknown message\n[Verstanden] "},
        TranslationCase{"percent_sequences_are_not_a_format", true, "Could not save",
                        "%d %@ %s %%", "Speichern nicht m\xC3\xB6glich\n%d %@ %s %%\n[Verstanden] "},
        TranslationCase{"translated_percent_sequences_and_markup_stay", true, "Copy failed",
                        "Copy failed",
                        "Kopieren von %@ fehlgeschlagen: %d%% <b>&amp;</b> \"_x\"\n"
                        "Kopieren von %@ fehlgeschlagen: %d%% <b>&amp;</b> \"_x\"\n[Verstanden] "},
        TranslationCase{"absent_texts_show_as_empty", true, nullptr, nullptr, "[Verstanden] "},
        TranslationCase{"a_host_without_table_shows_the_keys", false, "Could not save",
                        "The disk is full.", "Could not save\nThe disk is full.\n[OK] "},
        // "Favorites" has a German name in the kit's own table; the alert
        // must not take it from there.
        TranslationCase{"the_kits_translations_are_not_used", true, "Favorites", "Family",
                        "Favorites\nFamily\n[Verstanden] ", "Favorites"}),
    [](const auto &test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// The GTK dialog under a real X server

// An X server for one test: Xvfb on a display number it picks itself
// (-displayfd), reachable only through its local socket.
class XServer {
public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    const std::string fd = std::to_string(fds[1]);
    const std::string log = qz::test::binaryDir() + "/test-artifacts/appkit";
    std::filesystem::create_directories(log);
    const std::string logPath = log + "/xvfb.log";
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      dup2(logFd, 1);
      dup2(logFd, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "800x600x24", "-noreset", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 15000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb (package xvfb) did not start; see " << logPath;
      return;
    }
    display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer &) = delete;
  XServer &operator=(const XServer &) = delete;
  const std::string &display() const { return display_; }

  qz::test::CommandResult run(const std::vector<std::string> &argv) const {
    return qz::test::runCommand(argv, {{"DISPLAY", display_}}, "", 30);
  }

private:
  pid_t pid_ = -1;
  std::string display_;
};

std::map<std::string, std::string> fields(const std::string &line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, '|');) {
    const size_t eq = part.find('=');
    out[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return out;
}

struct DialogCase {
  const char *name;
  const char *title;          // given to the handler
  const char *message;
  const char *shownTitle;     // after translation
  const char *shownMessage;
  bool click;                 // dismiss with the mouse, else with Return
};

void PrintTo(const DialogCase &c, std::ostream *out) { *out << c.name; }

class ErrorDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ErrorDialog, showsTheTranslatedTextsWithOneButtonAndReturnsWhenDismissed) {
  const DialogCase &c = GetParam();
  XServer x;
  ASSERT_FALSE(x.display().empty());
  TempDir home("qzhome");
  TempDir bundle("qzbundle");
  auto env = hostEnvironment(home);
  env["DISPLAY"] = x.display();
  const std::string report = home / "dialog.txt";
  Child host({hostPath(), "--bundle", makeGermanHostBundle(bundle), "--title", c.title,
              "--message", c.message, "--report", report},
             env, Child::Terminal::None);

  // The window itself, as another X client sees it.
  const auto search = x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                             std::string("^") + c.shownTitle + "$"});
  ASSERT_EQ(search.exitCode, 0) << search.err << host.output();
  const std::string window = lines(search.out).at(0);
  const auto name = x.run({"xprop", "-id", window, "_NET_WM_NAME"});
  EXPECT_EQ(name.out, std::string("_NET_WM_NAME(UTF8_STRING) = \"") + c.shownTitle + "\"\n");

  // What the dialog holds, from inside the host.
  for (int i = 0; i < 200 && !std::filesystem::exists(report); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::string> described = lines(readFile(report));
  ASSERT_FALSE(described.empty()) << "the host did not describe the dialog";
  EXPECT_EQ(described[0], std::string("title=") + c.shownTitle);
  std::vector<std::string> labels;
  std::vector<std::map<std::string, std::string>> buttons;
  for (const std::string &line : described) {
    if (line.rfind("label=", 0) == 0) {
      const auto f = fields(line);
      EXPECT_EQ(f.at("markup"), "0") << line;
      if (f.at("visible") == "1") {
        labels.push_back(f.at("label"));
      }
    } else if (line.rfind("button=", 0) == 0) {
      buttons.push_back(fields(line));
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{c.shownTitle, c.shownMessage}));
  ASSERT_EQ(buttons.size(), 1U) << readFile(report);
  EXPECT_EQ(buttons[0].at("button"), "Verstanden");
  EXPECT_EQ(buttons[0].at("underline"), "0");

  // A screenshot of the screen with the dialog on it, kept in the build tree.
  const std::string shot = qz::test::binaryDir() + "/test-artifacts/appkit/" + c.name + ".png";
  const auto import = x.run({"import", "-window", "root", shot});
  EXPECT_EQ(import.exitCode, 0) << import.err;
  const auto colours = qz::test::runCommand({"identify", "-format", "%m %w %h %k", shot});
  std::istringstream parsed(colours.out);
  std::string format;
  int width = 0;
  int height = 0;
  int distinct = 0;
  parsed >> format >> width >> height >> distinct;
  EXPECT_EQ(format, "PNG");
  EXPECT_EQ(width, 800);
  EXPECT_GT(distinct, 2) << "the screenshot shows no dialog";

  // The call blocks until the dialog is dismissed.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(host.running()) << host.output();
  if (c.click) {
    const auto click = x.run({"xdotool", "mousemove", "--window", window, buttons[0].at("x"),
                              buttons[0].at("y"), "click", "1"});
    EXPECT_EQ(click.exitCode, 0) << click.err;
  } else {
    const auto key = x.run({"xdotool", "windowfocus", "--sync", window, "key", "Return"});
    EXPECT_EQ(key.exitCode, 0) << key.err;
  }
  EXPECT_EQ(host.finish(20s), 0) << host.output();
  EXPECT_EQ(host.output(), "returned\n");
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, ErrorDialog,
    ::testing::Values(DialogCase{"german_texts_dismissed_with_Return", "Could not save",
                                 "The disk is full.", "Speichern nicht m\xC3\xB6glich",
                                 "Die Festplatte ist voll.", false},
                      DialogCase{"plain_text_dismissed_with_a_click", "Unknown title",
                                 "%d %@ %s %% <b>not bold</b> &amp; _x",
                                 "Unknown title", "%d %@ %s %% <b>not bold</b> &amp; _x", true}),
    [](const auto &test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Hosts that do not run GTK 3: the dialog comes from the helper process

struct ToolkitHostCase {
  const char *name;
  const char *host;  // in bin/
  bool gtk4;         // the host brings GTK 4 up (and a window) first
  const char *title;
};

void PrintTo(const ToolkitHostCase &c, std::ostream *out) {
  *out << c.name;
}

class AlertInAHostWithoutGtk3 : public ::testing::TestWithParam<ToolkitHostCase> {};

TEST_P(AlertInAHostWithoutGtk3, isShownByAnotherProcessAndReturnsWhenDismissed) {
  const ToolkitHostCase &c = GetParam();
  XServer x;
  ASSERT_FALSE(x.display().empty());
  TempDir home("qzhome");
  auto env = hostEnvironment(home);
  env["DISPLAY"] = x.display();
  Child host({qz::test::binaryDir() + "/bin/" + c.host, c.title, "The disk is full. %d <b>x</b>"},
             env, Child::Terminal::None);
  if (c.gtk4) {
    ASSERT_TRUE(host.readUntil("gtk4 running\n", 30s)) << host.output();
  }
  const auto search = x.run(
      {"xdotool", "search", "--sync", "--onlyvisible", "--name", std::string("^") + c.title + "$"});
  ASSERT_EQ(search.exitCode, 0) << "no dialog on screen: " << search.err << host.output();
  const std::string window = lines(search.out).at(0);
  // A window of another process: the helper's, not the host's.
  const auto owner = x.run({"xdotool", "getwindowpid", window});
  ASSERT_EQ(owner.exitCode, 0) << owner.err;
  EXPECT_NE(std::stoi(owner.out), host.pid());
  const auto name = x.run({"xprop", "-id", window, "_NET_WM_NAME"});
  EXPECT_EQ(name.out, std::string("_NET_WM_NAME(UTF8_STRING) = \"") + c.title + "\"\n");

  // The host waits for the dialog.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(host.running()) << host.output();
  const auto key = x.run({"xdotool", "windowfocus", "--sync", window, "key", "Return"});
  EXPECT_EQ(key.exitCode, 0) << key.err;
  EXPECT_EQ(host.finish(20s), 0) << host.output();
  const std::string shown = host.output();
  EXPECT_NE(shown.find("gtk3 mapped=0\nreturned\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("cannot register"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AlertInAHostWithoutGtk3,
    ::testing::Values(ToolkitHostCase{"a_gtk4_application", "qz_alert_gtk4_host", true,
                                      "Alert in GTK 4"},
                      ToolkitHostCase{"a_host_without_toolkit", "qz_alert_plain_host", false,
                                      "Alert without toolkit"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(TerminalAlert, aHostWithoutGtk3WhoseDisplayCannotBeOpenedFallsBackToTheTerminal) {
  TempDir home("qzhome");
  auto env = hostEnvironment(home);
  int number = 4000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
    ++number;
  }
  env["DISPLAY"] = ":" + std::to_string(number);
  Child host({qz::test::binaryDir() + "/bin/qz_alert_plain_host", "Titel", "Text"}, env,
             Child::Terminal::Pseudo);
  ASSERT_TRUE(host.readUntil("[OK] ", 30s)) << host.output();
  EXPECT_NE(host.output().find("Titel\nText\n[OK] "), std::string::npos) << host.output();
  host.type("\r");
  EXPECT_EQ(host.finish(20s), 0) << host.output();
  EXPECT_NE(host.output().find("gtk3 mapped=0\nreturned\n"), std::string::npos) << host.output();
}

TEST(AlertLinkage, theHelperIsInstalledBesideTheLibrariesAndLinksGTK3) {
  const std::string helper = qz::test::binaryDir() + "/libexec/qzkeywords/qz-alert";
  ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
  const auto ldd = qz::test::runCommand({"ldd", helper});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  EXPECT_NE(ldd.out.find("libgtk-3.so"), std::string::npos) << ldd.out;
  // Called wrongly it says so instead of showing anything.
  const auto wrong = qz::test::runCommand({helper, "only a title"});
  EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
}

}  // namespace
