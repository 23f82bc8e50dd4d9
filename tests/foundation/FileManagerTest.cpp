// The file manager: moves that never replace, attributes read and written
// back exactly, never through a final symbolic link.
#include "foundation/FileManager.h"

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qz::test {
namespace {

// Uses lstat so that a link is described by its own data and not its target's. A failure is
// recorded but does not stop the calling test.
struct stat lstatOf(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Sets the times of a link itself when the path names one. ASSERT_EQ needs a function returning
// void, and on failure it leaves only this helper, so the calling test carries on.
void setTimes(const std::string &path, timespec access, timespec modified) {
  const timespec times[2] = {access, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Answers -1 when the key is missing, after recording a failure that names the key. The 64-bit
// type is needed for times in nanoseconds: 1600000000123456789 is far beyond 32 bits.
int64_t numberFor(CFDictionaryRef attributes, const char *key) {
  const void *value = CFDictionaryGetValue(attributes, str(key).get());
  int64_t number = -1;
  EXPECT_NE(value, nullptr) << key;
  if (value != nullptr) {
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
  }
  return number;
}

void setNumber(CFMutableDictionaryRef attributes, const char *key, int64_t value) {
  auto number = adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  CFDictionarySetValue(attributes, str(key).get(), number.get());
}

// After each refused move the contents are read again, since an answer of false alone would not
// show that the source is still in place and the target untouched.
TEST(AMove, NeverReplacesAnExistingItem) {
  TempDir dir("move");
  const std::string from = dir.makeFile("old.plist", "old");
  const std::string to = dir.makeFile("new.plist", "new");
  EXPECT_FALSE(QZFileManagerMovePath(str(from).get(), str(to).get()));
  EXPECT_EQ(readFile(from), "old");
  EXPECT_EQ(readFile(to), "new");

  // An existing folder as the destination also counts as taken: the file is neither moved into it
  // nor put in its place.
  const std::string folder = dir.makeDir("folder");
  EXPECT_FALSE(QZFileManagerMovePath(str(from).get(), str(folder).get()));
  EXPECT_EQ(readFile(from), "old");

  const std::string free = dir / "free.plist";
  EXPECT_TRUE(QZFileManagerMovePath(str(from).get(), str(free).get()));
  EXPECT_FALSE(fileExists(from));
  EXPECT_EQ(readFile(free), "old");

  // A failed move from a missing source must leave nothing behind at the destination.
  EXPECT_FALSE(QZFileManagerMovePath(str(dir / "missing").get(), str(dir / "x").get()));
  EXPECT_FALSE(fileExists(dir / "x"));
  EXPECT_TRUE(QZFileManagerMovePath(str(folder).get(), str(dir / "moved-folder").get()));
  EXPECT_FALSE(QZFileManagerMovePath(nullptr, str(dir / "x").get()));
  EXPECT_FALSE(QZFileManagerMovePath(str(free).get(), nullptr));
  // Missing parent folders make the move fail, and the source keeps its name and content.
  EXPECT_FALSE(QZFileManagerMovePath(str(free).get(), str(dir / "no/such/folder/x").get()));
  EXPECT_EQ(readFile(free), "old");
}

TEST(TheAttributes, DescribeTheItemOrTheLinkItself) {
  TempDir dir("attributes");
  const std::string file = dir.makeFile("image.tif", "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The access time is far from the modification time, so a mix-up of the two would show, and the
  // nanoseconds are not zero, so a loss of precision would too.
  setTimes(file, {1, 0}, {1600000000, 123456789});
  const std::string link = dir / "link.tif";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(text(CFDictionaryGetValue(attributes.get(), str(kQZFileType).get())),
            kQZFileTypeRegular);
  EXPECT_EQ(numberFor(attributes.get(), kQZFilePosixPermissions), 0640);
  EXPECT_EQ(numberFor(attributes.get(), kQZFileOwnerAccountID), ::getuid());
  // The group is compared with what lstat reports and not with the process's own group, because a
  // new file can take the group of its folder.
  EXPECT_EQ(numberFor(attributes.get(), kQZFileGroupOwnerAccountID), lstatOf(file).st_gid);
  EXPECT_EQ(numberFor(attributes.get(), kQZFileSize), 5);
  // Seconds and nanoseconds in one count: 1600000000 * 1000000000 + 123456789.
  EXPECT_EQ(numberFor(attributes.get(), kQZFileModificationTimeNanoseconds), 1600000000123456789LL);
  const auto date = static_cast<CFDateRef>(
      CFDictionaryGetValue(attributes.get(), str(kQZFileModificationDate).get()));
  ASSERT_NE(date, nullptr);
  // The date counts from 2001-01-01, which is 978307200 seconds after 1970-01-01. A double near
  // 621692800 has steps of about 0.0000001 seconds, so the date cannot carry every nanosecond;
  // hence the tolerance here and the separate integer count above.
  EXPECT_NEAR(CFDateGetAbsoluteTime(date), 1600000000.123456789 - 978307200.0, 1e-6);

  // The last argument chooses what a final link means: false describes the link, true the file it
  // points to.
  auto ofLink = adopt(QZFileManagerCopyAttributesAtPath(str(link).get(), false));
  ASSERT_TRUE(ofLink);
  EXPECT_EQ(text(CFDictionaryGetValue(ofLink.get(), str(kQZFileType).get())),
            kQZFileTypeSymbolicLink);
  auto throughLink = adopt(QZFileManagerCopyAttributesAtPath(str(link).get(), true));
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(text(CFDictionaryGetValue(throughLink.get(), str(kQZFileType).get())),
            kQZFileTypeRegular);
  EXPECT_EQ(numberFor(throughLink.get(), kQZFileModificationTimeNanoseconds),
            1600000000123456789LL);

  auto ofFolder = adopt(QZFileManagerCopyAttributesAtPath(str(dir.path()).get(), false));
  EXPECT_EQ(text(CFDictionaryGetValue(ofFolder.get(), str(kQZFileType).get())),
            kQZFileTypeDirectory);
  EXPECT_FALSE(adopt(QZFileManagerCopyAttributesAtPath(str(dir / "missing").get(), false)));
  EXPECT_FALSE(adopt(QZFileManagerCopyAttributesAtPath(nullptr, false)));
}

TEST(TheAttributes, WrittenBackRestoreTheItemExactly) {
  TempDir dir("rewrite");
  const std::string file = dir.makeFile("image.tif", "before");
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  // The access time read here is 1000 seconds; the test later moves it to 2000, so a write that
  // also restored the access time would be noticed.
  setTimes(file, {1000, 0}, {1500000000, 987654321});
  auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  ASSERT_TRUE(attributes);

  // What an attribute write does to a file: new content, a new time, and
  // here also other permissions and a later access time.
  writeFile(file, "after");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  setTimes(file, {2000, 5}, {1700000000, 1});

  ASSERT_TRUE(QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get()));
  // The snapshot is taken before readFile below, because reading the content can itself move the
  // access time.
  const struct stat after = lstatOf(file);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 987654321) << "the time comes back to the nanosecond";
  EXPECT_EQ(after.st_atim.tv_sec, 2000) << "the access time is left alone";
  EXPECT_EQ(after.st_atim.tv_nsec, 5);
  EXPECT_EQ(after.st_uid, ::getuid());
  EXPECT_EQ(readFile(file), "after");
}

TEST(TheAttributes, UseANewDateGivenInPlaceOfTheOneRead) {
  TempDir dir("newdate");
  const std::string file = dir.makeFile("image.tif");
  setTimes(file, {0, 0}, {1500000000, 987654321});
  // The set read here holds the time twice, as a date and as a count of nanoseconds. Only the date
  // is replaced below, so the two disagree and the date has to win over the old count of
  // 1500000000987654321.
  auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  ASSERT_TRUE(attributes);
  // One and a half seconds after 2001-01-01.
  auto date = adopt(CFDateCreate(nullptr, 1.5));
  CFDictionarySetValue(attributes.get(), str(kQZFileModificationDate).get(), date.get());
  ASSERT_TRUE(QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get()));
  // 978307200 + 1.5 is 978307201 seconds and 500000000 nanoseconds. A half is exact in binary, so
  // no tolerance is needed.
  EXPECT_EQ(lstatOf(file).st_mtim.tv_sec, 978307201);
  EXPECT_EQ(lstatOf(file).st_mtim.tv_nsec, 500000000);
}

TEST(TheAttributes, AreWrittenToALinkNeverThroughIt) {
  TempDir dir("nofollow");
  const std::string target = dir.makeFile("target.tif", "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  setTimes(target, {0, 0}, {1400000000, 0});
  const std::string link = dir / "link.tif";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link gets a time of its own, different from the target's, so each check below can tell
  // which of the two was touched.
  setTimes(link, {0, 0}, {1300000000, 42});

  auto ofLink = adopt(QZFileManagerCopyAttributesAtPath(str(link).get(), false));
  ASSERT_TRUE(ofLink);
  // Attributes of another shape written onto the link: the target must not
  // change at all.
  setNumber(ofLink.get(), kQZFilePosixPermissions, 0600);
  // The call must succeed although the set now asks for 0600 on a link; the target keeping 0644
  // shows that the mode did not pass through it.
  ASSERT_TRUE(QZFileManagerChangeAttributesAtPath(ofLink.get(), str(link).get()));
  EXPECT_EQ(lstatOf(target).st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(target).st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(lstatOf(link).st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(lstatOf(link).st_mtim.tv_nsec, 42);

  // The target's own attributes written through the link path land on the
  // link, not on the target.
  auto ofTarget = adopt(QZFileManagerCopyAttributesAtPath(str(target).get(), false));
  // The target moves on to 1450000000 after its attributes were read with 1400000000. Were the
  // write to follow the link, the target would fall back to the older time; instead the link takes
  // it.
  setTimes(target, {0, 0}, {1450000000, 0});
  ASSERT_TRUE(QZFileManagerChangeAttributesAtPath(ofTarget.get(), str(link).get()));
  EXPECT_EQ(lstatOf(target).st_mtim.tv_sec, 1450000000);
  EXPECT_EQ(lstatOf(link).st_mtim.tv_sec, 1400000000);
}

// One attribute that cannot be set makes the answer false but must not keep the others from being
// written, so both the answer and the mode are checked.
TEST(TheAttributes, ReportARefusedOwnerAndStillWriteTheRest) {
  TempDir dir("owner");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the unprivileged child reaches it
  const std::string file = dir.makeFile("image.tif");
  ASSERT_EQ(::chown(file.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The lambda returns a number, so it cannot use ASSERT macros, which need a void function. Each
  // failing step has its own code, explained in the message of the check after it.
  const int status = runUnprivileged([&]() {
    auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
    if (!attributes) {
      return 10;
    }
    setNumber(attributes.get(), kQZFileOwnerAccountID, 0);  // giving it away is refused
    setNumber(attributes.get(), kQZFilePosixPermissions, 0600);
    // An answer of true would hide the refused owner from the caller.
    if (QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get())) {
      return 11;
    }
    struct stat info {};
    ::lstat(file.c_str(), &info);
    return (info.st_mode & 07777) == 0600 ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "10: no attributes, 11: answered true, 12: permissions not written";
  // The owner is checked from outside the child, to show that the refused change really left it
  // alone.
  EXPECT_EQ(lstatOf(file).st_uid, unprivilegedUid());
}

// What getcap and getfacl print for the file, read independently.
std::string capabilitiesAndAcl(const std::string &file) {
  // getcap prints nothing for a file without capabilities. For getfacl, -c leaves out the header
  // and -n prints numeric ids, so the text does not depend on user names. The two outputs joined
  // can be compared as one string before and after.
  const CommandResult caps = runCommand({"getcap", file});
  const CommandResult acl = runCommand({"getfacl", "-cn", file});
  EXPECT_EQ(caps.exitCode, 0) << "getcap (libcap2-bin) is needed: " << caps.err;
  EXPECT_EQ(acl.exitCode, 0) << "getfacl (acl) is needed: " << acl.err;
  return caps.out + acl.out;
}

bool sameTime(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writing back what was read sets nothing: a change of owner (even to the
// same one) would take away capabilities and set-id bits, a mode set by an
// owner outside the file's group its setgid bit.
TEST(TheAttributes, WrittenBackUnchangedSetNothing) {
  TempDir dir("unchanged");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.makeFile("tool", "x");
  ASSERT_EQ(::chmod(file.c_str(), 02755), 0);
  // The entry for a named user brings a mask into the ACL, and the group bits of the mode then
  // show that mask. With rwx granted, 02755 becomes 02775, so a careless change of mode would also
  // alter the ACL.
  ASSERT_EQ(runCommand({"setfacl", "-m", "u:" + std::to_string(unprivilegedUid()) + ":rwx", file})
                .exitCode,
            0)
      << "setfacl (acl) is needed";
  // Without root the file stays with the user running the test and gets no capability, so the
  // parts that need either are left out.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Owned by the unprivileged user, in a group it is not a member of.
    ASSERT_EQ(::chown(file.c_str(), unprivilegedUid(), 0), 0);
    // The order matters: a change of owner clears set-id bits and capabilities, so the mode is set
    // after chown and the capability last.
    ASSERT_EQ(::chmod(file.c_str(), 02775), 0);
    ASSERT_EQ(runCommand({"setcap", "cap_net_raw+ep", file}).exitCode, 0) << "setcap is needed";
  }
  const std::string extrasBefore = capabilitiesAndAcl(file);
  if (root) {
    // Makes sure the capability really is there at the start; otherwise the comparison at the end
    // would pass with nothing to lose.
    EXPECT_NE(extrasBefore.find("cap_net_raw"), std::string::npos) << extrasBefore;
  }
  // Taken after all the preparation, since every step of it moves the ctime.
  const struct stat before = lstatOf(file);
  // 20 * 1000 * 1000 nanoseconds are 20 milliseconds. File times may advance only with the
  // kernel's clock tick, so a change made at once could get the same ctime as before.
  struct timespec pause {
    0, 20 * 1000 * 1000
  };
  ::nanosleep(&pause, nullptr);  // a ctime that changed would show

  // Reads and writes within one call, so that each user who runs it writes back exactly what that
  // user has just read. A failed read counts as a failure too.
  const auto rewrite = [&] {
    auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
    return attributes && QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get());
  };
  EXPECT_TRUE(rewrite());  // by root, or by the owner when not root
  if (root) {
    EXPECT_EQ(runUnprivileged([&] { return rewrite() ? 0 : 1; }), 0);  // by the owner
  }
  const struct stat after = lstatOf(file);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Setting a mode, an owner, a time or an extended attribute moves the ctime even when the value
  // stays the same, and no call can set it back. An equal ctime therefore shows that nothing was
  // written, which equal values alone would not.
  EXPECT_TRUE(sameTime(after.st_ctim, before.st_ctim)) << "something was set";
  EXPECT_EQ(capabilitiesAndAcl(file), extrasBefore);
}

// Where the owner does change, the set-id bits the kernel clears with it
// are put back from the mode read.
TEST(TheAttributes, ModeIsComparedAfterAChangeOfOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file away needs root";
  }
  TempDir dir("newowner");
  const std::string file = dir.makeFile("tool", "x");
  // Both set-id bits are set on an executable file, so the change of owner below takes them away
  // and leaves 0755.
  ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
  auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  ASSERT_TRUE(attributes);
  // Only the owner differs from the file as it is now; the set still holds mode 06755. Compared
  // before the owner changes, the mode would look right already and the lost bits would stay lost.
  // Compared afterwards, 0755 against 06755 differs and the mode is written.
  setNumber(attributes.get(), kQZFileOwnerAccountID, unprivilegedUid());
  ASSERT_TRUE(QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get()));
  EXPECT_EQ(lstatOf(file).st_uid, unprivilegedUid());
  EXPECT_EQ(lstatOf(file).st_mode & 07777, 06755u);
}

TEST(TheAttributes, RefuseValuesOfTheWrongKind) {
  TempDir dir("wrong");
  const std::string file = dir.makeFile("image.tif");
  auto attributes = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  // The digits look like a mode, but the value is a string where a number is expected, so it is
  // refused and not converted.
  CFDictionarySetValue(attributes.get(), str(kQZFilePosixPermissions).get(), str("0644").get());
  EXPECT_FALSE(QZFileManagerChangeAttributesAtPath(attributes.get(), str(file).get()));
  // An empty set asks for nothing and succeeds on an existing item. The same set fails for a
  // missing path, so having nothing to write does not excuse the item from being there.
  auto empty = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks));
  EXPECT_TRUE(QZFileManagerChangeAttributesAtPath(empty.get(), str(file).get()));
  EXPECT_FALSE(QZFileManagerChangeAttributesAtPath(empty.get(), str(dir / "missing").get()));
  EXPECT_FALSE(QZFileManagerChangeAttributesAtPath(nullptr, str(file).get()));
}

// Compared with the set the caller read (the item unchanged since), only
// what differs from that set is written, and the item is not examined again:
// a change made behind the caller's back shows that nothing was compared
// with the item itself. Without a read set, the item is compared as before.
TEST(TheAttributes, WrittenFromAReadSetChangeOnlyWhatDiffersFromIt) {
  TempDir dir("rewritefrom");
  const std::string file = dir.makeFile("image.tif", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  setTimes(file, {1000, 0}, {1'600'000'000, 123'456'789});
  const auto read = adopt(QZFileManagerCopyAttributesAtPath(str(file).get(), false));
  ASSERT_TRUE(read);

  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);  // behind the caller's back
  // The arguments are the wanted set, the set read before, and the path. With the same set given
  // twice nothing differs, so the mode stays 0604 although both sets say 0640.
  EXPECT_TRUE(QZFileManagerChangeAttributesAtPathFrom(read.get(), read.get(), str(file).get()));
  EXPECT_EQ(lstatOf(file).st_mode & 07777, 0604u) << "the set read back sets nothing";

  // With null as the read set the item itself is the measure: it has 0604, the set wants 0640, so
  // the mode is written.
  EXPECT_TRUE(QZFileManagerChangeAttributesAtPathFrom(read.get(), nullptr, str(file).get()));
  EXPECT_EQ(lstatOf(file).st_mode & 07777, 0640u) << "without a read set, the item is compared";

  // A copy is changed because the set as read must stay as it was to serve as the other side of
  // the comparison.
  auto changed = adopt(CFDictionaryCreateMutableCopy(nullptr, 0, read.get()));
  setNumber(changed.get(), kQZFilePosixPermissions, 0600);
  // With the date removed, the time can come only from the count of nanoseconds. It splits into
  // 1700000000 seconds and 1 nanosecond, a fraction too fine for a date held as a double.
  CFDictionaryRemoveValue(changed.get(), str(kQZFileModificationDate).get());
  setNumber(changed.get(), kQZFileModificationTimeNanoseconds, 1'700'000'000'000'000'001);
  EXPECT_TRUE(QZFileManagerChangeAttributesAtPathFrom(changed.get(), read.get(), str(file).get()));
  const struct stat after = lstatOf(file);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 1);
  EXPECT_EQ(after.st_atim.tv_sec, 1000) << "the access time is left alone";

  // Either answer is accepted for a missing item, as two equal sets leave nothing to write. What
  // is ruled out is success together with a file that has appeared at the path.
  EXPECT_FALSE(QZFileManagerChangeAttributesAtPathFrom(read.get(), read.get(),
                                                       str(dir / "missing").get()) &&
               fileExists(dir / "missing"));
}

}  // namespace
}  // namespace qz::test
