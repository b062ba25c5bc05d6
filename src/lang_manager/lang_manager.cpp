#include "lang_manager/lang_manager.h"

#include <cstdio>

#include "common/console.h"
#include "common/utf8.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <type_traits>
#else
#include <cstdlib>
#endif

namespace orvalesta {

namespace {

constexpr std::string_view kFallbackLanguage = "en_us";
constexpr std::string_view kDefaultPreferredLanguage = "en_US";
constexpr std::string_view kLangFileSuffix = ".lang";

std::string_view after_last_slash(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string to_language_code(std::string_view preferred_language) {
  std::string code(preferred_language);
  for (char& c : code) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

#if defined(__APPLE__)

struct CoreFoundationRelease {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
using OwnedCFArray = std::unique_ptr<std::remove_pointer_t<CFArrayRef>, CoreFoundationRelease>;

std::optional<std::string> first_preferred_language() {
  const OwnedCFArray languages(CFLocaleCopyPreferredLanguages());
  if (!languages || CFArrayGetCount(languages.get()) == 0) return std::nullopt;
  const auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(languages.get(), 0));
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(first), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(first, text.data(), capacity, kCFStringEncodingUTF8)) return std::nullopt;
  text.resize(text.find('\0'));
  if (text.empty()) return std::nullopt;
  return text;
}

#else

std::string_view environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// LANGUAGE is gettext's ordered list of preferred languages; without it the locale variables in
// the order the C library consults them name the one language.
std::string_view preferred_locale_name() {
  std::string_view languages = environment_value("LANGUAGE");
  while (!languages.empty()) {
    const std::size_t colon = languages.find(':');
    const std::string_view entry = languages.substr(0, colon);
    if (!entry.empty()) return entry;
    languages = colon == std::string_view::npos ? std::string_view() : languages.substr(colon + 1);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const std::string_view value = environment_value(name); !value.empty()) return value;
  }
  return {};
}

// Only the name is read: the locale need not be installed to say which language the user wants.
// "ru_RU.UTF-8@euro" means ru_RU; "C" and "POSIX" say nothing about a language.
std::optional<std::string> first_preferred_language() {
  const std::string_view locale_name = preferred_locale_name();
  if (!is_valid_utf8(locale_name)) return std::nullopt;
  const std::string_view language = locale_name.substr(0, locale_name.find_first_of(".@"));
  if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
  return std::string(language);
}

#endif

const std::string& current_language() {
  static const std::string language = detect_language();
  return language;
}

const TranslationTables& translation_tables() {
  static const TranslationTables tables = load_translation_tables(builtin_lang_files());
  return tables;
}

}  // namespace

std::string translate(std::string_view key) {
  // The language first: its line comes before the tables' lines on the first call.
  const std::string& language = current_language();
  return translate_from(translation_tables(), language, key);
}

std::string translate_from(const TranslationTables& tables, std::string_view language,
                           std::string_view key) {
  if (const auto text = lookup_translation(tables, language, key)) return std::string(*text);
  if (language != kFallbackLanguage) {
    if (const auto text = lookup_translation(tables, kFallbackLanguage, key))
      return std::string(*text);
  }
  return "No translation (" + std::string(key) + ")";
}

std::string fallback_translation(std::string_view key) {
  const std::string file_name = std::string(kFallbackLanguage) + std::string(kLangFileSuffix);
  TranslationTables tables;
  for (const LangFile& file : builtin_lang_files())
    if (file.name == file_name)
      tables.emplace(kFallbackLanguage, parse_translation_file(file.contents));
  return translate_from(tables, kFallbackLanguage, key);
}

TranslationTable parse_translation_file(std::string_view contents) {
  TranslationTable table;
  std::size_t line_start = 0;
  while (true) {
    const std::size_t line_end = contents.find('\n', line_start);
    const std::string_view line = contents.substr(line_start, line_end - line_start);
    const std::size_t equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    const std::string_view text =
        equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    table.insert_or_assign(std::string(key), std::string(text));
    if (line_end == std::string_view::npos) return table;
    line_start = line_end + 1;
  }
}

TranslationTables load_translation_tables(std::span<const LangFile> files) {
  TranslationTables tables;
  for (const LangFile& file : files) {
    if (!file.name.ends_with(kLangFileSuffix)) continue;
    const std::string display_name(after_last_slash(file.name));
    if (const auto error = find_utf8_error(file.contents)) {
      print_line(stdout,
                 "Cant load lang file " + display_name + ": " + describe_utf8_error(*error));
      continue;
    }
    TranslationTable table = parse_translation_file(file.contents);
    const std::size_t count = table.size();
    tables.insert_or_assign(display_name.substr(0, display_name.size() - kLangFileSuffix.size()),
                            std::move(table));
    print_line(stdout, "Successfully loaded language " + display_name + ": " +
                           std::to_string(count) + " translations");
  }
  return tables;
}

std::optional<std::string_view> lookup_translation(const TranslationTables& tables,
                                                   std::string_view language,
                                                   std::string_view key) {
  const auto table = tables.find(std::string(language));
  if (table == tables.end()) return std::nullopt;
  const auto entry = table->second.find(std::string(key));
  if (entry == table->second.end()) return std::nullopt;
  return entry->second;
}

std::string detect_language() {
  const std::string code =
      to_language_code(first_preferred_language().value_or(std::string(kDefaultPreferredLanguage)));
  print_line(stdout, "Current language: " + code);
  return code;
}

std::string replace_placeholder(std::string_view text, std::string_view value) {
  constexpr std::string_view kPlaceholder = "{}";
  std::string result;
  std::size_t start = 0;
  for (std::size_t found = text.find(kPlaceholder); found != std::string_view::npos;
       found = text.find(kPlaceholder, start)) {
    result.append(text.substr(start, found - start)).append(value);
    start = found + kPlaceholder.size();
  }
  result.append(text.substr(start));
  return result;
}

}  // namespace orvalesta
