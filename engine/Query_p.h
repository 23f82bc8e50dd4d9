// The query language of find: keywords joined by "and", "or" and "not",
// with parentheses.
//
//   query   := or
//   or      := and { "or" and }
//   and     := unary { "and" unary }
//   unary   := "not" unary | primary
//   primary := "(" or ")" | keyword
//   keyword := "quoted text" | bare words
//
// The operator words are recognised in any letter case. A bare keyword is
// the run of words up to the next operator word, parenthesis or quote, its
// inner spaces kept as typed, so that "Summer 2024" is one keyword. A keyword
// that holds an operator word, a parenthesis or a quote, or begins or ends
// with a space, is written in double quotes; inside them \" is a quote and
// \\ a backslash.
//
// An item matches a keyword as the kit's HasKeyword decides it (a whole
// element of its value, letter case ignored), and keywords that differ only
// in Unicode normalization are the same keyword.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzk {

// Why a query does not parse: the translated message, and the byte offset
// in the query that it is about.
struct QueryError {
  std::string message;
  size_t offset = 0;
  // Whether the place is worth showing (not for a query of one keyword).
  bool showPlace = true;
  // A translated hint for the user, or empty.
  std::string hint;
  // Whether a keyword of the query could never be stored.
  bool keywordRefused = false;
};

class Query {
public:
  // Parses text. nullopt, with error filled in, when it does not parse or
  // one of its keywords could never be stored (empty, holding ";" or a
  // control character, not UTF-8).
  static std::optional<Query> parse(std::string_view text, QueryError &error);
  // The query that finds the items without keywords.
  static Query untagged();

  struct Result {
    bool found = false;
    // Whether the value holds the whole query text as one keyword (see
    // literal()).
    bool literal = false;
  };
  // Evaluates the query on a stored keyword value (well-formed UTF-8, not
  // empty). Safe to call from several threads at once.
  Result evaluate(std::string_view value) const;
  // Whether an item without a keyword value is found (as for "not beach").
  bool findsUntagged() const { return findsUntagged_; }
  // When the whole query text was read as a query but would also be one
  // plain keyword ("rock and roll"), that keyword; otherwise empty.
  const std::string &literal() const { return literal_; }

private:
  enum class Op : unsigned char { Term, Not, And, Or, NoKeywords };
  struct Step {
    Op op;
    size_t term;
  };
  struct Term {
    std::string key;  // the match key
    bool ascii;
  };

  bool run(const std::vector<char> &present, bool noKeywords) const;

  std::vector<Term> terms_;
  std::vector<Step> program_;  // postfix
  std::string literal_;
  size_t literalTerm_ = 0;
  bool findsUntagged_ = false;
};

// keyword written in double quotes, with \" and \\ as the query reads them.
std::string quoteKeyword(std::string_view keyword);

}  // namespace qzk

struct QZQuery;

namespace qzk::engine {
// Whether the query (of the C interface) finds a stored value (UTF-8,
// empty for an item without keywords), noting its literal keyword.
bool queryMatches(const QZQuery *query, const char *value, size_t length);
bool queryFindsUntagged(const QZQuery *query);
}  // namespace qzk::engine
