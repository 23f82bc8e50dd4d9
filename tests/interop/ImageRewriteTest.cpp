// Rewrites of the metadata inside an image that must keep everything else
// it holds: TIFFs cut short, XMP packets the XMP toolkit refuses, namespaces
// of their own, Photoshop's IPTC digest. Checked with exiftool and identify.

#include "InteropFixture.h"
#include "corefoundation/CFRef.h"
#include "interop/KeywordInterop.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::TempDir;
using Strings = std::vector<std::string>;

// The places inside the image itself. kQZKeywordPlaceXDGTags, which the tests add to it, is an
// extended attribute beside the image data.
constexpr unsigned kInFile = kQZKeywordPlaceXMP | kQZKeywordPlaceIPTC;

struct PlaceOutcome {
  // Starts as a failure, so a place the report does not mention cannot pass for one that went
  // well.
  QZKeywordResult result = kQZKeywordResultBadArgument;
  Strings keywords;
  bool changed = false;
};

struct Outcome {
  QZKeywordResult result = kQZKeywordResultBadArgument;
  std::string message;
  PlaceOutcome places[kQZKeywordPlaceCount];
  // Takes a single place bit. A combined mask such as kInFile equals no 1u << i and ends at the
  // fallback, places[0].
  const PlaceOutcome &at(unsigned bit) const {
    for (unsigned i = 0; i < kQZKeywordPlaceCount; ++i) {
      if (bit == (1u << i)) {
        return places[i];
      }
    }
    return places[0];
  }
};

// Copies the report into C++ types and then releases it, so the caller must not read the report
// afterwards. The Outcome stays valid on its own.
Outcome outcomeOf(QZKeywordReport &report) {
  Outcome out;
  out.result = report.result;
  // A std::string must not be made from a null pointer, so a report without a message gives an
  // empty one.
  out.message = report.message != nullptr ? report.message : "";
  for (unsigned i = 0; i < report.count; ++i) {
    for (unsigned b = 0; b < kQZKeywordPlaceCount; ++b) {
      // The report lists places in its own order; each is stored under the index of its bit. A
      // place value of 4 is 1u << 2 and goes to places[2].
      if (report.places[i].place == (1u << b)) {
        out.places[b] = {report.places[i].result, qz::stringsOf(report.places[i].keywords),
                         report.places[i].changed != 0};
      }
    }
  }
  // Must come last: the message, keywords and results above are read from memory the report holds.
  QZReleaseKeywordReport(&report);
  return out;
}

Outcome write(const std::string &path, unsigned places, const Strings &keywords) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto &k : keywords) {
    // The temporary string is gone after this statement; the array keeps it alive because
    // kCFTypeArrayCallBacks retains what is appended.
    CFArrayAppendValue(array, qz::makeString(k).get());
  }
  const auto owned = qz::adopt(static_cast<CFArrayRef>(array));
  QZKeywordReport report = QZMakeKeywordReport();
  // The return value is not used: the tests judge by the result in the report, which outcomeOf
  // passes on.
  QZWriteKeywordsToPlaces(path.c_str(), places, owned.get(), 0, &report);
  return outcomeOf(report);
}

Outcome read(const std::string &path, unsigned places) {
  QZKeywordReport report = QZMakeKeywordReport();
  QZReadKeywordsFromPlaces(path.c_str(), places, &report);
  return outcomeOf(report);
}

class ImageRewrite : public ::testing::Test {
protected:
  void SetUp() override { QZ_REQUIRE_USER_XATTRS(dir_.path()); }
  std::string image(const std::string &name) {
    const std::string path = dir_ / name;
    qz::test::makeImage(path);
    return path;
  }
  // exiftool's own reading of the file's XMP, every property but dc:subject.
  nlohmann::json otherXMP(const std::string &path) {
    auto all = qz::test::exiftoolRead(path, {"-a", "-G1", "-XMP:all"});
    // exiftool adds SourceFile to its JSON; it is not XMP. With dc:subject gone too, what is left
    // must be equal before and after a write.
    all.erase("SourceFile");
    all.erase("XMP-dc:Subject");
    return all;
  }
  std::string packetOf(const std::string &path) {
    return qz::test::mustRun({"exiftool", "-b", "-XMP", path}).out;
  }
  TempDir dir_{"rewrite"};
};

// --- image data ---

TEST_F(ImageRewrite, ATIFFCutShortIsReportedDamagedAndLeftAlone) {
  const std::string whole = qz::test::handMadeTIFF();
  std::string countless = whole;
  // Both bytes are FF, so the count is 65535 in either byte order. At 12 bytes an entry, such a
  // directory would need 786420 bytes.
  countless[8] = countless[9] = '\xFF';  // the first directory's entry count: 65535
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"short-strip.tif", whole.substr(0, whole.size() - 1)},
      {"entry-count.tif", countless},
  };
  for (const auto &c : cases) {
    const std::string path = dir_.makeFile(c.name, c.bytes);
    // The XDG tags are asked for as well, to show that a damaged image stops the whole write: no
    // attribute and no sidecar may appear. An unreadable XMP packet, tested further down, stops
    // only its own place.
    const auto outcome = write(path, kInFile | kQZKeywordPlaceXDGTags, {"Beach"});
    EXPECT_EQ(outcome.result, kQZKeywordResultUnparsable) << c.name;
    EXPECT_NE(outcome.message.find("damaged or truncated"), std::string::npos)
        << c.name << ": " << outcome.message;
    EXPECT_EQ(qz::test::readFile(path), c.bytes) << c.name;
    EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), std::nullopt) << c.name;
    EXPECT_EQ(::access((path + ".xmp").c_str(), F_OK), -1) << c.name;
    EXPECT_EQ(read(path, kInFile).result, kQZKeywordResultUnparsable) << c.name;
  }

  // The whole file is written, its pixels kept.
  const std::string path = dir_.makeFile("whole.tif", whole);
  const std::string pixels = qz::test::pixelSignature(path);
  const auto outcome = write(path, kInFile, {"Beach"});
  EXPECT_EQ(outcome.result, kQZKeywordResultOK) << outcome.message;
  EXPECT_EQ(qz::test::pixelSignature(path), pixels);
  EXPECT_EQ(qz::test::subjectsOf(path), Strings{"Beach"});
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), Strings{"Beach"});
  EXPECT_EQ(qz::test::mustRun({"identify", "-format", "%wx%h %z", path}).out, "24x16 8");
}

// --- XMP packets ---

TEST_F(ImageRewrite, APacketTheToolkitRefusesIsReadAndEditedKeepingEverythingElse) {
  struct Case {
    const char *name;
    std::string subject;
    Strings found;
  };
  // The first case has a two-byte UTF-8 letter and an &amp; entity, both of which must come back
  // as plain text. The last has no dc:subject, so reading gives an empty list and writing has to
  // create the property.
  const Case cases[] = {
      {"bag.jpg",
       "  <dc:subject><rdf:Bag><rdf:li>Old</rdf:li><rdf:li>Caf\xC3\xA9 &amp; Bar</rdf:li>"
       "</rdf:Bag></dc:subject>\n",
       {"Old", "Café & Bar"}},
      // dc:subject itself twice: both are read, one is written.
      {"twice.jpg",
       "  <dc:subject><rdf:Bag><rdf:li>Old</rdf:li></rdf:Bag></dc:subject>\n"
       "  <dc:subject>\n   <rdf:Bag>\n    <rdf:li>Two</rdf:li>\n   </rdf:Bag>\n"
       "  </dc:subject>\n",
       {"Old", "Two"}},
      {"none.jpg", "", {}},
  };
  const std::string plain = qz::test::readFile(image("plain.jpg"));
  for (const auto &c : cases) {
    const std::string path = dir_.makeFile(
        c.name, qz::test::jpegWithPacket(plain, qz::test::duplicatePropertyPacket(c.subject)));
    // The city is a neighbour of the keywords in the IPTC data, with a letter outside ASCII, and
    // must survive the rewrite.
    qz::test::exiftoolWrite(path, {"-IPTC:Keywords=IptcOld", "-IPTC:City=K\xC3\xB6ln"});
    const auto others = otherXMP(path);
    // Makes sure that otherXMP really sees the packet's properties; two empty readings would also
    // compare equal later.
    ASSERT_EQ(others.value("XMP-xmp:CreatorTool", ""), "Photo Suite 2.1") << c.name;
    const std::string pixels = qz::test::pixelSignature(path);

    const auto found = read(path, kInFile);
    EXPECT_EQ(found.result, kQZKeywordResultOK) << c.name << ": " << found.message;
    EXPECT_EQ(found.at(kQZKeywordPlaceXMP).keywords, c.found) << c.name;
    EXPECT_EQ(found.at(kQZKeywordPlaceIPTC).keywords, Strings{"IptcOld"}) << c.name;

    Strings wanted = c.found;
    // The angle brackets have to be escaped in the packet, or it would no longer be well-formed
    // XML.
    wanted.push_back("New <1>");
    const auto written = write(path, kInFile | kQZKeywordPlaceXDGTags, wanted);
    EXPECT_EQ(written.result, kQZKeywordResultOK) << c.name << ": " << written.message;
    EXPECT_TRUE(written.at(kQZKeywordPlaceXMP).changed) << c.name;
    EXPECT_EQ(qz::test::subjectsOf(path), wanted) << c.name;
    const std::string packet = packetOf(path);
    // First and last match are the same, so there is one opening tag at most; subjectsOf above has
    // shown that there is one. In the "twice" case two elements have become one.
    EXPECT_EQ(packet.find("<dc:subject"), packet.rfind("<dc:subject")) << packet;
    EXPECT_EQ(otherXMP(path), others) << c.name;
    // Writing IPTC adds to what is there: for "twice" the result is IptcOld, Old, Two, New <1>,
    // while dc:subject holds just the wanted list.
    Strings iptc = {"IptcOld"};
    iptc.insert(iptc.end(), wanted.begin(), wanted.end());
    EXPECT_EQ(qz::test::iptcKeywordsOf(path), iptc) << c.name;
    EXPECT_EQ(qz::test::exiftoolRead(path, {"-IPTC:City"}).value("City", ""), "Köln") << c.name;
    EXPECT_EQ(qz::test::pixelSignature(path), pixels) << c.name;
    std::string tags;
    for (const auto &k : wanted) {
      // The comma goes before each keyword but the first, giving "Old,Two,New <1>" for "twice".
      tags += (tags.empty() ? "" : ",") + k;
    }
    EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), tags) << c.name;
    // Read again, the keywords written come back.
    EXPECT_EQ(read(path, kInFile).at(kQZKeywordPlaceXMP).keywords, wanted) << c.name;
  }
}

TEST_F(ImageRewrite, APacketNeitherReaderFollowsIsLeftAsItWasWhileTheOtherPlacesAreWritten) {
  // dc:subject as an attribute (not a bag) in a packet the toolkit refuses:
  // its keywords are not claimed, and the packet is not touched.
  const std::string packet = qz::test::duplicatePropertyPacket("");
  std::string odd = packet;
  const std::string anchor = "xmlns:dc='http://purl.org/dc/elements/1.1/'";
  odd.replace(odd.find(anchor), anchor.size(), anchor + " dc:subject='Odd'");
  const std::string path = dir_.makeFile(
      "odd.jpg", qz::test::jpegWithPacket(qz::test::readFile(image("plain.jpg")), odd));
  qz::test::exiftoolWrite(path, {"-IPTC:Keywords=IptcOld"});
  const std::string before = packetOf(path);
  // exiftool has rewritten the file to add the IPTC keyword; the test means nothing unless the odd
  // attribute came through that.
  ASSERT_NE(before.find("dc:subject='Odd'"), std::string::npos);

  const auto found = read(path, kInFile | kQZKeywordPlaceXDGTags);
  EXPECT_EQ(found.at(kQZKeywordPlaceXMP).result, kQZKeywordResultUnparsable);
  EXPECT_EQ(found.at(kQZKeywordPlaceIPTC).result, kQZKeywordResultOK);
  EXPECT_EQ(found.at(kQZKeywordPlaceIPTC).keywords, Strings{"IptcOld"});

  const auto written = write(path, kInFile | kQZKeywordPlaceXDGTags, {"Beach"});
  // The overall result reports the place that failed, though IPTC and the XDG tags succeed.
  // Callers have to look at each place to learn what was written.
  EXPECT_EQ(written.result, kQZKeywordResultUnparsable);
  EXPECT_EQ(written.at(kQZKeywordPlaceXMP).result, kQZKeywordResultUnparsable);
  EXPECT_FALSE(written.at(kQZKeywordPlaceXMP).changed);
  EXPECT_NE(written.message.find("XMP"), std::string::npos) << written.message;
  EXPECT_EQ(written.at(kQZKeywordPlaceIPTC).result, kQZKeywordResultOK);
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"IptcOld", "Beach"}));
  EXPECT_EQ(qz::test::rawXattr(path, "user.xdg.tags"), "Beach");
  // Compared as text, so even a rewrite that kept the meaning would fail here.
  EXPECT_EQ(packetOf(path), before);
}

TEST_F(ImageRewrite, NamespacesOfTheirOwnKeepTheirNamesAndProperties) {
  // The toolkit's serialiser would add a "/" to a namespace that ends in
  // neither "/" nor "#": readers of that namespace would lose its
  // properties.
  const std::string packet =
      qz::test::xmpPacket("xmlns:app='http://ns.example.com/app7' "
                          "xmlns:v='http://ns.example.com/vendor/1.0/' "
                          "xmlns:dc='http://purl.org/dc/elements/1.1/'",
                          "  <app:Score>5</app:Score>\n  <v:Lens>Foo 50mm</v:Lens>\n"
                          "  <dc:subject><rdf:Bag><rdf:li>Old</rdf:li></rdf:Bag></dc:subject>\n");
  const std::string path = dir_.makeFile(
      "ns.jpg", qz::test::jpegWithPacket(qz::test::readFile(image("plain.jpg")), packet));
  const auto others = otherXMP(path);
  // exiftool gives the score as a JSON number, hence the integer default. The check also proves
  // that the property was readable before the write.
  ASSERT_EQ(others.value("XMP-app:Score", 0), 5) << others.dump();

  const auto written = write(path, kInFile, {"Old", "Beach"});
  EXPECT_EQ(written.result, kQZKeywordResultOK) << written.message;
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Old", "Beach"}));
  EXPECT_EQ(otherXMP(path), others);
  const std::string after = packetOf(path);
  // The closing quote right after app7 is the point: with a "/" added to the name, this text would
  // not be found.
  EXPECT_NE(after.find("'http://ns.example.com/app7'"), std::string::npos) << after;
}

// --- Photoshop's IPTC digest ---

TEST_F(ImageRewrite, AnIPTCDigestThatWasCurrentIsCurrentAfterAWrite) {
  for (const char *name : {"digest.jpg", "digest.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = image(name);
    // The IPTC data has to exist before the next call, because "new" makes exiftool store the
    // digest of the IPTC block as it is then.
    qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=Old", "-IPTC:Keywords=Old"});
    qz::test::exiftoolWrite(path, {"-Photoshop:IPTCDigest=new"});
    // Returns the stored and the computed digest joined by a space, and exiftool's warning, empty
    // if there is none.
    auto digests = [&] {
      const auto j =
          qz::test::exiftoolRead(path, {"-IPTCDigest", "-CurrentIPTCDigest", "-Warning"});
      return std::make_pair(j.value("IPTCDigest", "") + " " + j.value("CurrentIPTCDigest", ""),
                            j.value("Warning", ""));
    };
    const auto before = digests();
    // Two digests of 32 hex digits and the space make 65 characters, so the first runs from 0 and
    // the second from 33. A missing digest fails here, before the halves are compared.
    ASSERT_EQ(before.first.size(), 65u) << before.first;
    ASSERT_EQ(before.first.substr(0, 32), before.first.substr(33)) << before.first;

    const auto written = write(path, kInFile, {"Old", "New"});
    EXPECT_EQ(written.result, kQZKeywordResultOK) << written.message;
    EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"Old", "New"}));
    const auto after = digests();
    EXPECT_EQ(after.second, "") << after.second;
    EXPECT_EQ(after.first.substr(0, 32), after.first.substr(33)) << after.first;
    // Equal halves alone would also fit a write that left the IPTC data untouched; a new value
    // shows that both the data and the stored digest changed.
    EXPECT_NE(after.first, before.first);
    const std::string validated =
        qz::test::mustRun({"exiftool", "-validate", "-warning", "-a", path}).out;
    EXPECT_EQ(validated.find("IPTCDigest"), std::string::npos) << validated;
    if (std::string(name).ends_with(".jpg")) {
      EXPECT_NE(validated.find(": OK"), std::string::npos) << validated;
    }

    // A digest that was already stale says so still: the XMP may be newer.
    qz::test::exiftoolWrite(path, {"-Photoshop:IPTCDigest=0123456789abcdef0123456789abcdef"});
    // A third keyword makes the write really alter the IPTC data. The stored digest did not match
    // beforehand, so it must stay as it is; only a digest that was current is brought up to date.
    ASSERT_EQ(write(path, kInFile, {"Old", "New", "Third"}).result, kQZKeywordResultOK);
    EXPECT_EQ(digests().first.substr(0, 32), "0123456789abcdef0123456789abcdef");
  }
}

}  // namespace
