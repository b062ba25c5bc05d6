#include "lang_manager/lang_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/console.h"
#include "common/utf8.h"
#include "scoped_env.h"

namespace orvalesta {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct BuiltinText {
  const char* key;
  const char* english;
  const char* russian;
};

constexpr BuiltinText kBuiltinTexts[] = {
    {"init", "Initializing...", "Инициализация..."},
    {"download", "Downloading {}...", "Скачиваем {}..."},
    {"unpack", "Unpack {}...", "Распаковываем {}..."},
    {"check_updates", "Checking for updates...", "Проверка обновлений..."},
    {"update_launch", "Updating the launcher...", "Обновляем лаунчер..."},
    {"launcher", "Launcher", "Лаунчер"},
    {"starting", "Starting the launcher...", "Запускаем лаунчер..."},
};

TEST(BuiltinLangFiles, AreTheTwoFilesByteForByte) {
  const std::span<const LangFile> files = builtin_lang_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "en_us.lang");
  EXPECT_EQ(files[1].name, "ru_ru.lang");
  EXPECT_EQ(files[0].contents.size(), 196u);
  EXPECT_EQ(files[1].contents.size(), 284u);

  std::string english, russian;
  for (const BuiltinText& text : kBuiltinTexts) {
    const std::string separator = english.empty() ? "" : "\n";
    english += separator + text.key + "=" + text.english;
    russian += separator + text.key + "=" + text.russian;
  }
  EXPECT_EQ(files[0].contents, english);
  EXPECT_EQ(files[1].contents, russian);
}

TEST(BuiltinLangFiles, EachHoldsTheSameSevenKeys) {
  for (const LangFile& file : builtin_lang_files()) {
    const TranslationTable table = parse_translation_file(file.contents);
    EXPECT_EQ(table.size(), 7u) << file.name;
    for (const BuiltinText& text : kBuiltinTexts) EXPECT_TRUE(table.contains(text.key)) << text.key;
  }
}

TEST(FallbackTranslation, GivesTheBuiltInEnglishWithoutPrinting) {
  CaptureStdout();
  for (const BuiltinText& text : kBuiltinTexts)
    EXPECT_EQ(fallback_translation(text.key), text.english) << text.key;
  EXPECT_EQ(fallback_translation("no such key"), "No translation (no such key)");
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(ParseTranslationFile, FollowsTheLineFormat) {
  struct Case {
    std::string_view contents;
    std::map<std::string, std::string> expected;
  };
  const Case kCases[] = {
      {"a=b=c", {{"a", "b=c"}}},
      {"a", {{"a", ""}}},
      {"a = b", {{"a ", " b"}}},
      {"=text", {{"", "text"}}},
      {"x=1\nx=2", {{"x", "2"}}},
      {"k=v\r\nl=w\r", {{"k", "v\r"}, {"l", "w\r"}}},
      {"", {{"", ""}}},
      {"a=1\n\nb=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1\n", {{"a", "1"}, {"", ""}}},
      {"download=Скачиваем {}...", {{"download", "Скачиваем {}..."}}},
  };
  for (const Case& c : kCases) {
    const TranslationTable table = parse_translation_file(c.contents);
    const std::map<std::string, std::string> sorted(table.begin(), table.end());
    EXPECT_EQ(sorted, c.expected) << "contents: " << c.contents;
  }
}

TEST(TranslateFrom, FallsBackToEnglishAndThenToTheKey) {
  const TranslationTables tables{
      {"en_us", {{"a", "A"}, {"b", "B"}}},
      {"ru_ru", {{"a", "А"}}},
      {"xx", {}},
  };
  struct Case {
    std::string_view language, key, expected;
  };
  constexpr Case kCases[] = {
      {"ru_ru", "a", "А"},
      {"ru_ru", "b", "B"},
      {"xx", "a", "A"},
      {"de_de", "b", "B"},
      {"en_us", "a", "A"},
      {"en_us", "c", "No translation (c)"},
      {"ru_ru", "foo", "No translation (foo)"},
      {"ru_ru", "", "No translation ()"},
      {"RU_RU", "a", "A"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(translate_from(tables, c.language, c.key), c.expected)
        << c.language << " / " << c.key;
  }
  EXPECT_EQ(translate_from({}, "en_us", "a"), "No translation (a)");
}

TEST(LookupTranslation, FindsOnlyAnExactLanguageAndKey) {
  const TranslationTables tables{{"en_us", {{"a", "A"}}}, {"empty", {}}};
  EXPECT_EQ(lookup_translation(tables, "en_us", "a"), "A");
  EXPECT_EQ(lookup_translation(tables, "en_us", "A"), std::nullopt);
  EXPECT_EQ(lookup_translation(tables, "en_US", "a"), std::nullopt);
  EXPECT_EQ(lookup_translation(tables, "empty", "a"), std::nullopt);
  EXPECT_EQ(lookup_translation({}, "en_us", "a"), std::nullopt);
}

TEST(ReplacePlaceholder, ReplacesEveryOccurrenceOnce) {
  struct Case {
    std::string_view text, value, expected;
  };
  constexpr Case kCases[] = {
      {"Downloading {}...", "JRE 17 (x86_x64)", "Downloading JRE 17 (x86_x64)..."},
      {"Скачиваем {}...", "JFX 17 (x86_x64)", "Скачиваем JFX 17 (x86_x64)..."},
      {"{}{} and {}", "v", "vv and v"},
      {"a{}b", "{}", "a{}b"},
      {"{{}}", "v", "{v}"},
      {"{ }", "v", "{ }"},
      {"Launcher", "v", "Launcher"},
      {"", "v", ""},
      {"{}", "", ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(replace_placeholder(c.text, c.value), c.expected) << c.text << " / " << c.value;
}

TEST(FindUtf8Error, GivesTheFirstInvalidSequence) {
  struct Case {
    std::string_view bytes;
    std::optional<std::size_t> valid_up_to, invalid_length;
  };
  const Case kCases[] = {
      {"", std::nullopt, std::nullopt},
      {"plain ascii", std::nullopt, std::nullopt},
      {"Лаунчер \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf", std::nullopt,
       std::nullopt},
      {"ab\x80", 2, 1},                 // a lone continuation byte
      {"\xc0\x80", 0, 1},               // overlong NUL
      {"\xe0\x80\x80", 0, 1},           // overlong three-byte form
      {"\xf0\x80\x80\x80", 0, 1},       // overlong four-byte form
      {"x\xed\xa0\x80", 1, 1},          // a surrogate
      {"\xf4\x90\x80\x80", 0, 1},       // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 1},       // never a lead byte
      {"\xe2\x82x", 0, 2},              // third byte missing its continuation
      {"\xf0\x9f\x98x", 0, 3},          // fourth byte missing its continuation
      {"ok\xe2\x82", 2, std::nullopt},  // ends inside a sequence
      {"\xd0", 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    const std::optional<Utf8Error> error = find_utf8_error(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.valid_up_to.has_value())
        << testing::PrintToString(c.bytes);
    if (!c.valid_up_to) {
      EXPECT_FALSE(error) << testing::PrintToString(c.bytes);
      continue;
    }
    ASSERT_TRUE(error) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->valid_up_to, *c.valid_up_to) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->invalid_length, c.invalid_length) << testing::PrintToString(c.bytes);
  }
}

TEST(LoadTranslationTables, ReportsEachFileAndSkipsWhatItCannotUse) {
  struct Case {
    const char* what;
    std::vector<LangFile> files;
    std::string output;
    std::map<std::string, std::size_t> sizes;  // language code -> number of keys
  };
  const Case kCases[] = {
      {"the built-in files",
       {builtin_lang_files().begin(), builtin_lang_files().end()},
       "Successfully loaded language en_us.lang: 7 translations\n"
       "Successfully loaded language ru_ru.lang: 7 translations\n",
       {{"en_us", 7}, {"ru_ru", 7}}},
      {"invalid UTF-8 is refused, the next file still loads",
       {{"ru_ru.lang", "init=\xff"}, {"en_us.lang", "init=Initializing..."}},
       "Cant load lang file ru_ru.lang: invalid utf-8 sequence of 1 bytes from index 5\n"
       "Successfully loaded language en_us.lang: 1 translations\n",
       {{"en_us", 1}}},
      {"a file that ends inside a character",
       {{"lang/ru_ru.lang", "init=\xd0"}},
       "Cant load lang file ru_ru.lang: incomplete utf-8 byte sequence from index 5\n",
       {}},
      {"names without the .lang ending",
       {{"readme.txt", "a=b"}, {"en_us.lang.bak", "a=b"}, {"lang", "a=b"}, {"de.LANG", "a=b"}},
       "",
       {}},
      {"folders are not part of the name",
       {{"lang/sub/de_de.lang", "a=1\nb=2"}, {"/abs/fr.lang", ""}},
       "Successfully loaded language de_de.lang: 2 translations\n"
       "Successfully loaded language fr.lang: 1 translations\n",
       {{"de_de", 2}, {"fr", 1}}},
      {"a later file of the same language replaces the earlier",
       {{"a/xx.lang", "k=1\nl=2\nm=3"}, {"b/xx.lang", "x=1\nx=2"}},
       "Successfully loaded language xx.lang: 3 translations\n"
       "Successfully loaded language xx.lang: 1 translations\n",
       {{"xx", 1}}},
  };
  for (const Case& c : kCases) {
    CaptureStdout();
    const TranslationTables tables = load_translation_tables(c.files);
    EXPECT_EQ(GetCapturedStdout(), c.output) << c.what;
    std::map<std::string, std::size_t> sizes;
    for (const auto& [code, table] : tables) sizes[code] = table.size();
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
}

// The locale variables of one case; a variable left out is unset.
struct LocaleEnvironment {
  const char* language = nullptr;
  const char* lc_all = nullptr;
  const char* lc_messages = nullptr;
  const char* lang = nullptr;

  std::map<std::string, std::optional<std::string>> variables() const {
    auto value = [](const char* text) {
      return text ? std::optional<std::string>(text) : std::nullopt;
    };
    return {{"LANGUAGE", value(language)},
            {"LC_ALL", value(lc_all)},
            {"LC_MESSAGES", value(lc_messages)},
            {"LANG", value(lang)}};
  }
};

std::string describe(const LocaleEnvironment& environment) {
  std::string text;
  for (const auto& [name, value] : environment.variables())
    if (value) text += name + "=" + testing::PrintToString(*value) + " ";
  return text.empty() ? "no locale variables" : text;
}

TEST(DetectLanguage, ReadsThePreferredLanguageFromTheEnvironment) {
  struct Case {
    LocaleEnvironment environment;
    const char* code;
  };
  const Case kCases[] = {
      {{.lang = "ru_RU.UTF-8"}, "ru_ru"},
      {{.lc_all = "ru-RU"}, "ru_ru"},
      {{.lang = "en_GB.UTF-8"}, "en_gb"},
      {{.lang = "de_DE"}, "de_de"},
      {{.language = "ru"}, "ru"},
      {{.language = "zh_Hans_CN"}, "zh_hans_cn"},
      {{.language = "zh-Hans-CN"}, "zh_hans_cn"},
      {{.lang = "ru_UA.KOI8-U"}, "ru_ua"},
      {{.lc_all = "ru_RU.UTF-8@euro"}, "ru_ru"},
      {{.lc_messages = "sr_RS@latin"}, "sr_rs"},
      {{.language = "ru_RU:en", .lc_all = "C"}, "ru_ru"},
      {{.language = ":de_DE:en"}, "de_de"},
      {{.language = "", .lang = "ru_RU.UTF-8"}, "ru_ru"},
      {{.lc_all = "ru_RU.UTF-8", .lang = "en_US.UTF-8"}, "ru_ru"},
      {{.lc_messages = "de_DE.UTF-8", .lang = "ru_RU.UTF-8"}, "de_de"},
      {{.lc_all = "", .lang = "ru_RU.UTF-8"}, "ru_ru"},
      {{.lang = "C"}, "en_us"},
      {{.lang = "POSIX"}, "en_us"},
      {{.lc_all = "C.UTF-8", .lang = "ru_RU.UTF-8"}, "en_us"},
      {{.lang = ".UTF-8"}, "en_us"},
      {{.lang = "ru_RU\xff"}, "en_us"},
      {{}, "en_us"},
  };
  for (const Case& c : kCases) {
    std::deque<test::ScopedEnv> scoped;
    for (const auto& [name, value] : c.environment.variables()) scoped.emplace_back(name, value);
    CaptureStdout();
    const std::string code = detect_language();
    const std::string output = GetCapturedStdout();
    const std::string described = describe(c.environment);
    EXPECT_EQ(code, c.code) << described;
    EXPECT_EQ(output, std::string("Current language: ") + c.code + "\n") << described;
  }
}

// Run only as a child of the tests below, in a fresh process whose environment they choose: the
// language and the tables are settled once per process, by whichever thread comes first.
TEST(LangManagerProbe, DISABLED_TranslateInAFreshProcess) {
  std::latch start(2);
  std::array<std::string, 2> first_texts;
  auto translate_first = [&](std::string& text) {
    start.arrive_and_wait();
    text = translate("init");
  };
  std::thread other(translate_first, std::ref(first_texts[1]));
  translate_first(first_texts[0]);
  other.join();
  for (const std::string& text : first_texts) print_line(stdout, "init -> " + text);
  for (const char* key : {"download", "launcher", "starting", "foo", ""})
    print_line(stdout, std::string(key) + " -> " + translate(key));
}

// Starts this test program again with only the probe test and the given locale variables. Gives
// the lines the probe printed (gtest's own lines left out), or nothing when the run failed.
// Blocks until it ends.
std::optional<std::vector<std::string>> run_probe(const LocaleEnvironment& locale) {
  const std::optional<std::string> output =
      test::output_of({::testing::internal::GetArgvs().front(), "--gtest_filter=LangManagerProbe.*",
                       "--gtest_also_run_disabled_tests"},
                      locale.variables());
  if (!output) return std::nullopt;
  std::vector<std::string> lines;
  bool inside = false;
  for (std::size_t start = 0; start < output->size();) {
    const std::size_t end = output->find('\n', start);
    const std::string line = output->substr(start, end - start);
    start = end == std::string::npos ? output->size() : end + 1;
    if (line.starts_with("[ RUN      ]"))
      inside = true;
    else if (line.starts_with("[       OK ]"))
      inside = false;
    else if (inside)
      lines.push_back(line);
  }
  return lines;
}

TEST(Translate, FirstCallInAProcessPrintsTheLanguageThenTheTables) {
  struct Case {
    LocaleEnvironment locale;
    std::string code;
    bool russian;
  };
  const Case kCases[] = {
      {{.language = "ru_RU", .lc_all = "ru_RU.UTF-8"}, "ru_ru", true},
      {{.lang = "de_DE.UTF-8"}, "de_de", false},
      {{}, "en_us", false},
  };
  for (const Case& c : kCases) {
    const std::optional<std::vector<std::string>> lines = run_probe(c.locale);
    ASSERT_TRUE(lines) << "the probe failed for " << c.code;
    auto text = [&](std::size_t index) {
      return std::string(c.russian ? kBuiltinTexts[index].russian : kBuiltinTexts[index].english);
    };
    const std::vector<std::string> expected{
        "Current language: " + c.code,
        "Successfully loaded language en_us.lang: 7 translations",
        "Successfully loaded language ru_ru.lang: 7 translations",
        "init -> " + text(0),
        "init -> " + text(0),
        "download -> " + text(1),
        "launcher -> " + text(5),
        "starting -> " + text(6),
        "foo -> No translation (foo)",
        " -> No translation ()",
    };
    EXPECT_EQ(*lines, expected) << c.code;
  }
}

}  // namespace
}  // namespace orvalesta
