#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvalesta {

// The text of `key` in the user's language, else English, else "No translation (<key>)". Safe on
// any thread; the first call detects the language and loads the tables.
std::string translate(std::string_view key);

using TranslationTable = std::unordered_map<std::string, std::string>;
using TranslationTables = std::unordered_map<std::string, TranslationTable>;

// A translation file built into the program.
struct LangFile {
  std::string_view name;
  std::string_view contents;
};

// The built-in files, ordered by name: en_us.lang, ru_ru.lang.
std::span<const LangFile> builtin_lang_files();

// One "key=text" entry a line; the key runs up to the first "=", nothing is trimmed, a later line
// replaces an earlier one with the same key.
TranslationTable parse_translation_file(std::string_view contents);

// A table for every file whose name ends in ".lang", under the name without that ending and
// without any folders. Prints a line on standard output for each file loaded or refused.
TranslationTables load_translation_tables(std::span<const LangFile> files);

// The text of `key` in the table of `language`, if there is one.
std::optional<std::string_view> lookup_translation(const TranslationTables& tables,
                                                   std::string_view language, std::string_view key);

// The text of `key` in `language`, else in English, else "No translation (<key>)": what translate
// gives once it knows the language and has the tables.
std::string translate_from(const TranslationTables& tables, std::string_view language,
                           std::string_view key);

// The text of `key` as a player whose language has no table reads it (English), else
// "No translation (<key>)". Prints nothing, unlike translate: for tools that report in English.
std::string fallback_translation(std::string_view key);

// The user's first preferred language as a lower-case code such as "ru_ru"; "en_us" when there is
// none. Prints "Current language: <code>" on standard output.
std::string detect_language();

// The text with every "{}" replaced by `value`.
std::string replace_placeholder(std::string_view text, std::string_view value);

}  // namespace orvalesta
