// The progress bar of bulk work, and the interruption that ends bulk work
// between two files (never inside one).

#include "Tool.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace qzk {
namespace {

// Nothing sets this back to 0, so an interruption holds for the rest of the process. The type is
// one that a signal handler may write.
volatile sig_atomic_t gInterrupted = 0;
// Read and written under lockOutput. It is the most recently constructed Progress, or null once
// that one is destroyed.
Progress *gCurrent = nullptr;

void onSignal(int) {
  gInterrupted = 1;
}

// Monotonic, so setting the system clock cannot distort rates or redraw intervals.
double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Minutes and seconds without hours: 125.4 rounds to 125 and gives "2:05", and 3600 gives "60:00".
std::string duration(double seconds) {
  const long total = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

// Recursive because printError holds the lock while it calls Progress::current and clear, which
// take it again.
std::unique_lock<std::recursive_mutex> lockOutput() {
  // Never destroyed: threads may still print while the process exits.
  static auto *output = new std::recursive_mutex;
  return std::unique_lock<std::recursive_mutex>(*output);
}

// Once installed, these signals no longer end the process by themselves; running work has to poll
// interrupted(). SA_RESTART is not set, so a blocking system call may return early with EINTR.
void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

bool interrupted() {
  return gInterrupted != 0;
}

bool Progress::wanted() {
  return !options().quiet && ::isatty(STDERR_FILENO) == 1;
}

Progress::Progress(size_t total, std::string_view unit)
    : total_(total), unit_(unit), enabled_(wanted()), start_(now()) {
  const auto lock = lockOutput();
  gCurrent = this;
}

// The bar is erased before the object is unregistered. The comparison leaves a Progress
// constructed later in place.
Progress::~Progress() {
  const auto lock = lockOutput();
  clear();
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

Progress *Progress::current() {
  const auto lock = lockOutput();
  return gCurrent;
}

void Progress::update(size_t done) {
  if (!enabled_) {
    return;
  }
  const double t = now();
  // Quick work shows no bar at all; after that, ten redraws a second.
  if (t - start_ < 0.3 || t - lastDraw_ < 0.1) {
    return;
  }
  lastDraw_ = t;
  // With 50 of 200 done after 5 seconds, the rate is 10/s, 24 * 50 / 200 fills 6 cells, and the
  // remaining 150 give "0:15 left". A total of 0 means the amount is unknown, so only the count
  // and rate are shown.
  const double rate = static_cast<double>(done) / std::max(t - start_, 1e-6);
  std::string line;
  if (total_ > 0) {
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(static_cast<double>(kWidth) * static_cast<double>(done) /
                                        static_cast<double>(total_));
    line = "[" + std::string(static_cast<size_t>(std::clamp(filled, 0, kWidth)), '#') +
           std::string(static_cast<size_t>(kWidth - std::clamp(filled, 0, kWidth)), '.') + "] ";
    line += std::to_string(done) + "/" + std::to_string(total_) + " " + unit_;
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %.0f/s  ", rate);
    line += tail;
    line += tr("{time} left",
               {{"time", duration(rate > 0 ? static_cast<double>(total_ - done) / rate : 0)}});
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "%zu %s  %.0f/s", done, unit_.c_str(), rate);
    line = text;
  }
  // Taken only once the line is built, so other output waits just for the write. The carriage
  // return and erase sequence remove the old line, leaving no tail when the new one is shorter.
  const auto lock = lockOutput();
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  const auto lock = lockOutput();
  // Repeated calls write nothing, and a later update may draw the bar again.
  if (shown_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }
}

}  // namespace qzk
