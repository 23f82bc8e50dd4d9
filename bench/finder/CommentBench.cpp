// How much the comment machinery adds to the bus: a get-comment round trip
// through qz-finder (flatten, send, decode, resolve the HFS path, read the
// attribute, answer, decode the reply) beside one bare sd-bus method call
// that carries the same number of bytes each way to a peer doing nothing.
//
// Runs on a private session bus: started without one, it starts itself again
// under dbus-run-session with the build's service folder.
#include <systemd/sd-bus.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "carbon/AEBuild.h"
#include "corefoundation/CFRef.h"
#include "finder_comments/FinderComments.h"

namespace {

// The peer requests this name and the bare call is addressed to it, so both sides must use the
// same three strings.
constexpr char kEchoName[] = "org.qzkeywords.BenchEcho";
constexpr char kEchoPath[] = "/org/qzkeywords/BenchEcho";
constexpr char kEchoInterface[] = "org.qzkeywords.BenchEcho";

std::string gItemPath;
// Filled in main before the echo thread starts and only read after that, so it needs no lock.
std::vector<uint8_t> gReplyPayload;  // what the trivial peer answers
// Set by main once the benchmarks are done; runEcho tests it between rounds of its loop.
std::atomic<bool> gStopEcho{false};

// Reads the request array, so that the call includes decoding it, but ignores its content and
// answers with gReplyPayload. Each step runs only if the one before it succeeded, and a negative
// return makes sd-bus send an error reply, so the caller does not wait for its timeout.
int onEcho(sd_bus_message *call, void * /*userdata*/, sd_bus_error * /*error*/) {
  const void *data = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(call, 'y', &data, &size) < 0) {
    return -EINVAL;
  }
  sd_bus_message *reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) {
    r = sd_bus_message_append_array(reply, 'y', gReplyPayload.data(), gReplyPayload.size());
  }
  if (r >= 0) {
    // With a null bus, sd-bus sends on the connection the message belongs to.
    r = sd_bus_send(nullptr, reply, nullptr);
  }
  sd_bus_message_unref(reply);
  return r;
}

// Both directions are a single byte array ("ay"), which must agree with the type 'y' arrays that
// onEcho and the benchmark read and append.
const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", onEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The trivial peer, on its own thread and connection.
void runEcho(std::atomic<bool> *ready) {
  sd_bus *bus = nullptr;
  sd_bus_slot *slot = nullptr;
  // The object is added before the name is requested, so whoever finds the name on the bus also
  // finds the method. Only then is ready set.
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, &slot, kEchoPath, kEchoInterface, kEchoVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, kEchoName, 0) < 0) {
    std::fprintf(stderr, "finder_bench: the echo peer cannot serve\n");
    std::exit(1);
  }
  *ready = true;
  // A positive result means that something was handled and more may be queued, so the loop goes
  // round without waiting. Only at 0 does it wait, for at most 50,000 microseconds: without that
  // limit an idle peer would not notice gStopEcho, and the join in main would hang.
  while (!gStopEcho) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      break;
    }
    if (r == 0) {
      sd_bus_wait(bus, 50000);
    }
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

// The sizes, in bytes, of the flattened get-comment event and of its reply.
void payloadSizes(const FSRef &ref, CFStringRef comment, size_t *request, size_t *reply) {
  // Builds the event around an object specifier for the file, which takes the place of the @ in
  // the format string. Nothing is sent: both events exist only to be measured, and are disposed of
  // here.
  AEDesc file;
  AEInitializeDesc(&file);
  MoreAEOCreateObjSpecifierFromFSRef(&ref, &file);
  AppleEvent event;
  AEInitializeDesc(&event);
  const OSType signature = gFinderSignature;
  AEBuildAppleEvent(kAECoreSuite, kAEGetData, typeApplSignature, &signature, sizeof signature,
                    kAutoGenerateReturnID, kAnyTransactionID, &event, nullptr,
                    "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)}", &file);
  *request = static_cast<size_t>(AESizeOfFlattenedDesc(&event));
  AEDisposeDesc(&event);
  AEDisposeDesc(&file);

  // The reply carries the comment as its direct object. It needs no target address because it is
  // only measured.
  AppleEvent answer;
  AEInitializeDesc(&answer);
  AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, kAutoGenerateReturnID,
                     kAnyTransactionID, &answer);
  AEDesc text;
  AEInitializeDesc(&text);
  MoreAECreateAEDescFromCFString(comment, &text);
  AEPutParamDesc(&answer, keyDirectObject, &text);
  *reply = static_cast<size_t>(AESizeOfFlattenedDesc(&answer));
  AEDisposeDesc(&text);
  AEDisposeDesc(&answer);
}

// The FSRef is made once, outside the timed loop, so a round covers only the request for the
// comment. A null comment counts as a failure even with noErr, and each string received is
// released within its round.
void BM_GetCommentRoundTrip(benchmark::State &state) {
  FSRef ref{};
  FSPathMakeRef(reinterpret_cast<const UInt8 *>(gItemPath.c_str()), &ref, nullptr);
  for (auto _ : state) {
    CFStringRef comment = nullptr;
    if (GetCommentCFString(&ref, &comment, MyAEIdlingFunction) != noErr || comment == nullptr) {
      state.SkipWithError("get-comment failed");
      break;
    }
    CFRelease(comment);
  }
}

// The connection is opened before the loop, so its set-up is not timed. The request size comes in
// as range(0), set where main registers the benchmark; the reply size is that of gReplyPayload.
void BM_BareBusCallSamePayload(benchmark::State &state) {
  sd_bus *bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("no bus");
    return;
  }
  const std::vector<uint8_t> request(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_message_new_method_call(bus, &call, kEchoName, kEchoPath, kEchoInterface, "Echo");
    sd_bus_message_append_array(call, 'y', request.data(), request.size());
    // A timeout of 0 selects the default of sd-bus.
    const int r = sd_bus_call(bus, call, 0, nullptr, &reply);
    const void *data = nullptr;
    size_t size = 0;
    // Reading the array puts the decoding of the reply into the measured time.
    if (r < 0 || sd_bus_message_read_array(reply, 'y', &data, &size) < 0) {
      state.SkipWithError("echo call failed");
    }
    // data points into the reply message, so it has to be used before the reply is released.
    benchmark::DoNotOptimize(data);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace

int main(int argc, char **argv) {
  // The variable marks the second start. The first run sets it and replaces itself with
  // dbus-run-session, which starts this program again with the variable inherited; without the
  // mark it would restart for ever.
  if (std::getenv("QZ_FINDER_BENCH_BUS") == nullptr) {
    setenv("QZ_FINDER_BENCH_BUS", "1", 1);
    std::vector<char *> args;
    std::string config = std::string("--config-file=") + QZ_BENCH_BUS_CONFIG;
    args.push_back(const_cast<char *>("dbus-run-session"));
    args.push_back(config.data());
    args.push_back(const_cast<char *>("--"));
    // argv[0] is copied too, so "finder_bench --x" becomes "dbus-run-session --config-file=... --
    // finder_bench --x".
    for (int i = 0; i < argc; ++i) {
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    // Reached only when execvp fails, since on success it does not return.
    std::perror("finder_bench: dbus-run-session");
    return 1;
  }

  // One file with a comment of a typical size.
  std::filesystem::create_directories(QZ_BENCH_TMP);
  // mkdtemp replaces the X characters in place, so afterwards dir holds the real folder name.
  std::string dir = std::string(QZ_BENCH_TMP) + "/finder-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("finder_bench: mkdtemp");
    return 1;
  }
  gItemPath = dir + "/photo.jpg";
  std::FILE *f = std::fopen(gItemPath.c_str(), "w");
  if (f != nullptr) {
    std::fclose(f);
  }
  const std::string commentText =
      "Holiday at the sea, 2024\r<QZKeywords>Beach;Sea;Family;Favorite;</QZKeywords>";
  // The attribute is written directly, so preparing the file needs no call to qz-finder.
  if (setxattr(gItemPath.c_str(), "user.xdg.comment", commentText.data(), commentText.size(), 0) !=
      0) {
    std::perror("finder_bench: setxattr");
    return 1;
  }

  FSRef ref{};
  FSPathMakeRef(reinterpret_cast<const UInt8 *>(gItemPath.c_str()), &ref, nullptr);
  qz::CFRef<CFStringRef> comment = qz::makeString(commentText);
  size_t requestSize = 0;
  size_t replySize = 0;
  payloadSizes(ref, comment.get(), &requestSize, &replySize);
  // Must come after payloadSizes and before the thread starts, because onEcho reads the vector
  // without a lock.
  gReplyPayload.assign(replySize, 0xA5);

  std::atomic<bool> echoReady{false};
  std::thread echo(runEcho, &echoReady);
  // Waits until the peer owns its name, as the bare call would otherwise have nobody to answer it.
  // The wait cannot last for ever on a failed set-up, since runEcho then ends the process.
  while (!echoReady) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Starts qz-finder (by activation) before the timing begins.
  CFStringRef warm = nullptr;
  if (GetCommentCFString(&ref, &warm, MyAEIdlingFunction) != noErr) {
    std::fprintf(stderr, "finder_bench: qz-finder does not answer\n");
    return 1;
  }
  CFRelease(warm);

  benchmark::RegisterBenchmark("BM_GetCommentRoundTrip", BM_GetCommentRoundTrip);
  // Registered here and not with the BENCHMARK macro, because the request size is known only at
  // run time.
  benchmark::RegisterBenchmark("BM_BareBusCallSamePayload", BM_BareBusCallSamePayload)
      ->Arg(static_cast<int64_t>(requestSize));
  benchmark::Initialize(&argc, argv);
  std::printf("payload: request %zu bytes, reply %zu bytes\n", requestSize, replySize);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The peer has to stay up until the last benchmark has run. The join then returns after at most
  // about one 50 ms wait.
  gStopEcho = true;
  echo.join();
  std::filesystem::remove_all(dir);
  return 0;
}
