// The client side of comment access: the object specifiers it makes, how it
// reads replies (against peers of the test's own that answer oddly), the
// idle-routine rules, and failures of the exchange itself.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AEPeer.h"
#include "FinderTestSupport.h"
#include "TestSupport.h"
#include "carbon/AEObjects.h"

namespace {

using namespace qz::finder::test;
using qz::CFRef;
using qz::test::forkPeer;
using qz::test::PrivateSessionBus;
using qz::test::TempDir;

// The test's own peers take the file-manager service's name on the private
// bus before anything asks for it, so the bus starts no qz-finder and the
// comment calls meet the peer instead.
constexpr OSType kPeerSignature = QZ_FOURCC('M', 'A', 'C', 'S');


// The parts of an object specifier that the tests compare. The zero defaults mean that a part
// which could not be read shows up as a mismatch against the expected code rather than as a stray
// value.
struct Specifier {
  DescType want = 0;
  DescType form = 0;
  DescType containerType = 0;
  std::vector<UniChar> keyData;
};

// Takes a descriptor that the caller keeps and disposes of, and copies what it needs out of it.
// The checks are EXPECT, not ASSERT, because a fatal check can only be used in a function that
// returns void, so a failed read is reported and the rest is still read.
Specifier readSpecifier(const AEDesc *spec) {
  Specifier out;
  EXPECT_EQ(spec->descriptorType, typeObjectSpecifier);
  Size size = 0;
  DescType type = 0;
  EXPECT_EQ(AEGetKeyPtr(spec, keyAEDesiredClass, typeType, &type, &out.want, 4, &size), noErr);
  EXPECT_EQ(AEGetKeyPtr(spec, keyAEKeyForm, typeEnumerated, &type, &out.form, 4, &size), noErr);
  AEDesc container;
  AEInitializeDesc(&container);
  EXPECT_EQ(AEGetKeyDesc(spec, keyAEContainer, typeWildCard, &container), noErr);
  out.containerType = container.descriptorType;
  AEDisposeDesc(&container);
  AEDesc key;
  AEInitializeDesc(&key);
  EXPECT_EQ(AEGetKeyDesc(spec, keyAEKeyData, typeWildCard, &key), noErr);
  EXPECT_EQ(key.descriptorType, typeUnicodeText);
  // The size is in bytes and a UniChar has two, so 12 bytes of key data become 6 units. The vector
  // is sized first because the next call writes straight into its storage.
  out.keyData.resize(static_cast<size_t>(AEGetDescDataSize(&key)) / 2);
  EXPECT_EQ(AEGetDescData(&key, out.keyData.data(), static_cast<Size>(out.keyData.size() * 2)),
            noErr);
  AEDisposeDesc(&key);
  return out;
}

// Works in UTF-16 units, not characters: an emoji outside the basic plane gives two entries. An
// empty string gives an empty vector.
std::vector<UniChar> unitsOf(CFStringRef s) {
  std::vector<UniChar> units(static_cast<size_t>(CFStringGetLength(s)));
  CFStringGetCharacters(s, CFRangeMake(0, CFStringGetLength(s)), units.data());
  return units;
}

// Adopting the copied path hands its release to the CFRef. Without a path the result is empty as
// well as a reported failure, so a caller has to check for an empty vector before comparing with
// it.
std::vector<UniChar> hfsUnitsOf(CFURLRef url) {
  CFRef<CFStringRef> hfs = qz::adopt(CFURLCopyFileSystemPath(url, kCFURLHFSPathStyle));
  EXPECT_TRUE(hfs);
  return hfs ? unitsOf(hfs.get()) : std::vector<UniChar>{};
}

// --- Object specifiers ------------------------------------------------------------

TEST(FinderObjectSpecifier, NamesFoldersWithAFinalColonAndFilesWithout) {
  TempDir dir("finder");
  struct Row {
    const char *name;
    bool makeFolder;
    // This flag alone decides the class and the colon in the URL form. The second row points at a
    // real folder with the flag off and still expects cFile and no colon, so the disk is not
    // consulted.
    bool urlIsDirectory;  // for the URL form; the FSRef form follows the item
    DescType expectedClass;
    bool colon;
  } rows[] = {
      {"folder with a directory URL", true, true, cFolder, true},
      {"folder URL without a final slash", true, false, cFile, false},
      {"file", false, false, cFile, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The "d " or "f " prefix and the row name give each row an item of its own within the one
    // directory.
    const std::string path = row.makeFolder ? dir.makeDir(std::string("d ") + row.name)
                                            : dir.makeFile(std::string("f ") + row.name, "x");
    CFRef<CFStringRef> posix = qz::makeString(path);
    CFRef<CFURLRef> url = qz::adopt(CFURLCreateWithFileSystemPath(
        nullptr, posix.get(), kCFURLPOSIXPathStyle, row.urlIsDirectory));
    ASSERT_TRUE(url);
    std::vector<UniChar> expectedKey = hfsUnitsOf(url.get());
    ASSERT_FALSE(expectedKey.empty());
    // The HFS path copied from a directory URL comes without a final colon, so the expected key
    // adds it by hand: units for "a:b" become those for "a:b:".
    if (row.colon) {
      expectedKey.push_back(':');
    }
    AEDesc spec;
    AEInitializeDesc(&spec);
    ASSERT_EQ(MoreAEOCreateObjSpecifierFromCFURLRef(url.get(), &spec), noErr);
    const Specifier s = readSpecifier(&spec);
    // Everything needed was copied into the Specifier, so the descriptor can go before the checks,
    // and no failing check leaves it behind.
    AEDisposeDesc(&spec);
    EXPECT_EQ(s.want, row.expectedClass);
    EXPECT_EQ(s.form, static_cast<DescType>(formName));
    EXPECT_EQ(s.containerType, static_cast<DescType>(typeNull));
    EXPECT_EQ(s.keyData, expectedKey);
  }
  // From a reference the class follows the item: a folder's reference gives
  // a directory URL, so 'cfol' and the ':'.
  const std::string folder = dir.makeDir("by ref");
  const FSRef ref = refFor(folder);
  AEDesc spec;
  AEInitializeDesc(&spec);
  ASSERT_EQ(MoreAEOCreateObjSpecifierFromFSRef(&ref, &spec), noErr);
  const Specifier s = readSpecifier(&spec);
  AEDisposeDesc(&spec);
  EXPECT_EQ(s.want, static_cast<DescType>(cFolder));
  // This one has to be fatal, as calling back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(s.keyData.empty());
  EXPECT_EQ(s.keyData.back(), ':');
}

TEST(FinderObjectSpecifier, RefusesMissingArgumentsAndStaleReferences) {
  TempDir dir("finder");
  AEDesc spec;
  AEInitializeDesc(&spec);
  EXPECT_EQ(MoreAEOCreateObjSpecifierFromFSRef(nullptr, &spec), paramErr);
  EXPECT_EQ(MoreAEOCreateObjSpecifierFromCFURLRef(nullptr, &spec), paramErr);
  // A reference to an item that has gone has no URL.
  const std::string path = dir.makeFile("gone", "x");
  const FSRef ref = refFor(path);
  // The reference must be made while the file exists; removing the file afterwards is what makes
  // it stale.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(MoreAEOCreateObjSpecifierFromFSRef(&ref, &spec), errFSPathTooLong);
  // A null descriptor after the failure means there is nothing to dispose of, so this test ends
  // without a dispose call.
  EXPECT_EQ(spec.descriptorType, static_cast<DescType>(typeNull));
  // And the comment calls pass that on without sending anything.
  CFStringRef comment = nullptr;
  EXPECT_EQ(GetCommentCFString(&ref, &comment, MyAEIdlingFunction), errFSPathTooLong);
  EXPECT_EQ(comment, nullptr);
  CFRef<CFStringRef> text = qz::makeString("x");
  EXPECT_EQ(SetCommentCFString(&ref, text.get(), MyAEIdlingFunction), errFSPathTooLong);
}

// --- Text descriptors ---------------------------------------------------------------

TEST(FinderTextDescriptor, CarriesUtf16UnitsBothWays) {
  const char *texts[] = {"", "plain", "Ωμέγα 😀", "\r\n"};
  for (const char *utf8 : texts) {
    SCOPED_TRACE(utf8);
    CFRef<CFStringRef> s = qz::makeString(utf8);
    AEDesc desc;
    AEInitializeDesc(&desc);
    ASSERT_EQ(MoreAECreateAEDescFromCFString(s.get(), &desc), noErr);
    EXPECT_EQ(desc.descriptorType, static_cast<DescType>(typeUnicodeText));
    // The size counts bytes without a terminator or byte-order mark. The Greek sample has 5
    // letters, a space and an emoji of two units, so 8 units and 16 bytes; the empty string gives
    // 0.
    EXPECT_EQ(AEGetDescDataSize(&desc), 2 * CFStringGetLength(s.get()));
    // The string handed back belongs to the caller, so each successful conversion in this test is
    // paired with a CFRelease.
    CFStringRef back = nullptr;
    ASSERT_EQ(MoreAEGetCFStringFromDescriptor(&desc, &back), noErr);
    EXPECT_EQ(qz::toUTF8(back), utf8);
    CFRelease(back);
    MoreAEDisposeDesc(&desc);
    EXPECT_EQ(desc.descriptorType, static_cast<DescType>(typeNull));
    EXPECT_EQ(desc.dataHandle, nullptr);
  }
  // Text in another form converts; an odd last byte is dropped.
  const UniChar units[] = {'a', 'b', 0x00E9};
  AEDesc odd;
  AEInitializeDesc(&odd);
  // Five of the six bytes are passed, which cuts the third unit in half. Two whole units remain,
  // so the length is 2 and the é is lost.
  ASSERT_EQ(AECreateDesc(typeUnicodeText, units, 5, &odd), noErr);
  CFStringRef s = nullptr;
  ASSERT_EQ(MoreAEGetCFStringFromDescriptor(&odd, &s), noErr);
  EXPECT_EQ(CFStringGetLength(s), 2);
  EXPECT_EQ(qz::toUTF8(s), "ab");
  CFRelease(s);
  AEDisposeDesc(&odd);
  AEDesc utf8;
  AEInitializeDesc(&utf8);
  // Seven is the byte count, not the number of letters: ö and ß take two bytes each in UTF-8, and
  // the other three letters one each.
  ASSERT_EQ(AECreateDesc(typeUTF8Text, "Größe", 7, &utf8), noErr);
  ASSERT_EQ(MoreAEGetCFStringFromDescriptor(&utf8, &s), noErr);
  EXPECT_EQ(qz::toUTF8(s), "Größe");
  CFRelease(s);
  // Missing places and what cannot be text.
  EXPECT_EQ(MoreAEGetCFStringFromDescriptor(&utf8, nullptr), paramErr);
  AEDisposeDesc(&utf8);
  AEDesc number;
  AEInitializeDesc(&number);
  const SInt32 value = 7;
  ASSERT_EQ(AECreateDesc(typeSInt32, &value, sizeof value, &number), noErr);
  // The variable still holds the address of the string just released. Clearing it lets the check
  // below show that a failed conversion hands back no string.
  s = nullptr;
  EXPECT_NE(MoreAEGetCFStringFromDescriptor(&number, &s), noErr);
  EXPECT_EQ(s, nullptr);
  AEDisposeDesc(&number);
  AEDesc desc;
  AEInitializeDesc(&desc);
  EXPECT_EQ(MoreAECreateAEDescFromCFString(nullptr, &desc), paramErr);
  CFRef<CFStringRef> x = qz::makeString("x");
  EXPECT_EQ(MoreAECreateAEDescFromCFString(x.get(), nullptr), paramErr);
}

TEST(FinderDescriptors, NullDescForgetsAndDisposeReleases) {
  AEDesc desc;
  AEInitializeDesc(&desc);
  ASSERT_EQ(AECreateDesc(typeUTF8Text, "abc", 3, &desc), noErr);
  // Copying the struct copies the type and the handle, not the data, so two descriptors now share
  // one block and exactly one of them may be disposed of. Disposing of desc here instead of
  // nulling it would leave the copy pointing at freed data.
  AEDesc copy = desc;
  MoreAENullDesc(&desc);
  EXPECT_EQ(desc.descriptorType, static_cast<DescType>(typeNull));
  EXPECT_EQ(desc.dataHandle, nullptr);
  // The data still belong to the copy, which releases them (ASan checks both).
  EXPECT_EQ(AEGetDescDataSize(&copy), 3);
  MoreAEDisposeDesc(&copy);
  EXPECT_EQ(copy.descriptorType, static_cast<DescType>(typeNull));
  EXPECT_EQ(copy.dataHandle, nullptr);
  // FALSE is the idle routine's answer for going on with the wait; a true result would tell the
  // sender to give up on the reply.
  EXPECT_EQ(MyAEIdlingFunction(nullptr, nullptr, nullptr), FALSE);
}

// --- Replies of a peer ------------------------------------------------------------------

class FinderReply : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    file_ = dir_.makeFile("item", "x");
  }
  // A fixture object is built for each test, so each has its own bus. Peers are locals of the test
  // bodies and are therefore gone before this member is destroyed.
  PrivateSessionBus bus_;
  TempDir dir_{"finder"};
  std::string file_;
};

// The size is in bytes, which lets a row ask for a cut-off unit. The result is returned so that a
// responder can pass it straight on as its handler result.
OSErr putText(AppleEvent *reply, const void *data, Size size) {
  return AEPutParamPtr(reply, keyDirectObject, typeUnicodeText, data, size);
}

TEST_F(FinderReply, IsReadAsThePeerAnswersIt) {
  // Static storage lets the responders below use the text without capturing it.
  static const UniChar kText[] = {'h', 'i', '!'};
  struct Row {
    const char *name;
    PeerServer::Responder respond;
    OSErr expected;
    // No value means that no string came back, which is different from an empty string: the row
    // with no direct object expects the first, the row with empty text the second.
    std::optional<std::string> comment;
  } rows[] = {
      {"text and no errn is success",
       [](const AppleEvent *, AppleEvent *r) { return putText(r, kText, 6); }, noErr, "hi!"},
      {"no direct object", [](const AppleEvent *, AppleEvent *) { return OSErr{noErr}; },
       errAEDescNotFound, std::nullopt},
      {"odd-sized text", [](const AppleEvent *, AppleEvent *r) { return putText(r, kText, 5); },
       noErr, "hi"},
      {"empty text", [](const AppleEvent *, AppleEvent *r) { return putText(r, kText, 0); },
       noErr, ""},
      {"text as UTF-8",
       [](const AppleEvent *, AppleEvent *r) {
         return AEPutParamPtr(r, keyDirectObject, typeUTF8Text, "Été", 5);
       },
       noErr, "Été"},
      {"errn with text beside it",
       [](const AppleEvent *, AppleEvent *r) {
         // The reply holds usable text and an error number together. The error has to win and the
         // text be dropped, although the handler itself returns noErr.
         const SInt16 e = -1234;
         putText(r, kText, 6);
         return AEPutParamPtr(r, keyErrorNumber, typeSInt16, &e, sizeof e);
       },
       -1234, std::nullopt},
      {"errn 0 counts as success",
       [](const AppleEvent *, AppleEvent *r) {
         const SInt16 e = 0;
         putText(r, kText, 6);
         return AEPutParamPtr(r, keyErrorNumber, typeSInt16, &e, sizeof e);
       },
       noErr, "hi!"},
      {"handler's own failure", [](const AppleEvent *, AppleEvent *) { return OSErr{-5000}; },
       -5000, std::nullopt},
      {"errn as a 32-bit number",
       [](const AppleEvent *, AppleEvent *r) {
         // The number is stored wider than the usual 16 bits, so the reader has to coerce it and
         // still arrive at -43.
         const SInt32 e = -43;
         return AEPutParamPtr(r, keyErrorNumber, typeSInt32, &e, sizeof e);
       },
       -43, std::nullopt},
      {"errn that is no number",
       [](const AppleEvent *, AppleEvent *r) {
         // The text here is good, so a coercion error can only come from the error number. An
         // error number that cannot be read counts as a failure and is not skipped.
         putText(r, kText, 6);
         return AEPutParamPtr(r, keyErrorNumber, typeUTF8Text, "bad", 3);
       },
       errAECoercionFail, std::nullopt},
      {"direct object that is no text",
       [](const AppleEvent *, AppleEvent *r) {
         const SInt32 v = 5;
         return AEPutParamPtr(r, keyDirectObject, typeSInt32, &v, sizeof v);
       },
       errAECoercionFail, std::nullopt},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The server lives for one pass of the loop, so the name is given up before the next row's
    // peer claims it.
    PeerServer server(kPeerSignature, row.respond);
    // The peer must hold the name before the request goes out, or the request would not reach it.
    ASSERT_TRUE(server.ready());
    const CommentResult got = getComment(refFor(file_));
    EXPECT_EQ(got.err, row.expected);
    EXPECT_EQ(got.comment, row.comment);
    // One request per call: neither an error nor an unreadable reply makes the client ask again.
    EXPECT_EQ(server.received(), 1);
  }
}

TEST_F(FinderReply, TheGetEventNamesTheCommentOfTheItem) {
  // Declared before the server, which holds a reference to it, so it outlives the server. It is
  // read only after the call has come back with the peer's reply.
  std::string seen;
  // The direct object is a specifier nested in another: the outer one names the property by its
  // code, and its container is the specifier of the file. A part that is missing leaves "other" or
  // drops the ending, so the final comparison shows which half was wrong.
  PeerServer server(kPeerSignature, [&seen](const AppleEvent *event, AppleEvent *) {
    AEDesc property;
    AEInitializeDesc(&property);
    if (AEGetParamDesc(event, keyDirectObject, typeWildCard, &property) == noErr) {
      DescType type = 0;
      FourCharCode code = 0;
      Size size = 0;
      AEGetKeyPtr(&property, keyAEKeyData, typeType, &type, &code, 4, &size);
      seen = code == pComment ? "comt" : "other";
      AEDesc file;
      AEInitializeDesc(&file);
      if (AEGetKeyDesc(&property, keyAEContainer, typeWildCard, &file) == noErr &&
          file.descriptorType == typeObjectSpecifier) {
        seen += " of an item";
      }
      AEDisposeDesc(&file);
    }
    AEDisposeDesc(&property);
    return OSErr{noErr};
  });
  ASSERT_TRUE(server.ready());
  CFStringRef comment = nullptr;
  const FSRef ref = refFor(file_);
  // A reply without a direct object: -1701, and no string.
  EXPECT_EQ(GetCommentCFString(&ref, &comment, MyAEIdlingFunction), errAEDescNotFound);
  EXPECT_EQ(comment, nullptr);
  EXPECT_EQ(seen, "comt of an item");
}

TEST_F(FinderReply, IdleRoutineRules) {
  // Once awaitIdle is set, the peer answers only after the caller's idle
  // routine has run (or after 10 s, when it did not run while waiting).
  std::atomic<bool> awaitIdle{false};
  PeerServer server(kPeerSignature, [&awaitIdle](const AppleEvent *, AppleEvent *) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first event arrives with awaitIdle unset and is answered at once. Only the later one is
    // held back, which forces the client to be waiting when its idle routine runs.
    while (awaitIdle.load() && gIdleCalls.load() == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OSErr{-5000};
  });
  ASSERT_TRUE(server.ready());
  const FSRef ref = refFor(file_);

  // Getting without an idle routine sends nothing at all.
  CFStringRef comment = nullptr;
  EXPECT_EQ(GetCommentCFString(&ref, &comment, nullptr), paramErr);
  EXPECT_EQ(comment, nullptr);
  // Setting without one sends with no reply expected: 0 whatever the peer
  // then answers.
  CFRef<CFStringRef> text = qz::makeString("x");
  EXPECT_EQ(SetCommentCFString(&ref, text.get(), nullptr), noErr);
  // The call above does not wait, so the count cannot be checked straight away. Waiting here also
  // settles the first event before the flag and the counter change.
  EXPECT_TRUE(server.waitForReceived(1));
  // With one, the call waits for the reply, calling the routine meanwhile,
  // and carries the peer's error.
  gIdleCalls = 0;
  // The counter is reset first because it is global: a count left over from earlier would release
  // the peer at once and satisfy the check on idle calls without any having been made.
  awaitIdle = true;
  EXPECT_EQ(SetCommentCFString(&ref, text.get(), countingIdle), -5000);
  EXPECT_GT(gIdleCalls.load(), 0);
  // One event from each of the two set calls; the get call without an idle routine added none.
  EXPECT_EQ(server.received(), 2);
}

TEST_F(FinderReply, AMissingPlaceForTheCommentIsNoticedAfterTheExchange) {
  static const UniChar kText[] = {'o', 'k'};
  PeerServer server(kPeerSignature,
                    [](const AppleEvent *, AppleEvent *r) { return putText(r, kText, 4); });
  ASSERT_TRUE(server.ready());
  const FSRef ref = refFor(file_);
  EXPECT_EQ(GetCommentCFString(&ref, nullptr, MyAEIdlingFunction), paramErr);
  // The count tells this paramErr apart from the one for a missing idle routine, which comes back
  // with nothing sent.
  EXPECT_EQ(server.received(), 1);
}

TEST_F(FinderReply, SendingWithAReturnValueNeedsAnIdleRoutine) {
  PeerServer server(kPeerSignature, [](const AppleEvent *, AppleEvent *) { return OSErr{noErr}; });
  ASSERT_TRUE(server.ready());
  AppleEvent event;
  AEInitializeDesc(&event);
  const OSType signature = kPeerSignature;
  AEAddressDesc target;
  AEInitializeDesc(&target);
  ASSERT_EQ(AECreateDesc(typeApplSignature, &signature, 4, &target), noErr);
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, kAutoGenerateReturnID,
                               kAnyTransactionID, &event),
            noErr);
  // The event keeps its own copy of the address, so the target can be released before the event is
  // sent.
  AEDisposeDesc(&target);
  AEDesc result;
  AEInitializeDesc(&result);
  EXPECT_EQ(MoreAESendEventReturnAEDesc(nullptr, &event, typeUnicodeText, &result), paramErr);
  EXPECT_EQ(server.received(), 0);
  EXPECT_EQ(MoreAESendEventNoReturnValue(MyAEIdlingFunction, &event), noErr);
  // With an idle routine the call returns only after the reply, so the count can be read without
  // waiting for it.
  EXPECT_EQ(server.received(), 1);
  AEDisposeDesc(&event);
  // No reply at all and a null reply both count as no error, which is what a send that expects no
  // reply needs.
  EXPECT_EQ(MoreAEGetHandlerError(nullptr), noErr);
  AppleEvent nullReply;
  AEInitializeDesc(&nullReply);
  EXPECT_EQ(MoreAEGetHandlerError(&nullReply), noErr);
}

// --- Failures of the exchange -----------------------------------------------------------

TEST_F(FinderReply, NoPeerAndNoneStartableIsProcNotFoundAtOnce) {
  // An event for a signature that nothing owns and no .service file names.
  AppleEvent event;
  AEInitializeDesc(&event);
  const OSType nobody = QZ_FOURCC('N', 'o', 'n', 'e');
  AEAddressDesc target;
  AEInitializeDesc(&target);
  ASSERT_EQ(AECreateDesc(typeApplSignature, &nobody, 4, &target), noErr);
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, kAutoGenerateReturnID,
                               kAnyTransactionID, &event),
            noErr);
  AEDisposeDesc(&target);
  const auto start = std::chrono::steady_clock::now();
  AEDesc result;
  AEInitializeDesc(&result);
  // Sending does not use up the event, so the same one serves for both calls and is disposed of
  // once at the end.
  EXPECT_EQ(MoreAESendEventReturnAEDesc(MyAEIdlingFunction, &event, typeUnicodeText, &result),
            procNotFound);
  EXPECT_EQ(result.descriptorType, static_cast<DescType>(typeNull));
  EXPECT_EQ(MoreAESendEventNoReturnValue(MyAEIdlingFunction, &event), procNotFound);
  // At once: the bus refuses both at once, where a wait for a reply would
  // last for ever and one for a start a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  AEDisposeDesc(&event);
}

// A plain test rather than one of the fixture's, since the fixture would start a private bus and
// this case needs there to be none.
TEST(FinderNoBus, CommentCallsFailAtOnceWithNothingToRelease) {
  // No session bus at all.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  qz::test::TempDir dir("finder");
  const FSRef ref = refFor(dir.makeFile("item", "x"));
  const auto start = std::chrono::steady_clock::now();
  CFStringRef comment = nullptr;
  // Only failure is required, not a particular code, here and for the two calls that follow.
  EXPECT_NE(GetCommentCFString(&ref, &comment, MyAEIdlingFunction), noErr);
  EXPECT_EQ(comment, nullptr);
  CFRef<CFStringRef> text = qz::makeString("x");
  EXPECT_NE(SetCommentCFString(&ref, text.get(), MyAEIdlingFunction), noErr);
  EXPECT_NE(AppendToFinderComments(ref, text.get(), text.get()), noErr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FinderReply, APeerThatDiesDuringTheSendGivesAnErrorAndNoHang) {
  // The peer has to be a separate process, because leaving from inside the handler would otherwise
  // end the test program. Using _exit skips the exit handlers and buffered output that the child
  // inherited through the fork.
  const pid_t child = forkPeer(kPeerSignature, kAECoreSuite, kAEGetData,
                               [](const AppleEvent *, AppleEvent *, SRefCon) -> OSErr {
                                 ::_exit(0);  // gone in the middle of handling the event
                               });
  ASSERT_GT(child, 0) << "the dying peer did not come up";

  const FSRef ref = refFor(file_);
  const auto start = std::chrono::steady_clock::now();
  CFStringRef comment = nullptr;
  const OSErr err = GetCommentCFString(&ref, &comment, MyAEIdlingFunction);
  EXPECT_NE(err, noErr);
  EXPECT_EQ(comment, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The child is collected at the end so that it does not stay behind as a zombie; its status is
  // not checked.
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
