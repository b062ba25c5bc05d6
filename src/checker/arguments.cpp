#include "arguments.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "common/console.h"

namespace orvalesta::checker {

namespace {

// An option with a value. A new option is a row here and a field in CheckerArguments.
struct Option {
  std::string_view name;
  // What the usage line calls its value.
  std::string (*value_name)();
  bool repeatable;
  // Takes the value into the arguments; false when it is not one the option accepts.
  bool (*take)(CheckerArguments& arguments, std::string_view value);
};

std::string platform_names() {
  std::string names;
  for (const ServedPlatform& platform : kServedPlatforms)
    names += (names.empty() ? "" : "|") + std::string(platform.name);
  return names;
}

bool take_platform(CheckerArguments& arguments, std::string_view value) {
  const ServedPlatform* platform = served_platform_named(value);
  if (platform == nullptr) return false;
  arguments.platforms.push_back(platform);
  return true;
}

std::string public_key_name() {
  return "KEY_OR_FILE";
}

bool take_public_key(CheckerArguments& arguments, std::string_view value) {
  arguments.public_keys.emplace_back(value);
  return !value.empty();
}

std::string tree_name() {
  return "URL|FOLDER";
}

bool take_previous_tree(CheckerArguments& arguments, std::string_view value) {
  arguments.previous_trees.emplace_back(value);
  return !value.empty();
}

constexpr std::array kOptions{
    Option{"--platform", platform_names, true, take_platform},
    Option{"--public-key", public_key_name, true, take_public_key},
    Option{"--previous-tree", tree_name, true, take_previous_tree},
};

// The readings: each takes its operands and no option.
struct Reading {
  std::string_view name;
  std::string_view operand_names;
  std::size_t operands;
  CheckerMode mode;
};

constexpr std::array kReadings{
    Reading{"--read-versions", "FILE", 1, CheckerMode::kReadVersions},
    Reading{"--read-manifest", "FILE", 1, CheckerMode::kReadManifest},
    Reading{"--served-serial", "URL|FOLDER", 1, CheckerMode::kServedSerial},
    Reading{"--runtime-listing", "FOLDER VERSION PLATFORM", 3, CheckerMode::kRuntimeListing},
    Reading{"--launcher-listing", "JAR VERSION", 2, CheckerMode::kLauncherListing},
    Reading{"--unpack-runtime", "JRE_ZIP JAVAFX_ZIP FOLDER", 3, CheckerMode::kUnpackRuntime},
};

const Option* option_named(std::string_view name) {
  for (const Option& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

}  // namespace

std::optional<CheckerArguments> parse_arguments(std::span<const char* const> arguments) {
  CheckerArguments parsed;
  for (const Reading& reading : kReadings) {
    if (arguments.empty() || arguments[0] != reading.name) continue;
    if (arguments.size() != reading.operands + 1) return std::nullopt;
    parsed.mode = reading.mode;
    parsed.location = arguments[1];
    parsed.operands.assign(arguments.begin() + 2, arguments.end());
    return parsed;
  }
  std::array<bool, kOptions.size()> given{};
  bool has_location = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (const Option* option = option_named(argument)) {
      const std::size_t row = std::size_t(option - kOptions.data());
      if (index + 1 == arguments.size() || (given[row] && !option->repeatable)) return std::nullopt;
      if (!option->take(parsed, arguments[++index])) return std::nullopt;
      given[row] = true;
    } else if (!argument.starts_with("-") && !has_location) {
      parsed.location = std::string(argument);
      has_location = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_location) return std::nullopt;
  return parsed;
}

void print_usage() {
  std::string text = "usage: orvalesta-check-update-tree URL|FOLDER";
  for (const Option& option : kOptions) {
    text += " [" + std::string(option.name) + " " + option.value_name() + "]" +
            (option.repeatable ? "..." : "");
  }
  print_line(stderr, text);
  std::string readings = "       orvalesta-check-update-tree";
  for (const Reading& reading : kReadings)
    readings += std::string(&reading == kReadings.data() ? " " : " | ") +
                std::string(reading.name) + " " + std::string(reading.operand_names);
  print_line(stderr, readings);
}

}  // namespace orvalesta::checker
