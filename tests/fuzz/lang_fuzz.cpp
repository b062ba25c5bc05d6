// Any bytes as a translation file: the input up to its first NUL byte is the file's name, the rest
// its contents. Checked against the format's rules and against the loader's naming of tables.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "lang_manager/lang_manager.h"

namespace {

using orvalesta::fuzz::require;

void check_table(std::string_view contents, const orvalesta::TranslationTable& table) {
  std::size_t lines = 1;
  for (const char c : contents) lines += c == '\n';
  require(!table.empty() && table.size() <= lines, "one entry at most a line, at least one");
  for (const auto& [key, text] : table) {
    require(key.find('=') == std::string::npos, "a key runs up to the first =");
    require(key.find('\n') == std::string::npos && text.find('\n') == std::string::npos,
            "entries never span lines");
  }
  const std::string_view last_line = contents.substr(contents.rfind('\n') + 1);
  const std::size_t equals = last_line.find('=');
  const auto entry = table.find(std::string(last_line.substr(0, equals)));
  require(entry != table.end(), "the last line's key is present");
  require(entry->second == (equals == std::string_view::npos ? std::string_view()
                                                             : last_line.substr(equals + 1)),
          "the last line's text wins");
}

void check_loading(std::string_view name, std::string_view contents,
                   const orvalesta::TranslationTable& parsed) {
  const orvalesta::LangFile file{name, contents};
  const orvalesta::TranslationTables tables = orvalesta::load_translation_tables({&file, 1});
  const bool loadable = name.ends_with(".lang") && orvalesta::is_valid_utf8(contents);
  require(tables.size() == (loadable ? 1u : 0u), "a table exactly for a loadable file");
  if (!loadable) return;
  std::string_view language = name.substr(name.rfind('/') + 1);
  language.remove_suffix(5);
  const auto table = tables.find(std::string(language));
  require(table != tables.end(), "the table is named after the file");
  require(table->second == parsed, "the loader keeps what the parser reads");
  for (const auto& [key, text] : parsed) {
    const auto found = orvalesta::lookup_translation(tables, language, key);
    require(found && *found == text, "every entry can be looked up");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader's lines would only slow the run down.
  return std::freopen("/dev/null", "w", stdout) != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvalesta::fuzz::as_text(data, size);
  const std::size_t separator = input.find('\0');
  const std::string_view name =
      separator == std::string_view::npos ? "fuzz.lang" : input.substr(0, separator);
  const std::string_view contents =
      separator == std::string_view::npos ? input : input.substr(separator + 1);
  const orvalesta::TranslationTable parsed = orvalesta::parse_translation_file(contents);
  check_table(contents, parsed);
  check_loading(name, contents, parsed);
  return 0;
}
