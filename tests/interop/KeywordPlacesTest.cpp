// Keywords written to and read from embedded XMP and IPTC, sidecars and
// user.xdg.tags, on real files that ImageMagick and exiftool make, checked
// with exiftool, identify, getfattr and the getxattr system call.

#include "InteropFixture.h"
#include "corefoundation/CFRef.h"
#include "interop/KeywordInterop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::TempDir;
using Strings = std::vector<std::string>;

// Places are single bits that can be combined, so this mask serves two ways: as the places asked
// for, and as the expected value of sidecarInstead when both embedded places gave way to a
// sidecar.
constexpr unsigned kInFile = kQZKeywordPlaceXMP | kQZKeywordPlaceIPTC;

// One call of the library with its report turned into plain values.
struct Outcome {
  // Starts as an error so that a place the report does not mention keeps
  // kQZKeywordResultBadArgument and empty lists. A test that expects kQZKeywordResultOK there
  // fails instead of passing on a default.
  QZKeywordResult result = kQZKeywordResultBadArgument;
  std::string message;
  unsigned sidecarInstead = 0;
  struct Place {
    QZKeywordResult result = kQZKeywordResultBadArgument;
    int error = 0;
    Strings keywords, added, removed, refused, kept;
    bool changed = false;
  };
  // Indexed by bit position, not by the order of the report: the place with the value 1u << 2 is
  // at places[2], wherever the library listed it.
  Place places[kQZKeywordPlaceCount];
  // Takes exactly one place bit. A combined mask such as kInFile equals no single bit and falls
  // through to the first slot, so ask for the embedded places one at a time.
  const Place &at(unsigned bit) const {
    for (unsigned i = 0; i < kQZKeywordPlaceCount; ++i) {
      if (bit == (1u << i)) {
        return places[i];
      }
    }
    return places[0];
  }
};

// Copies the report into plain values and then releases it, so a report can go through here once
// and its pointers must not be used afterwards. It goes by report.count rather than by the places
// asked for, because the library may add an entry of its own, such as the sidecar that stands in
// for an embedded place.
Outcome outcomeOf(QZKeywordReport &report) {
  Outcome out;
  out.result = report.result;
  // The message may be null, and a std::string cannot be built from a null pointer, so null
  // becomes the empty string.
  out.message = report.message != nullptr ? report.message : "";
  out.sidecarInstead = report.sidecarInstead;
  for (unsigned i = 0; i < report.count; ++i) {
    const auto &p = report.places[i];
    for (unsigned b = 0; b < kQZKeywordPlaceCount; ++b) {
      if (p.place == (1u << b)) {
        auto &o = out.places[b];
        o.result = p.result;
        o.error = p.errorNumber;
        o.keywords = qz::stringsOf(p.keywords);
        o.added = qz::stringsOf(p.added);
        o.removed = qz::stringsOf(p.removed);
        o.refused = qz::stringsOf(p.refused);
        o.kept = qz::stringsOf(p.kept);
        o.changed = p.changed;
      }
    }
  }
  // Last on purpose: the message and the keyword arrays are read from the report above, and what
  // is returned holds copies of them.
  QZReleaseKeywordReport(&report);
  return out;
}

// The create call hands over one reference, which adopt passes to the returned CFRef. The array's
// callbacks retain what is appended, so the temporary string from makeString may go at the end of
// its statement. No keywords give an empty array, not null.
qz::CFRef<CFArrayRef> arrayOf(const Strings &keywords) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto &k : keywords) {
    CFArrayAppendValue(array, qz::makeString(k).get());
  }
  return qz::adopt(static_cast<CFArrayRef>(array));
}

// Makes one call with a fresh report and returns its plain copy; the options default to a union
// without a dry run. The temporary array lives until the end of the full expression, so the
// pointer from get() is valid for the whole call. Tests take the result from the report, since the
// call's own return value is not looked at.
Outcome write(const std::string &path, unsigned places, const Strings &keywords,
              unsigned options = 0) {
  QZKeywordReport report = QZMakeKeywordReport();
  QZWriteKeywordsToPlaces(path.c_str(), places, arrayOf(keywords).get(), options, &report);
  return outcomeOf(report);
}

Outcome read(const std::string &path, unsigned places) {
  QZKeywordReport report = QZMakeKeywordReport();
  QZReadKeywordsFromPlaces(path.c_str(), places, &report);
  return outcomeOf(report);
}

// EXPECT rather than ASSERT, because a fatal assertion can stand only in a function returning
// void. If stat fails, the test is marked as failed and the caller gets a zeroed struct.
struct stat statOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class KeywordPlaces : public ::testing::Test {
protected:
  // Support for user attributes depends on the file system, so it is checked on the very folder
  // the test's files will be made in.
  void SetUp() override { QZ_REQUIRE_USER_XATTRS(dir_.path()); }
  std::string image(const std::string &name) {
    const std::string path = dir_ / name;
    qz::test::makeImage(path);
    return path;
  }
  TempDir dir_{"interop"};
};

// --- every writable format, both ways ---

struct FormatCase {
  // The extension selects the format, and the two characters before it are cut off to name the
  // test, so a new case has to keep the "p." form.
  const char *name;
  // Whether the format takes IPTC as well as XMP. Where it does not, the test expects
  // kQZKeywordResultNotCarried although the XMP half is written.
  bool iptc;
};

class EachFormat : public KeywordPlaces, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EachFormat, WritesXMPAndIPTCThatExiftoolReadsAndKeepsThePixels) {
  const auto [name, iptc] = GetParam();
  const std::string path = image(name);
  const std::string pixels = qz::test::pixelSignature(path);
  // "a;b" holds the separator of the keyword attribute, yet the embedded places store each keyword
  // as an item of its own and must give it back whole. The others cover text beyond ASCII and a
  // space inside a keyword.
  const Strings keywords = {"Beach", "Zürich", "two words", "a;b"};

  const auto outcome = write(path, kInFile, keywords);
  // The overall result speaks for both places together: for WebP it is kQZKeywordResultNotCarried
  // because IPTC has nowhere to go, while XMP still reports its additions. That alone must not
  // bring a sidecar into being, as the checks below show.
  EXPECT_EQ(outcome.result, iptc ? kQZKeywordResultOK : kQZKeywordResultNotCarried)
      << outcome.message;
  EXPECT_EQ(outcome.sidecarInstead, 0u);
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).added, keywords);
  EXPECT_EQ(qz::test::subjectsOf(path), keywords);
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), iptc ? keywords : Strings{});
  EXPECT_EQ(qz::test::pixelSignature(path), pixels) << "the image data changed";
  EXPECT_EQ(::access((path + ".xmp").c_str(), F_OK), -1) << "no sidecar for a writable format";

  // Read back; then a union adds only what is missing (letter case and NFC
  // decide what matches).
  const auto back = read(path, kInFile);
  EXPECT_EQ(back.at(kQZKeywordPlaceXMP).keywords, keywords);
  if (iptc) {
    EXPECT_EQ(back.at(kQZKeywordPlaceIPTC).keywords, keywords);
  }
  // "BEACH" differs from the stored "Beach" in letter case, and the second keyword spells the ü as
  // u plus a combining diaeresis, so both are already there. Only "Sun" is added, at the end, and
  // the stored spellings stay as they were.
  const auto again = write(path, kInFile, {"BEACH", "Zu\xcc\x88rich", "Sun"});
  EXPECT_EQ(again.at(kQZKeywordPlaceXMP).added, Strings{"Sun"});
  Strings expected = keywords;
  expected.push_back("Sun");
  EXPECT_EQ(qz::test::subjectsOf(path), expected);
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), iptc ? expected : Strings{});
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat,
                         ::testing::Values(FormatCase{"p.jpg", true}, FormatCase{"p.tif", true},
                                           FormatCase{"p.png", true}, FormatCase{"p.webp", false}),
                         [](const auto &testInfo) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the dot has to go: "p.jpg" becomes "jpg". The names must
                           // also differ from one another.
                           return std::string(testInfo.param.name).substr(2);
                         });

// --- nothing else changes ---

TEST_F(KeywordPlaces, AWriteKeepsOtherMetadataOwnerModeTimesAndAttributes) {
  const std::string path = image("rich.jpg");
  qz::test::exiftoolWrite(path, {"-Artist=Ann Example", "-XMP-dc:Title=Harbour", "-IPTC:City=Kiel",
                                 "-Exif:Model=Camera 1", "-XMP-dc:Subject=Old"});
  qz::test::setRawXattr(path, "user.QZKeywords", "Beach;");
  qz::test::setRawXattr(path, "user.xdg.comment", "a comment");
  // The length is given because the value begins with a zero byte; built from the literal alone,
  // the string would be empty and the check for binary values would test nothing.
  qz::test::setRawXattr(path, "user.other", std::string("\0\1\2", 3));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time, and the checks below
  // compare the second. Its odd nanoseconds show up a write that restores whole seconds only. The
  // times are set after exiftool has run, since its rewriting of the file would move them.
  const struct timespec times[2] = {{1000000000, 5}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto before = qz::test::otherMetadata(path);
  const std::string pixels = qz::test::pixelSignature(path);
  const struct stat old = statOf(path);

  const auto outcome = write(path, kInFile, {"Beach"});
  ASSERT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;

  // A union keeps what is there and in its order: "Old" stays first and "Beach" is appended.
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Old", "Beach"}));
  EXPECT_EQ(qz::test::otherMetadata(path), before);
  EXPECT_EQ(qz::test::pixelSignature(path), pixels);
  const struct stat now = statOf(path);
  EXPECT_EQ(now.st_mode, old.st_mode);
  EXPECT_EQ(now.st_uid, old.st_uid);
  EXPECT_EQ(now.st_gid, old.st_gid);
  EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
  EXPECT_EQ(qz::test::rawXattr(path, "user.QZKeywords"), "Beach;");
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.comment"), "a comment");
  EXPECT_EQ(qz::test::rawXattr(path, "user.other"), std::string("\0\1\2", 3));
  // No temporary left beside it.
  const auto listing = qz::test::mustRun({"ls", "-A", dir_.path()}).out;
  // ls -A lists names that begin with a dot too, so a hidden temporary left behind would make this
  // comparison fail.
  EXPECT_EQ(listing, "rich.jpg\n");
}

TEST_F(KeywordPlaces, AWriteThatChangesNothingLeavesTheFileAsItWas) {
  const std::string path = image("same.png");
  ASSERT_EQ(write(path, kInFile, {"A"}).result, kQZKeywordResultOK);
  const std::string bytes = qz::test::readFile(path);
  const struct stat old = statOf(path);
  // "a" matches the stored "A", so there is nothing to add. An in-file write puts a new file in
  // the old one's place, so the unchanged inode number below proves more than equal bytes do: no
  // rewrite took place at all.
  const auto outcome = write(path, kInFile, {"a"});
  EXPECT_FALSE(outcome.at(kQZKeywordPlaceXMP).changed);
  EXPECT_EQ(qz::test::readFile(path), bytes);
  EXPECT_EQ(statOf(path).st_ino, old.st_ino) << "not rewritten";
}

TEST_F(KeywordPlaces, ADryRunReportsTheChangesAndWritesNothing) {
  const std::string path = image("dry.jpg");
  const std::string bytes = qz::test::readFile(path);
  // The sidecar is asked for by name here, next to the three other places, so a dry run has to
  // report a file it would create as changed, and still not create it.
  const auto outcome = write(path, kInFile | kQZKeywordPlaceXDGTags | kQZKeywordPlaceSidecar,
                             {"New"}, kQZKeywordWriteDryRun);
  EXPECT_EQ(outcome.result, kQZKeywordResultOK);
  for (const unsigned place :
       {kQZKeywordPlaceXMP, kQZKeywordPlaceIPTC, kQZKeywordPlaceXDGTags, kQZKeywordPlaceSidecar}) {
    EXPECT_TRUE(outcome.at(place).changed) << place;
    EXPECT_EQ(outcome.at(place).added, Strings{"New"}) << place;
  }
  EXPECT_EQ(qz::test::readFile(path), bytes);
  // nullopt means that the attribute does not exist, which is more than its being empty.
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), std::nullopt);
  EXPECT_EQ(::access((path + ".xmp").c_str(), F_OK), -1);
}

TEST_F(KeywordPlaces, ReplaceLeavesExactlyTheKeywordsGiven) {
  const std::string path = image("r.jpg");
  qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=Old", "-XMP-dc:Subject=Keep",
                                 "-IPTC:Keywords=Old", "-IPTC:Keywords=Keep"});
  // The tag is "keep" in small letters while the keyword given is "Keep". They match, so it counts
  // as the same keyword, but after a replace the place holds the spelling given: "Old,keep"
  // becomes "Keep,New".
  qz::test::setRawXattr(path, "user.xdg.tags", "Old,keep");
  const auto outcome =
      write(path, kInFile | kQZKeywordPlaceXDGTags, {"Keep", "New"}, kQZKeywordWriteReplace);
  ASSERT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).removed, Strings{"Old"});
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).added, Strings{"New"});
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Keep", "New"}));
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"Keep", "New"}));
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), "Keep,New");
}

// Replace takes away only what the keyword attribute could have carried:
// a keyword holding ";" stays (reported kept), and so does one a place
// holds though it would not take it anew (IPTC beyond 64 bytes).
TEST_F(KeywordPlaces, ReplaceKeepsWhatTheAttributeCannotStoreOrAPlaceWouldNotTakeAnew) {
  const std::string path = image("keep.jpg");
  // 70 bytes, over the 64 that IPTC takes for a new keyword. The file holds it in IPTC beforehand
  // and it is among the keywords given, so it must neither be refused nor removed. XMP does not
  // hold it yet and takes it as new.
  const std::string longKeyword(70, 'L');
  qz::test::exiftoolWrite(path, {"-m", "-XMP-dc:Subject=a;b", "-XMP-dc:Subject=Old",
                                 "-IPTC:Keywords=" + longKeyword, "-IPTC:Keywords=c;d"});
  // Tags are separated by commas alone, so this is two tags, "x;y" and "Old". The first cannot be
  // stored in the keyword attribute and is kept, the second goes.
  qz::test::setRawXattr(path, "user.xdg.tags", "x;y,Old");
  const auto outcome =
      write(path, kInFile | kQZKeywordPlaceXDGTags, {"New", longKeyword}, kQZKeywordWriteReplace);
  ASSERT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).kept, Strings{"a;b"});
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).removed, Strings{"Old"});
  EXPECT_EQ(outcome.at(kQZKeywordPlaceIPTC).kept, Strings{"c;d"});
  EXPECT_EQ(outcome.at(kQZKeywordPlaceIPTC).refused, Strings{});
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXDGTags).kept, Strings{"x;y"});
  // The keywords given come first, in their order, and the kept ones follow. IPTC goes from the
  // long keyword and "c;d" to "New", the long keyword, "c;d".
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"New", longKeyword, "a;b"}));
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"New", longKeyword, "c;d"}));
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), "New," + longKeyword + ",x;y");
}

// --- what a place cannot hold ---

TEST_F(KeywordPlaces, IPTCTakesNoKeywordBeyond64BytesAndDeclaresUTF8) {
  const std::string path = image("long.jpg");
  const std::string exactly64(64, 'x');
  // 63 letters and an é, which takes two bytes in UTF-8: 64 characters but 65 bytes. It would pass
  // a limit counted in characters, so its refusal shows that bytes are counted.
  const std::string longer = std::string(63, 'y') + "é";  // 65 bytes
  const auto outcome = write(path, kInFile, {exactly64, longer, "Café"});
  // A refused keyword does not make the write fail: the result stays kQZKeywordResultOK and the
  // refusal is told in the place's own list. XMP has no such limit and takes all three.
  ASSERT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;
  EXPECT_EQ(outcome.at(kQZKeywordPlaceIPTC).refused, Strings{longer});
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{exactly64, "Café"}));
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{exactly64, longer, "Café"}));
  // Without this declaration a reader cannot tell that the bytes of "Café" are UTF-8 and not an
  // older character set.
  const auto charset = qz::test::exiftoolRead(path, {"-IPTC:CodedCharacterSet"});
  EXPECT_EQ(charset.value("CodedCharacterSet", ""), "UTF8");
}

TEST_F(KeywordPlaces, XDGTagsAreJoinedByCommasAndRefuseKeywordsHoldingOne) {
  // A text file is enough, as this place is an attribute of the file and asks nothing of its
  // content.
  const std::string path = dir_.makeFile("notes.txt", "not an image");
  const auto outcome = write(path, kQZKeywordPlaceXDGTags, {"Beach", "Rock, Pop", "Sun"});
  ASSERT_EQ(outcome.result, kQZKeywordResultOK);
  // Stored as it is, "Rock, Pop" would be read back as the two tags "Rock" and "Pop", so it is
  // refused and the others are written.
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXDGTags).refused, Strings{"Rock, Pop"});
  const auto shown = qz::test::mustRun({"getfattr", "--only-values", "-n", "user.xdg.tags", path});
  EXPECT_EQ(shown.out, "Beach,Sun");
  EXPECT_EQ(read(path, kQZKeywordPlaceXDGTags).at(kQZKeywordPlaceXDGTags).keywords,
            (Strings{"Beach", "Sun"}));
}

// --- sidecars ---

TEST_F(KeywordPlaces, ARawFileIsNeverWrittenIntoAndGetsASidecar) {
  // A TIFF-structured file named as a raw format, as DNG and NEF are.
  const std::string tiff = image("raw.tif");
  const std::string path = dir_ / "IMG_1.dng";
  // The bytes are those of a TIFF, a format that is written into under its own name, so it is the
  // raw file's extension that must hold the write back.
  ASSERT_EQ(::rename(tiff.c_str(), path.c_str()), 0);
  const std::string bytes = qz::test::readFile(path);

  const auto outcome = write(path, kInFile, {"Beach", "Sun"});
  ASSERT_EQ(outcome.result, kQZKeywordResultNotCarried) << outcome.message;
  // The mask names the places that gave way. The sidecar was not asked for, yet it has an entry of
  // its own in the report with what was added to it.
  EXPECT_EQ(outcome.sidecarInstead, kInFile);
  EXPECT_EQ(outcome.at(kQZKeywordPlaceSidecar).added, (Strings{"Beach", "Sun"}));
  EXPECT_EQ(qz::test::readFile(path), bytes) << "the raw file itself changed";
  EXPECT_EQ(qz::test::subjectsOf(path + ".xmp"), (Strings{"Beach", "Sun"}));
  EXPECT_EQ(read(path, kQZKeywordPlaceSidecar).at(kQZKeywordPlaceSidecar).keywords,
            (Strings{"Beach", "Sun"}));
}

// IMG_2.xmp is IMG_2.jpg's (the only file of that stem): both names are its
// sidecars, read and written.
TEST_F(KeywordPlaces, SidecarsKeepTheirOtherPropertiesAndBothNamesAreReadAndWritten) {
  const std::string path = image("IMG_2.jpg");
  const std::string own = path + ".xmp";
  qz::test::mustRun(
      {"exiftool", "-q", "-o", own, "-XMP-dc:Title=Harbour", "-XMP-dc:Subject=FromOwn", path});
  qz::test::mustRun({"exiftool", "-q", "-o", dir_ / "IMG_2.xmp", "-XMP-dc:Subject=FromShort",
                     "-XMP-dc:Subject=fromown", path});
  // The sidecar with the full name is read first, then the short one. "fromown" in the second
  // matches "FromOwn" from the first and is dropped, so the first spelling met is the one
  // reported.
  EXPECT_EQ(read(path, kQZKeywordPlaceSidecar).at(kQZKeywordPlaceSidecar).keywords,
            (Strings{"FromOwn", "FromShort"}));

  ASSERT_EQ(write(path, kQZKeywordPlaceSidecar, {"Added"}).result, kQZKeywordResultOK);
  // Each sidecar is brought up to date by itself: both gain "Added", but the short one keeps its
  // own "fromown" and gets neither the other's keywords nor its title.
  EXPECT_EQ(qz::test::subjectsOf(own), (Strings{"FromOwn", "Added"}));
  EXPECT_EQ(qz::test::exiftoolRead(own, {"-XMP-dc:Title"}).value("Title", ""), "Harbour");
  EXPECT_EQ(qz::test::subjectsOf(dir_ / "IMG_2.xmp"), (Strings{"FromShort", "fromown", "Added"}));
  EXPECT_EQ(qz::test::exiftoolRead(dir_ / "IMG_2.xmp", {"-XMP-dc:Title"}).value("Title", ""), "");
}

// What getfacl and getcap print for the file, read independently.
std::string aclAndCapabilities(const std::string &path) {
  // -c leaves out the header and -n prints numeric ids. The caller looks for "user:" followed by a
  // number, and this also works for a user id that has no name on the machine.
  const auto acl = qz::test::runCommand({"getfacl", "-cn", path});
  const auto caps = qz::test::runCommand({"getcap", path});
  EXPECT_EQ(acl.exitCode, 0) << "getfacl (acl) is needed: " << acl.err;
  EXPECT_EQ(caps.exitCode, 0) << "getcap (libcap2-bin) is needed: " << caps.err;
  return acl.out + "|" + caps.out;
}

// An in-file write gives the new file the old one's ACL and capabilities
// (system.posix_acl_access, security.capability), by root and, for an ACL,
// by the file's owner; setting capabilities needs root.
TEST_F(KeywordPlaces, AnInFileWriteKeepsACLsAndCapabilities) {
  ASSERT_EQ(::geteuid(), 0u) << "capabilities can be set only by root: run the suite as root";
  // An in-file write makes a new file beside the old one, so the unprivileged owner needs the
  // right to create files in this folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string other = std::to_string(qz::test::unprivilegedUid() + 1);
  const struct {
    const char *name;
    bool capability;
    bool byOwner;
  } cases[] = {
      {"ACL and capability, by root", true, false},
      {"ACL, by the owner", false, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = image("acl" + std::to_string(n++) + ".jpg");
    if (c.byOwner) {
      ASSERT_EQ(::chown(path.c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()), 0);
    }
    ASSERT_EQ(qz::test::runCommand({"setfacl", "-m", "u:" + other + ":rw,g::r", path}).exitCode, 0)
        << "setfacl (acl) is needed";
    if (c.capability) {
      ASSERT_EQ(qz::test::runCommand({"setcap", "cap_net_raw+ep", path}).exitCode, 0)
          << "setcap (libcap2-bin) is needed";
    }
    const std::string before = aclAndCapabilities(path);
    // Both are checked before the write, so that the comparison at the end cannot pass merely
    // because neither the ACL nor the capability was ever set.
    ASSERT_NE(before.find("user:" + other + ":rw-"), std::string::npos) << before;
    ASSERT_EQ(before.find("cap_net_raw") != std::string::npos, c.capability) << before;
    const ino_t inode = statOf(path).st_ino;
    const auto writeIt = [&] { return write(path, kInFile, {"Beach"}).result; };
    if (c.byOwner) {
      EXPECT_EQ(qz::test::runUnprivileged([&] { return static_cast<int>(writeIt()); }),
                kQZKeywordResultOK);
    } else {
      EXPECT_EQ(writeIt(), kQZKeywordResultOK);
    }
    // A new inode shows that the file was really replaced. The ACL and capabilities found on it
    // were therefore carried over, not just left alone by writing in place.
    EXPECT_NE(statOf(path).st_ino, inode) << "not rewritten";
    EXPECT_EQ(qz::test::subjectsOf(path), Strings{"Beach"});
    EXPECT_EQ(aclAndCapabilities(path), before);
  }
}

// Without the right to write the file (or the folder), nothing is written:
// the write says why and the file stays as it was. So too for a file whose
// set-group-id bit its owner could not give the new file (a group the
// owner is not in): refused rather than written with less.
TEST_F(KeywordPlaces, AWriteWithoutPermissionIsRefusedAndChangesNothing) {
  // The folder is open to everyone, so in the first two cases it is the file's own mode that
  // forbids the write. The locked folder is the opposite case: the user may write the file but
  // cannot create a new one beside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string lockedFolder = dir_.makeDir("locked");
  ASSERT_EQ(::chmod(lockedFolder.c_str(), 0755), 0);  // root's, not writable by the user
  const unsigned user = qz::test::unprivilegedUid();
  const unsigned group = qz::test::unprivilegedGid();
  const struct {
    std::string path;
    unsigned uid, gid;
    mode_t mode;
    int error;
  } cases[] = {
      {dir_ / "read-only.jpg", user, group, 0444, EACCES},
      {dir_ / "root's.jpg", 0, 0, 0644, EACCES},
      {lockedFolder + "/in-locked.jpg", user, group, 0644, EACCES},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    qz::test::makeImage(c.path);
    ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    const std::string bytes = qz::test::readFile(c.path);
    const int status = qz::test::runUnprivileged([&] {
      const auto outcome = write(c.path, kInFile, {"Beach"});
      const auto &xmp = outcome.at(kQZKeywordPlaceXMP);
      // Packs the outcome into one number: the error number if XMP failed with a system error and
      // reports no change, otherwise -1, which matches none of the expected errors.
      return xmp.result == kQZKeywordResultSystemError && !xmp.changed ? xmp.error : -1;
    });
    EXPECT_EQ(status, c.error);
    EXPECT_EQ(qz::test::readFile(c.path), bytes);
    EXPECT_EQ(statOf(c.path).st_mode & 07777, c.mode);
  }
  EXPECT_EQ(qz::test::mustRun({"ls", "-A", lockedFolder}).out, "in-locked.jpg\n");
  // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that from counting as
  // a failed command.
  EXPECT_EQ(
      qz::test::mustRun({"sh", "-c", "ls -A '" + dir_.path() + "' | grep -c qztmp || true"}).out,
      "0\n");
}

// A writer into a folder removes the temporaries that writers killed in it
// left (those of our naming whose process is gone), and nothing else.
TEST_F(KeywordPlaces, AWriteRemovesTemporariesOfWritersThatAreGone) {
  const std::string path = image("photo.jpg");
  // Gives a process id that is known to have ended. The child leaves by _exit so that it runs none
  // of the test program's exit handlers, and the waitpid below is needed because a child that has
  // not been waited for still occupies its id.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  // The form is a dot, the file's name, ".qztmp.", the writer's process id, a dot and eight
  // characters. The second name belongs to another image: the clearing covers the folder, not just
  // the file being written.
  const Strings stale = {".photo.jpg.qztmp." + dead + ".k0ftwc76",
                         ".other.png.qztmp." + dead + ".abcdefgh"};
  // Each name misses one condition: the process still runs, the id is not a number, the leading
  // dot is absent, or the name has nothing to do with temporaries.
  const Strings kept = {".photo.jpg.qztmp." + live + ".abcdefgh", ".photo.jpg.qztmp.x.abcdefgh",
                        "photo.jpg.qztmp." + dead + ".abcdefgh", ".notes.txt"};
  for (const auto &name : stale) {
    dir_.makeFile(name, "partial");
  }
  for (const auto &name : kept) {
    dir_.makeFile(name, "keep");
  }
  // In a fresh process: each process looks through a folder once a while.
  EXPECT_EQ(qz::test::runInChild(
                [&] { return static_cast<int>(write(path, kInFile, {"Beach"}).result); }, false),
            kQZKeywordResultOK);
  EXPECT_EQ(qz::test::subjectsOf(path), Strings{"Beach"});
  Strings expected = kept;
  expected.push_back("photo.jpg");
  // The order in which a directory is iterated is not specified, so both lists are sorted before
  // they are compared.
  std::sort(expected.begin(), expected.end());
  Strings left;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

// --- writes in a batch ---

// Each write of a batch lands whole once committed; a file another program
// changes between its addition and the commit (its content, or only an
// attribute) is not replaced and says so, and a file that cannot be
// written fails alone.
TEST_F(KeywordPlaces, ABatchWritesEachFileButNoneChangedMeanwhile) {
  struct Case {
    const char *name;
    // What another program does to the file between its addition and the commit; null when nothing
    // happens to it.
    void (*meanwhile)(const std::string &path);
    bool written;
  };
  // The order matters: the checks after the loop pick the rewritten, attribute and damaged files
  // by their indexes 1, 2 and 3.
  const Case cases[] = {
      {"first.jpg", nullptr, true},
      {"rewritten.jpg",
       [](const std::string &path) { qz::test::exiftoolWrite(path, {"-Artist=Someone"}); }, false},
      {"attribute.jpg",
       [](const std::string &path) { qz::test::setRawXattr(path, "user.note", "mine"); }, false},
      {"damaged.jpg", nullptr, false},
      {"last.png", nullptr, true},
  };
  std::vector<std::string> paths;
  std::vector<std::string> before;
  for (const auto &c : cases) {
    paths.push_back(image(c.name));
    // Taken while the image is still whole, so before the damaged one is cut in half.
    before.push_back(qz::test::pixelSignature(paths.back()));
    if (std::string(c.name) == "damaged.jpg") {
      const std::string whole = qz::test::readFile(paths.back());
      qz::test::writeFile(paths.back(), whole.substr(0, whole.size() / 2));
    }
  }
  const std::string damagedBytes = qz::test::readFile(paths[3]);

  QZKeywordWriteBatch *batch = QZCreateKeywordWriteBatch();
  ASSERT_NE(batch, nullptr);
  // Made at full size before the first addition. The batch is given the address of each report and
  // fills in results as late as the commit, so the vector must not grow, and thereby move them,
  // until then.
  std::vector<QZKeywordReport> reports(paths.size(), QZMakeKeywordReport());
  for (size_t i = 0; i < paths.size(); ++i) {
    // The addition succeeds even for the damaged file: its failure shows in its own report and
    // does not hold up the rest of the batch.
    ASSERT_EQ(QZAddKeywordWriteToBatch(batch, paths[i].c_str(), kInFile | kQZKeywordPlaceXDGTags,
                                       arrayOf({"Beach"}).get(), 0, &reports[i]),
              kQZKeywordResultOK);
  }
  // Runs once all files are in the batch and before the commit, so these changes fall between the
  // reading of a file and its replacement.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (cases[i].meanwhile != nullptr) {
      cases[i].meanwhile(paths[i]);
    }
  }
  QZCommitKeywordWriteBatch(batch);
  // The reports belong to the caller and are read after the batch is gone.
  QZReleaseKeywordWriteBatch(batch);

  std::vector<Outcome> outcomes;
  for (auto &report : reports) {
    outcomes.push_back(outcomeOf(report));
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto &xmp = outcomes[i].at(kQZKeywordPlaceXMP);
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(xmp.changed, cases[i].written);
    EXPECT_EQ(qz::test::subjectsOf(paths[i]).empty(), !cases[i].written);
    if (cases[i].written) {
      EXPECT_EQ(qz::test::iptcKeywordsOf(paths[i]), Strings{"Beach"});
      EXPECT_EQ(qz::test::pixelSignature(paths[i]), before[i]);
      // Written after the file was replaced: on the new file.
      EXPECT_EQ(qz::test::rawXattr(paths[i], "user.xdg.tags"), "Beach");
    } else if (cases[i].meanwhile != nullptr) {
      EXPECT_EQ(xmp.result, kQZKeywordResultSystemError);
      // ESTALE tells this case from a lack of permission or a damaged file. The damaged file has
      // no change made meanwhile, so it skips this branch and is checked by index below.
      EXPECT_EQ(xmp.error, ESTALE);
    }
  }
  EXPECT_EQ(qz::test::exiftoolRead(paths[1], {"-Artist"})["Artist"], "Someone");
  EXPECT_EQ(qz::test::rawXattr(paths[2], "user.note"), "mine");
  EXPECT_EQ(outcomes[3].at(kQZKeywordPlaceXMP).result, kQZKeywordResultUnparsable);
  EXPECT_EQ(qz::test::readFile(paths[3]), damagedBytes);
  EXPECT_EQ(
      qz::test::mustRun({"sh", "-c", "ls -A '" + dir_.path() + "' | grep -c qztmp || true"}).out,
      "0\n");
}

// A batch released before its commit changes nothing and leaves nothing;
// a file added twice is read the second time as the first write left it.
TEST_F(KeywordPlaces, ABatchDroppedChangesNothingAndAFileAddedTwiceGetsBoth) {
  const std::string dropped = image("dropped.jpg");
  const std::string twice = image("twice.jpg");
  const std::string bytes = qz::test::readFile(dropped);
  QZKeywordWriteBatch *batch = QZCreateKeywordWriteBatch();
  ASSERT_NE(batch, nullptr);
  QZKeywordReport report = QZMakeKeywordReport();
  QZAddKeywordWriteToBatch(batch, dropped.c_str(), kInFile, arrayOf({"Beach"}).get(), 0, &report);
  QZReleaseKeywordWriteBatch(batch);
  EXPECT_EQ(qz::test::readFile(dropped), bytes);
  EXPECT_EQ(qz::test::mustRun({"ls", "-A", dir_.path()}).out, "dropped.jpg\ntwice.jpg\n");

  batch = QZCreateKeywordWriteBatch();
  QZKeywordReport first = QZMakeKeywordReport();
  QZKeywordReport second = QZMakeKeywordReport();
  QZAddKeywordWriteToBatch(batch, twice.c_str(), kInFile, arrayOf({"Beach"}).get(), 0, &first);
  // The first write is not committed explicitly before this addition, but the second report must
  // already see its result, or the later write would lose "Beach".
  QZAddKeywordWriteToBatch(batch, twice.c_str(), kInFile, arrayOf({"Sun"}).get(), 0, &second);
  QZCommitKeywordWriteBatch(batch);
  QZReleaseKeywordWriteBatch(batch);
  EXPECT_EQ(outcomeOf(first).result, kQZKeywordResultOK);
  // In the report of a write, keywords is what the place held before it: "Beach" from the first
  // write, without the "Sun" now being added.
  EXPECT_EQ(outcomeOf(second).at(kQZKeywordPlaceXMP).keywords, Strings{"Beach"});
  EXPECT_EQ(qz::test::subjectsOf(twice), (Strings{"Beach", "Sun"}));
}

// A file the user may write but whose owner or group a rewritten file could
// not keep (a group the user is not in, set-group-id or not; another
// user's group-writable file) is not written into: its keywords go to the
// sidecar, and the places say why; a dry run says the same.
TEST_F(KeywordPlaces, AFileWhoseOwnerOrGroupCannotBeKeptGetsASidecar) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const unsigned user = qz::test::unprivilegedUid();
  const unsigned group = qz::test::unprivilegedGid();
  // The cases use group 0 as one the user is not in, which would not hold if the user's own group
  // were 0.
  ASSERT_NE(group, 0U);
  const struct {
    std::string path;
    unsigned uid, gid;
    mode_t mode;
    const char *why;
  } cases[] = {
      {dir_ / "group.jpg", user, 0, 0664, "its group root could not be kept"},
      {dir_ / "setgid.jpg", user, 0, 02664, "its group root could not be kept"},
      {dir_ / "others.jpg", 0, group, 0666, "it belongs to another user"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    qz::test::makeImage(c.path);
    ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    const std::string bytes = qz::test::readFile(c.path);
    const int status = qz::test::runUnprivileged([&] {
      // The dry run has to come first. After the real write the sidecar holds "Beach" already, and
      // a dry run would no longer report it as changed.
      for (const unsigned options : {unsigned{kQZKeywordWriteDryRun}, 0u}) {
        QZKeywordReport report = QZMakeKeywordReport();
        QZWriteKeywordsToPlaces(c.path.c_str(), kInFile, arrayOf({"Beach"}).get(), options,
                                &report);
        const std::string why = report.places[0].message != nullptr ? report.places[0].message : "";
        // Three entries for two places asked for: the embedded ones come first and give the
        // reason, and the sidecar the library chose by itself is last. The text of the reason is
        // copied above, so the report can be released before either return.
        const bool ok = report.result == kQZKeywordResultNotCarried &&
                        report.sidecarInstead == kInFile && report.count == 3 &&
                        report.places[2].place == kQZKeywordPlaceSidecar &&
                        report.places[2].changed && why.find(c.why) != std::string::npos;
        QZReleaseKeywordReport(&report);
        if (!ok) {
          return 1;
        }
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qz::test::readFile(c.path), bytes);
    EXPECT_EQ(statOf(c.path).st_mode & 07777, c.mode);
    EXPECT_EQ(qz::test::subjectsOf(c.path + ".xmp"), Strings{"Beach"});
  }
}

TEST_F(KeywordPlaces, AFileWithSeveralHardLinksKeepsThemAndGetsASidecar) {
  const std::string path = image("linked.jpg");
  const std::string other = dir_ / "other-name.jpg";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const std::string bytes = qz::test::readFile(path);
  // Replacing the file would give this name a new inode and leave the other name with the old
  // content, so the keywords go to a sidecar and both names still lead to the same inode.
  const auto outcome = write(path, kInFile, {"Beach"});
  EXPECT_EQ(outcome.sidecarInstead, kInFile);
  EXPECT_EQ(qz::test::readFile(path), bytes);
  EXPECT_EQ(statOf(path).st_ino, statOf(other).st_ino);
  EXPECT_EQ(qz::test::subjectsOf(path + ".xmp"), Strings{"Beach"});
}

TEST_F(KeywordPlaces, ASymbolicLinkStaysAndTheFileItLeadsToIsWritten) {
  const std::string path = image("target.jpg");
  const std::string link = dir_ / "link.jpg";
  ASSERT_EQ(::symlink("target.jpg", link.c_str()), 0);
  ASSERT_EQ(write(link, kInFile, {"Beach"}).result, kQZKeywordResultOK);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A new file put in place under the
  // link's name would have turned the link into a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qz::test::subjectsOf(path), Strings{"Beach"});
}

// --- reading what other programs wrote ---

TEST_F(KeywordPlaces, ReadsKeywordsThatExiftoolWrote) {
  const std::string path = image("tagged.jpg");
  // Each repeated assignment adds one item to the list, so the file really holds both "beach" and
  // "BEACH" and it is the reading that has to merge them.
  qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=Ünïcode", "-XMP-dc:Subject=with space",
                                 "-XMP-dc:Subject=semi;colon", "-XMP-dc:Subject=beach",
                                 "-XMP-dc:Subject=BEACH", "-IPTC:Keywords=Straße",
                                 "-IPTC:Keywords=beach"});
  const auto outcome = read(path, kInFile);
  ASSERT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;
  // A place is read as holding each keyword once: "BEACH" is "beach".
  EXPECT_EQ(outcome.at(kQZKeywordPlaceXMP).keywords,
            (Strings{"Ünïcode", "with space", "semi;colon", "beach"}));
  EXPECT_EQ(outcome.at(kQZKeywordPlaceIPTC).keywords, (Strings{"Straße", "beach"}));
}

TEST_F(KeywordPlaces, LegacyIPTCTextIsReadAsLatin1AndMovedToUTF8OnWrite) {
  const std::string path = image("legacy.jpg");
  // exiftool writes IPTC in Latin-1 without a character-set declaration.
  qz::test::exiftoolWrite(path,
                          {"-charset", "iptc=Latin", "-IPTC:Keywords=Café", "-IPTC:City=Köln"});
  EXPECT_EQ(read(path, kQZKeywordPlaceIPTC).at(kQZKeywordPlaceIPTC).keywords, Strings{"Café"});
  ASSERT_EQ(write(path, kQZKeywordPlaceIPTC, {"Sun"}).result, kQZKeywordResultOK);
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"Café", "Sun"}));
  // The character-set declaration covers the whole record, so the write must convert the city as
  // well as the keywords. Left in Latin-1 under a UTF-8 declaration, its ö would become
  // unreadable.
  EXPECT_EQ(qz::test::exiftoolRead(path, {"-IPTC:City"}).value("City", ""), "Köln");
}

// --- damaged files ---

TEST_F(KeywordPlaces, ADamagedFileIsReportedAndNothingIsWrittenAnywhere) {
  const std::string good = qz::test::readFile(image("good.jpg"));
  struct Case {
    const char *name;
    std::string bytes;
  };
  // Each keeps the beginning of a real image, so it is taken for one and then fails to parse. That
  // is why the result is kQZKeywordResultUnparsable and not the kQZKeywordResultNotCarried that
  // plain text gives.
  const Case cases[] = {
      {"truncated.jpg", good.substr(0, good.size() * 2 / 3)},
      {"garbage.jpg", good.substr(0, 20) + std::string(400, '\x5a')},
      {"garbage.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01')},
  };
  for (const auto &c : cases) {
    const std::string path = dir_.makeFile(c.name, c.bytes);
    // The tags could be stored whatever the content is, and a sidecar could be made, but the
    // damage stops the whole write: neither may appear.
    const auto outcome = write(path, kInFile | kQZKeywordPlaceXDGTags, {"Beach"});
    EXPECT_EQ(outcome.result, kQZKeywordResultUnparsable) << c.name;
    EXPECT_FALSE(outcome.message.empty()) << c.name;
    EXPECT_EQ(qz::test::readFile(path), c.bytes) << c.name;
    EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), std::nullopt) << c.name;
    EXPECT_EQ(::access((path + ".xmp").c_str(), F_OK), -1) << c.name;
    EXPECT_EQ(read(path, kInFile).result, kQZKeywordResultUnparsable) << c.name;
  }
}

TEST_F(KeywordPlaces, AFileThatIsNotAnImageCarriesNoEmbeddedKeywords) {
  const std::string path = dir_.makeFile("plain.txt", "hello");
  const auto outcome = write(path, kInFile, {"Beach"});
  EXPECT_EQ(outcome.result, kQZKeywordResultNotCarried);
  EXPECT_EQ(qz::test::readFile(path), "hello");
  // Unlike a raw file, a file that is not an image gets no sidecar in place of the embedded
  // keywords.
  EXPECT_EQ(::access((path + ".xmp").c_str(), F_OK), -1);
}

TEST_F(KeywordPlaces, AttributeIsReadWithoutWritingAndOnlyTheHandlerWritesIt) {
  const std::string path = image("attr.jpg");
  qz::test::setRawXattr(path, "user.QZKeywords", "Beach;Sun;");
  const struct stat old = statOf(path);
  EXPECT_EQ(read(path, kQZKeywordPlaceAttribute).at(kQZKeywordPlaceAttribute).keywords,
            (Strings{"Beach", "Sun"}));
  // Setting an attribute moves the status change time and leaves the modification time alone, so
  // only the former can show that reading wrote something.
  EXPECT_EQ(statOf(path).st_ctim.tv_nsec, old.st_ctim.tv_nsec) << "reading changed the file";
  EXPECT_EQ(write(path, kQZKeywordPlaceAttribute, {"X"}).result, kQZKeywordResultBadArgument);
  // The literal is split because a hexadecimal escape takes in all hex digits after it, and "B",
  // "a" and "d" are such digits. The byte 0xff cannot occur in UTF-8, and it makes the whole value
  // unparsable, the good keyword before it included.
  qz::test::setRawXattr(path, "user.QZKeywords",
                        "Good;\xff"
                        "Bad;");
  EXPECT_EQ(read(path, kQZKeywordPlaceAttribute).result, kQZKeywordResultUnparsable);
}

// Keywords match by the rule every place is read by (control characters
// as spaces, no white space at the ends), then letter case and NFC.
TEST_F(KeywordPlaces, KeywordsMatchByThePlacesRuleLetterCaseAndNFC) {
  struct Case {
    const char *a;
    const char *b;
    bool match;
  };
  // ß matches "SS" because letter case is compared by full folding, where one character may become
  // two. In the last case the DEL character counts as a space, so nothing is left after trimming
  // and it equals the empty keyword.
  const Case cases[] = {
      {"Zürich", "ZU\xcc\x88RICH", true},
      {"Straße", "STRASSE", true},
      {"Beach", " Beach ", true},
      {"Beach", "\tBeach\xc2\xa0", true},    // a tab, a no-break space
      {"Beach", "Beach\xe3\x80\x80", true},  // an ideographic space
      {"bad kw", "bad\x01kw", true},
      {"New York", "New\nYork", true},
      {"a b", "a  b", false},  // white space inside is the keyword's own
      {"Beach", "Bea ch", false},
      {"Beach", "Beaches", false},
      {"", " \x7f ", true},
  };
  for (const auto &c : cases) {
    // The direct comparison and the equality of the match keys must agree in every case, so that
    // code that looks keywords up by key finds the same matches as code that compares pairs.
    EXPECT_EQ(QZMatchKeywords(qz::makeString(c.a).get(), qz::makeString(c.b).get()) != 0, c.match)
        << c.a << " / " << c.b;
    char *a = QZCopyKeywordMatchKey(c.a);
    char *b = QZCopyKeywordMatchKey(c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(a) == std::string(b), c.match) << c.a << " / " << c.b;
    // The keys are allocated for the caller, who gives them back with free. A keyword that comes
    // down to nothing still yields a key; only a null keyword yields null.
    std::free(a);
    std::free(b);
  }
  EXPECT_EQ(QZCopyKeywordMatchKey(nullptr), nullptr);
}

}  // namespace
