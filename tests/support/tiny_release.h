#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_server.h"
#include "zip_writer.h"

namespace orvalesta::test {

// A file of an archive, by its path below the archive's top folder, and its contents.
using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

// Stands in for java: notes its process id in "$HOME/java-runs" at every start, so that a test can
// count its runs (line_count) and end one that outlives the program, and stays up for
// JAVA_STAND_IN_SECONDS (none when unset).
constexpr const char* kJavaNotingItsRuns =
    "#!/bin/sh\necho $$ >> \"$HOME/java-runs\"\nexec sleep \"${JAVA_STAND_IN_SECONDS:-0}\"\n";

// What offer_tiny_release serves.
struct TinyRelease {
  std::string jre_archive;
  std::string javafx_archive;
  std::string jar;
  std::string modules;  // lib/modules of the JRE
};

// A runtime archive: the files, by their paths below one top folder, compressed with DEFLATE.
std::string zip_below(std::string_view top_folder, const ArchiveFiles& files);

// A jar as the program accepts one: a ZIP archive holding META-INF/MANIFEST.MF, with `filler` as
// a stored entry of its own (so the jar is a little larger than the filler).
std::string launcher_jar(std::string_view filler);

// The smallest install the update sequence accepts, offered by the server at the update server's
// paths: versions 5 and 7, a JRE archive whose bin/java is `java_script` (a shell script standing
// in for java) and whose lib/modules holds `modules_size` bytes, a JavaFX archive and a jar.
TinyRelease offer_tiny_release(LoopbackServer& server, std::string_view java_script,
                               std::size_t modules_size = 1024);

}  // namespace orvalesta::test
