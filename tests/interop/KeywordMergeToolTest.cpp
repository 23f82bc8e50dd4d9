// How qzkeywords gathers, compares and merges keywords across the places
// (the keyword attribute, XMP, IPTC, user.xdg.tags): sync settles on
// awkward keywords, export --replace keeps what the attribute cannot take
// away, and an import of a file with very many keywords gives way to an
// interruption. Run as a user runs the tool; every place read back with
// exiftool and the getxattr system call.

#include "InteropFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::CommandResult;
using qz::test::rawXattr;
using qz::test::TempDir;
using Strings = std::vector<std::string>;

constexpr const char *kAttribute = "user.QZKeywords";
constexpr const char *kTags = "user.xdg.tags";

std::string tool() {
  return qz::test::toolPath();
}

class KeywordMerge : public ::testing::Test {
public:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
    ASSERT_EQ(qz::test::runCommand({"sh", "-c", "command -v exiftool"}).exitCode, 0)
        << "exiftool (libimage-exiftool-perl) is needed";
  }
  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tool());
    return qz::test::runCommand(args, {{"HOME", home_.path()}}, "", 120);
  }
  std::string image(const std::string &name) {
    const std::string path = files_ / name;
    qz::test::makeImage(path);
    return path;
  }
  TempDir home_{"merge-home"};
  TempDir files_{"merge-files"};
};

// Every attribute of the file and its value, as getfattr dumps them.
std::string allAttributes(const std::string &path) {
  return qz::test::mustRun({"getfattr", "--absolute-names", "-d", "-m", "-", "-e", "hex", path})
      .out;
}

// --- sync settles ---

// A file's places before a sync (nullopt: not set) and what each holds
// after two runs of it.
struct SettleCase {
  const char *name;
  std::optional<std::string> attribute;
  Strings xmp;
  Strings iptc;
  std::optional<std::string> tags;
  // After: the raw values of the attributes, exiftool's lists.
  std::optional<std::string> attributeAfter;
  Strings xmpAfter;
  Strings iptcAfter;
  std::optional<std::string> tagsAfter;
};

const SettleCase kSettleCases[] = {
    {"spaces around a stored keyword",
     " spaced ;Plain;",
     {},
     {},
     std::nullopt,
     " spaced ;Plain;",
     {"spaced", "Plain"},
     {"spaced", "Plain"},
     "spaced,Plain"},
    {"a control character in IPTC",
     std::nullopt,
     {},
     {"bad\x01kw"},
     std::nullopt,
     "bad kw;",
     {"bad kw"},
     {"bad\x01kw"},
     "bad kw"},
    {"a newline in XMP, a tab and a space around an IPTC keyword",
     std::nullopt,
     {"New\nYork"},
     {"\tTabbed "},
     std::nullopt,
     "New York;Tabbed;",
     {"New York", "Tabbed"},
     {"Tabbed", "New York"},
     "New York,Tabbed"},
    {"NFD in XMP, NFC stored, capitals in IPTC",
     "Café;",
     {"Cafe\xcc\x81"},
     {"CAFÉ"},
     std::nullopt,
     "Café;",
     {"Cafe\xcc\x81"},
     {"CAFÉ"},
     "Café"},
    {"letter case in every place",
     "Beach;",
     {"beach"},
     {"BEACH"},
     "BeAcH",
     "Beach;",
     {"beach"},
     {"BEACH"},
     "BeAcH"},
    {"one keyword stored three ways",
     "Dup; dup;DUP ;",
     {},
     {},
     std::nullopt,
     "Dup; dup;DUP ;",
     {"Dup"},
     {"Dup"},
     "Dup"},
    {"a no-break space after a stored keyword",
     "Sun\xc2\xa0;",
     {"sun"},
     {},
     std::nullopt,
     "Sun\xc2\xa0;",
     {"sun"},
     {"Sun"},
     "Sun"},
    {"commas: inside a keyword, and tags with spaces",
     "a,b;",
     {},
     {},
     " x , y ,,",
     "a,b;x;y;",
     {"a,b", "x", "y"},
     {"a,b", "x", "y"},
     " x , y ,,"},
    {"a keyword the attribute cannot store",
     std::nullopt,
     {"a;b", "Sea"},
     {},
     std::nullopt,
     "Sea;",
     {"a;b", "Sea"},
     {"a;b", "Sea"},
     "a;b,Sea"},
};

TEST_F(KeywordMerge, ASecondSyncHasNothingToDoAndNoPlaceHoldsAKeywordTwice) {
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);  // the keyword list set up
  for (size_t i = 0; i < std::size(kSettleCases); ++i) {
    const SettleCase &c = kSettleCases[i];
    SCOPED_TRACE(c.name);
    const std::string path = image("settle" + std::to_string(i) + ".jpg");
    Strings tags;
    for (const auto &k : c.xmp) {
      tags.push_back("-XMP-dc:Subject=" + k);
    }
    for (const auto &k : c.iptc) {
      tags.push_back("-IPTC:Keywords=" + k);
    }
    if (!tags.empty()) {
      qz::test::exiftoolWrite(path, tags);
    }
    if (c.attribute) {
      qz::test::setRawXattr(path, kAttribute, *c.attribute);
    }
    if (c.tags) {
      qz::test::setRawXattr(path, kTags, *c.tags);
    }

    const auto first = run({"sync", "--places", "xmp,iptc,xdg", path});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const std::string bytes = qz::test::readFile(path);
    const std::string attributes = allAttributes(path);
    const auto second = run({"--json", "sync", "--places", "xmp,iptc,xdg", path});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    const auto json = nlohmann::json::parse(second.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << second.out;
    EXPECT_EQ(json["summary"]["changed"], 0) << second.out;
    EXPECT_EQ(json["files"][0]["changed"], false) << second.out;
    EXPECT_FALSE(json["files"][0].contains("attribute")) << second.out;
    EXPECT_TRUE(qz::test::readFile(path) == bytes) << "the second sync rewrote the file";
    EXPECT_EQ(allAttributes(path), attributes) << "the second sync rewrote an attribute";

    EXPECT_EQ(rawXattr(path, kAttribute), c.attributeAfter);
    EXPECT_EQ(qz::test::subjectsOf(path), c.xmpAfter);
    EXPECT_EQ(qz::test::iptcKeywordsOf(path), c.iptcAfter);
    EXPECT_EQ(rawXattr(path, kTags), c.tagsAfter);
  }
}

// --- export --replace ---

// A keyword the attribute cannot store stays where it is; one the attribute
// carries stays in IPTC though IPTC takes no new keyword that long; only
// what the user removed from the attribute goes.
TEST_F(KeywordMerge, ReplaceRemovesOnlyWhatTheAttributeCouldHaveCarried) {
  const std::string path = image("replace.jpg");
  const std::string longKeyword(70, 'L');
  // -m: exiftool writes IPTC values over their length limits too.
  qz::test::exiftoolWrite(path, {"-m", "-XMP-dc:Subject=a;b", "-XMP-dc:Subject=Old",
                                 "-XMP-dc:Subject=Sea", "-IPTC:Keywords=" + longKeyword,
                                 "-IPTC:Keywords=Old"});
  const auto imported = run({"import", path});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  ASSERT_EQ(rawXattr(path, kAttribute), "Old;Sea;" + longKeyword + ";");
  ASSERT_EQ(run({"remove", "-q", "Old", path}).exitCode, 0);

  const auto replaced = run({"--json", "export", "--replace", path});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Sea", longKeyword, "a;b"}));
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"Sea", longKeyword}));
  const auto json = nlohmann::json::parse(replaced.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << replaced.out;
  const auto &file = json["files"][0];
  EXPECT_EQ(file["xmp"]["removed"], nlohmann::json::array({"Old"}));
  EXPECT_EQ(file["xmp"]["kept"],
            nlohmann::json::parse(R"([{"keyword": "a;b", "reason": "separator"}])"));
  EXPECT_EQ(file["iptc"]["removed"], nlohmann::json::array({"Old"}));
  EXPECT_FALSE(file["iptc"].contains("kept"));
  EXPECT_FALSE(file["iptc"].contains("refused")) << "IPTC holds it already";
  EXPECT_EQ(replaced.err.find("64 bytes"), std::string::npos) << replaced.err;
  // The report is what the installed schema describes.
  const std::string report = files_.makeFile("report.json", replaced.out);
  qz::test::pythonOutput("import json, sys, jsonschema\n"
                         "jsonschema.validate(json.load(open(sys.argv[1])), "
                         "json.load(open(sys.argv[2])))",
                         {report, qz::test::sourceDir() + "/tools/qzkeywords/schema/interop.json"});

  // Again, in words: nothing left to do, and what is kept is said.
  const auto again = run({"export", "--replace", path});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find(path + ": xmp: \"a;b\" kept: it holds \";\", which the keyword "
                                  "attribute cannot store"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("1 files: 0 changed, 1 unchanged"), std::string::npos) << again.err;
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Sea", longKeyword, "a;b"}));
}

// --- interruption ---

// An XMP packet whose dc:subject holds count keywords, none ASCII alone.
std::string packetWithKeywords(size_t count) {
  std::string items;
  items.reserve(count * 32);
  char item[64];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(item, sizeof item, "<rdf:li>Zürich %07zu</rdf:li>", i);
    items += item;
  }
  return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject><rdf:Bag>" +
         items +
         "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>"
         "<?xpacket end=\"w\"?>";
}

// How many bytes pid has read (rchar of /proc/PID/io); -1 once it is gone.
long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") {
      return value;
    }
  }
  return -1;
}

// SIGTERM while the keywords of a file with very many of them are being
// gathered ends the import at once, the file and its attributes as they
// were. (Comparing each keyword with every one gathered before it took
// hours for this file, and no signal was looked at meanwhile.)
TEST_F(KeywordMerge, SIGTERMEndsTheImportOfAFileWithVeryManyKeywordsLeavingItUntouched) {
  const std::string path = image("many.png");
  const std::string packet = files_.makeFile("many.xmp", packetWithKeywords(200000));
  qz::test::mustRun({"exiftool", "-q", "-q", "-overwrite_original", "-xmp<=" + packet, path});
  qz::test::setRawXattr(path, kAttribute, "Beach;");
  qz::test::setRawXattr(path, "user.xdg.comment", "a comment");
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);  // the keyword list set up
  const std::string bytes = qz::test::readFile(path);
  ASSERT_GT(bytes.size(), 5'000'000u);
  const std::string attributes = allAttributes(path);

  const std::string err = files_ / "err";
  std::vector<std::string> argvStrings = {tool(), "import", "-q", path};
  std::vector<std::string> envStrings = qz::test::environmentWith({{"HOME", home_.path()}});
  auto argv = qz::test::execPointers(argvStrings);
  auto envp = qz::test::execPointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The signal once the file has been read whole: its keywords are then
  // parsed and gathered, and nothing is written yet.
  const auto readBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long long got = 0;
  while ((got = bytesRead(child)) >= 0 && got < static_cast<long long>(bytes.size()) &&
         std::chrono::steady_clock::now() < readBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(got, static_cast<long long>(bytes.size())) << "the file was not read";
  ASSERT_EQ(::kill(child, SIGTERM), 0);

  // A generous bound: a hang, not a speed, is what this looks for.
  int wstatus = 0;
  pid_t ended = 0;
  const auto endBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ended = ::waitpid(child, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < endBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &wstatus, 0);
    FAIL() << "the import went on for 30 s after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 130) << qz::test::readFile(err);
  EXPECT_NE(qz::test::readFile(err).find("interrupted: 0 of 1 files done, the others untouched"),
            std::string::npos)
      << qz::test::readFile(err);
  EXPECT_TRUE(qz::test::readFile(path) == bytes) << "the file was changed";
  EXPECT_EQ(allAttributes(path), attributes);
}

}  // namespace
