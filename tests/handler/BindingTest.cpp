// The single instance, the move of the old preferences file and the binding
// of the kit entry points, against real bundles: the staged kit, a kit that
// exports seven of the nine names, and a root with nothing installed. Each
// test runs in a process of its own, so each sees the class for the first
// time.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "HandlerTestSupport.h"
#include "corefoundation/CFURL.h"
#include "foundation/Paths.h"

namespace qz::handlertest {
namespace {

using Access = QZKeywordHandlerTestAccess;
using qz::test::rawXattr;

// The staged kit and the seven-name kit share this bundle folder name, so the root and the
// executable's name are the whole difference between their paths.
std::string kitExecutable(const std::string &root, const std::string &name) {
  return root + "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle/Contents/MacOS/" +
         name;
}

// What dlsym finds for each of the nine names in the executable, which must
// already be loaded in the process.
std::array<void *, 9> exportsOf(const std::string &executable) {
  std::array<void *, 9> found{};
  // RTLD_NOLOAD yields a handle only when the executable is already in the process. The lookup
  // therefore cannot load the kit itself and hide that the handler did not. It does add a
  // reference, which the dlclose below gives back.
  void *handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr) << executable << " is not loaded";
  if (handle != nullptr) {
    // dlsym gives null for a name the executable lacks, so the result can be compared slot by slot
    // with the handler's own pointers, where null means unbound.
    for (size_t i = 0; i < found.size(); ++i) {
      found[i] = ::dlsym(handle, kEntryPointNames[i]);
    }
    ::dlclose(handle);
  }
  return found;
}

// Asks without changing the answer: the handle, when there is one, is closed again. A reference
// left open here would keep the kit loaded and break the teardown test, which expects it to be
// gone.
bool loaded(const std::string &executable) {
  void *handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    ::dlclose(handle);
  }
  return handle != nullptr;
}

// A bundle object of the kit at the root in force, made apart from the handler.
CFRef<CFBundleRef> separateKitBundle() {
  // The Copy and Create calls here return references the caller owns under the Core Foundation
  // naming rule, hence adopt around each of them.
  const auto path = qz::adopt(QZCopyKitBundlePath());
  const auto url = qz::adopt(
      CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
  return qz::adopt(CFBundleCreate(nullptr, url.get()));
}

// The handler's pointers are held against an independent dlsym of the same file. The shared
// instance has to be asked for first, because exportsOf only looks into an executable that is
// already loaded.
TEST(HandlerBinding, StagedKitBindsEveryNameItsExecutableExports) {
  HandlerProcess process(Kit::Staged);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_NE(Access::bundle(*handler), nullptr);
  const auto exported = exportsOf(kitExecutable(qz::test::stagingRoot(), "QZKeywordsKit"));
  const auto bound = Access::pointers(*handler);
  // Two nulls compare equal, so a name the staged kit does not export passes here. The four checks
  // after the loop keep the test from passing with nothing bound at all.
  for (size_t i = 0; i < bound.size(); ++i) {
    EXPECT_EQ(bound[i], exported[i]) << kEntryPointNames[i];
  }
  // The four the handler calls are among them.
  EXPECT_NE(bound[0], nullptr);
  EXPECT_NE(bound[1], nullptr);
  EXPECT_NE(bound[2], nullptr);
  EXPECT_NE(bound[8], nullptr);
}

TEST(HandlerBinding, KitExportingSevenNamesBindsExactlyThoseSeven) {
  HandlerProcess process(Kit::SevenNames);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  // Slots 6 and 7 are the two names this kit leaves out. Slot 8 after them must still be bound, so
  // a missing name may not end the binding early.
  const std::array<bool, 9> expected = {true, true, true, true, true, true, false, false, true};
  EXPECT_EQ(Access::bound(*handler), expected);
  const auto exported = exportsOf(kitExecutable(sevenKitRoot(), "SevenNameKit"));
  // Compares the whole array, so the two missing names must be null in the handler as well as in
  // the executable.
  EXPECT_EQ(Access::pointers(*handler), exported);

  // The bound ones reach the file.
  QZ_REQUIRE_USER_XATTRS(process.scratch().path());
  const std::string file = process.scratch().makeFile("photo.jpg", "x");
  EXPECT_TRUE(handler->addKeyword_toFile(str("Beach").get(), str(file).get()));
  EXPECT_EQ(rawXattr(file, "user.QZKeywords"), "Beach;");
  EXPECT_TRUE(handler->file_hasKeyword(str(file).get(), str("beach").get()));
}

TEST(HandlerBinding, NoKitInstalledLeavesEverythingUnboundAndTheFileUntouched) {
  HandlerProcess process(Kit::None);
  // The home folder has to start out empty, or the is_empty check below could not tell what
  // creation made from what was there before.
  std::filesystem::remove_all(process.home() + "/Library");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(Access::bundle(*handler), nullptr);
  EXPECT_EQ(Access::bound(*handler), (std::array<bool, 9>{}));
  // Without a kit there is no factory list and no stored list: creation
  // makes nothing in the home folder (no preferences folder, no lock file).
  EXPECT_TRUE(std::filesystem::is_empty(process.home()));

  QZ_REQUIRE_USER_XATTRS(process.scratch().path());
  const std::string file = process.scratch().makeFile("photo.jpg", "x");
  // Written straight to the file, since the handler cannot tag anything without a kit. The later
  // checks need an existing value to show that neither the add nor the remove changes it.
  qz::test::setRawXattr(file, "user.QZKeywords", "Favorites;");
  EXPECT_FALSE(handler->addKeyword_toFile(str("Beach").get(), str(file).get()));
  EXPECT_FALSE(handler->removeKeyword_fromFile(str("Favorites").get(), str(file).get()));
  EXPECT_EQ(rawXattr(file, "user.QZKeywords"), "Favorites;");
  EXPECT_FALSE(handler->keywordsForFile(str(file).get()));
  EXPECT_FALSE(handler->file_hasKeyword(str(file).get(), str("Favorites").get()));
  EXPECT_FALSE(handler->isFavorite(str(file).get()));
  EXPECT_FALSE(std::filesystem::exists(process.prefsPath()));
}

TEST(HandlerBinding, WithoutTheKitAHostCanTellWhyNothingIsTagged) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(handler->isKitBound());
  EXPECT_FALSE(QZKeywordHandlerIsKitBound());

  QZ_REQUIRE_USER_XATTRS(process.scratch().path());
  const std::string file = process.scratch().makeFile("photo.jpg", "x");
  qz::test::setRawXattr(file, "user.QZKeywords", "Favorites;");
  const auto path = str(file);
  // Each entry turns its call into "did it fail", so calls that return a bool and the one that
  // returns an array run through the same loop.
  const struct {
    const char *call;
    std::function<bool()> failed;
  } calls[] = {
      {"addKeyword_toFile",
       [&] { return !handler->addKeyword_toFile(str("Beach").get(), path.get()); }},
      {"addKeyword_toFile_unlessCarried",
       [&] {
         // The caller's test answers "not carried", so the failure cannot come from it.
         return !handler->addKeyword_toFile_unlessCarried(
             str("Beach").get(), path.get(), [](CFArrayRef, void *) { return false; }, nullptr,
             nullptr);
       }},
      {"removeKeyword_fromFile",
       [&] { return !handler->removeKeyword_fromFile(str("Favorites").get(), path.get()); }},
      {"keywordsForFile", [&] { return !handler->keywordsForFile(path.get()); }},
      {"file_hasKeyword",
       [&] { return !handler->file_hasKeyword(path.get(), str("Favorites").get()); }},
  };
  for (const auto &c : calls) {
    // Cleared before each call, so the ENOENT seen afterwards was set by that call and is not left
    // over from the one before.
    errno = 0;
    EXPECT_TRUE(c.failed()) << c.call;
    EXPECT_EQ(errno, ENOENT) << c.call << ": " << strerror(errno);
  }
  EXPECT_EQ(rawXattr(file, "user.QZKeywords"), "Favorites;");

  // The list edits work on the stored list alone: a removal without one
  // writes an empty list (as plistlib reads it), an addition starts one.
  EXPECT_FALSE(handler->removeKeyword(str("Beach").get()));
  EXPECT_EQ(storedEntries(process), json::array());
  EXPECT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Beach").get(), str("qz.album.beach").get(), true, true, true, nullptr));
  // storedField gives each value as JSON text, which is why the expected string carries its own
  // quotes.
  EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"Beach\""}));
  // With no kit there is no factory list to go back to, and the stored list has to survive the
  // request as it was.
  handler->restoreFactoryDefaults();
  EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"Beach\""}));
}

TEST(HandlerBinding, WithTheKitBoundTheHostIsToldSo) {
  HandlerProcess process(Kit::Staged);
  // Asked before this test requests the instance, so the free function's answer does not depend on
  // the call in the next line.
  EXPECT_TRUE(QZKeywordHandlerIsKitBound());
  EXPECT_TRUE(QZKeywordHandler::sharedKeywordMarker()->isKitBound());
}

TEST(HandlerBinding, KitLoadedElsewhereFirstLeavesEverythingUnbound) {
  HandlerProcess process(Kit::Staged);
  // Stays in scope to the end of the test, so the bundle object that loaded the executable
  // outlives every handler call below.
  const auto other = separateKitBundle();
  ASSERT_TRUE(other);
  ASSERT_TRUE(CFBundleLoadExecutable(other.get()));

  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  // The bundle is found, yet none of the nine names is bound. A non-null bundle is therefore no
  // sign of a usable kit; isKitBound is what tells.
  EXPECT_NE(Access::bundle(*handler), nullptr);
  EXPECT_EQ(Access::bound(*handler), (std::array<bool, 9>{}));

  QZ_REQUIRE_USER_XATTRS(process.scratch().path());
  const std::string file = process.scratch().makeFile("photo.jpg", "x");
  EXPECT_FALSE(handler->isKitBound());
  errno = 0;
  EXPECT_FALSE(handler->addKeyword_toFile(str("Beach").get(), str(file).get()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rawXattr(file, "user.QZKeywords"), std::nullopt);
  // A later binding attempt binds nothing either.
  handler->initFunctionPointers();
  EXPECT_EQ(Access::bound(*handler), (std::array<bool, 9>{}));
}

TEST(HandlerBinding, SecondCallGivesTheSameInstanceAndNeitherBindsNorWrites) {
  HandlerProcess process(Kit::Staged);
  QZKeywordHandler *first = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(first, nullptr);
  struct stat before {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &before), 0) << "creation wrote no list";
  const auto boundBefore = Access::pointers(*first);
  // Borrowed and kept only to compare identity with the bundle after the second call.
  CFBundleRef bundleBefore = Access::bundle(*first);

  QZKeywordHandler *second = QZKeywordHandler::sharedKeywordMarker();
  EXPECT_EQ(second, first);
  struct stat after {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &after), 0);
  // The atomic write replaces the file: a new write would give a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The time covers what the inode cannot show: a rewrite in place would keep the inode and change
  // only this.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Access::pointers(*second), boundBefore);
  EXPECT_EQ(Access::bundle(*second), bundleBefore);
  // Binding again on the instance binds nothing new: the fields keep theirs.
  second->initFunctionPointers();
  EXPECT_EQ(Access::pointers(*second), boundBefore);
}

TEST(HandlerBinding, FirstCallsFromManyThreadsMakeOneInstance) {
  HandlerProcess process(Kit::Staged);
  constexpr int kThreads = 16;
  std::array<QZKeywordHandler *, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes a slot of its own, so the array needs no lock. It is read only after the
    // joins below.
    threads.emplace_back([&seen, i] { seen[static_cast<size_t>(i)] = QZKeywordHandler::sharedKeywordMarker(); });
  }
  for (auto &t : threads) {
    t.join();
  }
  // A null returned to some thread would count as a further pointer here. If all sixteen got null
  // the set would still have one member, hence the separate null check.
  const std::set<QZKeywordHandler *> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1U);
  QZKeywordHandler *handler = *distinct.begin();
  ASSERT_NE(handler, nullptr);
  // Every caller got it bound and set up.
  EXPECT_NE(Access::pointers(*handler)[0], nullptr);
  EXPECT_TRUE(std::filesystem::exists(process.prefsPath()));
}

TEST(HandlerBinding, ReferenceCountingAndCopyingChangeNothing) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  // This is the largest 32-bit unsigned value, reported as a fixed answer and not as a count: it
  // reads the same after the retains and releases below.
  EXPECT_EQ(handler->retainCount(), 4294967295U);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(handler->retain(), handler);
  }
  // Twice as many releases as retains. An object that really counted from 1 would reach 1 + 5 -
  // 10, far below zero, and be gone before the calls that follow.
  for (int i = 0; i < 10; ++i) {
    handler->release();
  }
  EXPECT_EQ(handler->autorelease(), handler);
  EXPECT_EQ(handler->copyWithZone(nullptr), handler);
  int zone = 0;
  EXPECT_EQ(handler->copyWithZone(&zone), handler);
  EXPECT_EQ(handler->retainCount(), 4294967295U);
  // A teardown request on the shared instance does not end it.
  handler->dealloc();
  EXPECT_EQ(QZKeywordHandler::sharedKeywordMarker(), handler);
  // Uses the instance after dealloc, so it must still work and not merely have the same address.
  EXPECT_TRUE(handler->isKeywordFavorite(str("Favorites").get()));
}

TEST(HandlerBinding, TeardownOfASeparateInstanceUnloadsTheKit) {
  HandlerProcess process(Kit::Staged);
  const std::string executable = kitExecutable(qz::test::stagingRoot(), "QZKeywordsKit");
  // Nothing may have loaded the kit yet, otherwise the checks below could not credit the load to
  // initFunctionPointers or the unload to dealloc.
  ASSERT_FALSE(loaded(executable));
  auto *separate = new QZKeywordHandler();
  // Construction alone neither finds the bundle nor binds a name; on an instance made this way
  // initFunctionPointers has to be called separately.
  EXPECT_EQ(Access::bundle(*separate), nullptr);
  EXPECT_EQ(Access::bound(*separate), (std::array<bool, 9>{}));
  separate->initFunctionPointers();
  EXPECT_NE(Access::pointers(*separate)[0], nullptr);
  EXPECT_TRUE(loaded(executable));
  separate->dealloc();  // the sanitizer build sees any leak here
  EXPECT_FALSE(loaded(executable));
}

TEST(HandlerBinding, OldPreferencesFileIsMovedAndItsListUsedAtCreation) {
  HandlerProcess process(Kit::Staged);
  // Has to be in place before the first sharedKeywordMarker call, because the move is part of
  // creating the instance.
  plistlibWrite(process.oldPrefsPath(),
                {{"CustomKeywords", {{{"Keyword", "Moved"}, {"AlbumID", "a.moved"}}}}}, "xml");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(std::filesystem::exists(process.oldPrefsPath()));
  EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"Moved\""}));
  EXPECT_EQ(texts(handler->viewableKeywords().get()), (std::vector<std::string>{"Moved"}));
}

TEST(HandlerBinding, OldPreferencesFileNeverReplacesTheCurrentOne) {
  HandlerProcess process(Kit::Staged);
  // The two files differ in keyword and in plist format, so a mix-up shows in the list and in the
  // bytes.
  plistlibWrite(process.oldPrefsPath(), {{"CustomKeywords", {{{"Keyword", "Old"}}}}}, "xml");
  plistlibWrite(process.prefsPath(), {{"CustomKeywords", {{{"Keyword", "New"}}}}}, "binary");
  const auto oldBytes = fileBytes(process.oldPrefsPath());
  const auto newBytes = fileBytes(process.prefsPath());
  // Called on its own, before an instance exists, so the byte checks below see the effect of the
  // move step alone.
  QZKeywordHandler::initialize();
  EXPECT_EQ(fileBytes(process.oldPrefsPath()), oldBytes);
  EXPECT_EQ(fileBytes(process.prefsPath()), newBytes);
  // Creation then works from the current file.
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(texts(handler->viewableKeywords().get()), (std::vector<std::string>{"New"}));
  EXPECT_EQ(fileBytes(process.oldPrefsPath()), oldBytes);
}

}  // namespace
}  // namespace qz::handlertest
