// The engine's translations live in the library itself: a host finds them
// wherever the library is loaded from (the build tree, an install under any
// prefix, a copy beside an application) with nothing to set up and without
// the kit or the tool's resources, and a message can never be missing
// because a data file is.

#include "engine/Text_p.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qzk::engine {
namespace {

// Holds the engine's messages in five languages and picks one by the environment. text() fetches a
// sentence through translate(), which asks currentColumn() for the language and searches the table
// for the English wording; text() then fills in the named placeholders. The English sentence is
// thus both key and fallback, and a changed wording needs the same change in its row. The order
// English, German, French, Spanish, Japanese is shared by the columns, both language lists and the
// array in translate(), so a new language has to be added to each at the same place.
struct Translation {
  const char *english;
  const char *de;
  const char *fr;
  const char *es;
  const char *ja;
};

// clang-format off
constexpr Translation kTable[] = {
  // Statuses.
  {"done",
   "erledigt", "terminé", "hecho", "完了しました"},
  {"an argument is missing or malformed",
   "ein Argument fehlt oder ist fehlerhaft", "un argument manque ou est mal formé",
   "falta un argumento o está mal formado", "引数がないか、形式が正しくありません"},
  {"the text cannot be a keyword",
   "der Text kann kein Stichwort sein", "le texte ne peut pas être un mot-clé",
   "el texto no puede ser una palabra clave", "このテキストはキーワードにできません"},
  {"no such file, or no such entry in the keyword list",
   "keine solche Datei oder kein solcher Eintrag in der Stichwortliste",
   "aucun fichier ou aucune entrée de ce nom dans la liste des mots-clés",
   "no existe ese archivo o esa entrada en la lista de palabras clave",
   "そのようなファイル、またはキーワード一覧の項目はありません"},
  {"permission denied",
   "keine Berechtigung", "permission refusée", "permiso denegado", "アクセスが拒否されました"},
  {"another program held the file's lock too long",
   "ein anderes Programm hielt die Sperre der Datei zu lange",
   "un autre programme a gardé le verrou du fichier trop longtemps",
   "otro programa retuvo el bloqueo del archivo demasiado tiempo",
   "別のプログラムがファイルのロックを長く保持しすぎました"},
  {"the file was replaced while it was worked on; try again",
   "die Datei wurde während der Arbeit ersetzt; bitte erneut versuchen",
   "le fichier a été remplacé pendant le travail ; réessayez",
   "el archivo se reemplazó mientras se trabajaba en él; inténtelo de nuevo",
   "処理中にファイルが置き換えられました。もう一度お試しください"},
  {"the file system or the item cannot carry keywords",
   "das Dateisystem oder das Objekt kann keine Stichwörter tragen",
   "le système de fichiers ou l’élément ne peut pas porter de mots-clés",
   "el sistema de archivos o el elemento no admite palabras clave",
   "ファイルシステムまたは項目はキーワードを保持できません"},
  {"no space left for the keywords",
   "kein Platz mehr für die Stichwörter", "plus de place pour les mots-clés",
   "no queda espacio para las palabras clave", "キーワードを保存する空き領域がありません"},
  {"read-only file system",
   "schreibgeschütztes Dateisystem", "système de fichiers en lecture seule",
   "sistema de archivos de solo lectura", "読み取り専用のファイルシステムです"},
  {"input/output error",
   "Ein-/Ausgabefehler", "erreur d’entrée/sortie", "error de entrada/salida", "入出力エラー"},
  {"out of memory",
   "kein Speicher mehr", "mémoire épuisée", "memoria agotada", "メモリが不足しています"},
  {"the kit is not installed (set QZKEYWORDS_ROOT for a kit installed elsewhere)",
   "das Kit ist nicht installiert (QZKEYWORDS_ROOT für ein anderswo installiertes Kit setzen)",
   "le kit n’est pas installé (définissez QZKEYWORDS_ROOT pour un kit installé ailleurs)",
   "el kit no está instalado (defina QZKEYWORDS_ROOT para un kit instalado en otro lugar)",
   "キットがインストールされていません（別の場所のキットには QZKEYWORDS_ROOT を設定してください）"},
  {"the file-manager service or the session bus is not reachable",
   "der Dateimanager-Dienst oder der Sitzungsbus ist nicht erreichbar",
   "le service du gestionnaire de fichiers ou le bus de session est injoignable",
   "no se puede acceder al servicio del gestor de archivos o al bus de sesión",
   "ファイルマネージャーのサービスまたはセッションバスに接続できません"},
  {"the keyword list cannot be read",
   "die Stichwortliste kann nicht gelesen werden", "la liste des mots-clés est illisible",
   "no se puede leer la lista de palabras clave", "キーワード一覧を読み込めません"},
  {"the keyword list could not be written",
   "die Stichwortliste konnte nicht geschrieben werden",
   "la liste des mots-clés n’a pas pu être écrite",
   "no se pudo escribir la lista de palabras clave", "キーワード一覧を書き込めませんでした"},
  {"the keyword list already has that keyword",
   "die Stichwortliste enthält dieses Stichwort bereits",
   "la liste des mots-clés contient déjà ce mot-clé",
   "la lista de palabras clave ya contiene esa palabra clave",
   "キーワード一覧にはそのキーワードがすでにあります"},
  {"the keyword may not be removed from the keyword list",
   "das Stichwort darf nicht aus der Stichwortliste entfernt werden",
   "le mot-clé ne peut pas être retiré de la liste des mots-clés",
   "la palabra clave no se puede quitar de la lista de palabras clave",
   "このキーワードはキーワード一覧から削除できません"},
  {"the query does not parse",
   "die Abfrage ist fehlerhaft", "la requête est mal formée", "la consulta no es válida",
   "クエリを解析できません"},
  {"the file is damaged; it was left as it was",
   "die Datei ist beschädigt; sie wurde unverändert gelassen",
   "le fichier est endommagé ; il a été laissé tel quel",
   "el archivo está dañado; se dejó como estaba",
   "ファイルが破損しています。変更せずにそのままにしました"},
  {"cancelled",
   "abgebrochen", "annulé", "cancelado", "キャンセルされました"},
  {"some of the items failed",
   "einige der Objekte sind fehlgeschlagen", "certains éléments ont échoué",
   "algunos elementos fallaron", "一部の項目が失敗しました"},
  {"unknown status",
   "unbekannter Status", "statut inconnu", "estado desconocido", "不明な状態"},

  // Keywords.
  {"the keyword is not valid UTF-8 text",
   "das Stichwort ist kein gültiger UTF-8-Text", "le mot-clé n’est pas un texte UTF-8 valide",
   "la palabra clave no es texto UTF-8 válido", "キーワードが有効な UTF-8 テキストではありません"},
  {"the keyword is empty",
   "das Stichwort ist leer", "le mot-clé est vide", "la palabra clave está vacía",
   "キーワードが空です"},
  {"the keyword contains \";\", which separates keywords",
   "das Stichwort enthält „;“, das Stichwörter trennt",
   "le mot-clé contient « ; », qui sépare les mots-clés",
   "la palabra clave contiene «;», que separa las palabras clave",
   "キーワードにキーワードの区切りである「;」が含まれています"},
  {"the keyword contains a control character",
   "das Stichwort enthält ein Steuerzeichen", "le mot-clé contient un caractère de contrôle",
   "la palabra clave contiene un carácter de control", "キーワードに制御文字が含まれています"},
  {"the keyword is too long",
   "das Stichwort ist zu lang", "le mot-clé est trop long", "la palabra clave es demasiado larga",
   "キーワードが長すぎます"},

  // Queries.
  {"the query is empty",
   "die Abfrage ist leer", "la requête est vide", "la consulta está vacía", "クエリが空です"},
  {"expected \"and\", \"or\" or the end of the query, but found {found}",
   "„and“, „or“ oder das Ende der Abfrage erwartet, aber {found} gefunden",
   "« and », « or » ou la fin de la requête attendu, mais trouvé {found}",
   "se esperaba «and», «or» o el final de la consulta, pero se encontró {found}",
   "「and」「or」またはクエリの終わりが必要ですが、{found} がありました"},
  {"expected \"and\", \"or\" or \")\", but found {found}",
   "„and“, „or“ oder „)“ erwartet, aber {found} gefunden",
   "« and », « or » ou « ) » attendu, mais trouvé {found}",
   "se esperaba «and», «or» o «)», pero se encontró {found}",
   "「and」「or」または「)」が必要ですが、{found} がありました"},
  {"expected a keyword, \"not\" or \"(\", but found {found}",
   "ein Stichwort, „not“ oder „(“ erwartet, aber {found} gefunden",
   "un mot-clé, « not » ou « ( » attendu, mais trouvé {found}",
   "se esperaba una palabra clave, «not» o «(», pero se encontró {found}",
   "キーワード、「not」または「(」が必要ですが、{found} がありました"},
  {"the end of the query",
   "das Ende der Abfrage", "la fin de la requête", "el final de la consulta", "クエリの終わり"},
  {"a quoted keyword",
   "ein Stichwort in Anführungszeichen", "un mot-clé entre guillemets",
   "una palabra clave entre comillas", "引用符で囲まれたキーワード"},
  {"expected \\\" or \\\\ after a backslash in a quoted keyword",
   "\\\" oder \\\\ nach einem Backslash in einem Stichwort in Anführungszeichen erwartet",
   "\\\" ou \\\\ attendu après une barre oblique inverse dans un mot-clé entre guillemets",
   "se esperaba \\\" o \\\\ tras una barra invertida en una palabra clave entre comillas",
   "引用符で囲まれたキーワードのバックスラッシュの後には \\\" か \\\\ が必要です"},
  {"the quoted keyword has no closing quote",
   "dem Stichwort in Anführungszeichen fehlt das schließende Anführungszeichen",
   "le mot-clé entre guillemets n’a pas de guillemet fermant",
   "a la palabra clave entre comillas le falta la comilla de cierre",
   "引用符で囲まれたキーワードに閉じ引用符がありません"},
  {"the query is not valid UTF-8 text",
   "die Abfrage ist kein gültiger UTF-8-Text", "la requête n’est pas un texte UTF-8 valide",
   "la consulta no es texto UTF-8 válido", "クエリが有効な UTF-8 テキストではありません"},
  {"the query nests more than {most} parentheses and \"not\" deep (at byte {place} of the query)",
   "die Abfrage verschachtelt Klammern und „not“ tiefer als {most} Ebenen (bei Byte {place} der Abfrage)",
   "la requête imbrique parenthèses et « not » sur plus de {most} niveaux (à l’octet {place} de la requête)",
   "la consulta anida paréntesis y «not» a más de {most} niveles (en el byte {place} de la consulta)",
   "クエリの括弧と「not」の入れ子が {most} 段を超えています（クエリの {place} バイト目）"},
  {"a keyword that holds parentheses or the words and, or, not is written in double quotes: {quoted}",
   "ein Stichwort mit Klammern oder den Wörtern and, or, not wird in doppelte Anführungszeichen gesetzt: {quoted}",
   "un mot-clé contenant des parenthèses ou les mots and, or, not s’écrit entre guillemets droits : {quoted}",
   "una palabra clave con paréntesis o las palabras and, or, not se escribe entre comillas dobles: {quoted}",
   "括弧や and、or、not という語を含むキーワードは二重引用符で囲みます: {quoted}"},
};
// clang-format on

// The table's column for a locale name ("de_DE.UTF-8@euro", "fr", "C"):
// 0 English, 1.. the others; -1 for none the table has.
int columnFor(std::string_view locale) {
  // Cuts the name at the first of these characters, so de_DE.UTF-8@euro becomes de. When there is
  // none, end is npos and substr keeps the whole name, as for fr.
  const size_t end = locale.find_first_of("_-.@");
  const std::string_view language = locale.substr(0, end);
  static constexpr const char *kLanguages[] = {"en", "de", "fr", "es", "ja"};
  for (int i = 0; i < 5; ++i) {
    // The comparison is exact and sees letter case: de is found, DE and deu are not.
    if (language == kLanguages[i]) {
      return i;
    }
  }
  // Kept apart from 0 so that currentColumn() can tell a request for English from a language the
  // table lacks, and can go on to the next entry of a list.
  return -1;
}

// Reads the environment on each call and stores nothing, so a changed variable takes effect with
// the next message. The result is between 0 and 4 and never -1, which lets callers use it as an
// index without a test.
int currentColumn() {
  // LANGUAGE is asked first and may name several languages in order of preference, separated by
  // colons. It decides only if one of them is in the table: it:fr:de gives French, column 2, while
  // it alone leaves the choice to the variables below.
  if (const char *list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const int column = columnFor(rest.substr(0, colon));
      // An explicit English, column 0, also ends the search, so en:de does not go on to German.
      if (column >= 0) {
        return column;
      }
      // After the last entry rest becomes empty, which ends the loop. The test for npos is needed
      // because npos + 1 wraps round to 0, and the same entry would be read for ever.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // The order is the usual one for locales: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the next one is asked.
    if (value != nullptr && *value != '\0') {
      const int column = columnFor(value);
      // The first variable with a value decides, even when its language is unknown. With LC_ALL=C
      // and LANG=de_DE.UTF-8 the result is English, not German.
      return column >= 0 ? column : 0;
    }
  }
  return 0;
}

}  // namespace

// Gives the two-letter code of the language that translate() would use under the same environment.
const char *messageLanguage() {
  static constexpr const char *kLanguages[] = {"en", "de", "fr", "es", "ja"};
  return kLanguages[currentColumn()];
}

// The argument has to be the exact key, with its placeholders still unfilled; a sentence that
// already has its values would match no row. The returned pointer is either to the table's static
// text or the argument itself, so it is not to be freed and, in the second case, lives only as
// long as the argument.
const char *translate(const char *english) {
  const int column = currentColumn();
  // English is the key itself, so the search can be left out.
  if (column == 0) {
    return english;
  }
  for (const Translation &row : kTable) {
    if (std::strcmp(row.english, english) == 0) {
      // Puts the row's fields in the order of the column numbers, so that column 3 picks es.
      const char *columns[] = {row.english, row.de, row.fr, row.es, row.ja};
      return columns[column];
    }
  }
  // A sentence without a row is shown in English rather than lost.
  return english;
}

// Placeholders are found by name and not by position, so each translation may place them where its
// grammar wants them. Searching for single bytes is sound in UTF-8, because the bytes of a longer
// character are never equal to a brace.
std::string text(const char *english, Substitutions arguments) {
  const std::string_view translated = translate(english);
  // Without arguments the text is returned as it is, braces included.
  if (arguments.size() == 0) {
    return std::string(translated);
  }
  std::string out;
  out.reserve(translated.size() + 64);
  for (size_t i = 0; i < translated.size();) {
    if (translated[i] == '{') {
      // When no closing brace follows, the opening one is copied like any other character.
      const size_t close = translated.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view name = translated.substr(i + 1, close - i - 1);
        bool replaced = false;
        // If a name is given twice, the first value is used.
        for (const auto &[argument, value] : arguments) {
          if (argument == name) {
            out.append(value);
            replaced = true;
            break;
          }
        }
        if (replaced) {
          // Goes on behind the placeholder in the translated sentence and never looks at the
          // inserted value again. A word {most} that the user typed and that arrives as the value
          // of {found} therefore stays as typed.
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached for a placeholder without an argument. Only its brace is copied here, and the
    // following rounds copy the name and the closing brace, so it stays visible in the message.
    out.push_back(translated[i++]);
  }
  return out;
}

}  // namespace qzk::engine
