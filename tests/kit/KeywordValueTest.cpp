// The read-only reader of the keyword value: each state from values set with
// the raw system call, and proof that reading writes nothing (no attribute
// appears, the file's ctime stays).
#include "kit/KeywordValue.h"

#include "KitFixture.h"

#include <cstdlib>
#include <errno.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qz::test {
namespace {

// One call's outcome in a form a table row can spell out. The value is a counted string, so zero
// bytes inside it survive the comparison, and an absent value stays distinct from an empty one.
struct Read {
  QZKeywordValueState state;
  std::optional<std::string> value;  // nullopt: *value left null
  int error;
};

Read readValue(const std::string &path) {
  char *value = reinterpret_cast<char *>(1);  // must be overwritten
  // A junk length shows whether the reader resets it: when no value comes back it must be 0, which
  // the else branch below checks.
  size_t length = 12345;
  int error = -1;
  // Braced initialisers are evaluated left to right, so the call has already filled in error when
  // the third member copies it. With parentheses that order would not be guaranteed.
  Read read{QZCopyKeywordValue(path.c_str(), &value, &length, &error), std::nullopt, error};
  if (value != nullptr) {
    read.value = std::string(value, length);
    // The terminator lies just past the counted bytes, so "Beach;" has length 6 and its zero at
    // index 6. The buffer must hold length + 1 bytes.
    if (value[length] != '\0') {
      ADD_FAILURE() << "value not zero-terminated";
    }
    // The caller owns the returned buffer and releases it with free, not delete.
    free(value);
  } else if (length != 0) {
    ADD_FAILURE() << "a length without a value";
  }
  return read;
}

// Uses lstat, so for a link this would be the time of the link itself. The check is an EXPECT
// because an ASSERT cannot return from a function with a result.
timespec ctimeOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ctim;
}

class AKeywordValueReader : public KitTest {};

TEST_F(AKeywordValueReader, TellsEachStateApart) {
  const std::string tagged = file("tagged.jpg", "Beach;Sun;");
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(::symlink(tagged.c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling.jpg";
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir / "pipe";
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The explicit count of 4 is needed: built from the bare literal, the string would end at the
  // zero byte and hold only "a".
  const std::string zeroInside = file("zero.jpg", std::string("a\0b;", 4));

  // The error is 0 in every row except the unreadable ones, and bytes that are not UTF-8 are still
  // handed back unchanged. The "Good;\xff" literals are split because a hex escape takes in all
  // hex digits after it, so "\xffBad" would be read as one oversized character.
  const struct {
    const char *name;
    std::string path;
    Read expected;
  } cases[] = {
      {"no attribute", file("bare.jpg"), {kQZKeywordValueNone, std::nullopt, 0}},
      {"empty value", file("empty.jpg", ""), {kQZKeywordValueNone, std::nullopt, 0}},
      {"text", tagged, {kQZKeywordValueText, "Beach;Sun;", 0}},
      {"text without a final separator",
       file("open.jpg", "Beach"),
       {kQZKeywordValueText, "Beach", 0}},
      {"U+0000 inside the text", zeroInside, {kQZKeywordValueText, std::string("a\0b;", 4), 0}},
      {"not UTF-8",
       file("bad.jpg", "Good;\xff"
                       "Bad;"),
       {kQZKeywordValueNotUTF8,
        "Good;\xff"
        "Bad;",
        0}},
      {"overlong form",
       file("overlong.jpg", "\xc0\xaf;"),
       {kQZKeywordValueNotUTF8, "\xc0\xaf;", 0}},
      {"link to a tagged file", link, {kQZKeywordValueText, "Beach;Sun;", 0}},
      {"a FIFO returns at once", fifo, {kQZKeywordValueNone, std::nullopt, 0}},
      {"a folder", dir.path(), {kQZKeywordValueNone, std::nullopt, 0}},
      {"missing file", dir / "missing.jpg", {kQZKeywordValueUnreadable, std::nullopt, ENOENT}},
      {"dangling link", dangling, {kQZKeywordValueUnreadable, std::nullopt, ENOENT}},
      {"inside a file, not a folder",
       tagged + "/x",
       {kQZKeywordValueUnreadable, std::nullopt, ENOTDIR}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = readValue(c.path);
    EXPECT_EQ(read.state, c.expected.state);
    EXPECT_EQ(read.value, c.expected.value);
    EXPECT_EQ(read.error, c.expected.error);
  }
}

TEST_F(AKeywordValueReader, ValueOfAFileTheUserCannotReadIsUnreadable) {
  const std::string path = file("locked.jpg", "Beach;");
  ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
  // Mode 0000 does not stop root, so the read runs as an unprivileged user. The fixture makes the
  // folder 0755, so EACCES comes from the file and not from the way to it.
  const int rc = runUnprivileged([&] {
    const Read read = readValue(path);
    // The verdict travels back as the return code, 1 for a mismatch, with the details printed to
    // stderr.
    if (read.state != kQZKeywordValueUnreadable || read.error != EACCES || read.value) {
      fprintf(stderr, "state %d error %d\n", read.state, read.error);
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(AKeywordValueReader, OutputsMayBeLeftOut) {
  const std::string path = file("photo.jpg", "Beach;");
  EXPECT_EQ(QZCopyKeywordValue(path.c_str(), nullptr, nullptr, nullptr), kQZKeywordValueText);
  size_t length = 0;
  // Asking for the length without the value must still report all 6 bytes of "Beach;".
  EXPECT_EQ(QZCopyKeywordValue(path.c_str(), nullptr, &length, nullptr), kQZKeywordValueText);
  EXPECT_EQ(length, 6u);
  int error = 0;
  EXPECT_EQ(QZCopyKeywordValue(nullptr, nullptr, nullptr, &error), kQZKeywordValueUnreadable);
  EXPECT_EQ(error, EINVAL);
}

TEST_F(AKeywordValueReader, ReadingWritesNothing) {
  const std::string path = file("photo.jpg", "Beach;");
  const std::string bare = file("bare.jpg");
  const std::string bad = file("bad.jpg", "\xff;");
  // Readable by its owner only: a probe write would still succeed, and show.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The times are taken after the chmod above, since changing the mode moves ctime too.
  const timespec before = ctimeOf(path);
  const timespec bareBefore = ctimeOf(bare);
  const timespec badBefore = ctimeOf(bad);
  // A ctime that changes shows at the clock's resolution; step past it.
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  for (int i = 0; i < 3; ++i) {
    (void)readValue(path);
    (void)readValue(bare);
    (void)readValue(bad);
  }
  // The first pair fixes the element type; the plain braced lists after it convert to that type.
  for (const auto &[p, was] : {std::pair{path, before}, {bare, bareBefore}, {bad, badBefore}}) {
    SCOPED_TRACE(p);
    const timespec now = ctimeOf(p);
    EXPECT_EQ(now.tv_sec, was.tv_sec);
    EXPECT_EQ(now.tv_nsec, was.tv_nsec);
  }
  // Whole lists are compared, so a leftover probe attribute would fail the test as surely as a
  // lost keyword value.
  EXPECT_EQ(rawXattrNames(path), std::vector<std::string>{kKeywordsName});
  EXPECT_EQ(rawXattrNames(bare), std::vector<std::string>{});
  EXPECT_EQ(rawXattrNames(bad), std::vector<std::string>{kKeywordsName});
}

}  // namespace
}  // namespace qz::test
