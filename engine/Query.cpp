// Parsing and evaluating find's queries. A query is compiled into a postfix
// program over its keywords; evaluating it on a value looks each element of
// the value up among the keywords once, then runs the program.

#include "engine/Keywords_p.h"
#include "engine/Query_p.h"
#include "engine/Text_p.h"
#include "engine/Unicode_p.h"
#include "kit/KeywordValue.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace qzk {
using engine::checkKeyword;
using engine::matchKey;
using engine::problemText;

namespace {

// Compiles a query text into a postfix program and runs it on keyword values. Parser reads one
// token ahead, and its recursive methods append to two lists, the keywords and the codes.
// Query::parse turns these into match keys and steps, and adds one more term when the whole text
// could also be a single keyword. Query::evaluate marks which terms a value holds, then Query::run
// works the program off on a stack of truth values. QZQuery wraps a finished query for the C
// functions and stays unchanged after creation, except for its literalSeen flag.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only element is folded, so lowerKey has to be in lower case already; a capital in it would never
// match.
bool equalsIgnoringASCIICase(std::string_view element, const std::string &lowerKey) {
  if (element.size() != lowerKey.size()) {
    return false;
  }
  for (size_t i = 0; i < element.size(); ++i) {
    if (asciiLower(element[i]) != lowerKey[i]) {
      return false;
    }
  }
  return true;
}

// The reason a keyword could never be stored, as the other commands give it;
// empty when it can be.
std::string keywordProblem(std::string_view keyword, std::string &normalized) {
  return problemText(checkKeyword(keyword, normalized));
}

// begin and end are byte offsets into the query, end exclusive. Only a quoted keyword needs text,
// because its escapes make it differ from the source: "a\"b" spans six bytes but text holds three.
struct Token {
  enum Kind { End, Open, Close, Quoted, Word } kind = End;
  size_t begin = 0;
  size_t end = 0;
  std::string text;  // a quoted keyword without its quotes and escapes
};

bool isOperatorWord(std::string_view word, std::string_view op) {
  return equalsIgnoringASCIICase(word, std::string(op));
}

// Each parse method starts with token_ at the first token of its part and, on success, leaves it
// at the first token after that part. The loosest operator is outermost, so a or b and not c gives
// the codes 0 1 2 -1 -2 -3. A Parser serves one parse, as pos_ and depth_ are not reset.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse(std::vector<std::pair<std::string, size_t>> &keywords, std::vector<int> &program,
             QueryError &error) {
    keywords_ = &keywords;
    program_ = &program;
    error_ = &error;
    if (!advance()) {
      return false;
    }
    firstToken_ = token_.begin;
    if (token_.kind == Token::End) {
      return fail(engine::text("the query is empty"), 0);
    }
    if (!parseOr()) {
      return false;
    }
    // parseOr stops at the first token that cannot continue the expression, such as the ")" in a)
    // or the quoted part in a "b". Without this test the rest of the text would be dropped
    // silently.
    if (token_.kind != Token::End) {
      return failAtToken(
          engine::text("expected \"and\", \"or\" or the end of the query, but found {found}",
                       {{"found", found()}}),
          true);
    }
    return true;
  }

  // Whether parsing stopped at an operator word or a parenthesis where a
  // keyword was possible (the text may have been meant as one keyword).
  bool stoppedAtToken() const { return stoppedAtToken_; }

  // The program's codes: a keyword's index, or one of these.
  static constexpr int kNot = -1;
  // The codes are negative because they share an int with the keywords' indexes, which start at 0.
  static constexpr int kAnd = -2;
  static constexpr int kOr = -3;

private:
  // afterOperand: the place wanted an operator after a keyword. The text
  // may have been meant as one keyword when the parse stopped there or at
  // its first token, at a word or a parenthesis.
  bool failAtToken(std::string message, bool afterOperand) {
    // Query::parse bases its hint about quoting on this. "and roll" stops at its first token and
    // sets the flag; "rock and or" stops at a later operator where an operand was due, and does
    // not.
    stoppedAtToken_ =
        (token_.kind == Token::Word || token_.kind == Token::Open || token_.kind == Token::Close) &&
        (afterOperand || token_.begin == firstToken_);
    return fail(std::move(message), token_.begin);
  }

  bool fail(std::string message, size_t offset) {
    error_->message = std::move(message);
    error_->offset = offset;
    return false;
  }

  // Quoted tokens do not count, which is how "and" in quotes becomes a keyword.
  bool isOperator(std::string_view op) const {
    return token_.kind == Token::Word &&
           isOperatorWord(text_.substr(token_.begin, token_.end - token_.begin), op);
  }

  std::string found() const {
    switch (token_.kind) {
    case Token::End:
      return engine::text("the end of the query");
    case Token::Quoted:
      return engine::text("a quoted keyword");
    default:
      return "\"" + std::string(text_.substr(token_.begin, token_.end - token_.begin)) + "\"";
    }
  }

  // Reads the next token into token_.
  bool advance() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      ++pos_;
    }
    // A fresh token clears the text of the last quoted keyword, which the appends below would
    // otherwise extend. Its default kind is End, as the return at the end of the text needs.
    token_ = Token{};
    token_.begin = pos_;
    if (pos_ == text_.size()) {
      token_.end = pos_;
      return true;
    }
    const char c = text_[pos_];
    if (c == '(' || c == ')') {
      token_.kind = c == '(' ? Token::Open : Token::Close;
      token_.end = ++pos_;
      return true;
    }
    if (c == '"') {
      token_.kind = Token::Quoted;
      for (++pos_; pos_ < text_.size(); ++pos_) {
        const char d = text_[pos_];
        if (d == '"') {
          token_.end = ++pos_;
          return true;
        }
        // The increment in the index steps onto the escaped character and the loop's own increment
        // steps past it. A backslash as the query's last byte fails here too, since the bounds are
        // tested first.
        if (d == '\\') {
          if (pos_ + 1 < text_.size() && (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\\')) {
            token_.text += text_[++pos_];
            continue;
          }
          return fail(engine::text("expected \\\" or \\\\ after a backslash in a quoted keyword"),
                      pos_);
        }
        token_.text += d;
      }
      return fail(engine::text("the quoted keyword has no closing quote"), token_.begin);
    }
    token_.kind = Token::Word;
    // Parentheses and quotes end a word without a space, so rock(live) yields four tokens. A
    // backslash is an ordinary character here; escapes exist only inside quotes.
    while (pos_ < text_.size() && !isSpace(text_[pos_]) && text_[pos_] != '(' &&
           text_[pos_] != ')' && text_[pos_] != '"') {
      ++pos_;
    }
    token_.end = pos_;
    return true;
  }

  // The operator's code follows its right operand, so equal operators group from the left: a or b
  // or c gives 0 1 -3 2 -3.
  bool parseOr() {
    if (!parseAnd()) {
      return false;
    }
    while (isOperator("or")) {
      if (!advance() || !parseAnd()) {
        return false;
      }
      program_->push_back(kOr);
    }
    return true;
  }

  bool parseAnd() {
    if (!parseUnary()) {
      return false;
    }
    while (isOperator("and")) {
      if (!advance() || !parseUnary()) {
        return false;
      }
      program_->push_back(kAnd);
    }
    return true;
  }

  // Enters one more level of "(" or "not" at the current token: each
  // level costs the parser its own calls on the stack, so the nesting is
  // bounded, well below what even a small stack holds.
  bool enter() {
    // The test precedes the increment, so 256 levels pass and the next one fails. depth_ counts
    // the levels open at the moment, since each caller takes its level back once it is complete.
    // The message counts bytes from 1, the offset from 0.
    if (depth_ == kMostNesting) {
      return fail(
          engine::text("the query nests more than {most} parentheses and \"not\" deep (at byte "
                       "{place} of the query)",
                       {{"most", std::to_string(kMostNesting)},
                        {"place", std::to_string(token_.begin + 1)}}),
          token_.begin);
    }
    ++depth_;
    return true;
  }

  // The operand of "not" is again a unary, so not not a gives 0 -1 -1, while not a and b negates a
  // alone.
  bool parseUnary() {
    if (isOperator("not")) {
      if (!enter() || !advance() || !parseUnary()) {
        return false;
      }
      --depth_;
      program_->push_back(kNot);
      return true;
    }
    return parsePrimary();
  }

  bool parsePrimary() {
    switch (token_.kind) {
    case Token::Open: {
      if (!enter() || !advance() || !parseOr()) {
        return false;
      }
      if (token_.kind != Token::Close) {
        return failAtToken(engine::text("expected \"and\", \"or\" or \")\", but found {found}",
                                        {{"found", found()}}),
                           true);
      }
      // The parentheses emit no code of their own: the order of the inner codes already carries
      // the grouping.
      --depth_;
      return advance();
    }
    case Token::Quoted: {
      // Offset and text are taken out first because advance() overwrites token_. Adding the
      // keyword before advancing also reports a refused keyword ahead of an error in what follows
      // it.
      const size_t at = token_.begin;
      std::string keyword = std::move(token_.text);
      return addKeyword(keyword, at) && advance();
    }
    case Token::Word:
      if (!isOperator("and") && !isOperator("or") && !isOperator("not")) {
        // A bare keyword: every word up to the next operator, parenthesis
        // or quote, with the spaces between them as typed.
        const size_t begin = token_.begin;
        // end moves only past words that belong to the keyword, which keeps the space before an
        // operator out: for Summer 2024 and beach the span is bytes 0 to 11.
        size_t end = token_.end;
        for (;;) {
          if (!advance()) {
            return false;
          }
          if (token_.kind != Token::Word || isOperator("and") || isOperator("or") ||
              isOperator("not")) {
            break;
          }
          end = token_.end;
        }
        return addKeyword(text_.substr(begin, end - begin), begin);
      }
      // An operator word where an operand should begin is reported like a stray ")" or the end of
      // the query.
      [[fallthrough]];
    default:
      return failAtToken(engine::text("expected a keyword, \"not\" or \"(\", but found {found}",
                                      {{"found", found()}}),
                         false);
    }
  }

  bool addKeyword(std::string_view keyword, size_t at) {
    std::string normalized;
    std::string problem = keywordProblem(keyword, normalized);
    if (!problem.empty()) {
      error_->keywordRefused = true;
      return fail(std::move(problem), at);
    }
    // The size before the keyword is added is its index, so this push has to come first. A
    // repeated keyword gets an entry of its own: a or a uses indexes 0 and 1.
    program_->push_back(static_cast<int>(keywords_->size()));
    keywords_->emplace_back(std::move(normalized), at);
    return true;
  }

  // How deep "(" and "not" may nest.
  static constexpr size_t kMostNesting = 256;

  // A view only, so the query text has to outlive the parser.
  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  Token token_;
  std::vector<std::pair<std::string, size_t>> *keywords_ = nullptr;
  std::vector<int> *program_ = nullptr;
  QueryError *error_ = nullptr;
  bool stoppedAtToken_ = false;
  size_t firstToken_ = 0;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The whole query text as one plain keyword, as find took its argument
// before it read queries; empty when it could not be one.
std::string plainKeyword(std::string_view text) {
  if (text.find('"') != std::string_view::npos) {
    return {};
  }
  std::string normalized;
  return keywordProblem(text, normalized).empty() ? normalized : std::string();
}

// Whether text is one bare keyword: no parenthesis, quote or operator word.
bool isSingleBareKeyword(std::string_view text) {
  if (text.find_first_of("()\"") != std::string_view::npos) {
    return false;
  }
  // A text of spaces alone passes as well, so the error for an empty query is given without its
  // place.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) {
      ++i;
    }
    const size_t begin = i;
    while (i < text.size() && !isSpace(text[i])) {
      ++i;
    }
    const std::string_view word = text.substr(begin, i - begin);
    if (isOperatorWord(word, "and") || isOperatorWord(word, "or") || isOperatorWord(word, "not")) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quoteKeyword(std::string_view keyword) {
  std::string out = "\"";
  for (const char c : keyword) {
    // These are the two characters that Parser::advance accepts after a backslash, so the result
    // reads back as the same keyword.
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

std::optional<Query> Query::parse(std::string_view text, QueryError &error) {
  error = QueryError{};
  std::string whole;
  if (!normalizeNFC(text, whole)) {
    error.message = engine::text("the query is not valid UTF-8 text");
    error.showPlace = false;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, size_t>> keywords;
  std::vector<int> program;
  Parser parser(text);
  // Needed on both paths, for the hint after a failure and for the literal after a success. It is
  // trimmed because a bare keyword has no spaces at its ends either, and the two are compared
  // below.
  const std::string plain = plainKeyword(trimmed(text));
  if (!parser.parse(keywords, program, error)) {
    // A query of one keyword that cannot be stored reads as the other
    // commands' refusal of it, without the place.
    error.showPlace = !isSingleBareKeyword(text);
    // Rock (live) stops at a parenthesis after a keyword, so the hint shows the whole text in
    // quotes. A text that could not be a keyword gets no hint, as quoting would not help it.
    if (!plain.empty() && parser.stoppedAtToken()) {
      error.hint =
          engine::text("a keyword that holds parentheses or the words and, or, not is written in "
                       "double quotes: {quoted}",
                       {{"quoted", quoteKeyword(plain)}});
    }
    return std::nullopt;
  }
  Query query;
  // Terms keep the order of keywords, so the parser's indexes serve unchanged as indexes into
  // terms_.
  for (auto &[keyword, at] : keywords) {
    std::string key = matchKey(keyword);
    const bool ascii = isASCII(key);
    query.terms_.push_back({std::move(key), ascii});
  }
  for (const int code : program) {
    switch (code) {
    case Parser::kNot:
      query.program_.push_back({Op::Not, 0});
      break;
    case Parser::kAnd:
      query.program_.push_back({Op::And, 0});
      break;
    case Parser::kOr:
      query.program_.push_back({Op::Or, 0});
      break;
    default:
      query.program_.push_back({Op::Term, static_cast<size_t>(code)});
      break;
    }
  }
  // "rock and roll" was one keyword before find read queries: when the text
  // read otherwise could still be that keyword, it is looked for too, so
  // that the user can be told.
  const bool readAsIs = keywords.size() == 1 && program.size() == 1 && keywords[0].first == plain;
  // For rock and roll the terms are rock, roll and, at index 2, the literal. No step refers to the
  // literal, so it affects what evaluate reports but not what is found.
  if (!plain.empty() && !readAsIs) {
    query.literal_ = plain;
    query.literalTerm_ = query.terms_.size();
    std::string key = matchKey(plain);
    const bool ascii = isASCII(key);
    query.terms_.push_back({std::move(key), ascii});
  }
  // The answer for an item without keywords is worked out once, with no term present: true for not
  // beach, false for beach. The program has to be complete by now.
  query.findsUntagged_ = query.run(std::vector<char>(query.terms_.size(), 0), true);
  return query;
}

Query Query::untagged() {
  Query query;
  query.program_.push_back({Op::NoKeywords, 0});
  query.findsUntagged_ = true;
  return query;
}

// The parser emits an operator only after its operands, so the stack is never empty where one is
// taken. For a and not b with only a present it goes 1, then 1 0, then 1 1, then 1.
bool Query::run(const std::vector<char> &present, bool noKeywords) const {
  // One stack per thread keeps its capacity between values without being shared by concurrent
  // calls. It still holds the last run's result, hence the clear().
  thread_local std::vector<char> stack;
  stack.clear();
  for (const Step &step : program_) {
    switch (step.op) {
    case Op::Term:
      stack.push_back(present[step.term]);
      break;
    case Op::NoKeywords:
      stack.push_back(noKeywords ? 1 : 0);
      break;
    case Op::Not:
      stack.back() = stack.back() != 0 ? 0 : 1;
      break;
    case Op::And:
    case Op::Or: {
      const char right = stack.back();
      stack.pop_back();
      stack.back() = step.op == Op::And ? (stack.back() != 0 && right != 0 ? 1 : 0)
                                        : (stack.back() != 0 || right != 0 ? 1 : 0);
      break;
    }
    }
  }
  return !stack.empty() && stack.back() != 0;
}

Query::Result Query::evaluate(std::string_view value) const {
  thread_local std::vector<char> present;
  // Resets the marks of the last call on this thread, which may have been for a query with other
  // terms.
  present.assign(terms_.size(), 0);
  bool anyKeyword = false;
  size_t start = 0;
  // Runs one step past the last byte, so that the final element, which has no ";" after it, is
  // handled like the others.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i != value.size() && value[i] != ';') {
      continue;
    }
    const std::string_view element = value.substr(start, i - start);
    start = i + 1;
    if (element.empty()) {
      continue;  // no query keyword is empty
    }
    anyKeyword = true;
    if (terms_.empty()) {
      break;
    }
    if (isASCII(element)) {
      for (size_t t = 0; t < terms_.size(); ++t) {
        // The search goes on after a match because several terms may have the same key, as in a or
        // a and b, and each needs its mark.
        if (terms_[t].ascii && equalsIgnoringASCIICase(element, terms_[t].key)) {
          present[t] = 1;
        }
      }
    } else {
      const std::string key = matchKey(element);
      for (size_t t = 0; t < terms_.size(); ++t) {
        if (terms_[t].key == key) {
          present[t] = 1;
        }
      }
    }
  }
  Result result;
  // A value made of separators alone, such as ";", counts as having no keywords.
  result.found = run(present, !anyKeyword);
  // Without a literal, literalTerm_ is 0 and may name an ordinary term, so literal_ is tested
  // first.
  result.literal = !literal_.empty() && present[literalTerm_] != 0;
  return result;
}

}  // namespace qzk

// The C interface: a query and whether its literal keyword was met.
struct QZQuery {
  qzk::Query query;
  // Set from const calls that may run on several threads, hence mutable and atomic. It guards no
  // other data, so relaxed order is enough, and it is not set back to false.
  mutable std::atomic<bool> literalSeen{false};

  explicit QZQuery(qzk::Query q) : query(std::move(q)) {}

  bool matches(std::string_view value) const {
    if (value.empty()) {
      return query.findsUntagged();
    }
    const auto result = query.evaluate(value);
    if (result.literal) {
      literalSeen.store(true, std::memory_order_relaxed);
    }
    return result.found;
  }
};

namespace qzk::engine {
bool queryMatches(const QZQuery *query, const char *value, size_t length) {
  return query->matches(std::string_view(value, length));
}
bool queryFindsUntagged(const QZQuery *query) {
  return query->query.findsUntagged();
}
}  // namespace qzk::engine

// *query is written only on success, and the caller then owns it until QZQueryRelease. error may
// be null; its strings belong to the caller.
extern "C" QZStatus QZQueryCreate(const char *text, QZQuery **query, QZQueryError *error) {
  if (text == nullptr || query == nullptr ||
      (error != nullptr && error->size < offsetof(QZQueryError, hint))) {
    return kQZStatusInvalidArgument;
  }
  try {
    qzk::QueryError parseError;
    auto parsed = qzk::Query::parse(text, parseError);
    if (!parsed) {
      if (error != nullptr) {
        char *message = qzk::engine::copyString(parseError.message);
        char *hint = parseError.hint.empty() ? nullptr : qzk::engine::copyString(parseError.hint);
        // Both copies are checked before error is written, so running out of memory leaves it as
        // it was.
        if (message == nullptr || (!parseError.hint.empty() && hint == nullptr)) {
          std::free(message);
          std::free(hint);
          return kQZStatusNoMemory;
        }
        error->offset = parseError.offset;
        error->message = message;
        // size tells how much of the struct the caller knows. One that ends before pointsAtPlace
        // gets offset and message only, and the unused hint is freed here.
        if (error->size >= offsetof(QZQueryError, pointsAtPlace) + sizeof(bool)) {
          error->hint = hint;
          error->pointsAtPlace = parseError.showPlace;
        } else {
          std::free(hint);
        }
      }
      return parseError.keywordRefused ? kQZStatusInvalidKeyword : kQZStatusQuerySyntax;
    }
    *query = new QZQuery(std::move(*parsed));
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" QZStatus QZQueryCreateUntagged(QZQuery **query) {
  if (query == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    *query = new QZQuery(qzk::Query::untagged());
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" void QZQueryRelease(QZQuery *query) {
  delete query;
}

// False stands for no match, for missing arguments and for lack of memory alike.
extern "C" bool QZQueryMatchesValue(const QZQuery *query, const char *value, size_t length) {
  if (query == nullptr || (value == nullptr && length != 0)) {
    return false;
  }
  try {
    return query->matches(std::string_view(value == nullptr ? "" : value, length));
  } catch (const std::bad_alloc &) {
    return false;
  }
}

extern "C" QZStatus QZQueryMatchesFile(const QZQuery *query, const char *path, bool *matches) {
  if (query == nullptr || path == nullptr || matches == nullptr) {
    return kQZStatusInvalidArgument;
  }
  char *value = nullptr;
  size_t length = 0;
  int errorNumber = 0;
  const QZKeywordValueState state = QZCopyKeywordValue(path, &value, &length, &errorNumber);
  // Takes ownership before the switch, so that its early returns free the value too.
  std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
  switch (state) {
  case kQZKeywordValueNone:
    length = 0;
    break;
  case kQZKeywordValueText:
    break;
  case kQZKeywordValueNotUTF8:
    return kQZStatusInvalidKeyword;
  case kQZKeywordValueUnreadable:
    // An error number of 0 would be turned into kQZStatusOK, so EIO takes its place.
    return QZStatusFromErrno(errorNumber != 0 ? errorNumber : EIO);
  }
  try {
    *matches = query->matches(std::string_view(length == 0 ? "" : value, length));
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

// A query without a literal gives kQZStatusOK and null, which tells it apart from a failure.
// Otherwise the caller owns the copy.
extern "C" QZStatus QZQueryCopyLiteral(const QZQuery *query, char **literal) {
  if (query == nullptr || literal == nullptr) {
    return kQZStatusInvalidArgument;
  }
  const std::string &plain = query->query.literal();
  if (plain.empty()) {
    *literal = nullptr;
    return kQZStatusOK;
  }
  char *copy = qzk::engine::copyString(plain);
  if (copy == nullptr) {
    return kQZStatusNoMemory;
  }
  *literal = copy;
  return kQZStatusOK;
}

// Tells about the values matched so far, found or not: the keyword "rock and roll" sets the flag
// for the query rock and roll, although it is neither rock nor roll.
extern "C" bool QZQueryLiteralSeen(const QZQuery *query) {
  return query != nullptr && query->literalSeen.load(std::memory_order_relaxed);
}
