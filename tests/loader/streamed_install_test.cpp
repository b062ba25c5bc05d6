// Runtime archives are unpacked while they download: a download cut short at any point leaves no
// record and nothing of the unpacking behind, only what arrived, and the next start continues it
// and installs the runtime whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "loader/loader.h"
#include "loopback_server.h"
#include "qt_app.h"
#include "recording_window.h"
#include "scoped_env.h"
#include "served_home.h"
#include "temp_dir.h"
#include "update_server_paths.h"
#include "zip_writer.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

const std::string kJava = "#!/bin/sh\nexit 0\n";

std::string zip_of(const std::string& top, const std::vector<test::ZipWriterEntry>& files,
                   const fs::path& scratch) {
  std::vector<test::ZipWriterEntry> entries;
  for (test::ZipWriterEntry entry : files) {
    entry.name = top + "/" + entry.name;
    entries.push_back(std::move(entry));
  }
  const fs::path archive = scratch / (top + ".zip");
  test::write_zip(archive, entries);
  return test::read_file(archive);
}

// Where the download of one of the two archives is cut, in thousandths of its length.
struct CutCase {
  const char* label;
  const char* path;
  std::size_t per_mille;
  friend void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.label; }
};

class StreamedInstallTest : public ::testing::TestWithParam<CutCase>, public test::ServedHome {
 protected:
  void SetUp() override {
    jre = zip_of(
        "jre-17",
        {{.name = "bin/java", .contents = kJava},
         {.name = "lib/modules", .contents = test::random_bytes(300000, 1), .method = kZipDeflate},
         {.name = "release", .contents = "JAVA_VERSION=\"17\"\n"}},
        dir.path());
    javafx = zip_of("javafx-sdk-17",
                    {{.name = "lib/javafx.base.jar", .contents = test::random_bytes(200000, 2)},
                     {.name = "lib/javafx.graphics.jar",
                      .contents = test::random_bytes(200000, 3),
                      .method = kZipDeflate},
                     {.name = "src.zip", .contents = "sources"}},
                    dir.path());
    server.reply(test::kVersionsPath, {.body = "5\n7\n"});
    test::write_zip(dir / "launcher.jar",
                    {{.name = "META-INF/MANIFEST.MF", .contents = "Manifest-Version: 1.0\n"}});
    server.reply(test::kJarPath, {.body = test::read_file(dir / "launcher.jar")});
  }

  void serve_archives(const CutCase* cut) {
    for (const auto& [path, body] : {std::pair{test::kJrePath, jre}, {test::kJavafxPath, javafx}}) {
      test::Reply reply{.body = body, .etag = "\"" + std::string(path) + "\""};
      if (cut != nullptr && std::string(cut->path) == path)
        reply.close_after = body.size() * cut->per_mille / 1000;
      server.reply(path, reply);
    }
  }

  Result<LaunchEnd> run_once() {
    test::CoreApp app;
    test::RecordingWindow window;
    const LoaderSettings settings{.launch = {.minimum_run_time = std::chrono::milliseconds(0)}};
    Result<LaunchEnd> outcome = run_loader(WindowHandle(&window), settings);
    app.run_posted_tasks();
    return outcome;
  }

  std::string jre, javafx;
};

TEST_P(StreamedInstallTest, DownloadCutShortKeepsWhatArrivedAndTheNextStartContinuesIt) {
  serve_archives(&GetParam());
  const Result<LaunchEnd> cut = run_once();
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(fs::exists(runtime / ".hash"));
  EXPECT_FALSE(fs::exists(runtime / "java.zip"));
  EXPECT_FALSE(fs::exists(runtime / "openjfx.zip"));
  EXPECT_FALSE(fs::exists(project / ".launcher-jre-unpacking"));
  const bool jre_cut = std::string(GetParam().path) == test::kJrePath;
  const std::string& cut_body = jre_cut ? jre : javafx;
  const std::size_t arrived = cut_body.size() * GetParam().per_mille / 1000;
  const fs::path kept = project / (jre_cut ? "java.zip.partial" : "openjfx.zip.partial");
  EXPECT_EQ(test::read_file(kept), cut_body.substr(0, arrived));

  serve_archives(nullptr);
  const Result<LaunchEnd> whole = run_once();
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_TRUE(fs::exists(runtime / ".hash"));
  auto files = test::files_below(runtime);
  files.erase(".hash");
  const std::map<std::string, std::string> expected{
      {"bin/java", kJava},
      {"lib/modules", test::random_bytes(300000, 1)},
      {"release", "JAVA_VERSION=\"17\"\n"},
      {"lib/javafx.base.jar", test::random_bytes(200000, 2)},
      {"lib/javafx.graphics.jar", test::random_bytes(200000, 3)}};
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(fs::exists(project / ".launcher-jre-unpacking"));
  EXPECT_EQ(server.range_requests(GetParam().path).back().range,
            "bytes=" + std::to_string(arrived) + "-");
  EXPECT_FALSE(fs::exists(kept));
}

std::string case_name(const ::testing::TestParamInfo<CutCase>& info) {
  std::string name;
  for (const char c : std::string(info.param.label))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cuts, StreamedInstallTest,
                         ::testing::Values(CutCase{"runtime in its first entry", test::kJrePath, 5},
                                           CutCase{"runtime half way", test::kJrePath, 500},
                                           CutCase{"runtime in its directory", test::kJrePath, 999},
                                           CutCase{"javafx half way", test::kJavafxPath, 500}),
                         case_name);

}  // namespace
}  // namespace orvalesta
