// Sidecars as qzkeywords export and import find, name, read and write them,
// run as users run them: the built tool, real images, real links planted by
// real users made for the test, exiftool as the other program and as the
// independent reader.

#include "InteropFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::CommandResult;
using qz::test::rawXattr;
using qz::test::readFile;
using qz::test::TempDir;
using Strings = std::vector<std::string>;

constexpr const char *kAttribute = "user.QZKeywords";

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRegular(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A user of this machine made for one test (useradd, with a group of its
// own), removed again (userdel) at its end.
class SystemUser {
public:
  explicit SystemUser(const std::string &role) {
    name_ = "qzsc" + role.substr(0, 4) + std::to_string(::getpid() % 100000);
    const auto made = qz::test::runCommand(
        {"useradd", "--no-create-home", "--user-group", "--shell", "/bin/false", name_});
    EXPECT_EQ(made.exitCode, 0) << "useradd " << name_ << ": " << made.err;
    uid_ = static_cast<unsigned>(std::stoul(qz::test::mustRun({"id", "-u", name_}).out));
    gid_ = static_cast<unsigned>(std::stoul(qz::test::mustRun({"id", "-g", name_}).out));
  }
  ~SystemUser() { qz::test::runCommand({"userdel", name_}); }
  SystemUser(const SystemUser &) = delete;
  SystemUser &operator=(const SystemUser &) = delete;
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }
  const std::string &name() const { return name_; }

private:
  std::string name_;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
};

class Sidecars : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "the suite runs as root: these cases make users";
    QZ_REQUIRE_USER_XATTRS(files_.path());
    ASSERT_EQ(::access(qz::test::toolPath().c_str(), X_OK), 0) << "qzkeywords is not built";
    ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
  }
  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), qz::test::toolPath());
    return qz::test::runCommand(args, {{"HOME", home_.path()}}, "", 120);
  }
  // The tool run as user (real, effective and saved ids, no other groups).
  CommandResult runAs(const SystemUser &user, std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(user.uid()),
                               "--regid=" + std::to_string(user.gid()), "--clear-groups", "--",
                               qz::test::toolPath()});
    return qz::test::runCommand(args, {{"HOME", home_.path()}}, "", 120);
  }
  // A picture whose name says a raw format (a TIFF inside, as NEF and CR2
  // are): never written into, its keywords go to a sidecar.
  std::string raw(const std::string &folder, const std::string &name,
                  const std::string &keywords = "Beach;") {
    const std::string tiff = folder + "/made.tif";
    qz::test::makeImage(tiff);
    const std::string path = folder + "/" + name;
    EXPECT_EQ(::rename(tiff.c_str(), path.c_str()), 0);
    qz::test::setRawXattr(path, kAttribute, keywords);
    return path;
  }
  std::string jpeg(const std::string &folder, const std::string &name,
                   const std::string &keywords = "Beach;") {
    const std::string path = folder + "/" + name;
    qz::test::makeImage(path);
    qz::test::setRawXattr(path, kAttribute, keywords);
    return path;
  }
  TempDir home_{"sidecar-home"};
  TempDir files_{"sidecar-files"};
};

const std::string kNotes = "<?xml version=\"1.0\"?>\n<notes><note>keep me</note></notes>\n";

// --- links at the sidecar path ---

// Root exporting a user's folder, where the user made p.nef.xmp a link to a
// root-only file: the file stays as it was, the link stays, the export
// says why and fails. For an empty file and for an XML document alike.
TEST_F(Sidecars, RootNeverWritesThroughALinkAUserPlanted) {
  SystemUser user("owner");
  const std::string secrets = files_.makeDir("root-only");
  ASSERT_EQ(::chmod(secrets.c_str(), 0700), 0);
  const std::string album = files_.makeDir("album");
  ASSERT_EQ(::chown(album.c_str(), user.uid(), user.gid()), 0);
  const struct {
    const char *name;
    std::string content;
  } targets[] = {{"empty", ""}, {"notes.xml", kNotes}};
  for (const auto &t : targets) {
    SCOPED_TRACE(t.name);
    const std::string target = secrets + "/" + t.name;
    qz::test::writeFile(target, t.content);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string photo = raw(album, std::string("p-") + t.name + ".nef");
    ASSERT_EQ(::chown(photo.c_str(), user.uid(), user.gid()), 0);
    const std::string link = photo + ".xmp";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), user.uid(), user.gid()), 0);

    const auto result = run({"export", "-r", album});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find(link + " is a symbolic link that another user owns: not followed"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(target), t.content);
    EXPECT_TRUE(isLink(link));
    ::unlink(link.c_str());
    ::unlink(photo.c_str());
  }
}

// One user plants scan.nef.xmp -> the victim's notes in a shared folder; the
// victim's own export of scan.nef leaves the notes as they were.
TEST_F(Sidecars, AVictimsExportNeverWritesThroughAnotherUsersLink) {
  SystemUser attacker("attacker");
  SystemUser victim("victim");
  const std::string shared = files_.makeDir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victimHome = files_.makeDir("victim-home");
  ASSERT_EQ(::chown(victimHome.c_str(), victim.uid(), victim.gid()), 0);
  const std::string notes = victimHome + "/notes.xml";
  qz::test::writeFile(notes, kNotes);
  ASSERT_EQ(::chown(notes.c_str(), victim.uid(), victim.gid()), 0);
  const std::string scan = raw(shared, "scan.nef");
  ASSERT_EQ(::chown(scan.c_str(), victim.uid(), victim.gid()), 0);
  // Planted by the attacker itself.
  const auto planted =
      qz::test::runCommand({"setpriv", "--reuid=" + std::to_string(attacker.uid()),
                            "--regid=" + std::to_string(attacker.gid()), "--clear-groups", "--",
                            "ln", "-s", notes, scan + ".xmp"});
  ASSERT_EQ(planted.exitCode, 0) << planted.err;

  for (const auto &args : {Strings{"export", "-r", shared}, Strings{"export", scan},
                           Strings{"export", "--to", "sidecar", scan}}) {
    const auto result = runAs(victim, args);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("is a symbolic link that another user owns: not followed"),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(readFile(notes), kNotes);
  EXPECT_TRUE(isLink(scan + ".xmp"));
  // Nor is it read: nothing comes into the attribute from the notes.
  const auto imported = runAs(victim, {"import", scan});
  EXPECT_EQ(imported.exitCode, 3) << imported.err;
  EXPECT_EQ(rawXattr(scan, kAttribute), "Beach;");
}

// The user's own link is replaced by a sidecar of its own: what it led to
// stays as it was. An XML document that is not an XMP packet is refused,
// behind a link or not.
TEST_F(Sidecars, AUsersOwnLinkIsReplacedAndAnXMLDocumentIsNoPacket) {
  SystemUser user("own");
  const std::string album = files_.makeDir("own-album");
  ASSERT_EQ(::chown(album.c_str(), user.uid(), user.gid()), 0);
  const std::string empty = album + "/elsewhere-empty";
  qz::test::writeFile(empty, "");
  const std::string photo = raw(album, "p.nef");
  const std::string link = photo + ".xmp";
  ASSERT_EQ(::symlink("elsewhere-empty", link.c_str()), 0);
  for (const auto &path : {empty, photo, link}) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid(), user.gid()), 0);
  }
  const auto dry = runAs(user, {"export", "-n", "-r", album});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_TRUE(isLink(link));
  const auto result = runAs(user, {"export", "-r", album});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find(link + " is a symbolic link of yours: it is replaced by a sidecar"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(readFile(empty), "");
  EXPECT_TRUE(isRegular(link));
  EXPECT_EQ(qz::test::subjectsOf(link), Strings{"Beach"});

  // Not an XMP packet: refused, left as it was, whether a file or a link.
  const std::string other = raw(album, "q.nef");
  qz::test::writeFile(other + ".xmp", kNotes);
  const std::string third = raw(album, "r.nef");
  qz::test::writeFile(album + "/notes.xml", kNotes);
  ASSERT_EQ(::symlink("notes.xml", (third + ".xmp").c_str()), 0);
  for (const auto &path : {other, other + ".xmp", third, third + ".xmp", album + "/notes.xml"}) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid(), user.gid()), 0);
  }
  const auto refused = runAs(user, {"export", other, third});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_NE(refused.err.find(other + ".xmp is not an XMP packet"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(third + ".xmp is not an XMP packet"), std::string::npos)
      << refused.err;
  EXPECT_EQ(readFile(other + ".xmp"), kNotes);
  EXPECT_EQ(readFile(album + "/notes.xml"), kNotes);
  EXPECT_TRUE(isLink(third + ".xmp"));
}

// --- what is at the sidecar path ---

TEST_F(Sidecars, ASidecarThatIsNoFileIsNamedForWhatItIs) {
  const std::string album = files_.makeDir("kinds");
  const std::string folder = raw(album, "folder.nef");
  ASSERT_EQ(::mkdir((folder + ".xmp").c_str(), 0755), 0);
  const std::string fifo = raw(album, "fifo.nef");
  ASSERT_EQ(::mkfifo((fifo + ".xmp").c_str(), 0644), 0);
  const std::string device = raw(album, "device.nef");
  ASSERT_EQ(::mknod((device + ".xmp").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  const std::string socketPhoto = raw(album, "socket.nef");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = socketPhoto + ".xmp";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const struct {
    std::string photo;
    const char *kind;
  } cases[] = {{folder, "a folder"},
               {fifo, "a FIFO"},
               {device, "a character device"},
               {socketPhoto, "a socket"}};
  for (const auto &command : {Strings{"export"}, Strings{"import"}}) {
    Strings args = command;
    for (const auto &c : cases) {
      args.push_back(c.photo);
    }
    const auto result = run(args);
    SCOPED_TRACE(command[0]);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    for (const auto &c : cases) {
      EXPECT_NE(result.err.find(c.photo + ": sidecar: the sidecar " + c.photo + ".xmp is " +
                                c.kind + ", not an XMP file"),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(result.err.find("nvalid argument"), std::string::npos) << result.err;
  }
  ::close(fd);
}

// --- which sidecar, and its name ---

// IMG_0002.xmp, written by another program beside IMG_0002.CR2 and
// IMG_0002.JPG, is the raw file's: imported into it alone, updated by its
// export, with no second sidecar made.
TEST_F(Sidecars, ASharedNameXMPBelongsToTheRawFileAndIsTheOneUpdated) {
  const std::string album = files_.makeDir("pair");
  const std::string cr2 = raw(album, "IMG_0002.CR2", "");
  const std::string jpg = jpeg(album, "IMG_0002.JPG", "");
  const std::string shared = album + "/IMG_0002.xmp";
  qz::test::mustRun(
      {"exiftool", "-q", "-o", shared, "-XMP-dc:Subject=Harbour", "-XMP-dc:Title=Kept", jpg});

  const auto imported = run({"import", "-r", album});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(rawXattr(cr2, kAttribute), "Harbour;");
  EXPECT_EQ(rawXattr(jpg, kAttribute), "") << "IMG_0002.xmp is the raw file's";

  qz::test::setRawXattr(cr2, kAttribute, "Harbour;Boats;");
  const auto exported = run({"export", "-r", album});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_FALSE(exists(cr2 + ".xmp")) << "a second sidecar was made";
  EXPECT_EQ(qz::test::subjectsOf(shared), (Strings{"Harbour", "Boats"}));
  EXPECT_EQ(qz::test::exiftoolRead(shared, {"-XMP-dc:Title"}).value("Title", ""), "Kept");

  // The JPEG's own sidecar, when asked for, is NAME.EXT.xmp: NAME.xmp is not its.
  qz::test::setRawXattr(jpg, kAttribute, "Street;");
  const auto own = run({"export", "--to", "sidecar", jpg});
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(qz::test::subjectsOf(jpg + ".xmp"), Strings{"Street"});
  EXPECT_EQ(qz::test::subjectsOf(shared), (Strings{"Harbour", "Boats"}));
}

// A file's one sidecar is updated whichever name it has; a new one is named
// as the folder's other sidecars are.
TEST_F(Sidecars, ANewSidecarIsNamedAsTheFoldersOthers) {
  const std::string shortNames = files_.makeDir("short-names");
  raw(shortNames, "A.NEF");
  qz::test::mustRun({"exiftool", "-q", "-o", shortNames + "/A.xmp", "-XMP-dc:Subject=Old",
                     raw(shortNames, "seed.nef")});
  ::unlink((shortNames + "/seed.nef").c_str());
  const std::string b = raw(shortNames, "B.NEF");

  const std::string longNames = files_.makeDir("long-names");
  const std::string c = raw(longNames, "C.NEF");
  qz::test::mustRun({"exiftool", "-q", "-o", c + ".xmp", "-XMP-dc:Subject=Old", c});
  const std::string d = raw(longNames, "D.NEF");

  const std::string none = files_.makeDir("no-sidecars");
  const std::string e = raw(none, "E.NEF");

  const auto result = run({"export", "-r", shortNames, longNames, none});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(qz::test::subjectsOf(shortNames + "/A.xmp"), (Strings{"Old", "Beach"}));
  EXPECT_FALSE(exists(shortNames + "/A.NEF.xmp"));
  EXPECT_EQ(qz::test::subjectsOf(shortNames + "/B.xmp"), Strings{"Beach"});
  EXPECT_FALSE(exists(b + ".xmp"));
  EXPECT_EQ(qz::test::subjectsOf(c + ".xmp"), (Strings{"Old", "Beach"}));
  EXPECT_EQ(qz::test::subjectsOf(d + ".xmp"), Strings{"Beach"});
  EXPECT_FALSE(exists(longNames + "/D.xmp"));
  EXPECT_EQ(qz::test::subjectsOf(e + ".xmp"), Strings{"Beach"});

  // Sidecars are no photos: none gets a sidecar of its own, whatever the
  // letter case of its name, named or found below a folder.
  ::rename((c + ".xmp").c_str(), (longNames + "/C.NEF.Xmp").c_str());
  for (const auto &args : {Strings{"export", "--to", "sidecar", "-r", shortNames, longNames},
                           Strings{"export", "--to", "sidecar", longNames + "/C.NEF.Xmp"}}) {
    run(args);
  }
  const auto listing = qz::test::mustRun({"sh", "-c", "ls " + shortNames + " " + longNames}).out;
  EXPECT_EQ(listing.find(".xmp.xmp"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".Xmp.xmp"), std::string::npos) << listing;
}

// --replace makes both sidecars of a file hold the attribute's keywords, so
// that the next import brings nothing removed back.
TEST_F(Sidecars, ReplaceRewritesBothSidecarsAndImportBringsNothingBack) {
  const std::string album = files_.makeDir("both");
  const std::string photo = raw(album, "IMG_7.NEF", "Beach;");
  qz::test::mustRun({"exiftool", "-q", "-o", photo + ".xmp", "-XMP-dc:Subject=Beach",
                     "-XMP-dc:Subject=Removed", photo});
  qz::test::mustRun({"exiftool", "-q", "-o", album + "/IMG_7.xmp", "-XMP-dc:Subject=Removed",
                     "-XMP-dc:Title=Kept", photo});
  const auto replaced = run({"export", "--replace", photo});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(qz::test::subjectsOf(photo + ".xmp"), Strings{"Beach"});
  EXPECT_EQ(qz::test::subjectsOf(album + "/IMG_7.xmp"), Strings{"Beach"});
  EXPECT_EQ(qz::test::exiftoolRead(album + "/IMG_7.xmp", {"-XMP-dc:Title"}).value("Title", ""),
            "Kept");
  const auto imported = run({"import", photo});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(rawXattr(photo, kAttribute), "Beach;");

  // A JPEG replaced in itself alone: the sidecar that would bring a removed
  // keyword back is named.
  const std::string jpg = jpeg(album, "IMG_8.jpg", "Beach;");
  qz::test::exiftoolWrite(jpg, {"-XMP-dc:Subject=Removed"});
  qz::test::setRawXattr(jpg, kAttribute, "Beach;");  // exiftool's rewrite dropped it
  qz::test::mustRun({"exiftool", "-q", "-o", album + "/IMG_8.xmp", "-XMP-dc:Subject=Removed", jpg});
  const auto inFile = run({"export", "--replace", jpg});
  EXPECT_EQ(inFile.exitCode, 0) << inFile.err;
  EXPECT_EQ(qz::test::subjectsOf(jpg), Strings{"Beach"});
  EXPECT_NE(inFile.err.find(jpg + ": its sidecar still holds \"Removed\""), std::string::npos)
      << inFile.err;
  const auto both = run({"export", "--replace", "--to", "xmp,sidecar", jpg});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(qz::test::subjectsOf(album + "/IMG_8.xmp"), Strings{"Beach"});
  EXPECT_EQ(both.err.find("still holds"), std::string::npos) << both.err;
}

// --- a file whose group a rewrite could not keep ---

// The user owns and may write the file, but is not in its group (root gave
// it): the image stays as it was, its keywords go to the sidecar, and the
// tool says why, with exit 0; no "permission denied".
TEST_F(Sidecars, AFileInAGroupTheUserIsNotInGetsASidecar) {
  SystemUser user("grp");
  const std::string album = files_.makeDir("groups");
  ASSERT_EQ(::chown(album.c_str(), user.uid(), user.gid()), 0);
  const std::string photo = jpeg(album, "photo.jpg");
  ASSERT_EQ(::chown(photo.c_str(), user.uid(), 0), 0);  // group root: not the user's
  ASSERT_EQ(::chmod(photo.c_str(), 0664), 0);
  const std::string bytes = readFile(photo);

  const auto result = runAs(user, {"export", photo});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err.find("permission denied"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("its group root could not be kept"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("its keywords go to the sidecar"), std::string::npos) << result.err;
  EXPECT_EQ(readFile(photo), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0U);
  EXPECT_EQ(qz::test::subjectsOf(photo + ".xmp"), Strings{"Beach"});

  // A file the user may not write is still refused as such.
  ASSERT_EQ(::chmod(photo.c_str(), 0444), 0);
  ::unlink((photo + ".xmp").c_str());
  const auto refused = runAs(user, {"export", photo});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_NE(refused.err.find(photo + ": xmp: permission denied"), std::string::npos) << refused.err;
  EXPECT_FALSE(exists(photo + ".xmp"));
}

}  // namespace
