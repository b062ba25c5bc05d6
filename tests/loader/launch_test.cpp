#include "loader/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "lang_manager/lang_manager.h"
#include "loader/process.h"
#include "qt_app.h"
#include "recording_window.h"
#include "system_facilities.h"
#include "temp_dir.h"

// Declared by no header on macOS.
extern char** environ;

namespace orvalesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

int exited_with(int code) {
  return code << 8;
}
int killed_by(int signal) {
  return signal;
}

struct JudgementCase {
  std::chrono::milliseconds elapsed;
  int wait_status;
  std::optional<std::string> expected;
};

TEST(JudgeLauncherRun, FirstMatchingRuleDecides) {
  const JudgementCase cases[] = {
      {2999ms, exited_with(0), "Process finished too quickly: 2999 ms, exit code: 0"},
      {3000ms, exited_with(0), std::nullopt},
      {2999ms, exited_with(1), "Process finished too quickly: 2999 ms, exit code: 1"},
      {3000ms, exited_with(1), "Process exited with non-zero code: 1"},
      {0ms, killed_by(SIGKILL), "Process finished too quickly: 0 ms, exit code: -1"},
      {2999ms, killed_by(SIGTERM) | 0x80, "Process finished too quickly: 2999 ms, exit code: -1"},
      {3000ms, killed_by(SIGTERM), "Process was terminated by signal"},
      {10000ms, killed_by(SIGKILL), "Process was terminated by signal"},
      {4000ms, exited_with(255), "Process exited with non-zero code: 255"},
      {86'400'000ms, exited_with(0), std::nullopt},
  };
  for (const JudgementCase& c : cases) {
    EXPECT_EQ(judge_launcher_run(c.elapsed, c.wait_status), c.expected)
        << c.elapsed.count() << " ms, wait status " << c.wait_status;
  }
}

TEST(JudgeLauncherRun, MinimumRunTimeIsAParameterOfThreeSecondsUnlessTold) {
  EXPECT_EQ(LaunchSettings{}.minimum_run_time, 3000ms);
  EXPECT_EQ(judge_launcher_run(0ms, exited_with(0), 0ms), std::nullopt);
  EXPECT_EQ(judge_launcher_run(99ms, exited_with(0), 100ms),
            "Process finished too quickly: 99 ms, exit code: 0");
}

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

std::vector<std::string> split_in_chunks(std::string_view input, std::size_t chunk_size) {
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  LineSplitter splitter;
  for (std::size_t at = 0; at < input.size(); at += chunk_size)
    EXPECT_TRUE(splitter.feed(input.substr(at, chunk_size), collect));
  EXPECT_TRUE(splitter.finish(collect));
  return lines;
}

TEST(LineSplitter, CutsLinesWhereverTheChunksEnd) {
  const std::string long_line(20000, 'x');
  const SplitCase cases[] = {
      {"nothing", "", {}},
      {"one line", "hello\n", {"hello"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"only one carriage return removed", "a\r\r\n", {"a\r"}},
      {"bare carriage return kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"last line without line feed", "a\nlast", {"a", "last"}},
      {"carriage return of an unfinished last line kept", "a\r", {"a\r"}},
      {"invalid byte skipped, reading goes on", "ok\nbad \xff here\nnext\n", {"ok", "next"}},
      {"overlong, surrogate and beyond U+10FFFF skipped",
       "\xc0\xaf\n\xed\xa0\x80\n\xf4\x90\x80\x80\nfine\n",
       {"fine"}},
      {"truncated sequence before line feed skipped", "\xd0\nok", {"ok"}},
      {"invalid last line skipped", "ok\n\xfe", {"ok"}},
      {"multi-byte characters", "Привет, мир €𝄞\n", {"Привет, мир €𝄞"}},
      {"line longer than the read buffer", long_line + "\r\nend\n", {long_line, "end"}},
  };
  for (const SplitCase& c : cases) {
    for (const std::size_t chunk_size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8192}, c.input.size() + 1}) {
      EXPECT_EQ(split_in_chunks(c.input, chunk_size), c.lines)
          << c.name << ", chunks of " << chunk_size;
    }
  }
}

TEST(LineSplitter, StopsWhenALineCannotBeDelivered) {
  LineSplitter splitter;
  std::vector<std::string> seen;
  const auto refuse_second = [&](std::string_view line) {
    seen.emplace_back(line);
    return seen.size() < 2;
  };
  EXPECT_FALSE(splitter.feed("one\ntwo\nthree\n", refuse_second));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends closed on exec (macOS has no pipe2): a child gets one only through an explicit dup2.
PipeEnds make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  for (const int end : ends) EXPECT_EQ(::fcntl(end, F_SETFD, FD_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

TEST(ForwardOutput, RelaysEveryValidLineWithItsPrefix) {
  test::TempDir dir;
  PipeEnds pipe = make_pipe();
  const std::string long_line(100000, 'y');
  // Written by another thread: more than a pipe holds, so the relay has to keep reading.
  std::thread writer([&, fd = std::move(pipe.write_end)] {
    const std::string text = "first\r\n\n\xff\xfe\n" + long_line + "\nno line feed";
    ASSERT_TRUE(write_all(fd.get(), text.data(), text.size()));
  });
  UniqueFile destination(std::fopen((dir / "out").c_str(), "w"));
  const bool ended_normally = forward_output(std::move(pipe.read_end), "[P]: ", destination.get());
  writer.join();
  destination.reset();
  EXPECT_TRUE(ended_normally);
  EXPECT_EQ(test::read_file(dir / "out"),
            "[P]: first\n[P]: \n[P]: " + long_line + "\n[P]: no line feed\n");
}

TEST(ForwardOutput, EndsAbnormallyWhenTheDestinationCannotBeWritten) {
  if (const std::optional<std::string> missing = test::missing_full_device())
    GTEST_SKIP() << *missing << "; a pipe without a reader ends the relay the same way below";
  PipeEnds pipe = make_pipe();
  ASSERT_TRUE(write_all(pipe.write_end.get(), "line\n", 5));
  pipe.write_end.reset();
  UniqueFile full(std::fopen("/dev/full", "w"));
  ASSERT_TRUE(full);
  EXPECT_FALSE(forward_output(std::move(pipe.read_end), "[P]: ", full.get()));
}

TEST(ForwardOutput, AReadErrorEndsTheRelayLikeEndOfStream) {
  test::TempDir dir;
  // Reading a folder fails with EISDIR every time; the relay must end instead of spinning.
  Result<UniqueFd> folder = open_for_reading(dir.path());
  ASSERT_TRUE(folder);
  UniqueFile destination(std::fopen((dir / "out").c_str(), "w"));
  EXPECT_TRUE(forward_output(std::move(*folder), "[P]: ", destination.get()));
}

TEST(OwnArguments, AreTheArgumentsThisProcessWasStartedWith) {
  Result<std::vector<std::string>> arguments = own_arguments();
  ASSERT_TRUE(arguments) << arguments.error().text;
  EXPECT_EQ(*arguments, ::testing::internal::GetArgvs());
}

std::string args_line(const std::vector<std::string>& arguments) {
  std::string line = "Args: '";
  for (std::size_t i = 0; i < arguments.size(); ++i) line += (i > 0 ? "," : "") + arguments[i];
  return line + "'";
}

// A shell script in place of java; it receives "-jar <jar> <our arguments...>".
fs::path write_stand_in_java(const test::TempDir& dir, std::string_view body) {
  const fs::path path = dir / "java";
  test::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

struct CapturedRun {
  Result<LaunchEnd> outcome;
  std::string out;
  std::string err;
};

class StartLauncherTest : public ::testing::Test {
 protected:
  CapturedRun run(const fs::path& java, std::chrono::milliseconds minimum_run_time) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Result<LaunchEnd> outcome = start_launcher(java, jar, handle, LaunchSettings{minimum_run_time});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    app.run_posted_tasks();
    return {std::move(outcome), std::move(out), std::move(err)};
  }

  test::CoreApp app;
  test::RecordingWindow window;
  WindowHandle handle{&window};
  test::TempDir dir;
  fs::path jar = dir / "Launcher.jar";
};

TEST_F(StartLauncherTest, RelaysBothStreamsAndHidesTheWindowAfterASuccessfulRun) {
  const fs::path java = write_stand_in_java(dir,
                                            "printf 'out one\\r\\n\\nbad \\377\\nlast out'\n"
                                            "printf 'err one\\r\\n\\376\\n\\nerr last' >&2\n"
                                            "exit 0");
  const CapturedRun result = run(java, 0ms);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text;
  ASSERT_EQ(result.outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);

  EXPECT_THAT(result.out, HasSubstr("Launcher JRE folder: " + java.string() +
                                    "\nLauncher jar at: " + jar.string() + "\n" +
                                    args_line(::testing::internal::GetArgvs()) +
                                    "\n[STDOUT]: out one\n[STDOUT]: \n[STDOUT]: last out\n"));
  EXPECT_THAT(result.err, HasSubstr("[STDERR]: err one\n[STDERR]: \n[STDERR]: err last\n"));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("bad")));
  ASSERT_FALSE(window.texts.isEmpty());
  EXPECT_EQ(window.texts.front().toStdString(), translate("starting"));
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.status_is_error);
}

TEST_F(StartLauncherTest, WaitsForAGrandchildThatHoldsTheOutputOpen) {
  // The stand-in exits at once; the run only lasts long enough because we wait for the grandchild
  // to close the stream as well.
  const fs::path java = write_stand_in_java(dir, "(sleep 0.3; echo late) &\necho early\nexit 0");
  const CapturedRun result = run(java, 300ms);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text;
  ASSERT_EQ(result.outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
  EXPECT_THAT(result.out, HasSubstr("[STDOUT]: early\n[STDOUT]: late\n"));
}

struct OutcomeCase {
  const char* script;
  std::chrono::milliseconds minimum_run_time;
  const char* expected_pattern;
};

TEST_F(StartLauncherTest, EveryEndingGivesItsText) {
  const OutcomeCase cases[] = {
      {"exit 0", 3000ms, "Process finished too quickly: [0-9]+ ms, exit code: 0"},
      {"exit 1", 3000ms, "Process finished too quickly: [0-9]+ ms, exit code: 1"},
      {"kill -TERM $$", 3000ms, "Process finished too quickly: [0-9]+ ms, exit code: -1"},
      {"exit 3", 0ms, "Process exited with non-zero code: 3"},
      {"kill -KILL $$", 0ms, "Process was terminated by signal"},
  };
  for (const OutcomeCase& c : cases) {
    const CapturedRun result = run(write_stand_in_java(dir, c.script), c.minimum_run_time);
    ASSERT_FALSE(result.outcome) << c.script;
    EXPECT_THAT(result.outcome.error().text, MatchesRegex(c.expected_pattern)) << c.script;
  }
  EXPECT_TRUE(window.visible);
}

TEST_F(StartLauncherTest, AJavaThatCannotBeStartedGivesTheSystemsMessage) {
  const fs::path not_executable = dir / "plain";
  test::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    fs::path java;
    const char* expected;
  } cases[] = {
      {dir / "missing" / "java", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    const CapturedRun result = run(c.java, 0ms);
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error().text, c.expected);
    EXPECT_THAT(result.out, Not(HasSubstr("[STDOUT]")));
  }
}

TEST_F(StartLauncherTest, ALauncherThatRunsLongEnoughAndExitsWithZeroSucceeds) {
  const fs::path java = write_stand_in_java(dir, "sleep 0.3\necho done\nexit 0");
  const CapturedRun result = run(java, 300ms);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text;
  ASSERT_EQ(result.outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
  EXPECT_THAT(result.out, HasSubstr("[STDOUT]: done\n"));
  EXPECT_FALSE(window.visible);
}

struct ProbeRun {
  std::string result;
  std::string out;
  std::string err;
};

// The probe's own arguments before any extra ones: the minimum run time is 0 ms.
std::vector<std::string> probe_command(const test::TempDir& dir, const fs::path& java) {
  return {ORVALESTA_LAUNCH_PROBE, (dir / "result").string(), java.string(),
          (dir / "Launcher.jar").string(), "0"};
}

// Where one of the probe's standard streams goes: a descriptor of the test's own, else a file
// (created or truncated), or, when neither is given, a pipe whose reader has gone before the probe
// starts.
struct ProbeStream {
  fs::path file;
  int descriptor = -1;
};
const ProbeStream kPipeWithoutReader{};

// Runs the probe with its standard output and standard error sent where asked; a shell command in
// `setup` runs first in the process that then becomes the probe.
ProbeRun run_probe(const test::TempDir& dir, const fs::path& java,
                   const std::vector<std::string>& extra_arguments, const ProbeStream& out,
                   const ProbeStream& err, const std::string& setup = {}) {
  std::vector<std::string> command;
  if (!setup.empty()) command = {"/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
  for (const std::vector<std::string>& part : {probe_command(dir, java), extra_arguments})
    command.insert(command.end(), part.begin(), part.end());
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<UniqueFd> pipe_writers;
  for (const auto& [stream, target] : {std::pair{&out, 1}, std::pair{&err, 2}}) {
    if (stream->descriptor >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stream->descriptor, target);
    } else if (!stream->file.empty()) {
      posix_spawn_file_actions_addopen(&actions, target, stream->file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
      pipe_writers.push_back(make_pipe().write_end);  // its read end is closed at once
      posix_spawn_file_actions_adddup2(&actions, pipe_writers.back().get(), target);
    }
  }
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  pipe_writers.clear();
  EXPECT_EQ(error, 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "the probe itself failed";
  // Reading /dev/full would never end.
  const auto contents = [](const ProbeStream& stream) {
    return stream.file.empty() || stream.file == "/dev/full" ? std::string()
                                                             : test::read_file(stream.file);
  };
  return {test::read_file(dir / "result"), contents(out), contents(err)};
}

TEST(StartLauncherProbe, OwnArgumentsArriveIntactAfterTheJar) {
  test::TempDir dir;
  const fs::path java = write_stand_in_java(dir, "printf '%s\\0' \"$@\" > \"$0.args\"");
  const std::vector<std::string> special = {"with space", "double\"quote", "'single'", "Привет мир",
                                            "",           "a,b",           "$HOME *"};
  const ProbeRun run = run_probe(dir, java, special, {dir / "out"}, {dir / "err"});
  EXPECT_EQ(run.result, "ok");

  std::vector<std::string> own = probe_command(dir, java);
  own.insert(own.end(), special.begin(), special.end());
  std::string expected_dump;
  for (const std::string& argument : {std::string("-jar"), (dir / "Launcher.jar").string()})
    expected_dump += argument + '\0';
  for (const std::string& argument : own) expected_dump += argument + '\0';
  EXPECT_EQ(test::read_file(dir / "java.args"), expected_dump);
  EXPECT_THAT(run.out, HasSubstr(args_line(own) + "\n"));
}

// The probe's streams are set up as the program's: standard output line-buffered, standard error
// unbuffered, SIGPIPE ignored. Either one that cannot be written ends its relay.
TEST(StartLauncherProbe, ARelayThatCannotWriteEndsTheRunAsAlreadyReported) {
  const struct {
    const char* destination;
    ProbeStream refusing;
    std::optional<std::string> missing;
  } destinations[] = {{"a full device", {"/dev/full"}, test::missing_full_device()},
                      {"a pipe whose reader has gone", kPipeWithoutReader, std::nullopt}};
  std::string skipped;
  for (const auto& [destination, refusing, missing] : destinations) {
    if (missing) {
      skipped += std::string(destination) + ": " + *missing + "; ";
      continue;
    }
    for (const bool stdout_refuses : {true, false}) {
      SCOPED_TRACE(std::string(destination) +
                   (stdout_refuses ? ", standard output" : ", standard error"));
      const std::string expected =
          stdout_refuses ? "Failed to join stdout thread" : "Failed to join stderr thread";
      test::TempDir dir;
      const fs::path java = write_stand_in_java(dir, "echo to-out\necho to-err >&2\necho more");
      const ProbeStream written{dir / (stdout_refuses ? "err" : "out")};
      const ProbeRun run = run_probe(dir, java, {}, stdout_refuses ? refusing : written,
                                     stdout_refuses ? written : refusing);
      EXPECT_EQ(run.result, "reported: " + expected);
      if (stdout_refuses)
        EXPECT_THAT(run.err, HasSubstr(expected + "\n"));
      else
        EXPECT_THAT(run.out, HasSubstr("[STDOUT]: more\n"))
            << "standard output is relayed to its end";
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other destinations passed; skipped " << skipped;
}

// A parent process (Node.js, an IDE) that hands over a non-blocking pipe and reads it late: the
// relay waits for room, and every line of the launcher arrives whole.
TEST(StartLauncherProbe, ANonBlockingStandardOutputReadLateLosesNoLine) {
  test::TempDir dir;
  const std::string line(1000, 'x');
  const fs::path java = write_stand_in_java(dir, "yes " + line + " | head -n 100");
  PipeEnds pipe = make_pipe();
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] {
    // Late enough for the launcher's 100 KB to fill the pipe first.
    std::this_thread::sleep_for(300ms);
    std::array<char, 8192> buffer;
    (void)read_to_end(pipe.read_end.get(), buffer, [&](std::string_view piece) {
      received.append(piece);
      return true;
    });
  });
  const ProbeRun run =
      run_probe(dir, java, {}, {.file = {}, .descriptor = pipe.write_end.get()}, {dir / "err"});
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(run.result, "ok");
  const std::vector<std::string> lines = test::lines_of(received);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[STDOUT]: " + line), 100);
  EXPECT_TRUE(received.ends_with("[STDOUT]: " + line + "\n")) << "the last line is cut";
}

TEST(StartLauncherProbe, ARelayThreadThatCannotStartEndsTheRunAsAlreadyReported) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit beside such a stack limit";
#endif
  // Every new thread asks for a stack as large as this limit, which no system can map.
  constexpr rlim_t kHugeStackKib = rlim_t{1} << 36;
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max / 1024 < kHugeStackKib)
    GTEST_SKIP() << "the hard stack limit (" << stack.rlim_max
                 << " bytes) does not let the test raise the stack size of new threads";
  test::TempDir dir;
  const fs::path java = write_stand_in_java(dir, "echo never relayed");
  const ProbeRun run = run_probe(dir, java, {}, {dir / "out"}, {dir / "err"},
                                 "ulimit -s " + std::to_string(kHugeStackKib));
  EXPECT_EQ(run.result, "reported: failed to spawn thread");
  EXPECT_THAT(run.err, HasSubstr("failed to spawn thread\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("[STDOUT]")));
}

TEST(StartLauncherProbe, ARelayThatRunsOutOfMemoryEndsTheRunAsAlreadyReported) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit below such an address space limit";
#endif
  test::TempDir dir;
  // One endless line: the relay keeps it whole until the memory allowed runs out.
  const fs::path java = write_stand_in_java(dir, "exec cat /dev/zero");
  const ProbeRun run = run_probe(dir, java, {}, {dir / "out"}, {dir / "err"}, "ulimit -v 262144");
  EXPECT_EQ(run.result, "reported: Failed to join stdout thread");
  EXPECT_THAT(run.err, HasSubstr("Failed to join stdout thread\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("[STDOUT]")));
}

// The folder of a JDK's tools: JAVA_HOME's bin, else the folder that `java` on PATH really lives
// in (through the links that select it), when it holds java, javac and jar.
std::optional<fs::path> jdk_tools_folder() {
  std::vector<fs::path> candidates;
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0')
    candidates.push_back(fs::path(home) / "bin");
  if (std::optional<std::string> found =
          test::output_of({"/bin/sh", "-c", "command -v java"}, {})) {
    std::error_code error;
    const fs::path java = fs::canonical(found->substr(0, found->find('\n')), error);
    if (!error) candidates.push_back(java.parent_path());
  }
  for (const fs::path& folder : candidates) {
    if (fs::exists(folder / "java") && fs::exists(folder / "javac") && fs::exists(folder / "jar"))
      return folder;
  }
  return std::nullopt;
}

class StartLauncherWithRealJava : public StartLauncherTest {
 protected:
  void SetUp() override {
    const std::optional<fs::path> found = jdk_tools_folder();
    if (!found) GTEST_SKIP() << "no JDK (java, javac and jar) in JAVA_HOME or on PATH";
    java_home = *found;
  }

  fs::path java_home;
};

TEST_F(StartLauncherWithRealJava, RunsATinyJar) {
  test::write_file(dir / "Main.java",
                   "public class Main { public static void main(String[] args) {\n"
                   "  System.out.println(\"Hello from the launcher, \" + args.length);\n"
                   "  System.err.println(\"warning line\");\n"
                   "} }\n");
  const std::string build = "cd '" + dir.path().string() + "' && '" +
                            (java_home / "javac").string() + "' Main.java && '" +
                            (java_home / "jar").string() + "' cfe Launcher.jar Main Main.class";
  ASSERT_EQ(std::system(build.c_str()), 0);
  const CapturedRun result = run(java_home / "java", 0ms);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text << "\n" << result.err;
  ASSERT_EQ(result.outcome->kind, LaunchEnd::Kind::kLauncherSucceeded);
  const std::size_t own_argument_count = ::testing::internal::GetArgvs().size();
  EXPECT_THAT(result.out, HasSubstr("[STDOUT]: Hello from the launcher, " +
                                    std::to_string(own_argument_count) + "\n"));
  EXPECT_THAT(result.err, HasSubstr("[STDERR]: warning line\n"));
}

TEST_F(StartLauncherWithRealJava, ADamagedJarEndsTooQuicklyWithJavasComplaintRelayed) {
  test::write_file(jar, "not a zip archive");
  const CapturedRun result = run(java_home / "java", LaunchSettings{}.minimum_run_time);
  ASSERT_FALSE(result.outcome);
  EXPECT_THAT(result.outcome.error().text,
              MatchesRegex("Process finished too quickly: [0-9]+ ms, exit code: 1"));
  EXPECT_THAT(result.err, HasSubstr("[STDERR]: Error: Invalid or corrupt jarfile"));
}

}  // namespace
}  // namespace orvalesta
