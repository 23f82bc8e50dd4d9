// The engine's keyword rules for its own parts (queries, counts, the list).
#pragma once

#include "engine/QZEngine.h"

#include <string>
#include <string_view>

namespace qzk::engine {

// The longest keyword, in bytes of its stored form: one keyword and its ";"
// fill a whole attribute value at most.
constexpr size_t kLongestKeyword = 65535;

// Why text cannot be a keyword; normalized gets its NFC form when it is
// well-formed UTF-8.
QZKeywordProblem checkKeyword(std::string_view text, std::string &normalized);
// The translated sentence for a problem (not for kQZKeywordFine).
std::string problemText(QZKeywordProblem problem);

// The same-keyword key: ASCII lower-cased, other text by canonical caseless
// matching; ill-formed UTF-8 as it is.
std::string matchKey(std::string_view utf8);

// A malloc'd copy (null when out of memory).
char *copyString(std::string_view text);
// Fills a list with copies of the strings; false when out of memory (the
// list is then left empty).
template <typename Strings> bool fillList(QZStringList &list, const Strings &strings);

}  // namespace qzk::engine

#include <cstdlib>

template <typename Strings> bool qzk::engine::fillList(QZStringList &list, const Strings &strings) {
  list = QZStringList{0, nullptr};
  if (strings.empty()) {
    return true;
  }
  auto **array = static_cast<char **>(std::calloc(strings.size(), sizeof(char *)));
  if (array == nullptr) {
    return false;
  }
  list.strings = array;
  for (const auto &string : strings) {
    char *copy = copyString(string);
    if (copy == nullptr) {
      QZStringListRelease(&list);
      return false;
    }
    list.strings[list.count++] = copy;
  }
  return true;
}
