/*
 * Builds small ZIP archives and registers them as replies of a loopback server. Each archive is
 * written into a temporary folder and read back as a string, so its file is gone once the helper
 * returns. offer_tiny_release combines two such archives with a jar and a versions text, and
 * returns the bytes it served so that a test can compare them with what was installed.
 */
#include "tiny_release.h"

#include "temp_dir.h"
#include "update_server_paths.h"
#include "zip_writer.h"

namespace orvalesta::test {

std::string zip_below(std::string_view top_folder, const ArchiveFiles& files) {
  // The trailing slash marks this entry as a folder, and it comes before the files inside it.
  std::vector<ZipWriterEntry> entries{{.name = std::string(top_folder) + "/", .contents = {}}};
  for (const auto& [name, contents] : files)
    entries.push_back({.name = std::string(top_folder) + "/" + name,
                       .contents = contents,
                       .method = kZipDeflate});
  const TempDir dir;
  write_zip(dir / "archive.zip", entries);
  return read_file(dir / "archive.zip");
}

std::string launcher_jar(std::string_view filler) {
  const TempDir dir;
  write_zip(dir / "launcher.jar",
            {{.name = "META-INF/MANIFEST.MF",
              .contents = "Manifest-Version: 1.0\r\nMain-Class: Launcher\r\n\r\n"},
             {.name = "filler.bin", .contents = std::string(filler)}});
  return read_file(dir / "launcher.jar");
}

TinyRelease offer_tiny_release(LoopbackServer& server, std::string_view java_script,
                               std::size_t modules_size) {
  TinyRelease release;
  // The fixed seed gives the same bytes in each run, and random bytes hardly compress, so the
  // archive grows with modules_size.
  release.modules = random_bytes(modules_size, 17);
  release.jre_archive = zip_below(
      "jre-17", {{"bin/java", std::string(java_script)}, {"lib/modules", release.modules}});
  release.javafx_archive = zip_below(
      "javafx-sdk-17", {{"lib/javafx.base.jar", "javafx base"}, {"src.zip", "javafx sources"}});
  release.jar = launcher_jar("launcher jar bytes");
  server.reply(kVersionsPath, {.body = "5\n7\n"});
  server.reply(kJrePath, {.body = release.jre_archive});
  server.reply(kJavafxPath, {.body = release.javafx_archive});
  server.reply(kJarPath, {.body = release.jar});
  return release;
}

}  // namespace orvalesta::test
