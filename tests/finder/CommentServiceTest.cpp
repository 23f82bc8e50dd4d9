// Comments through the real qz-finder, started by D-Bus activation on a
// private session bus: round trips, what is stored, and every error the
// service answers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FinderTestSupport.h"
#include "TestSupport.h"
#include "carbon/AEBuild.h"
#include "carbon/AEObjects.h"

namespace {

using namespace qz::finder::test;
using qz::CFRef;
using qz::test::PrivateSessionBus;
using qz::test::TempDir;

// Checks the comment service from both ends: one side goes through the client calls, the other
// reads or writes the extended attribute directly, so a fault shared by set and get cannot hide.
// Requests the client calls would not produce are built by hand: hfsPathOf turns a path into key
// data, makeSpecifier wraps it in an object specifier, and sendToService puts that into an event
// and returns the error. Fixture tests have a bus and folder of their own, so no service or stored
// comment carries over between them. Where a test needs its own service process, OwnService must
// hold the bus name before the first request, or that request would activate another one.
std::string hfsPathOf(const std::string &posixPath);

// Google Test builds a new fixture object for each test. Members are destroyed in reverse order,
// so the folder goes before the bus, and locals of a test body, such as an OwnService, are gone
// before either.
class FinderService : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so the bodies may rely on a working
  // bus.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    QZ_REQUIRE_USER_XATTRS(dir_.path());
  }

  PrivateSessionBus bus_;
  TempDir dir_{"finder"};
};

struct RoundTrip {
  const char *name;
  bool folder;
  // UTF-8 text, compared byte for byte with the attribute.
  std::string comment;
};

// Google Test finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the bytes of the struct.
void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

// Each kind of text runs once on a file and once on a folder, except the block row. The line-end
// rows mix CR, LF and CRLF to show that none is converted, and "\r\n\r\n" would come back empty if
// blank text were trimmed. The block row shows that tagged text inside a comment is stored as it
// stands.
const RoundTrip kRoundTrips[] = {
    {"file_ascii", false, "Holiday at the sea"},
    {"folder_ascii", true, "Photos of 2024"},
    {"file_non_ascii", false, "Fête à Zürich, 東京, Ωμέγα, 😀"},
    {"folder_non_ascii", true, "Ünïcödé 名前 🌊"},
    {"file_line_ends", false, "one\rtwo\nthree\r\nfour\r"},
    {"folder_line_ends", true, "\r\n\r\n"},
    {"file_empty", false, ""},
    {"folder_empty", true, ""},
    {"file_with_block", false, "note\r<QZKeywords>Beach;Sea;</QZKeywords>"},
};

class FinderServiceRoundTrip : public FinderService,
                               public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(FinderServiceRoundTrip, StoresTheCommentAsXdgCommentAndReadsItBack) {
  const RoundTrip &c = GetParam();
  const std::string path = c.folder ? dir_.makeDir("item") : dir_.makeFile("item.jpg", "x");
  const FSRef ref = refFor(path);
  // Something there before, so that the empty comment really replaces it.
  qz::test::setRawXattr(path, kCommentXattr, "old comment");

  ASSERT_EQ(setComment(ref, c.comment), noErr);
  // Read past the service, so a service that merely remembered the text would fail here.
  const auto stored = qz::test::rawXattr(path, kCommentXattr);
  if (c.comment.empty()) {
    EXPECT_FALSE(stored) << "an empty comment leaves no attribute behind";
  } else {
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.comment);
  }
  const CommentResult got = getComment(ref);
  ASSERT_EQ(got.err, noErr);
  // The text must be present even for an empty comment: a missing attribute reads back as "" with
  // noErr, not as no text.
  ASSERT_TRUE(got.comment);
  EXPECT_EQ(*got.comment, c.comment);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FinderServiceRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(FinderService, IsStartedByActivationAndReadsWhatAnotherToolWrote) {
  const std::string path = dir_.makeFile("photo.tif", "x");
  // This has to come before the first comment call, because that call is what makes the bus start
  // the service.
  ASSERT_EQ(nameOwnerPid(finderBusName()), 0U) << "nothing may serve comments before the call";
  // Written by Python, as a file manager would have written it.
  const auto py = qz::test::runCommand(
      {qz::test::python3(), "-c",
       "import os,sys; os.setxattr(sys.argv[1], 'user.xdg.comment', 'Größe 5'.encode())", path});
  ASSERT_EQ(py.exitCode, 0) << py.err;

  const CommentResult got = getComment(refFor(path));
  ASSERT_EQ(got.err, noErr);
  EXPECT_EQ(got.comment.value_or("<none>"), "Größe 5");

  const unsigned owner = nameOwnerPid(finderBusName());
  ASSERT_NE(owner, 0U);
  EXPECT_EQ(executableOf(owner), finderExecutable()) << "the bus started the build's qz-finder";

  // And Python reads what the service writes.
  ASSERT_EQ(setComment(refFor(path), "Ωμέγα\r2"), noErr);
  // Python prints the bytes in hex, so neither its output encoding nor line-end handling can alter
  // them. The expected text splits into cea9 cebc cead ceb3 ceb1 for the five Greek letters, 0d
  // for the carriage return and 32 for the digit 2.
  const auto back = qz::test::runCommand(
      {qz::test::python3(), "-c",
       "import os,sys; sys.stdout.write(os.getxattr(sys.argv[1], 'user.xdg.comment').hex())",
       path});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(back.out, "cea9cebcceadceb3ceb10d32");
}

TEST_F(FinderService, AnItemWithoutACommentHasEmptyText) {
  const CommentResult got = getComment(refFor(dir_.makeFile("bare", "")));
  ASSERT_EQ(got.err, noErr);
  EXPECT_EQ(got.comment.value_or("<none>"), "");
}

TEST_F(FinderService, NamesWithColonsSpacesAndNonAsciiLettersReachTheirOwnItem) {
  // The colon separates components in an HFS path, so a colon inside a POSIX name must not split
  // the name on its way to the service.
  const char *names[] = {"with:colon", "with space", "Ünïcödé 名前", "a:b:c d"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_.makeFile(name, "x");
    ASSERT_EQ(setComment(refFor(path), std::string("comment of ") + name), noErr);
    // The comment contains the item's own name, so text that landed on another item would show up
    // as a mismatch.
    EXPECT_EQ(qz::test::rawXattr(path, kCommentXattr).value_or("<none>"),
              std::string("comment of ") + name);
    EXPECT_EQ(getComment(refFor(path)).comment.value_or("<none>"),
              std::string("comment of ") + name);
  }
}

TEST_F(FinderService, ReachesItemsOnASecondMount) {
  // /dev/shm is a file system of its own (tmpfs, with user attributes on
  // current kernels), so its items lie on another volume than the build tree.
  std::string shm = "/dev/shm/qzfinder-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so from here on shm holds the real folder name.
  ASSERT_NE(::mkdtemp(shm.data()), nullptr) << "no /dev/shm to test a second mount";
  // Declared only once the folder exists. Its destructor also runs when a later fatal assertion
  // returns early, so nothing stays behind in /dev/shm.
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{shm};
  QZ_REQUIRE_USER_XATTRS(shm);
  const std::string folder = shm + "/Ünï: folder";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = folder + "/photo.jpg";
  { std::ofstream(file) << "x"; }

  const std::string here = hfsPathOf(dir_.path());
  const std::string there = hfsPathOf(file);
  ASSERT_FALSE(there.empty());
  // The part before the first colon is the volume name: "Disk:a:b" gives "Disk". Equal names would
  // leave the service unable to tell the two mounts apart by path.
  EXPECT_NE(here.substr(0, here.find(':')), there.substr(0, there.find(':')))
      << "the second mount has a volume name of its own";
  for (const std::string &item : {file, folder}) {
    SCOPED_TRACE(item);
    ASSERT_EQ(setComment(refFor(item), "on another volume"), noErr);
    EXPECT_EQ(qz::test::rawXattr(item, kCommentXattr).value_or("<none>"), "on another volume");
    EXPECT_EQ(getComment(refFor(item)).comment.value_or("<none>"), "on another volume");
  }
}

TEST_F(FinderService, SetWithoutAnIdleRoutineSendsWithoutWaitingAndTheServiceStillWrites) {
  const std::string path = dir_.makeFile("later", "x");
  const FSRef ref = refFor(path);
  CFRef<CFStringRef> text = qz::makeString("sent without reply");
  // Without an idle routine noErr says only that the event was sent, so the result has to be
  // looked for in the attribute.
  ASSERT_EQ(SetCommentCFString(&ref, text.get(), nullptr), noErr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!qz::test::rawXattr(path, kCommentXattr) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(qz::test::rawXattr(path, kCommentXattr).value_or("<none>"), "sent without reply");
}

// --- Errors of the service ------------------------------------------------------

// Sends an event made from format with the given descriptors and answers the
// result of the exchange (the service's 'errn' when it reports one).
OSErr sendToService(AEEventID id, const char *format, const AEDesc *first,
                    const AEDesc *second = nullptr) {
  AppleEvent event;
  AEInitializeDesc(&event);
  const OSType signature = gFinderSignature;
  // AEBuildAppleEvent takes variable arguments and reads one descriptor for each (@) in the
  // format. The count is not checked by the compiler, so format and descriptors must match; a
  // surplus argument is simply not read.
  OSStatus err = second == nullptr
                     ? AEBuildAppleEvent(kAECoreSuite, id, typeApplSignature, &signature,
                                         sizeof signature, kAutoGenerateReturnID,
                                         kAnyTransactionID, &event, nullptr, format, first)
                     : AEBuildAppleEvent(kAECoreSuite, id, typeApplSignature, &signature,
                                         sizeof signature, kAutoGenerateReturnID,
                                         kAnyTransactionID, &event, nullptr, format, first,
                                         second);
  // A fatal assertion cannot be used in a function that returns a value, so a failed build is
  // recorded and the function goes on to its cleanup.
  EXPECT_EQ(err, noErr) << "the test's event does not build: " << format;
  AEDesc result;
  AEInitializeDesc(&result);
  // The reply's content is of no interest, only the error. Both descriptors are disposed of
  // whatever the outcome, which is why result is initialised before the call.
  const OSErr sent = MoreAESendEventReturnAEDesc(MyAEIdlingFunction, &event, typeWildCard, &result);
  AEDisposeDesc(&event);
  AEDisposeDesc(&result);
  return sent;
}

// Owns one descriptor and disposes of it on leaving the scope, also when a fatal assertion returns
// early. Copying is off because two owners would dispose of the same data. A handle that was never
// filled holds a null descriptor, which may be disposed of too.
struct SpecifierHandle {
  AEDesc desc;
  SpecifierHandle() { AEInitializeDesc(&desc); }
  ~SpecifierHandle() { AEDisposeDesc(&desc); }
  SpecifierHandle(const SpecifierHandle &) = delete;
  SpecifierHandle &operator=(const SpecifierHandle &) = delete;
};

// A file object specifier of the given class and key data (UTF-8 text).
void makeSpecifier(DescType itemClass, const std::string &keyData, AEDesc *specifier) {
  CFRef<CFStringRef> text = qz::makeString(keyData);
  AEDesc key;
  AEInitializeDesc(&key);
  // A fatal assertion here leaves only this helper; the calling test carries on with a null
  // specifier.
  ASSERT_EQ(MoreAECreateAEDescFromCFString(text.get(), &key), noErr);
  AEDesc application;
  AEInitializeDesc(&application);
  // The null application descriptor as container stands for the application itself, the root of
  // the specifier. TRUE hands both input descriptors over for disposal, so key must not be
  // disposed of here again.
  ASSERT_EQ(CreateObjSpecifier(itemClass, &application, formName, &key, TRUE, specifier), noErr);
}

std::string hfsPathOf(const std::string &posixPath) {
  CFRef<CFStringRef> posix = qz::makeString(posixPath);
  // FALSE says the path is not a directory, whatever it names. Callers that want the folder form
  // append the final ":" themselves.
  CFRef<CFURLRef> url = qz::adopt(
      CFURLCreateWithFileSystemPath(nullptr, posix.get(), kCFURLPOSIXPathStyle, FALSE));
  CFRef<CFStringRef> hfs = qz::adopt(CFURLCopyFileSystemPath(url.get(), kCFURLHFSPathStyle));
  EXPECT_TRUE(hfs) << "no HFS path for " << posixPath;
  return qz::toUTF8(hfs.get());
}

// The direct object is a property specifier whose container fills the (@) slot. The rows of bad
// requests below are variations of this form.
constexpr const char kGetFormat[] =
    "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)}";

TEST_F(FinderService, AnswersEachBadItemWithItsOwnErrorNumber) {
  const std::string file = dir_.makeFile("file", "x");
  const std::string folder = dir_.makeDir("folder");
  // For "Disk:tmp:finder" this gives "Disk", without a colon.
  const std::string volume = hfsPathOf(dir_.path()).substr(0, hfsPathOf(dir_.path()).find(':'));
  // Wrong kind and missing item are kept apart: an existing folder asked for as a file gives
  // -1728, a missing one fnfErr. The dot and dot-dot rows would reach the existing file if the
  // components were resolved, so -37 shows that the path is refused before any lookup could
  // succeed.
  struct Row {
    const char *name;
    DescType itemClass;
    std::string keyData;
    OSErr expected;
  } rows[] = {
      {"existing file", cFile, hfsPathOf(file), noErr},
      {"existing folder", cFolder, hfsPathOf(folder) + ":", noErr},
      {"no such item", cFile, hfsPathOf(dir_ / "missing"), fnfErr},
      {"no such folder", cFolder, hfsPathOf(dir_ / "missing") + ":", fnfErr},
      {"folder asked for as a file", cFile, hfsPathOf(folder), -1728},
      {"file asked for as a folder", cFolder, hfsPathOf(file) + ":", -1728},
      {"no such volume", cFile, "No Such Volume 42:file", -35},
      {"dot-dot component", cFile, hfsPathOf(folder) + ":..:file", -37},
      {"dot component", cFile, hfsPathOf(dir_.path()) + ":.:file", -37},
      {"empty component", cFile, hfsPathOf(dir_.path()) + "::file", -37},
      {"empty path", cFile, "", -37},
      {"volume only, asked for as a file", cFile, volume, -1728},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SpecifierHandle specifier;
    makeSpecifier(row.itemClass, row.keyData, &specifier.desc);
    EXPECT_EQ(sendToService(kAEGetData, kGetFormat, &specifier.desc), row.expected)
        << "key data \"" << row.keyData << "\"";
  }
  // Nothing was written to any of them.
  EXPECT_FALSE(qz::test::rawXattr(file, kCommentXattr));
  EXPECT_FALSE(qz::test::rawXattr(folder, kCommentXattr));
}

TEST_F(FinderService, AnswersRequestsItDoesNotHandleWithAnError) {
  const std::string file = dir_.makeFile("file", "x");
  SpecifierHandle specifier;
  makeSpecifier(cFile, hfsPathOf(file), &specifier.desc);
  SpecifierHandle diskSpecifier;
  // Same path as the good specifier; only the class differs, so the error can come from nothing
  // else.
  makeSpecifier(QZ_FOURCC('c', 'd', 'i', 's'), hfsPathOf(file), &diskSpecifier.desc);
  SpecifierHandle text;
  CFRef<CFStringRef> comment = qz::makeString("x");
  // A plain text descriptor, used where the service expects an object specifier.
  ASSERT_EQ(MoreAECreateAEDescFromCFString(comment.get(), &text.desc), noErr);
  // Each row departs from a valid request in one respect. "Set without data" sends the read format
  // under the set event, so its direct object is good and only the data parameter is absent.
  struct Row {
    const char *name;
    AEEventID id;
    const char *format;
    const AEDesc *first;
    const AEDesc *second;
    OSErr expected;
  } rows[] = {
      {"another event", QZ_FOURCC('d', 'e', 'l', 'o'), kGetFormat, &specifier.desc, nullptr,
       errAEEventNotHandled},
      {"another property", kAEGetData,
       "'----':obj {form:prop,want:type(prop),seld:type(pnam),from:(@)}", &specifier.desc,
       nullptr, errAEEventNotHandled},
      {"another key form", kAEGetData,
       "'----':obj {form:name,want:type(prop),seld:type(comt),from:(@)}", &specifier.desc,
       nullptr, errAEEventNotHandled},
      {"another class of item", kAEGetData, kGetFormat, &diskSpecifier.desc, nullptr,
       errAEEventNotHandled},
      {"no direct object", kAEGetData, "data:(@)", &text.desc, nullptr, errAEDescNotFound},
      {"direct object not a specifier", kAEGetData, "'----':(@)", &text.desc, nullptr, -1727},
      {"specifier without a container", kAEGetData,
       "'----':obj {form:prop,want:type(prop),seld:type(comt)}", &specifier.desc, nullptr, -1727},
      {"container not a specifier", kAEGetData, kGetFormat, &text.desc, nullptr, -1727},
      {"set without data", kAESetData, kGetFormat, &specifier.desc, nullptr, errAEDescNotFound},
      {"set with data that are no text", kAESetData,
       "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)},data:type(abcd)",
       &specifier.desc, nullptr, errAECoercionFail},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sendToService(row.id, row.format, row.first, row.second), row.expected);
  }
  // The set rows name this file correctly, so a service that wrote before checking its data would
  // leave an attribute here.
  EXPECT_FALSE(qz::test::rawXattr(file, kCommentXattr));
  // The service is still there and answers properly.
  ASSERT_EQ(setComment(refFor(file), "still working"), noErr);
  EXPECT_EQ(qz::test::rawXattr(file, kCommentXattr).value_or("<none>"), "still working");
}

TEST_F(FinderService, ReportsWhyACommentCannotBeStored) {
  const std::string file = dir_.makeFile("file", "x");
  // Larger than any attribute may be on Linux (64 KiB): no room for it.
  EXPECT_EQ(setComment(refFor(file), std::string(70000, 'k')), -34);
  EXPECT_FALSE(qz::test::rawXattr(file, kCommentXattr));

  // A symbolic link carries no attribute of its own; its target stays as it is.
  const std::string target = dir_.makeFile("target", "x");
  // The target gets a comment first, so a write that followed the link would change it visibly.
  // Linux allows user attributes only on regular files and directories.
  qz::test::setRawXattr(target, kCommentXattr, "target's own");
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(setComment(refFor(link), "through the link"), -5000);
  EXPECT_EQ(qz::test::rawXattr(target, kCommentXattr).value_or("<none>"), "target's own");

  // A stored comment that is not UTF-8 is reported, not handed on damaged.
  qz::test::setRawXattr(file, kCommentXattr, std::string("caf\xe9", 4));
  CFStringRef comment = nullptr;
  const FSRef ref = refFor(file);
  // Called directly rather than through getComment, so that the out parameter itself can be
  // checked: on failure it is null and there is nothing to release.
  EXPECT_EQ(GetCommentCFString(&ref, &comment, MyAEIdlingFunction), errAECoercionFail);
  EXPECT_EQ(comment, nullptr);
}

// qz-finder started by the test itself, so that it can run as another user
// or with its own options; answers its exit status and what it printed.
class OwnService {
public:
  // The command blocks until the service exits, so it runs on a thread while the test talks to the
  // service. The thread keeps a pointer to this object, which therefore can be neither copied nor
  // moved.
  OwnService(std::vector<std::string> args, bool unprivileged) {
    thread_ = std::thread([this, args = std::move(args), unprivileged] {
      std::vector<std::string> argv{finderExecutable()};
      argv.insert(argv.end(), args.begin(), args.end());
      if (!unprivileged) {
        result_ = qz::test::runCommand(argv, {}, "", 40);
        return;
      }
      // Only the exit status comes back this way; the output fields of the result stay empty.
      result_.exitCode = qz::test::runUnprivileged([&argv] {
        // The pointers refer to the strings in argv, which outlive the call. execv needs the list
        // to end with a null pointer.
        std::vector<char *> raw;
        for (auto &arg : argv) {
          raw.push_back(arg.data());
        }
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        // Reached only when execv fails, since it does not return on success. 127 is the shell's
        // usual status for a command that could not be run.
        return 127;
      });
    });
  }
  // Joining is required: destroying a joinable std::thread ends the program, and the thread still
  // writes to result_.
  ~OwnService() { wait(); }
  OwnService(const OwnService &) = delete;
  OwnService &operator=(const OwnService &) = delete;
  // result_ has no lock; joining first makes the thread's writes visible and final. Further calls
  // skip the join and return the same result, and the reference is valid as long as this object.
  const qz::test::CommandResult &wait() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return result_;
  }

private:
  std::thread thread_;
  qz::test::CommandResult result_;
};

TEST_F(FinderService, LeavesByItselfOnceIdleAndServesUntilThen) {
  const std::string path = dir_.makeFile("item", "x");
  OwnService service({"--idle-exit", "3"}, false);
  // Without this wait the first request could come too early and make the bus activate a second
  // service, whose exit nobody here observes.
  ASSERT_TRUE(waitForNameOwner(finderBusName(), 20));
  ASSERT_EQ(setComment(refFor(path), "served"), noErr);
  EXPECT_EQ(getComment(refFor(path)).comment.value_or("<none>"), "served");
  // Taken after the last request, so the time measured covers the idle wait and the exit, not the
  // start of the service.
  const auto start = std::chrono::steady_clock::now();
  const qz::test::CommandResult &result = service.wait();
  EXPECT_EQ(result.exitCode, 0);
  // Nothing on stderr: no complaint, and under the sanitizers no report.
  EXPECT_EQ(result.err, "");
  // Three idle seconds and the leaving, far from the 40 s after which the
  // test would kill a service that stays.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(nameOwnerPid(finderBusName()), 0U) << "the name is given up on leaving";
}

// While idle the service sleeps until a message or its idle exit: over
// two idle seconds it waits a few times at start (for the bus's replies)
// and then once, where looking every 100 ms made twenty waits (strace
// counts them).
TEST_F(FinderService, SleepsWhileIdleUntilItsIdleExit) {
  const std::string trace = dir_ / "waits";
  // (The leak checker of a sanitized build cannot run under ptrace.)
  const auto result = qz::test::runCommand(
      {"strace", "-f", "-qq", "-e", "trace=poll,ppoll,select,pselect6,epoll_wait,epoll_pwait",
       "-o", trace, finderExecutable(), "--idle-exit", "2"},
      {{"ASAN_OPTIONS", "detect_leaks=0"}}, "", 40);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string waits = qz::test::readFile(trace);
  // strace writes its calls line by line, so the number of line ends serves as the number of
  // waits.
  const auto count = std::count(waits.begin(), waits.end(), '\n');
  // The lower bound keeps the test from passing on an empty trace, for instance when the service
  // waits through a call that is not in the list.
  EXPECT_GE(count, 1) << "strace saw no wait at all:\n" << waits;
  EXPECT_LE(count, 10) << waits;  // looking every 100 ms would make twenty
  EXPECT_EQ(nameOwnerPid(finderBusName()), 0U) << "the name is given up on leaving";
}

TEST(FinderServiceOptions, RefusesArgumentsItDoesNotKnow) {
  // An empty second entry means that there is no second argument. The rows cover a word, a
  // negative number, a number beyond the 32-bit range in the "=" form, and an unknown option.
  const char *bad[][2] = {{"--idle-exit", "soon"}, {"--idle-exit", "-1"},
                          {"--idle-exit=99999999999", ""}, {"--frobnicate", ""}};
  for (const auto &args : bad) {
    std::vector<std::string> argv{finderExecutable(), args[0]};
    if (*args[1] != '\0') {
      argv.emplace_back(args[1]);
    }
    // The address leads to no bus, so a service that wrongly accepted the arguments could not
    // settle on the session bus of whoever runs the test.
    const auto result = qz::test::runCommand(argv, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    EXPECT_EQ(result.exitCode, 2) << args[0] << " " << args[1];
    EXPECT_NE(result.err.find("Usage"), std::string::npos);
  }
  EXPECT_EQ(qz::test::runCommand({finderExecutable(), "--help"}).exitCode, 0);
}

TEST_F(FinderService, ReportsARefusedCommentAsAccessDenied) {
  // The service's user must be able to enter the folder; otherwise the refusals below would come
  // from the folder and not from the modes of the files.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string readOnly = dir_.makeFile("read-only", "x");
  // Set before the mode changes, because writing a user attribute needs write permission on the
  // file.
  qz::test::setRawXattr(readOnly, kCommentXattr, "kept");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  const std::string unreadable = dir_.makeFile("unreadable", "x");
  // Reading a user attribute needs read permission, so mode 0000 makes even the get fail.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0000), 0);
  // The service runs as an unprivileged user, so the refusals are real.
  OwnService service({"--idle-exit", "5"}, true);
  ASSERT_TRUE(waitForNameOwner(finderBusName(), 20));

  EXPECT_EQ(setComment(refFor(readOnly), "changed"), -5000);
  EXPECT_EQ(qz::test::rawXattr(readOnly, kCommentXattr).value_or("<none>"), "kept");
  // Mode 0444 still allows reading, so only the change is refused and the old comment is still
  // served.
  EXPECT_EQ(getComment(refFor(readOnly)).comment.value_or("<none>"), "kept");
  const CommentResult got = getComment(refFor(unreadable));
  EXPECT_EQ(got.err, -5000);
  // A refused read must give no text, since an empty one would look like an item without a
  // comment.
  EXPECT_FALSE(got.comment);
  // The refusals must not bring the service down: it still leaves through its idle exit with
  // status 0.
  EXPECT_EQ(service.wait().exitCode, 0);
}

}  // namespace
