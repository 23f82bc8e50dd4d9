// Statuses: from errno, their names, and their messages in each language the
// library carries, chosen from the environment as the tool chooses.
#include "HandlerTestSupport.h"
#include "engine/QZStatus.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Checks the conversion from errno, the name and message of each status, and the language picked
// from four environment variables. The loops over all statuses run from 0 to this constant, so it
// must be the highest value and the numbers must have no gaps; a status placed after it would go
// unchecked. Messages are looked up at each call, so tests call setLanguages first and read the
// message afterwards. The variables belong to the process and keep their values after a test,
// which is why a test here sets them itself.
constexpr int kLastStatus = kQZStatusSomeFailed;

// Sets all four variables in one go, so nothing from an earlier row or test remains. Null removes
// a variable while "" sets it to empty text, two cases the library must both handle.
void setLanguages(const char *language, const char *lcAll, const char *lcMessages,
                  const char *lang) {
  const std::pair<const char *, const char *> variables[] = {
      {"LANGUAGE", language}, {"LC_ALL", lcAll}, {"LC_MESSAGES", lcMessages}, {"LANG", lang}};
  for (const auto &[name, value] : variables) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
}

// Several errno values share a status: ENOSPC, EDQUOT and E2BIG all mean no space. EMFILE comes
// out as the general I/O error.
TEST(Statuses, ComeFromTheErrnoValuesHostsMeet) {
  const struct {
    int errorNumber;
    QZStatus status;
  } cases[] = {
      {0, kQZStatusOK},
      {ENOENT, kQZStatusNotFound},
      {ENOTDIR, kQZStatusNotFound},
      {EACCES, kQZStatusPermissionDenied},
      {EPERM, kQZStatusPermissionDenied},
      {ESTALE, kQZStatusStale},
      {ENOTSUP, kQZStatusNotSupported},
      {ENOSPC, kQZStatusNoSpace},
      {EDQUOT, kQZStatusNoSpace},
      {E2BIG, kQZStatusNoSpace},
      {EROFS, kQZStatusReadOnly},
      {ENOMEM, kQZStatusNoMemory},
      {EINVAL, kQZStatusInvalidArgument},
      {EILSEQ, kQZStatusInvalidKeyword},
      {EEXIST, kQZStatusExists},
      {ECANCELED, kQZStatusCancelled},
      {EIO, kQZStatusIOError},
      {EMFILE, kQZStatusIOError},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QZStatusFromErrno(c.errorNumber), c.status) << "errno " << c.errorNumber;
  }
}

TEST(Statuses, EachHasItsOwnNameAndMessageAndAnUnknownOneStillHasBoth) {
  // Clears the other variables, so the messages compared below are the English ones.
  setLanguages(nullptr, nullptr, nullptr, "C.UTF-8");
  std::set<std::string> names;
  std::set<std::string> messages;
  for (int s = 0; s <= kLastStatus; ++s) {
    const auto status = static_cast<QZStatus>(s);
    const std::string name = QZStatusName(status);
    EXPECT_EQ(name.rfind("kQZStatus", 0), 0U) << name;
    // insert reports false in second when the text is already in the set, so a name used for two
    // statuses is caught here; messages are checked likewise.
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    const std::string message = QZStatusMessage(status);
    EXPECT_FALSE(message.empty()) << name;
    EXPECT_TRUE(messages.insert(message).second) << name << ": " << message << " twice";
  }
  EXPECT_STREQ(QZStatusName(kQZStatusBusy), "kQZStatusBusy");
  // Numbers outside the enum, negative ones included, still give a text, so a caller can print the
  // result without a null check.
  EXPECT_STREQ(QZStatusName(static_cast<QZStatus>(999)), "kQZStatusUnknown");
  EXPECT_STREQ(QZStatusMessage(static_cast<QZStatus>(999)), "unknown status");
  EXPECT_STREQ(QZStatusMessage(static_cast<QZStatus>(-1)), "unknown status");
  // The message has to name the variable, as that tells the user how to point to a kit elsewhere.
  EXPECT_NE(std::string(QZStatusMessage(kQZStatusNoKit)).find("QZKEYWORDS_ROOT"),
            std::string::npos);
}

// An empty variable counts as unset: with LC_ALL empty, es_MX.UTF-8 in LC_MESSAGES decides, and
// without its territory and codeset it gives Spanish. LANGUAGE comes before the locale variables
// and works even when none of them is set.
TEST(StatusMessages, FollowTheLanguageTheEnvironmentAsksFor) {
  const struct {
    const char *language, *lcAll, *lcMessages, *lang;
    const char *expected;  // the message of kQZStatusNotFound
  } cases[] = {
      {nullptr, nullptr, nullptr, "C.UTF-8", "no such file, or no such entry in the keyword list"},
      {"de", nullptr, nullptr, "C.UTF-8",
       "keine solche Datei oder kein solcher Eintrag in der Stichwortliste"},
      {nullptr, "fr_FR.UTF-8", nullptr, nullptr,
       "aucun fichier ou aucune entrée de ce nom dans la liste des mots-clés"},
      {nullptr, nullptr, nullptr, "es_ES.UTF-8",
       "no existe ese archivo o esa entrada en la lista de palabras clave"},
      {"ja_JP", nullptr, nullptr, nullptr,
       "そのようなファイル、またはキーワード一覧の項目はありません"},
      // LANGUAGE's entries in order, skipping those without a translation.
      {"pt_BR:xx:fr", nullptr, nullptr, "de_DE.UTF-8",
       "aucun fichier ou aucune entrée de ce nom dans la liste des mots-clés"},
      // LC_ALL before LC_MESSAGES before LANG; codeset and modifier dropped.
      {nullptr, "de_AT.UTF-8@euro", "fr_FR", "es_ES",
       "keine solche Datei oder kein solcher Eintrag in der Stichwortliste"},
      {nullptr, "", "es_MX.UTF-8", "fr_FR",
       "no existe ese archivo o esa entrada en la lista de palabras clave"},
      // A locale without a translation is English, not the next variable's.
      {nullptr, "pt_BR.UTF-8", nullptr, "de_DE.UTF-8",
       "no such file, or no such entry in the keyword list"},
      {"", "POSIX", nullptr, nullptr, "no such file, or no such entry in the keyword list"},
  };
  for (const auto &c : cases) {
    setLanguages(c.language, c.lcAll, c.lcMessages, c.lang);
    EXPECT_STREQ(QZStatusMessage(kQZStatusNotFound), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)");
  }
}

TEST(StatusMessages, EveryStatusIsTranslatedIntoEachLanguage) {
  setLanguages(nullptr, nullptr, nullptr, "C.UTF-8");
  // Copied into strings before the language changes, to serve as the reference for every other
  // language.
  std::vector<std::string> english;
  for (int s = 0; s <= kLastStatus; ++s) {
    english.emplace_back(QZStatusMessage(static_cast<QZStatus>(s)));
  }
  for (const char *language : {"de", "fr", "es", "ja"}) {
    setLanguages(language, nullptr, nullptr, "C.UTF-8");
    for (int s = 0; s <= kLastStatus; ++s) {
      const auto status = static_cast<QZStatus>(s);
      // A status without a translation would fall back to the English text and be equal, so a
      // difference shows that one exists. The comparison is by content, as one side is a
      // std::string.
      EXPECT_NE(QZStatusMessage(status), english[static_cast<size_t>(s)])
          << QZStatusName(status) << " has no " << language << " message";
    }
  }
}

// The translations need nothing installed: no kit, no tool resources, no
// data folder (the library is loaded from the build tree here, with a root
// that holds nothing).
TEST(StatusMessages, NeedNoKitAndNoDataFiles) {
  qz::handlertest::HandlerProcess process(qz::handlertest::Kit::None);
  // Comes after the process set-up, so these are the values in force when the message is read.
  setLanguages("de", nullptr, nullptr, "C.UTF-8");
  EXPECT_STREQ(QZStatusMessage(kQZStatusNoKit),
               "das Kit ist nicht installiert (QZKEYWORDS_ROOT für ein anderswo installiertes "
               "Kit setzen)");
}

}  // namespace
