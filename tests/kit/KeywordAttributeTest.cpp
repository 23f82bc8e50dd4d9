// The keyword attribute store against real extended attributes: every stored
// value is checked byte for byte with the raw system call.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "KitFixture.h"

namespace qz::test {
namespace {

using Elements = std::vector<std::string>;

// One row of the add table. `before` and `after` tell a missing attribute (nullopt) from one of
// zero bytes (""), a difference the raw system call can see.
struct AddCase {
  const char *name;
  std::optional<std::string> before;  // nullopt: no attribute
  std::string keyword;
  std::optional<std::string> after;
  // In this table 0 means stored and 255 means the kit declined by itself. Tests further down
  // expect the system's errno in the same byte when the file system refuses the write.
  int status;
};

class AKeywordAttribute : public KitTest {};

TEST_F(AKeywordAttribute, AddsKeywordsAsStoredText) {
  // Adding puts the keyword and its ";" after the old bytes, with a ";" first if the old value
  // lacked one: "Beach" plus "Sun" gives "Beach;Sun;". Nothing is escaped or deduplicated. Old
  // bytes that are not valid UTF-8 stop the add with 255. Literals such as "\x9f" "e" are split
  // because a hex escape takes in every hex digit after it, so an unsplit "\x9fe" would not be the
  // byte 9f followed by an e.
  const AddCase cases[] = {
      {"first keyword on a bare file", std::nullopt, "Beach", "Beach;", 0},
      {"appends at the end", "Beach;", "Sun", "Beach;Sun;", 0},
      {"stores a duplicate", "Beach;", "Beach", "Beach;Beach;", 0},
      {"keeps a separator inside the keyword", std::nullopt, "Rock;Roll", "Rock;Roll;", 0},
      {"empty keyword on a bare file", std::nullopt, "", ";", 0},
      {"empty keyword appended", "Beach;", "", "Beach;;", 0},
      {"zero-byte value counts as none", "", "Beach", "Beach;", 0},
      {"separator inserted after an unterminated value", "Beach", "Sun", "Beach;Sun;", 0},
      {"letter case and spaces kept", "Beach;", " SUN set ", "Beach; SUN set ;", 0},
      {"control characters kept", std::nullopt, "\t\x01x\x7f", "\t\x01x\x7f;", 0},
      {"non-ASCII text", "Stra\xc3\x9f" "e;", "\xe6\x97\xa5\xe6\x9c\xac",
       "Stra\xc3\x9f" "e;\xe6\x97\xa5\xe6\x9c\xac;", 0},
      {"invalid UTF-8 left alone", "\xff\xfe;", "Sun", "\xff\xfe;", 255},
      {"overlong form left alone", "\xc0\xaf;Beach;", "Sun", "\xc0\xaf;Beach;", 255},
      {"lone surrogate left alone", "\xed\xa0\x80;", "Sun", "\xed\xa0\x80;", 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so names within a table must differ and hold no
    // slash.
    const std::string path = file(c.name, c.before);
    EXPECT_EQ(AddKeywordToXAttr(refFor(path), str(c.keyword).get()), c.status);
    // Both sides are optionals: a row expecting nullopt fails on a zero-byte attribute, and a row
    // expecting "" fails on a missing one.
    EXPECT_EQ(stored(path), c.after);
    EXPECT_FALSE(rawXattr(path, kProbeName)) << "probe attribute left behind";
  }
}

TEST_F(AKeywordAttribute, AddingTwiceBuildsTheValueInOrder) {
  const std::string path = file("photo.jpg");
  // One reference serves both adds, so it must stay valid after the first write has changed the
  // file's attributes.
  const FSRef ref = refFor(path);
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Beach").get()), 0);
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Sun").get()), 0);
  EXPECT_EQ(stored(path), "Beach;Sun;");
}

struct RemoveCase {
  const char *name;
  std::optional<std::string> before;
  std::string keyword;
  // nullopt here means the attribute itself is gone. Removing the sole keyword must not leave a
  // zero-byte value behind.
  std::optional<std::string> after;
  int status;
};

TEST_F(AKeywordAttribute, RemovesOneWholeKeywordIgnoringCase) {
  // A removal takes out one element with one separator and keeps the style of the rest:
  // "Beach;Sun;" without Sun is "Beach;", while "Beach;Sun" without Sun is "Beach". Matching uses
  // full case folding, where \xc3\x9f equals "ss", so keyword and element may differ in length.
  // For "Sun;STRASSE;" the cut must span the seven characters of the stored element; cutting the
  // keyword's six would leave "E;". Whatever matches no whole element answers 255 and leaves the
  // bytes as they were, even a zero-byte value.
  const RemoveCase cases[] = {
      {"first of two", "Beach;Sun;", "beach", "Sun;", 0},
      {"last of two", "Beach;Sun;", "SUN", "Beach;", 0},
      {"first of three", "Beach;Sun;Sky;", "Beach", "Sun;Sky;", 0},
      {"middle of three", "Beach;Sun;Sky;", "Sun", "Beach;Sky;", 0},
      {"last of three", "Beach;Sun;Sky;", "Sky", "Beach;Sun;", 0},
      {"only keyword removes the attribute", "Beach;", "Beach", std::nullopt, 0},
      {"first occurrence only", "Beach;Sun;Beach;", "Beach", "Sun;Beach;", 0},
      {"unterminated value, last element", "Beach;Sun", "Sun", "Beach", 0},
      {"unterminated value, first element", "Beach;Sun", "Beach", "Sun", 0},
      {"unterminated single keyword", "Beach", "beach", std::nullopt, 0},
      {"full case folding", "Stra\xc3\x9f" "e;Sun;", "STRASSE", "Sun;", 0},
      {"matched element removed whatever its length", "Sun;STRASSE;", "stra\xc3\x9f" "e", "Sun;",
       0},
      {"keyword not stored", "Beach;", "Sun", "Beach;", 255},
      {"no attribute", std::nullopt, "Beach", std::nullopt, 255},
      {"zero-byte value", "", "Beach", "", 255},
      {"empty keyword is never removed", "Beach;;Sun;", "", "Beach;;Sun;", 255},
      {"part of an element", "Beach;", "Bea", "Beach;", 255},
      {"keyword holding the separator", "Rock;Roll;", "Rock;Roll", "Rock;Roll;", 255},
      {"invalid UTF-8", "\xff;Beach;", "Beach", "\xff;Beach;", 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.before);
    EXPECT_EQ(RemoveKeywordFromXAttr(refFor(path), str(c.keyword).get()), c.status);
    EXPECT_EQ(stored(path), c.after);
    EXPECT_FALSE(rawXattr(path, kProbeName)) << "probe attribute left behind";
  }
}

struct ReadCase {
  const char *name;
  std::optional<std::string> value;
  // nullopt stands for no list at all, which is not the same as a list holding one empty string.
  std::optional<Elements> keywords;
};

TEST_F(AKeywordAttribute, ReadsEveryPieceBetweenSeparators) {
  // A value with n separators reads as n + 1 pieces, empty ones included: "a;;b;" has three
  // separators and gives four pieces. One invalid sequence voids the whole read, so "Beach" is not
  // returned from "Beach;\xff;".
  const ReadCase cases[] = {
      {"two keywords and the empty last piece", "Beach;Sun;", Elements{"Beach", "Sun", ""}},
      {"no attribute", std::nullopt, std::nullopt},
      {"zero-byte value", "", std::nullopt},
      {"no separator", "Beach", Elements{"Beach"}},
      {"separator only", ";", Elements{"", ""}},
      {"doubled separator", "a;;b;", Elements{"a", "", "b", ""}},
      {"non-ASCII", "Stra\xc3\x9f" "e;", Elements{"Stra\xc3\x9f" "e", ""}},
      {"invalid UTF-8", "Beach;\xff;", std::nullopt},
      {"truncated sequence", "Beach;\xe6\x97", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.value);
    EXPECT_EQ(elements(GetKeywordsFromXAttr(refFor(path))), c.keywords);
    EXPECT_EQ(stored(path), c.value) << "reading changed the value";
    EXPECT_FALSE(rawXattr(path, kProbeName)) << "probe attribute left behind";
  }
}

TEST_F(AKeywordAttribute, LastRemovalLeavesNothingToRead) {
  const std::string path = file("photo.jpg", "Beach;");
  const FSRef ref = refFor(path);
  ASSERT_EQ(RemoveKeywordFromXAttr(ref, str("Beach").get()), 0);
  EXPECT_FALSE(elements(GetKeywordsFromXAttr(ref)));
  // Checks the names as well as the value: neither an empty keyword attribute nor the probe may
  // remain.
  EXPECT_TRUE(rawXattrNames(path).empty());
}

TEST_F(AKeywordAttribute, ProbeLeftBehindChangesNoResult) {
  const std::string path = file("photo.jpg", "Beach;");
  // The probe name is already taken, with a foreign value, before the first call. The test pins
  // only the keyword results and does not say what becomes of this attribute.
  setRawXattr(path, kProbeName, "someone else's");
  const FSRef ref = refFor(path);
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Sun").get()), 0);
  EXPECT_EQ(elements(GetKeywordsFromXAttr(ref)), (Elements{"Beach", "Sun", ""}));
  EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("Beach").get()), 0);
  EXPECT_EQ(stored(path), "Sun;");
}

TEST_F(AKeywordAttribute, KeywordsOfAFolderAreStoredToo) {
  const std::string folder = dir.makeDir("album");
  const FSRef ref = refFor(folder);
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Beach").get()), 0);
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Sun").get()), 0);
  // The lower-case "beach" must match the stored "Beach", so folders get the same case folding as
  // files.
  EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("beach").get()), 0);
  EXPECT_EQ(stored(folder), "Sun;");
}

// Reads do not follow a final link while writes do; the store works on what
// the link leads to, so an add through a link keeps the target's keywords.
TEST_F(AKeywordAttribute, LinkReachesTheKeywordsOfItsTarget) {
  const std::string target = file("photo.jpg", "Beach;");
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const FSRef ref = refFor(link);
  // Linux keeps no user attributes on a symbolic link, so a read that stopped at the link would
  // find nothing, and the add would then overwrite the target with just "Sun;".
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Sun").get()), 0);
  EXPECT_EQ(stored(target), "Beach;Sun;");
  EXPECT_EQ(elements(GetKeywordsFromXAttr(ref)), (Elements{"Beach", "Sun", ""}));
  EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("Beach").get()), 0);
  EXPECT_EQ(stored(target), "Sun;");
  EXPECT_FALSE(rawXattr(target, kProbeName));
}

// Opening a FIFO for reading normally waits for a writer, and there is none here, so a kit call
// that did so would hang this test rather than fail it.
TEST_F(AKeywordAttribute, FifoNeverBlocksAndIsRefused) {
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const FSRef ref = refFor(fifo);
  // Linux keeps user attributes off special files: the write is refused.
  EXPECT_EQ(AddKeywordToXAttr(ref, str("Beach").get()), EPERM);
  // Same answer as for a file with no attribute: there is no stored keyword to take out, so the
  // result is 255 and not the EPERM of the add.
  EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("Beach").get()), 255);
  EXPECT_FALSE(elements(GetKeywordsFromXAttr(ref)));
}

TEST_F(AKeywordAttribute, KeywordThatCannotBeStoredWritesNothing) {
  const UniChar loneSurrogate[] = {'S', 0xD800, 'n'};
  // The length 3 is passed explicitly when the string is made, so the zero is a character inside
  // it and not its end.
  const UniChar zero[] = {'a', 0, 'b'};
  const struct {
    const char *name;
    // Each row owns its string: adopt takes over the reference that the Create call returned, and
    // the table outlives the loop that lends it out.
    qz::CFRef<CFStringRef> keyword;
  } cases[] = {
      {"unpaired surrogate", qz::adopt(CFStringCreateWithCharacters(nullptr, loneSurrogate, 3))},
      // The stored size is that of zero-terminated text: a U+0000 would cut
      // the value short and fuse it with the next keyword.
      {"U+0000", qz::adopt(CFStringCreateWithCharacters(nullptr, zero, 3))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A string that failed to be created would hand the kit a null keyword, and the case would no
    // longer test the character it is named for.
    ASSERT_TRUE(c.keyword);
    const std::string path = file(c.name, "Beach;");
    EXPECT_EQ(AddKeywordToXAttr(refFor(path), c.keyword.get()), 255);
    EXPECT_EQ(stored(path), "Beach;");
  }
}

TEST_F(AKeywordAttribute, ReferenceToAGoneItemTouchesNothing) {
  const std::string deleted = file("deleted.jpg", "Beach;");
  // The reference has to be made while the item still exists; the unlink after it is what makes it
  // stale.
  const FSRef deletedRef = refFor(deleted);
  ASSERT_EQ(::unlink(deleted.c_str()), 0);

  const std::string replaced = file("replaced.jpg");
  const FSRef replacedRef = refFor(replaced);
  // A new file moved over the old one: another item (inode) at the same path.
  const std::string newer = file("newer.jpg", "Beach;");
  ASSERT_EQ(::rename(newer.c_str(), replaced.c_str()), 0);

  // Both stale references must fail alike. The second is the telling one: its path exists again
  // and now carries "Beach;", so a lookup by path alone would find a keyword to remove and a file
  // to add to.
  for (const FSRef &ref : {deletedRef, replacedRef}) {
    EXPECT_EQ(AddKeywordToXAttr(ref, str("Sun").get()), 255);
    EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("Beach").get()), 255);
    EXPECT_FALSE(elements(GetKeywordsFromXAttr(ref)));
    EXPECT_EQ(GetPathOfFSRef(ref), nullptr);
  }
  EXPECT_EQ(stored(replaced), "Beach;");
  // The new file must carry its keyword attribute and nothing else, so a probe written to it would
  // show up here too.
  EXPECT_EQ(rawXattrNames(replaced), std::vector<std::string>{kKeywordsName});
}

TEST_F(AKeywordAttribute, RefusalForLackOfPermissionIs13) {
  // Owned by root, mode 0644: the unprivileged child may read the keywords
  // but not write them.
  const std::string path = file("photo.jpg", "Beach;Favorite;");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);  // no root: read-only is the refusal
  }
  // The checks run in a child process, whose recorded failures do not reach the parent's test
  // result. The count it returns is what the parent judges.
  const int rc = runUnprivileged([&] {
    const FSRef ref = refFor(path);
    // Braced initialisers are evaluated in order, so all six calls have run before the first
    // status is looked at, and one wrong answer does not hide the others.
    const struct {
      const char *name;
      UInt8 status;
    } results[] = {
        {"AddKeywordToXAttr", AddKeywordToXAttr(ref, CFSTR("Sun"))},
        {"RemoveKeywordFromXAttr", RemoveKeywordFromXAttr(ref, CFSTR("Beach"))},
        {"AddKeywordToFile", AddKeywordToFile(ref, CFSTR("Sun"))},
        {"RemoveKeywordFromFile", RemoveKeywordFromFile(ref, CFSTR("Beach"))},
        {"MarkAsFavorite", MarkAsFavorite(ref)},
        {"UnmarkAsFavorite", UnmarkAsFavorite(ref)},
    };
    int failures = 0;
    for (const auto &r : results) {
      if (r.status != EACCES) {
        // UInt8 would stream as a character; int{} prints the number.
        ADD_FAILURE() << r.name << " answered " << int{r.status};
        ++failures;
      }
    }
    // The probe cannot be written either, and the keywords still read.
    if (elements(GetKeywordsFromXAttr(ref)) != Elements{"Beach", "Favorite", ""} ||
        !IsFavorite(ref)) {
      ADD_FAILURE() << "keywords of a read-only file did not read";
      ++failures;
    }
    return failures;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stored(path), "Beach;Favorite;");
  EXPECT_FALSE(rawXattr(path, kProbeName));
}

// A value that is there but cannot be read (here: a write-only file) is never
// replaced by the new keyword alone.
TEST_F(AKeywordAttribute, UnreadableValueIsLeftAlone) {
  const std::string path = file("photo.jpg", "Beach;Sun;");
  if (::geteuid() == 0) {
    // The child must own the file, because mode 0200 grants writing to the owner alone. Storing an
    // attribute would therefore succeed, and only the kit's refusal to write after a failed read
    // keeps the old keywords.
    ASSERT_EQ(::chown(path.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const int rc = runUnprivileged([&] {
    // Confirms from inside the child that reading really fails with EACCES. The 90 is neither 0
    // nor the expected 255, so a broken setup cannot pass for a kit answer.
    if (::lgetxattr(path.c_str(), kKeywordsName, nullptr, 0) >= 0 || errno != EACCES) {
      return 90;  // the fixture does not make the value unreadable
    }
    // int{} gives this return the same type as the 90 above, which the lambda's deduced return
    // type requires.
    return int{AddKeywordToXAttr(refFor(path), CFSTR("Sky"))};
  });
  EXPECT_EQ(rc, 255);
  EXPECT_EQ(stored(path), "Beach;Sun;");
}

// ext4 keeps all attributes of a file in one block: a few KiB already fail.
TEST_F(AKeywordAttribute, ValueTooLargeGivesTheFileSystemsErrorAndKeepsTheValue) {
  const std::string big(60 * 1024, 'k');
  // What the file system itself answers for the same value.
  const std::string witness = file("witness.jpg", "Beach;");
  // 6 + 61440 + 1 = 61447 bytes, under Linux's general limit of 64 KiB for one value, so a refusal
  // comes from the file system itself.
  const std::string expectedValue = "Beach;" + big + ";";
  if (::setxattr(witness.c_str(), kKeywordsName, expectedValue.data(), expectedValue.size(), 0) ==
      0) {
    GTEST_SKIP() << "this file system stores a 60 KiB attribute value";
  }
  // Saved at once, since later library calls may overwrite errno. The three codes accepted below
  // all fit the kit's one-byte status.
  const int fsError = errno;
  ASSERT_TRUE(fsError == ENOSPC || fsError == E2BIG || fsError == ERANGE) << strerror(fsError);

  const std::string path = file("photo.jpg", "Beach;");
  EXPECT_EQ(AddKeywordToXAttr(refFor(path), str(big).get()), fsError);
  EXPECT_EQ(stored(path), "Beach;");
}

// The largest value this file system stores (ext4: under one block) reads
// back whole, and a keyword comes out of its middle.
TEST_F(AKeywordAttribute, LargestStorableValueReadsAndEdits) {
  const std::string path = file("photo.jpg");
  std::string value;
  // Sizes run from large to small and the first one stored wins, so the value is the largest of
  // these candidates and not the exact limit of the file system.
  for (size_t size : {61440U, 32768U, 16384U, 8192U, 4000U, 3500U, 3000U, 2000U}) {
    std::string candidate;
    // Pieces are numbered, so keyword i sits at index i. The longest, such as "k10000;", has seven
    // bytes, so stopping eight short keeps the candidate below `size`.
    for (size_t i = 0; candidate.size() + 8 < size; ++i) {
      candidate += "k" + std::to_string(i) + ";";
    }
    if (::setxattr(path.c_str(), kKeywordsName, candidate.data(), candidate.size(), 0) == 0) {
      value = candidate;
      break;
    }
  }
  ASSERT_FALSE(value.empty()) << "not even a 2000-byte value could be stored";
  RecordProperty("largest_value_bytes", static_cast<int>(value.size()));
  const FSRef ref = refFor(path);
  const auto keywords = elements(GetKeywordsFromXAttr(ref));
  ASSERT_TRUE(keywords);
  EXPECT_EQ(keywords->size(), static_cast<size_t>(std::count(value.begin(), value.end(), ';')) + 1);
  // Even the 2000-byte candidate reaches this far: k0 to k99 take 10 * 3 + 90 * 4 = 390 bytes.
  EXPECT_EQ((*keywords)[100], "k100");
  EXPECT_EQ(RemoveKeywordFromXAttr(ref, str("K100").get()), 0);
  std::string expected = value;
  // Searching with both separators finds the whole element and not k1000. The + 1 steps over the
  // leading ";", which belongs to k99, and the five bytes erased are "k100;".
  expected.erase(expected.find(";k100;") + 1, 5);
  EXPECT_EQ(stored(path), expected);
}

// EROFS from a real read-only mount: a bind mount remounted read-only, in a
// private mount namespace of a child so nothing outlives the test.
TEST_F(AKeywordAttribute, ReadOnlyFileSystemIs30) {
  const std::string source = dir.makeDir("source");
  const std::string path = source + "/photo.jpg";
  {
    const std::string made = dir.makeFile("source/photo.jpg", "image");
    setRawXattr(made, kKeywordsName, "Beach;");
  }
  const std::string mountPoint = dir.makeDir("readonly");
  const int rc = runInChild(
      [&] {
        // The order matters: first a mount namespace of its own, then every mount made private so
        // that nothing propagates back, then the bind. Read-only takes a second call because Linux
        // ignores MS_RDONLY on the initial bind.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0) {
          // Packs errno into 200 to 249, apart from the 0 and 1 of the real checks: EPERM (1)
          // returns 201, and the parent gets it back as 201 - 200.
          return 200 + (errno % 50);
        }
        // The reference must go through the mount point; the same file reached by its source path
        // is still writable.
        const FSRef ref = refFor(mountPoint + "/photo.jpg");
        const UInt8 add = AddKeywordToXAttr(ref, CFSTR("Sun"));
        const UInt8 remove = RemoveKeywordFromXAttr(ref, CFSTR("Beach"));
        const bool reads = elements(GetKeywordsFromXAttr(ref)) == Elements{"Beach", ""};
        if (add != EROFS || remove != EROFS || !reads) {
          ADD_FAILURE() << "add " << int{add} << ", remove " << int{remove} << ", reads " << reads;
          return 1;
        }
        return 0;
      },
      false);
  if (rc >= 200 && rc < 250) {
    GTEST_SKIP() << "no read-only bind mount possible here: " << strerror(rc - 200);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stored(path), "Beach;");
}

TEST(AKitConversion, GivesNewUTF8TextOrNothing) {
  const UniChar loneSurrogate[] = {0xDC00};
  // Kept in a variable because the table below stores bare pointers, and the string must live
  // until the loop is done.
  const auto surrogate = qz::adopt(CFStringCreateWithCharacters(nullptr, loneSurrogate, 1));
  const struct {
    const char *name;
    CFStringRef input;
    const char *expected;
  } cases[] = {
      {"absent", nullptr, nullptr},
      {"empty", CFSTR(""), nullptr},
      {"ASCII", CFSTR("Beach"), "Beach"},
      {"non-ASCII", CFSTR("Stra\xc3\x9f" "e \xe6\x97\xa5 \xf0\x9f\x8c\x8a"),
       "Stra\xc3\x9f" "e \xe6\x97\xa5 \xf0\x9f\x8c\x8a"},
      {"unpaired surrogate", surrogate.get(), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *text = GetCStringFromCFString(c.input);
    if (c.expected == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.expected);
    }
    // The caller owns the returned text. Rows that expect nothing pass null here, which free
    // accepts.
    free(text);
  }
}

TEST_F(AKeywordAttribute, PathOfAReferenceIsTheItemsAbsolutePath) {
  const std::string path = file("Strand \xc3\xa9t\xc3\xa9.jpg");
  char *resolved = GetPathOfFSRef(refFor(path));
  ASSERT_NE(resolved, nullptr);
  // Compared with the canonical path and not with `path`, which may itself lead through a link.
  // With a null buffer realpath allocates its result, so both strings are freed here.
  char *canonical = realpath(path.c_str(), nullptr);
  EXPECT_STREQ(resolved, canonical);
  free(canonical);
  free(resolved);
}

}  // namespace
}  // namespace qz::test
