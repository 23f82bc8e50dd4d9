// Sending and answering Apple events on a private session bus, with small
// peers of the test's own: a server thread, and children that vanish.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "AEPeer.h"
#include "AETestSupport.h"
#include "TestSupport.h"
#include "carbon/AEInteraction.h"

using qz::test::forkPeer;
using qz::test::fourcc;
using qz::test::makeUnicode;
using qz::test::PrivateSessionBus;
using qz::test::ScopedDesc;
using qz::test::unitsOf;
using Clock = std::chrono::steady_clock;

namespace {

const OSType kPeer = fourcc("QZT1");
const AEEventClass kTest = fourcc("test");

std::atomic<int> gNotes{0};
std::atomic<int> gIdleCalls{0};

OSErr echoHandler(const AppleEvent *event, AppleEvent *reply, SRefCon) {
  ScopedDesc direct;
  if (OSErr err = AEGetParamDesc(event, keyDirectObject, typeWildCard, &direct); err != noErr) {
    return err;
  }
  return AEPutParamDesc(reply, keyDirectObject, direct.get());
}

OSErr failHandler(const AppleEvent *, AppleEvent *, SRefCon) { return -5000; }

OSErr ownErrorHandler(const AppleEvent *, AppleEvent *reply, SRefCon) {
  const SInt32 errn = -43;  // put by the handler itself, as a long: it wins over the result
  AEPutParamPtr(reply, keyErrorNumber, typeSInt32, &errn, sizeof errn);
  return -1;
}

// A handler that must not answer before something has happened waits for
// it, or for 10 s at most, so that a sender which never lets it happen
// fails the test instead of hanging the server.
template <typename Done> void waitUntil(Done done) {
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Set by the test once the held handlers may answer.
std::atomic<bool> gReleased{false};

OSErr heldHandler(const AppleEvent *event, AppleEvent *reply, SRefCon) {
  waitUntil([] { return gReleased.load(); });
  return echoHandler(event, reply, nullptr);
}

// Answers once the sender's idle routine has run ten times.
OSErr afterIdleHandler(const AppleEvent *event, AppleEvent *reply, SRefCon) {
  waitUntil([] { return gIdleCalls.load() >= 10; });
  return echoHandler(event, reply, nullptr);
}

OSErr noteHandler(const AppleEvent *, AppleEvent *, SRefCon) {
  waitUntil([] { return gReleased.load(); });
  gNotes.fetch_add(1);
  return noErr;
}

Boolean countingIdle(EventRecord *event, SInt32 *, RgnHandle *) {
  EXPECT_EQ(event->what, 0);
  gIdleCalls.fetch_add(1);
  return false;
}

Boolean cancellingIdle(EventRecord *, SInt32 *, RgnHandle *) { return gIdleCalls.fetch_add(1) >= 5; }

// Gives up after about 10 s, so that a send which would hang fails the test
// with errAEWaitCanceled instead of hanging it.
std::atomic<Clock::time_point> gGiveUpAt{};
Boolean watchdogIdle(EventRecord *, SInt32 *, RgnHandle *) {
  gIdleCalls.fetch_add(1);
  return Clock::now() > gGiveUpAt.load();
}

// Where a forked peer tells that an event has reached its handler.
int gReachedFd = -1;

void makeEvent(OSType signature, AEEventID id, const std::u16string &text, AppleEvent *event) {
  ScopedDesc target;
  ASSERT_EQ(AECreateDesc(typeApplSignature, &signature, 4, &target), noErr);
  ASSERT_EQ(AECreateAppleEvent(kTest, id, &target, kAutoGenerateReturnID, kAnyTransactionID, event), noErr);
  ScopedDesc direct;
  ASSERT_EQ(makeUnicode(text, &direct), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyDirectObject, &direct), noErr);
}

SInt16 errorNumber(const AppleEvent *reply) {
  SInt16 errn = 0;
  if (AEGetParamPtr(reply, keyErrorNumber, typeSInt16, nullptr, &errn, 2, nullptr) != noErr) {
    return 0;
  }
  return errn;
}

std::string busName(OSType signature) {
  char name[kQZAEBusNameMax];
  QZAEBusNameForSignature(signature, name);
  return name;
}

// A server for kPeer on its own thread, for the life of the fixture.
class ASendToAPeer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    gNotes = 0;
    gIdleCalls = 0;
    gReleased = false;
    AEInstallEventHandler(kTest, fourcc("echo"), NewAEEventHandlerUPP(echoHandler), nullptr, false);
    AEInstallEventHandler(kTest, fourcc("fail"), NewAEEventHandlerUPP(failHandler), nullptr, false);
    AEInstallEventHandler(kTest, fourcc("own "), NewAEEventHandlerUPP(ownErrorHandler), nullptr, false);
    AEInstallEventHandler(kTest, fourcc("held"), NewAEEventHandlerUPP(heldHandler), nullptr, false);
    AEInstallEventHandler(kTest, fourcc("idle"), NewAEEventHandlerUPP(afterIdleHandler), nullptr,
                          false);
    AEInstallEventHandler(kTest, fourcc("note"), NewAEEventHandlerUPP(noteHandler), nullptr, false);
    server_ = std::thread([this] {
      result_ = QZAERunServerNotifying(
          kPeer, 0,
          [](void *self) {
            auto *fixture = static_cast<ASendToAPeer *>(self);
            std::lock_guard lock(fixture->mutex_);
            fixture->ready_ = true;
            fixture->cv_.notify_all();
          },
          this);
      std::lock_guard lock(mutex_);
      finished_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_ || finished_; }));
    ASSERT_TRUE(ready_) << "the test peer could not own its bus name: " << result_;
  }

  void TearDown() override {
    gReleased = true;  // a test that failed early leaves no handler held
    QZAEStopServers();
    if (server_.joinable()) {
      server_.join();
    }
    EXPECT_EQ(result_, noErr);
  }

  PrivateSessionBus bus_;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool finished_ = false;
  OSErr result_ = noErr;
};

}  // namespace

TEST(TheBusName, MapsASignatureToOneValidName) {
  struct Case {
    OSType signature;
    const char *name;
  };
  const Case cases[] = {
      {fourcc("MACS"), "org.qzkeywords.Application.MACS"},
      {fourcc("QZT1"), "org.qzkeywords.Application.QZT1"},
      {fourcc("1abc"), "org.qzkeywords.Application._31abc"},
      {fourcc("a b_"), "org.qzkeywords.Application.a_20b_5F"},
      {fourcc("obj "), "org.qzkeywords.Application.obj_20"},
      {0xFF000041u, "org.qzkeywords.Application._FF_00_00A"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(busName(c.signature), c.name);
  }
}

TEST_F(ASendToAPeer, WaitReplyBringsBackTheHandlersReply) {
  ScopedDesc event;
  makeEvent(kPeer, fourcc("echo"), u"Grüße \r aus Köln", &event);
  AEReturnID sentID = 0;
  AEGetAttributePtr(&event, keyReturnIDAttr, typeSInt16, nullptr, &sentID, 2, nullptr);
  ScopedDesc reply;
  ASSERT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  EXPECT_EQ(reply.d.descriptorType, static_cast<DescType>(typeAppleEvent));
  OSType id = 0;
  ASSERT_EQ(AEGetAttributePtr(&reply, keyEventIDAttr, typeType, nullptr, &id, 4, nullptr), noErr);
  EXPECT_EQ(id, static_cast<OSType>(kAEAnswer));
  AEReturnID replyID = 0;
  AEGetAttributePtr(&reply, keyReturnIDAttr, typeSInt16, nullptr, &replyID, 2, nullptr);
  EXPECT_EQ(replyID, sentID);
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(&reply, keyDirectObject, typeUnicodeText, &direct), noErr);
  EXPECT_EQ(unitsOf(direct.get()), u"Grüße \r aus Köln");
  EXPECT_EQ(errorNumber(reply.get()), 0);  // success carries no 'errn'
}

TEST_F(ASendToAPeer, HandlerFailuresAndMissingHandlersComeBackAsErrn) {
  struct Case {
    AEEventID id;
    SInt16 errn;
  };
  const Case cases[] = {{fourcc("fail"), -5000}, {fourcc("own "), -43}, {fourcc("none"), errAEEventNotHandled}};
  for (const Case &c : cases) {
    SCOPED_TRACE(qz::test::codeName(c.id));
    ScopedDesc event;
    makeEvent(kPeer, c.id, u"", &event);
    ScopedDesc reply;
    ASSERT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
    EXPECT_EQ(errorNumber(reply.get()), c.errn);
  }
}

TEST_F(ASendToAPeer, TheIdleRoutineRunsWhileTheReplyIsAwaited) {
  ScopedDesc event;
  makeEvent(kPeer, fourcc("idle"), u"later", &event);
  ScopedDesc reply;
  AEIdleUPP idle = NewAEIdleUPP(countingIdle);
  ASSERT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, idle, nullptr), noErr);
  DisposeAEIdleUPP(idle);
  // The peer answers only once the routine has run ten times (or after
  // 10 s, when it never ran while the send waited).
  EXPECT_GE(gIdleCalls.load(), 10);
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(&reply, keyDirectObject, typeUnicodeText, &direct), noErr);
  EXPECT_EQ(unitsOf(direct.get()), u"later");
}

TEST_F(ASendToAPeer, TimeOutAndCancelEndTheWaitWithoutAReply) {
  // The peer holds both events until the test releases it: neither wait
  // can end with a reply.
  ScopedDesc event;
  makeEvent(kPeer, fourcc("held"), u"", &event);
  ScopedDesc reply;
  const auto start = Clock::now();
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, 6 /* 100 ms */, nullptr, nullptr), errAETimeout);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the held peer gives up holding after 10 s";
  EXPECT_TRUE(reply.isNull());
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, cancellingIdle, nullptr),
            errAEWaitCanceled);
  EXPECT_TRUE(reply.isNull());
  // The connection still works for the next send; the late replies are dropped.
  gReleased = true;
  ScopedDesc echo;
  makeEvent(kPeer, fourcc("echo"), u"next", &echo);
  ASSERT_EQ(AESend(&echo, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(&reply, keyDirectObject, typeUnicodeText, &direct), noErr);
  EXPECT_EQ(unitsOf(direct.get()), u"next");
}

TEST_F(ASendToAPeer, NoReplyReturnsOnceSentAndTheEventIsStillHandled) {
  ScopedDesc event;
  makeEvent(kPeer, fourcc("note"), u"", &event);
  ScopedDesc reply;
  const auto start = Clock::now();
  ASSERT_EQ(AESend(&event, &reply, kAENoReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  // The handler is held until released below (or for 10 s): a send that
  // waited for it would come back late, and with the event handled.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(gNotes.load(), 0);
  EXPECT_TRUE(reply.isNull());
  gReleased = true;
  waitUntil([] { return gNotes.load() > 0; });
  EXPECT_EQ(gNotes.load(), 1);
}

TEST_F(ASendToAPeer, TheServerAnswersUndecodableRequestsAndCarriesOn) {
  sd_bus *raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
  const std::string name = busName(kPeer);

  // Garbage bytes: answered with a reply event whose 'errn' says so.
  sd_bus_message *call = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(bus.get(), &call, name.c_str(), QZ_AE_OBJECT_PATH, QZ_AE_INTERFACE,
                                           QZ_AE_METHOD),
            0);
  const char garbage[] = "QZAE\x01\xFF\xFF\xFF\xFF\x07";
  ASSERT_GE(sd_bus_message_append_array(call, 'y', garbage, sizeof garbage - 1), 0);
  sd_bus_error error{nullptr, nullptr, 0};
  sd_bus_message *answer = nullptr;
  ASSERT_GE(sd_bus_call(bus.get(), call, 5'000'000, &error, &answer), 0) << (error.message ? error.message : "");
  const void *data = nullptr;
  size_t size = 0;
  ASSERT_GE(sd_bus_message_read_array(answer, 'y', &data, &size), 0);
  ScopedDesc reply;
  ASSERT_EQ(QZAEUnflattenDesc(data, static_cast<Size>(size), &reply), noErr);
  EXPECT_EQ(errorNumber(reply.get()), errAECorruptData);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(call);

  // The wrong argument type: an error from the bus layer, no crash.
  call = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(bus.get(), &call, name.c_str(), QZ_AE_OBJECT_PATH, QZ_AE_INTERFACE,
                                           QZ_AE_METHOD),
            0);
  ASSERT_GE(sd_bus_message_append(call, "s", "not an event"), 0);
  answer = nullptr;
  EXPECT_LT(sd_bus_call(bus.get(), call, 5'000'000, &error, &answer), 0);
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(call);

  ScopedDesc event;
  makeEvent(kPeer, fourcc("echo"), u"still here", &event);
  ScopedDesc echoed;
  ASSERT_EQ(AESend(&event, &echoed, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(&echoed, keyDirectObject, typeUnicodeText, &direct), noErr);
  EXPECT_EQ(unitsOf(direct.get()), u"still here");
}

// Every thread sends on its own connection; replies never cross.
TEST_F(ASendToAPeer, ThreadsSendAtTheSameTimeAndGetTheirOwnReplies) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        const std::u16string text = u"thread " + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u" #" +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i));
        AppleEvent event{typeNull, nullptr};
        makeEvent(kPeer, fourcc("echo"), text, &event);
        AppleEvent reply{typeNull, nullptr};
        AEDesc direct{typeNull, nullptr};
        if (AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr) != noErr ||
            AEGetParamDesc(&reply, keyDirectObject, typeUnicodeText, &direct) != noErr ||
            unitsOf(&direct) != text) {
          wrong.fetch_add(1);
        }
        AEDisposeDesc(&direct);
        AEDisposeDesc(&reply);
        AEDisposeDesc(&event);
      }
    });
  }
  for (std::thread &sender : senders) {
    sender.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ASendToAPeer, ASecondServerForTheSameSignatureIsRefused) {
  EXPECT_EQ(QZAERunServer(kPeer, 1), connectionInvalid);
}

TEST(ASend, ToNoPeerAndNothingStartableIsProcNotFoundAtOnce) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  for (AESendMode mode : {AESendMode{kAEWaitReply}, AESendMode{kAENoReply}}) {
    SCOPED_TRACE(mode);
    ScopedDesc event;
    makeEvent(fourcc("QZN0"), fourcc("echo"), u"", &event);
    ScopedDesc reply;
    const auto start = Clock::now();
    EXPECT_EQ(AESend(&event, &reply, mode, kAENormalPriority, kNoTimeOut, nullptr, nullptr), procNotFound);
    // At once: the bus answers at once, where a wait for a reply or for a
    // start would last for ever or a minute.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(reply.isNull());
  }
}

TEST(ASend, RefusesWhatItCannotSend) {
  // No bus at all (the tests' default address): the connection is invalid.
  ScopedDesc event;
  makeEvent(fourcc("QZN0"), fourcc("echo"), u"", &event);
  ScopedDesc reply;
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), connectionInvalid);

  EXPECT_EQ(AESend(&event, &reply, kAEQueueReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr),
            errAEUnknownSendMode);
  ScopedDesc record;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record), noErr);
  EXPECT_EQ(AESend(&record, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr),
            errAENotAppleEvent);
  ScopedDesc untargeted;
  ASSERT_EQ(AECreateAppleEvent(kTest, fourcc("echo"), nullptr, 1, 0, &untargeted), noErr);
  EXPECT_EQ(AESend(&untargeted, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr),
            errAEUnknownAddressType);
  EXPECT_TRUE(reply.isNull());
}

// A peer that goes away while the sender waits: the send ends with an
// error, never a hang.
TEST(ASend, ToAPeerThatDiesMidSendFailsWithoutHanging) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const OSType dying = fourcc("QZD1");
  const pid_t child = forkPeer(dying, kTest, fourcc("echo"),
                               [](const AppleEvent *, AppleEvent *, SRefCon) -> OSErr {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 _exit(0);
                               });
  ASSERT_GT(child, 0) << "the dying peer did not come up";

  ScopedDesc event;
  makeEvent(dying, fourcc("echo"), u"", &event);
  ScopedDesc reply;
  gIdleCalls = 0;
  gGiveUpAt = Clock::now() + std::chrono::seconds(10);
  const OSErr err = AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, watchdogIdle, nullptr);
  EXPECT_EQ(err, connectionInvalid);
  EXPECT_TRUE(reply.isNull());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Now nobody owns the name, and nothing starts it.
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), procNotFound);
}

// A peer killed outright, with no chance to answer.
TEST(ASend, ToAPeerKilledMidSendFailsWithoutHanging) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const OSType victim = fourcc("QZD2");
  // The peer tells on a pipe that the event has reached its handler: it is
  // killed only then, while the sender waits for the reply.
  int reached[2];
  ASSERT_EQ(pipe(reached), 0);
  gReachedFd = reached[1];
  const pid_t child = forkPeer(victim, kTest, fourcc("echo"),
                               [](const AppleEvent *, AppleEvent *, SRefCon) -> OSErr {
                                 (void)!write(gReachedFd, "e", 1);
                                 pause();
                                 return noErr;
                               });
  close(reached[1]);
  ASSERT_GT(child, 0) << "the peer to kill did not come up";

  std::thread killer([child, fd = reached[0]] {
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 15'000), 1) << "the event did not reach the peer";
    kill(child, SIGKILL);
    close(fd);
  });
  ScopedDesc event;
  makeEvent(victim, fourcc("echo"), u"", &event);
  ScopedDesc reply;
  gGiveUpAt = Clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, watchdogIdle, nullptr),
            connectionInvalid);
  killer.join();
  waitpid(child, nullptr, 0);
}

TEST(AServer, LeavesAfterItsIdleTimeAndGivesUpItsName) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const auto start = Clock::now();
  EXPECT_EQ(QZAERunServer(fourcc("QZI1"), 1), noErr);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(10));
  ScopedDesc event;
  makeEvent(fourcc("QZI1"), fourcc("echo"), u"", &event);
  ScopedDesc reply;
  EXPECT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), procNotFound);
}

// Targets that are not running but have a .service file: both send modes
// start them through the bus.
TEST(ASend, StartsATargetByActivationInBothModes) {
  qz::test::TempDir services("qzae-services");
  qz::test::TempDir work("qzae-work");
  const std::string marker = work / "noted";
  for (OSType signature : {fourcc("QZA1"), fourcc("QZA2")}) {
    std::ofstream file(services / (busName(signature) + ".service"));
    file << "[D-BUS Service]\nName=" << busName(signature) << "\nExec=" << QZ_AE_TEST_PEER << " "
         << qz::test::codeName(signature) << " " << marker << "\n";
  }
  PrivateSessionBus bus({services.path()});
  ASSERT_TRUE(bus.ok());

  ScopedDesc event;
  makeEvent(fourcc("QZA1"), fourcc("echo"), u"started for me", &event);
  ScopedDesc reply;
  ASSERT_EQ(AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(&reply, keyDirectObject, typeUnicodeText, &direct), noErr);
  EXPECT_EQ(unitsOf(direct.get()), u"started for me");

  // No reply expected, to a target that is not running yet: it is started
  // and the event reaches it.
  ScopedDesc note;
  makeEvent(fourcc("QZA2"), fourcc("note"), u"Notiz ä", &note);
  ScopedDesc none;
  ASSERT_EQ(AESend(&note, &none, kAENoReply, kAENormalPriority, kNoTimeOut, nullptr, nullptr), noErr);
  EXPECT_TRUE(none.isNull());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string noted;
  while (Clock::now() < deadline) {
    std::ifstream in(marker);
    if (in && std::getline(in, noted)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(noted, "Notiz \xC3\xA4");
}

// A .service file whose program cannot run: the target cannot be had.
TEST(ASend, ToATargetWhoseServiceCannotStartIsProcNotFound) {
  qz::test::TempDir services("qzae-services");
  {
    std::ofstream file(services / (busName(fourcc("QZB1")) + ".service"));
    file << "[D-BUS Service]\nName=" << busName(fourcc("QZB1")) << "\nExec=/nonexistent/qz-peer\n";
  }
  PrivateSessionBus bus({services.path()});
  ASSERT_TRUE(bus.ok());
  for (AESendMode mode : {AESendMode{kAEWaitReply}, AESendMode{kAENoReply}}) {
    SCOPED_TRACE(mode);
    ScopedDesc event;
    makeEvent(fourcc("QZB1"), fourcc("echo"), u"", &event);
    ScopedDesc reply;
    EXPECT_EQ(AESend(&event, &reply, mode, kAENormalPriority, kNoTimeOut, nullptr, nullptr), procNotFound);
  }
}
