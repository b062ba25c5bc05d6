#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalesta::checker {

// The logical lines of a manifest as the JAR format defines them: lines end in CR LF, LF or CR,
// and a line that begins with one space continues the one before it (writers fold lines longer
// than 72 bytes so). The main section's lines come first, up to the first empty line.
std::vector<std::string> manifest_lines(std::string_view manifest);

// The value of a main attribute ("Main-Class"); attribute names are not case-sensitive.
std::optional<std::string> main_attribute(std::string_view manifest, std::string_view name);

// The entry that holds a class: "org/example/Main.class" for "org.example.Main".
std::string class_entry_name(std::string_view class_name);

}  // namespace orvalesta::checker
