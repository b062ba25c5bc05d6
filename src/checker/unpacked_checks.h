#pragma once

#include <filesystem>
#include <string>

#include "archive_helper/archive_helper.h"
#include "loader/server_layout.h"
#include "report.h"

namespace orvalesta::checker {

// Checks a platform's runtime folder, with both archives unpacked into it, as the program finds it
// before it starts java; reports its line or its problem.
void check_runtime(Report& report, const ServedPlatform& platform,
                   const std::filesystem::path& runtime);

// Checks that java can start the jar: its manifest names a main class that the jar holds.
// `subject` names the jar in the report; `listing` is the jar's.
void check_launcher_jar(Report& report, const std::string& subject,
                        const std::filesystem::path& jar, const ArchiveListing& listing);

}  // namespace orvalesta::checker
