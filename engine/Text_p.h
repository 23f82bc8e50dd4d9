// The engine's messages: English text as the key, translated from a table
// compiled into the library (German, French, Spanish, Japanese), in the
// language the environment asks for.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qzk::engine {

// The language of the engine's messages: the first of LANGUAGE's entries,
// then the locale of the first of LC_ALL, LC_MESSAGES and LANG that is set,
// that the table has ("de_AT.UTF-8" is German); "en" without one.
const char *messageLanguage();

// The translation of an English message, static storage; the key itself
// when the table has no translation.
const char *translate(const char *english);

// A translated message with {name} placeholders filled in after
// translation; what is filled in is never read as a placeholder again.
using Substitutions = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string text(const char *english, Substitutions arguments = {});

}  // namespace qzk::engine
