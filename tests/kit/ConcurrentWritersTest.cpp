// Writers of one file's keywords, in parallel processes and threads, lose
// nothing: each read-modify-write holds the file's lock.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KitFixture.h"

namespace qz::test {
namespace {

// Each test lets eight writers change one file's keywords at once and then reads the stored value
// raw, so a lost update shows as a missing keyword or a wrong size. The keywords are distinct
// across writers, which makes the final content the same whatever order the writers ran in.
constexpr int kWriters = 8;
constexpr int kEach = 100;

// No attribute gives an empty set. The separator after the last keyword adds no empty piece, so
// "a;b;" gives two entries. Duplicates collapse here, so the tests check the count or the size
// separately.
std::set<std::string> keywordSet(const std::optional<std::string> &value) {
  std::set<std::string> out;
  if (!value) {
    return out;
  }
  std::stringstream in(*value);
  for (std::string piece; std::getline(in, piece, ';');) {
    out.insert(piece);
  }
  return out;
}

// Runs work(i) in kWriters forked processes at once; each child's exit code
// is the number of calls that did not answer 0.
void inProcesses(const std::function<int(int)> &work) {
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never returns into the test or runs the parent's
    // destructors and exit handlers. An exit status keeps only eight bits: at most kEach failures,
    // 100, still fits.
    if (pid == 0) {
      ::_exit(work(i));
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
}

// A short distinct keyword for each (writer, n): ext4 holds all of a file's
// attributes in one block of about 4 KiB, so 800 keywords must stay short
// (three bytes and the separator each).
std::string name(const char *kind, int writer, int n) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+-";
  // Writer 7 with n 99 gives index 799, so the digits are 12 and 31 and the name ends in "cv". Two
  // digits of 64 stay distinct up to index 4095.
  const int index = writer * kEach + n;
  return std::string(kind) + kAlphabet[index / 64] + kAlphabet[index % 64];
}

class ConcurrentWriters : public KitTest {};

TEST_F(ConcurrentWriters, EightProcessesAddingLoseNoKeyword) {
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  inProcesses([&](int writer) {
    int failures = 0;
    for (int n = 0; n < kEach; ++n) {
      failures += AddKeywordToFile(ref, makeString(name("p", writer, n)).get()) != 0;
    }
    return failures;
  });
  const auto value = stored(path);
  ASSERT_TRUE(value);
  // With 800 separators and each of the 800 distinct names present, nothing can be stored twice or
  // left over.
  EXPECT_EQ(std::count(value->begin(), value->end(), ';'), kWriters * kEach);
  const auto keywords = keywordSet(value);
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int n = 0; n < kEach; ++n) {
      EXPECT_TRUE(keywords.count(name("p", writer, n))) << name("p", writer, n) << " lost";
    }
  }
  EXPECT_FALSE(rawXattr(path, kProbeName));
}

// Even writers remove the seeded "o" names while odd ones add "n" names; halving the writer number
// maps both groups onto 0 to 3. Only the 400 "n" names may remain.
TEST_F(ConcurrentWriters, RemovalsAndAdditionsInterleaveWithoutLoss) {
  std::string seed;
  for (int writer = 0; writer < kWriters / 2; ++writer) {
    for (int n = 0; n < kEach; ++n) {
      seed += name("o", writer, n) + ";";
    }
  }
  const std::string path = file("photo.jpg", seed);
  const FSRef ref = refFor(path);
  inProcesses([&](int writer) {
    int failures = 0;
    for (int n = 0; n < kEach; ++n) {
      if (writer % 2 == 0) {
        failures += RemoveKeywordFromFile(ref, makeString(name("o", writer / 2, n)).get()) != 0;
      } else {
        failures += AddKeywordToFile(ref, makeString(name("n", writer / 2, n)).get()) != 0;
      }
    }
    return failures;
  });
  std::set<std::string> expected;
  for (int writer = 0; writer < kWriters / 2; ++writer) {
    for (int n = 0; n < kEach; ++n) {
      expected.insert(name("n", writer, n));
    }
  }
  const auto value = stored(path);
  ASSERT_TRUE(value);
  EXPECT_EQ(keywordSet(value), expected);
  // The set comparison would hide a duplicate, but the byte count does not: 400 names of three
  // bytes plus separators make 1600.
  EXPECT_EQ(value->size(), [&] {
    size_t size = 0;
    for (const auto &k : expected) {
      size += k.size() + 1;
    }
    return size;
  }());
}

TEST_F(ConcurrentWriters, EightThreadsOfOneProcessLoseNoKeyword) {
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  std::vector<std::thread> threads;
  std::vector<int> failures(kWriters, 0);
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop changes it while threads run. Each
    // thread adds only to its own element of failures, which is read after the joins.
    threads.emplace_back([&, writer] {
      for (int n = 0; n < kEach; ++n) {
        failures[static_cast<size_t>(writer)] +=
            AddKeywordToFile(ref, makeString(name("t", writer, n)).get()) != 0;
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  EXPECT_EQ(keywordSet(stored(path)).size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace qz::test
