// qzkeywords import, export and sync on files as cameras and photo
// software leave them: XMP packets the XMP toolkit refuses, TIFFs cut
// short, and hundreds of JPEGs whose XMP uses namespaces of its own (a
// namespace per file, one prefix for several namespaces, namespaces that
// end in neither "/" nor "#") exported on many threads, several rounds,
// each file's XMP read back with exiftool.

#include "InteropFixture.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using qz::test::TempDir;
using Strings = std::vector<std::string>;

// Files are named P1000 to P1399. makeRound and the thread test build the name from the same 1000
// + i, so change both together.
constexpr int kFiles = 400;
// The thread test picks its -j value with round % 3, so three rounds use each of the three values
// once and fewer would leave one untried.
constexpr int kRounds = 3;

struct Foreign {
  std::string declaration;
  std::string property;  // as XML
  std::string tag;       // exiftool's name of it
  std::string value;
};

// Depends on i alone, so makeRound can write the property and the thread test can later ask for
// the same one without storing anything in between.
Foreign foreignOf(int i) {
  const std::string n = std::to_string(i);
  switch (i % 3) {
  case 0:  // a namespace of the file's own
    return {"xmlns:app='http://ns.example.com/app" + n + "/1.0/'",
            "<app:Score>" + n + "</app:Score>", "XMP-app:Score", n};
  case 1:  // one prefix, five namespaces
    // For i = 7, 7 % 3 is 1 and 7 % 5 is 2: the file binds v to .../vendor2/ and holds "Lens 7".
    // File 10 binds the same prefix to .../vendor0/.
    return {"xmlns:v='http://ns.example.com/vendor" + std::to_string(i % 5) + "/'",
            "<v:Lens>Lens " + n + "</v:Lens>", "XMP-v:Lens", "Lens " + n};
  default:  // neither "/" nor "#" at the end
    // For i = 8, 8 % 3 is 2 and 8 % 7 is 1: t stands for .../tool1, with the value "S8".
    return {"xmlns:t='http://ns.example.com/tool" + std::to_string(i % 7) + "'",
            "<t:Serial>S" + n + "</t:Serial>", "XMP-t:Serial", "S" + n};
  }
}

// The order counts, as the lists are compared whole: what the packet held comes first, then the
// added keywords in the order given. File 8 gives "Old 8", "Base", "Sunset"; file 9 only "Base",
// "Sunset". The i % 4 test must match the one in makeRound.
Strings expectedSubjects(int i) {
  Strings out;
  if (i % 4 == 0) {
    out.push_back("Old " + std::to_string(i));
  }
  out.push_back("Base");
  out.push_back("Sunset");
  return out;
}

// A tag of exiftool's JSON as texts (a single value is a list of one).
Strings textsOf(const nlohmann::json &file, const std::string &tag) {
  Strings out;
  const auto it = file.find(tag);
  if (it == file.end()) {
    // An absent tag gives an empty list, which differs from any expected value, so a lost property
    // counts as wrong.
    return out;
  }
  for (const auto &v : it->is_array() ? *it : nlohmann::json::array({*it})) {
    // exiftool writes values that look like numbers without quotes; dump() turns a Score of 6 into
    // "6", so it compares equal to the text in Foreign.
    out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

class CameraFiles : public ::testing::Test {
public:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    // A fatal failure in SetUp keeps the test body from running. The shell is needed because
    // "command" is built into it.
    ASSERT_EQ(qz::test::runCommand({"sh", "-c", "command -v exiftool"}).exitCode, 0)
        << "exiftool (libimage-exiftool-perl) is needed";
    const std::string base = files_ / "base.jpg";
    qz::test::mustRun({"convert", "-size", "64x48", "gradient:red-blue", base});
    qz::test::exiftoolWrite(base, {"-Make=OM Digital", "-Model=E-M10", "-ISO=200",
                                   "-DateTimeOriginal=2023:05:04 10:11:12"});
    // Kept in memory so that convert and exiftool prepare the picture once per test, not once for
    // each of the 400 files of a round.
    base_ = qz::test::readFile(base);
  }
  qz::test::CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), qz::test::toolPath());
    // HOME points to a temporary folder, so the tool does not see the home of the user who runs
    // the tests.
    return qz::test::runCommand(args, {{"HOME", home_.path()}}, "", 280);
  }
  // A folder of fresh files for one round.
  std::string makeRound(int round) {
    const std::string folder = files_.makeDir("round" + std::to_string(round));
    for (int i = 0; i < kFiles; ++i) {
      const Foreign foreign = foreignOf(i);
      std::string properties =
          "  " + foreign.property + "\n  <xmp:Rating>" + std::to_string(i % 6) + "</xmp:Rating>\n";
      // Every fourth file already has a subject of its own; the others start with none, so the
      // export has to both extend and create dc:subject.
      if (i % 4 == 0) {
        properties += "  <dc:subject><rdf:Bag><rdf:li>Old " + std::to_string(i) +
                      "</rdf:li></rdf:Bag></dc:subject>\n";
      }
      const std::string packet =
          qz::test::xmpPacket(foreign.declaration + " xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
                                                    " xmlns:dc='http://purl.org/dc/elements/1.1/'",
                              properties);
      qz::test::writeFile(folder + "/P" + std::to_string(1000 + i) + ".jpg",
                          qz::test::jpegWithPacket(base_, packet));
    }
    return folder;
  }
  // A camera JPEG whose packet the toolkit refuses, with IPTC keywords.
  std::string refusedPacketFile(const std::string &name, const std::string &packet) {
    const std::string path = files_ / name;
    qz::test::writeFile(path, qz::test::jpegWithPacket(base_, packet));
    // Done after the packet is in place, as exiftool edits the file on disk. The keyword differs
    // from those in the packets, so a result shows which place it came from.
    qz::test::exiftoolWrite(path, {"-IPTC:Keywords=IptcOld"});
    return path;
  }
  std::string packetOf(const std::string &path) {
    return qz::test::mustRun({"exiftool", "-b", "-XMP", path}).out;
  }
  TempDir home_{"camera-home"};
  TempDir files_{"camera-files"};
  std::string base_;
};

TEST_F(CameraFiles, ManyThreadsGiveEachFileWhatOneThreadGivesIt) {
  // hardware_concurrency() may return 0 when the number is unknown; without the max the middle job
  // count would be 0. With 8 cores it is 24.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string jobs[] = {"15", std::to_string(3 * cores), "45"};
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = makeRound(round);
    const auto added = run({"add", "-q", "-r", "-k", "Base", "-k", "Sunset", folder});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string &j = jobs[round % 3];
    const auto exported = run({"export", "-r", "-j", j, "--json", folder});
    EXPECT_EQ(exported.exitCode, 0) << "-j " << j << ": " << exported.err;
    // With exceptions off, bad JSON comes back as a discarded value, so the test can fail with the
    // start of the output in its message.
    const auto report = nlohmann::json::parse(exported.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << exported.out.substr(0, 2000);

    // exiftool reads the whole folder in one run.
    const auto read = qz::test::runCommand(
        {"exiftool", "-j", "-G1", "-XMP-dc:Subject", "-XMP:all", "-ext", "jpg", folder});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const auto all = nlohmann::json::parse(read.out, nullptr, false);
    ASSERT_TRUE(all.is_array()) << read.out.substr(0, 2000);
    ASSERT_EQ(all.size(), static_cast<size_t>(kFiles));
    // Looked up by path, so the order in which exiftool lists the folder does not matter.
    std::map<std::string, nlohmann::json> byPath;
    for (const auto &file : all) {
      const Strings source = textsOf(file, "SourceFile");
      byPath[source.empty() ? "" : source.front()] = file;
    }
    int wrong = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = folder + "/P" + std::to_string(1000 + i) + ".jpg";
      // A path exiftool did not report yields a null value here; textsOf then finds no tags and
      // the file is counted as wrong.
      const auto &file = byPath[path];
      const Foreign foreign = foreignOf(i);
      const Strings subjects = textsOf(file, "XMP-dc:Subject");
      if (subjects != expectedSubjects(i) || textsOf(file, foreign.tag) != Strings{foreign.value} ||
          textsOf(file, "XMP-xmp:Rating") != Strings{std::to_string(i % 6)}) {
        // All wrong files are counted but only the first five of a round are printed in full.
        if (++wrong <= 5) {
          ADD_FAILURE() << "round " << round << " -j " << j << ": " << path << ": " << file.dump();
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "round " << round << " -j " << j << ": files not as on one thread";
  }
}

TEST_F(CameraFiles, APacketWithAPropertyTwiceIsImportedExportedAndSyncedLikeAnyOther) {
  const std::string path = refusedPacketFile(
      "P2001.jpg", qz::test::duplicatePropertyPacket(
                       "  <dc:subject><rdf:Bag><rdf:li>Old</rdf:li></rdf:Bag></dc:subject>\n"));
  const auto imported = run({"import", path});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  // The keywords of both places are merged, the packet's before the IPTC ones, and each ends in
  // ";".
  EXPECT_EQ(qz::test::rawXattr(path, "user.QZKeywords"), "Old;IptcOld;");

  ASSERT_EQ(run({"add", "-q", "New", path}).exitCode, 0);
  const auto exported = run({"export", path});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Old", "IptcOld", "New"}));
  // IPTC keeps the keyword it had in front and gets the missing ones after it, so its order
  // differs from that of dc:subject.
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"IptcOld", "Old", "New"}));
  const std::string packet = packetOf(path);
  EXPECT_NE(packet.find("<xmp:CreatorTool>Photo Suite 2.1</xmp:CreatorTool>"), std::string::npos)
      << packet;

  const auto synced = run({"sync", "--places", "xmp,iptc,xdg", path});
  EXPECT_EQ(synced.exitCode, 0) << synced.err;
  // Here commas stand between the keywords, with none at the end, unlike user.QZKeywords.
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), "Old,IptcOld,New");
}

TEST_F(CameraFiles, AnXMPPacketThatCannotBeReadStopsNoOtherPlace) {
  // A packet the toolkit refuses, dc:subject an attribute the tolerant
  // reading does not follow.
  std::string packet = qz::test::duplicatePropertyPacket("");
  const std::string anchor = "xmlns:dc='http://purl.org/dc/elements/1.1/'";
  // The attribute goes right after the dc declaration, in the same start tag. If the anchor were
  // not in the packet, find would give npos and replace would throw.
  packet.replace(packet.find(anchor), anchor.size(), anchor + " dc:subject='Odd'");
  const std::string path = refusedPacketFile("P2002.jpg", packet);
  const std::string before = packetOf(path);

  const auto imported = run({"import", path});
  // Exit code 3 tells of the place that failed, yet the IPTC keyword has been imported, as the
  // attribute below shows.
  EXPECT_EQ(imported.exitCode, 3) << imported.err;
  EXPECT_NE(imported.err.find("xmp"), std::string::npos) << imported.err;
  EXPECT_EQ(qz::test::rawXattr(path, "user.QZKeywords"), "IptcOld;");

  ASSERT_EQ(run({"add", "-q", "Mine", path}).exitCode, 0);
  const auto synced = run({"sync", "--places", "xmp,iptc,xdg", path});
  EXPECT_EQ(synced.exitCode, 3) << synced.err;
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"IptcOld", "Mine"}));
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), "IptcOld,Mine");
  // The packet must be the same text as before the sync, not merely one with equal properties.
  EXPECT_EQ(packetOf(path), before);
}

TEST_F(CameraFiles, ATIFFCutShortIsReportedDamagedAndKeepsItsBytes) {
  const std::string whole = qz::test::handMadeTIFF();
  // One byte less is enough: the directory can still be whole while the image data ends too early.
  const std::string cut = whole.substr(0, whole.size() - 1);
  const std::string path = files_.makeFile("scan.tif", cut);
  // Adding a keyword succeeds although the image is cut; only the export has to parse the file.
  ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  const auto exported = run({"export", path});
  EXPECT_EQ(exported.exitCode, 3) << exported.err;
  EXPECT_NE(exported.err.find("damaged or truncated"), std::string::npos) << exported.err;
  EXPECT_NE(exported.err.find("1 failed"), std::string::npos) << exported.err;
  EXPECT_EQ(qz::test::readFile(path), cut);
}

}  // namespace
