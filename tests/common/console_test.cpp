/*
 * Checks a log that collects lines in memory until its file can be opened, and the printing of
 * lines to a stream and that log together. The log tests follow one order of calls:
 * start_in_memory(), record(), write_into(), then more record() calls that go to the file. They
 * also cover the ways a log is dropped or cut. The printing tests compare what reached the stream
 * with what reached the log, under refused writes, several threads and a full pipe. The last tests
 * check the helpers that these comparisons rest on.
 */
#include "common/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printed_lines.h"
#include "system_facilities.h"
#include "temp_dir.h"

namespace orvalesta {
namespace {

namespace fs = std::filesystem;

// The struct starts zeroed, so a file that can't be examined gives mode 0 rather than a random
// value.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Counts direct entries only, folders included, and throws when the folder doesn't exist.
std::size_t entries_in(const fs::path& folder) {
  return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A stdio stream on a file of the test's folder, closed at the end of the test.
struct StreamFile {
  // A failed open leaves the stream null; tests assert on it before they print.
  explicit StreamFile(fs::path where, const char* mode = "w")
      : path(std::move(where)), stream(std::fopen(path.c_str(), mode)) {}
  // A stream on a descriptor that is not a file of the folder, such as a pipe's end.
  explicit StreamFile(std::FILE* opened) : stream(opened) {}
  // The stream is also null once a test has closed it early and taken it out, as the pipe test
  // does; closing it twice would be undefined.
  ~StreamFile() {
    if (stream != nullptr) std::fclose(stream);
  }
  // Reads the file while the stream may still be open, so text waiting in stdio's buffer is not in
  // the result. Tests use this to see whether a line was flushed.
  std::string contents() const { return test::read_file(path); }

  fs::path path;
  std::FILE* stream;
};

class ConsoleLogTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // log.
  test::TempDir dir;
  fs::path file = dir / "bootstrap.log";
  fs::path previous = dir / "bootstrap.previous.log";
  ConsoleLog log;
};

TEST_F(ConsoleLogTest, KeepsNothingUntilStarted) {
  // Neither call has an effect on a log that wasn't started: the line isn't kept, and no file is
  // made.
  log.record("before the start\n");
  log.write_into(file, previous);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConsoleLogTest, WritesTheLinesKeptInMemoryThenEveryLaterLineIntoAPrivateFile) {
  log.start_in_memory();
  log.record("one\n");
  log.record("two\n");
  EXPECT_FALSE(fs::exists(file));

  // Without a mask, so that the mode seen is the one the file is created with.
  const mode_t mask = ::umask(0);
  log.write_into(file, previous);
  ::umask(mask);
  EXPECT_EQ(test::read_file(file), "one\ntwo\n");
  EXPECT_EQ(mode_of(file), 0600u);
  log.record("three\n");
  // The log is still open here, so each line must reach the file as it is recorded and not when
  // the log is closed.
  EXPECT_EQ(test::read_file(file), "one\ntwo\nthree\n");
  EXPECT_FALSE(fs::exists(previous)) << "there was no run before";
}

TEST_F(ConsoleLogTest, KeepsTheRunBeforeAsThePreviousLogAndNothingOlder) {
  test::write_file(previous, "two runs ago\n");
  test::write_file(file, "the run before\n");
  log.start_in_memory();
  log.record("this run\n");
  log.write_into(file, previous);
  EXPECT_EQ(test::read_file(file), "this run\n");
  EXPECT_EQ(test::read_file(previous), "the run before\n");
  // Two entries, so the oldest log was replaced and not moved to a third name.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST_F(ConsoleLogTest, WhatPassesTheMemoryLimitBeforeTheFileIsOpenDropsTheLog) {
  // `kept` is the total recorded before the file opens: kept - 6 letters, one line feed and the 5
  // bytes of "last\n" add up to exactly `kept`. The limit itself still fits; one byte more drops
  // the log.
  const struct {
    std::size_t kept;
    bool logged;
  } cases[] = {{ConsoleLog::kMemoryLimit, true}, {ConsoleLog::kMemoryLimit + 1, false}};
  for (const auto& [kept, logged] : cases) {
    SCOPED_TRACE(kept);
    test::write_file(file, "the run before\n");
    fs::remove(previous);
    // Each case needs a log of its own, since a dropped one stays dropped.
    ConsoleLog bounded;
    bounded.start_in_memory();
    bounded.record(std::string(kept - 6, 'x') + "\n");
    bounded.record("last\n");
    bounded.write_into(file, previous);
    // Recorded after the file is open: it must be appended in the first case and ignored in the
    // second.
    bounded.record("later\n");
    if (logged) {
      EXPECT_EQ(test::read_file(file), std::string(kept - 6, 'x') + "\nlast\nlater\n");
    } else {
      EXPECT_EQ(test::read_file(file), "the run before\n") << "a dropped log touches nothing";
      EXPECT_FALSE(fs::exists(previous));
    }
  }
}

TEST_F(ConsoleLogTest, AFileThatCannotBeCreatedDropsTheLogSilently) {
  const struct {
    const char* situation;
    fs::path folder;
    void (*prepare)(const fs::path& folder);
  } cases[] = {
      {"the folder does not exist", dir / "missing", [](const fs::path&) {}},
      {"the names are taken by folders that cannot be moved aside", dir / "taken",
       [](const fs::path& folder) {
         fs::create_directories(folder / "bootstrap.log");
         // The `kept` entry makes this folder non-empty, so a rename can't replace it, and
         // bootstrap.log is itself a folder, so it can't be opened for writing.
         fs::create_directories(folder / "bootstrap.previous.log/kept");
       }},
  };
  for (const auto& [situation, folder, prepare] : cases) {
    SCOPED_TRACE(situation);
    prepare(folder);
    ConsoleLog dropped;
    dropped.start_in_memory();
    dropped.record("kept in memory\n");
    dropped.write_into(folder / "bootstrap.log", folder / "bootstrap.previous.log");
    dropped.record("after the failure\n");
    // Made possible now, but the log is gone for this run.
    fs::remove_all(folder);
    // The folder is now empty and writable, so an entry found at the end could only come from a
    // log that had come back to life.
    fs::create_directories(folder);
    dropped.write_into(folder / "bootstrap.log", folder / "bootstrap.previous.log");
    dropped.record("later still\n");
    EXPECT_EQ(entries_in(folder), 0u);
  }
}

// With SIGXFSZ ignored, a write past the limit fails instead of killing the child. Only the soft
// limit is lowered, so the child can raise it again and show that the log stays dropped even when
// there is room.
TEST_F(ConsoleLogTest, AWriteThatFailsDropsTheLogAndKeepsWhatWasWritten) {
  // A file size limit stands in for a full disk, in a child process so that it stays there.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        rlimit small = limit;
        small.rlim_cur = 10;
        ::setrlimit(RLIMIT_FSIZE, &small);
        ConsoleLog full;
        full.start_in_memory();
        full.record("12345\n");
        full.write_into(file, previous);
        full.record("6789abcdef\n");
        ::setrlimit(RLIMIT_FSIZE, &limit);
        full.record("would fit again\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The limit is 10 bytes: "12345\n" takes 6, so the next line gets only its first 4, "6789", into
  // the file. The parent can read this because the child wrote into the same folder.
  EXPECT_EQ(test::read_file(file), "12345\n6789");
}

TEST_F(ConsoleLogTest, ARunThatPrintsPastTheLimitFillsTheFileThenOneLineSaysTheRestWasCut) {
  const std::string line = std::string(4095, 'x') + "\n";
  // Room for the closing line is set aside first, then whole lines of 4096 bytes are counted; the
  // division drops a remainder too small for another one.
  const std::size_t fitting = (ConsoleLog::kFileLimit - ConsoleLog::kCutLine.size()) / line.size();
  log.start_in_memory();
  log.write_into(file, previous);
  for (std::size_t i = 0; i < fitting + 10; ++i) log.record(line);
  // This line may be small enough for the space left over, but nothing may follow the closing line
  // once the log is cut.
  log.record("short\n");

  const std::string text = test::read_file(file);
  EXPECT_LE(text.size(), ConsoleLog::kFileLimit);
  // The unused space is less than one line, so the log wasn't cut early.
  EXPECT_GT(text.size() + line.size(), ConsoleLog::kFileLimit) << "filled up to the limit";
  ASSERT_TRUE(text.ends_with(ConsoleLog::kCutLine));
  const std::string_view kept(text.data(), text.size() - ConsoleLog::kCutLine.size());
  EXPECT_EQ(kept.size(), fitting * line.size());
  EXPECT_EQ(kept.find_first_not_of("x\n"), std::string_view::npos) << "whole lines, nothing after";
}

// The program's own streams, as start-up sets them up, onto a destination that refuses every write:
// each print of each line reports the failure, whatever the stream's buffering.
TEST(PrintLine, ReportsEveryLineAStandardStreamCannotWrite) {
  // `missing` holds the reason why a destination can't be tested on this system, and is empty when
  // it can.
  const struct {
    const char* destination;
    std::optional<std::string> missing;
    int (*open_destination)();
  } destinations[] = {
      {"a full device", test::missing_full_device(), [] { return ::open("/dev/full", O_WRONLY); }},
      {"a pipe whose reader has gone", std::nullopt,
       [] {
         // Writing to a pipe without a reader raises SIGPIPE. If the signal kept its default
         // effect, the child would die of it and not exit with code 0.
         int ends[2];
         if (::pipe(ends) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       }},
  };
  // Reasons are gathered and reported at the end, because skipping at once would leave out the
  // remaining destinations.
  std::string skipped;
  for (const auto& [destination, missing, open_destination] : destinations) {
    if (missing) {
      skipped += std::string(destination) + ": " + *missing + "; ";
      continue;
    }
    // By default stdout is buffered when it isn't a terminal and stderr is not, so a failed write
    // could otherwise show up at different moments. A child that can't set up its stream exits
    // with 100, which can't be mistaken for a count from 0 to 3.
    for (std::FILE* stream : {stdout, stderr}) {
      SCOPED_TRACE(std::string(destination) +
                   (stream == stdout ? ", standard output" : ", standard error"));
      // The child's exit code is the number of lines reported as written.
      EXPECT_EXIT(
          {
            const int fd = open_destination();
            if (fd < 0 || ::dup2(fd, fileno(stream)) < 0) std::_Exit(100);
            set_up_standard_streams();
            ConsoleLog log;
            int reported_written = 0;
            for (int i = 0; i < 3; ++i) reported_written += print_line(stream, "a line", log);
            std::_Exit(reported_written);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other destinations passed; skipped " << skipped;
}

TEST(PrintLine, WritesTheSameLineToTheStreamAndTheLog) {
  test::TempDir dir;
  ConsoleLog log;
  log.start_in_memory();
  log.write_into(dir / "log", dir / "previous log");
  StreamFile out(dir / "out");
  ASSERT_NE(out.stream, nullptr);
  // One mebibyte, far more than stdio's usual buffer, so the line can't reach the file in a single
  // buffer's worth.
  const std::string long_line(1 << 20, 'x');
  for (const std::string_view text :
       {std::string_view("Current language: ru_ru"), std::string_view(),
        std::string_view("[STDOUT]: Привет"), std::string_view(long_line)})
    EXPECT_TRUE(print_line(out.stream, text, log));
  const std::string expected = "Current language: ru_ru\n\n[STDOUT]: Привет\n" + long_line + "\n";
  // The stream hasn't been closed, so this also shows that print_line() leaves nothing waiting in
  // its buffer.
  EXPECT_EQ(out.contents(), expected);
  EXPECT_EQ(test::read_file(dir / "log"), expected);
}

TEST(PrintLine, ALineTheStreamRefusesIsStillLogged) {
  // The log matters most when the program's streams lead nowhere.
  test::TempDir dir;
  // The file must exist beforehand, because mode "r" doesn't create it. Every write to a stream
  // opened that way fails.
  test::write_file(dir / "read only", "");
  ConsoleLog log;
  log.start_in_memory();
  log.write_into(dir / "log", dir / "previous log");
  StreamFile refusing(dir / "read only", "r");
  ASSERT_NE(refusing.stream, nullptr);
  EXPECT_FALSE(print_line(refusing.stream, "Error: the reason", log));
  EXPECT_EQ(test::read_file(dir / "log"), "Error: the reason\n");
}

TEST(PrintLine, LinesFromManyThreadsKeepEachStreamsOrderInTheLog) {
  test::TempDir dir;
  ConsoleLog log;
  log.start_in_memory();
  StreamFile out(dir / "out");
  StreamFile errors(dir / "errors");
  ASSERT_NE(out.stream, nullptr);
  ASSERT_NE(errors.stream, nullptr);
  constexpr int kLines = 400;
  // Each thread has its own name and counts its lines, so all 1600 lines differ and a swapped,
  // lost or doubled one can be told apart.
  const auto print_lines = [&log](std::FILE* stream, const std::string& name) {
    for (int i = 0; i < kLines; ++i) print_line(stream, name + " " + std::to_string(i), log);
  };
  {
    // std::thread, not std::jthread: libc++ 16 has no jthread.
    std::vector<std::thread> threads;
    threads.emplace_back(print_lines, out.stream, "first to out");
    threads.emplace_back(print_lines, out.stream, "second to out");
    threads.emplace_back(print_lines, errors.stream, "first to errors");
    threads.emplace_back(print_lines, errors.stream, "second to errors");
    // Some lines are kept in memory first, the rest go to the file.
    log.write_into(dir / "log", dir / "previous log");
    // Both the files and the log are read after the joins; before that, lines could still be on
    // their way.
    for (std::thread& thread : threads) thread.join();
  }
  const std::vector<std::string> logged = test::lines_of_text(test::read_file(dir / "log"));
  EXPECT_EQ(logged.size(), 4u * kLines);
  // Two threads share each stream, so the expected order is the one found in the stream's own
  // file. The log must be a merge of the two files that keeps both orders; how they mix is free.
  EXPECT_TRUE(test::is_interleaving(logged, test::lines_of_text(out.contents()),
                                    test::lines_of_text(errors.contents())));
}

// A parent process (Node.js, an IDE) may hand over a pipe it made non-blocking, and read it late: a
// line that meets the full pipe waits until the reader takes some, and arrives whole.
TEST(PrintLine, WaitsForRoomInANonBlockingPipeAndLosesNothing) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read_end(ends[0]);
  // Only the write end is made non-blocking; the read end still waits for data.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  StreamFile pipe_stream(::fdopen(ends[1], "w"));
  ASSERT_NE(pipe_stream.stream, nullptr);
  // Full before the first line, as a reader that reads late leaves it.
  const std::string filler(4096, '-');
  std::size_t filled = 0;
  // Writes until the pipe refuses more and counts what it really took, since the capacity depends
  // on the system. EAGAIN then proves that the pipe is full and not broken.
  for (ssize_t written; (written = ::write(ends[1], filler.data(), filler.size())) > 0;)
    filled += std::size_t(written);
  ASSERT_EQ(errno, EAGAIN);

  constexpr int kLines = 100;
  std::string expected;
  // The lines add up to 100,290 bytes: 1001 for each of the 100 lines plus 190 digits.
  for (int i = 0; i < kLines; ++i) expected += std::to_string(i) + std::string(1000, 'x') + "\n";
  // Changed by the writer thread and read after the join, so it needs no lock.
  int reported_written = 0;
  std::thread writer([&] {
    ConsoleLog log;
    for (int i = 0; i < kLines; ++i)
      reported_written +=
          print_line(pipe_stream.stream, std::to_string(i) + std::string(1000, 'x'), log);
    // Closing ends the reader's stream.
    std::fclose(std::exchange(pipe_stream.stream, nullptr));
  });
  std::string received;
  std::array<char, 8192> buffer;
  // This thread is the reader. Reading ends when the writer closes its end, so joining the writer
  // first would hang: it waits for room that only this loop makes.
  const Result<bool> read = read_to_end(read_end.get(), buffer, [&](std::string_view piece) {
    received.append(piece);
    return true;
  });
  EXPECT_TRUE(read);
  writer.join();
  EXPECT_EQ(reported_written, kLines);
  EXPECT_EQ(received.substr(0, filled), std::string(filled, '-'));
  // A plain truth check, so a failure prints a short message and not the whole received text.
  EXPECT_TRUE(received.substr(filled) == expected) << "lines lost or cut";
}

// Closing the window must end the program at once, even while a relay holds standard output,
// blocked in a write that nobody reads.
TEST(FlushUnlessBusy, LeavesAStreamAnotherThreadHoldsAndFlushesItOnceFree) {
  test::TempDir dir;
  StreamFile out(dir / "out");
  ASSERT_NE(out.stream, nullptr);
  std::fputs("waiting in stdio's buffer", out.stream);
  // `held` tells this thread that the lock is taken, and `returned` tells the holder that the
  // flush came back. Without the first, the flush could run before the lock and prove nothing.
  std::promise<void> held;
  std::promise<void> returned;
  std::future<void> returned_seen = returned.get_future();
  bool returned_while_held = false;
  std::thread holder([&] {
    flockfile(out.stream);
    held.set_value();
    // The limit only keeps a broken flush from hanging the test.
    returned_while_held =
        returned_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    funlockfile(out.stream);
  });
  held.get_future().wait();
  flush_unless_busy(out.stream);
  // Ends the holder's wait. Had the flush blocked on the lock, the holder would give up after 10
  // seconds, unlock, and leave returned_while_held false.
  returned.set_value();
  holder.join();
  EXPECT_TRUE(returned_while_held) << "it waited for the other thread";
  // The text is still in the buffer: a busy stream is left alone, not partly flushed.
  EXPECT_EQ(out.contents(), "");

  flush_unless_busy(out.stream);
  EXPECT_EQ(out.contents(), "waiting in stdio's buffer");
}

TEST(ProgramLog, IsOffUntilStartUpTurnsItOn) {
  test::TempDir dir;
  // Called without a log argument. The test holds only while nothing run earlier in the same
  // process has started the program's log.
  print_line(stdout, "a line of a module's test");
  program_log().write_into(dir / "log", dir / "previous log");
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(IsInterleaving, AcceptsEveryMixThatKeepsEachOrderAndNothingElse) {
  using Lines = std::vector<std::string>;
  // The fourth accepted case begins with an "a" that may come from either list. The rejected ones
  // hold a swapped order, a missing line, a line too many and a line from neither list.
  const struct {
    Lines merged, first, second;
    bool expected;
  } cases[] = {
      {{}, {}, {}, true},
      {{"a", "x", "b"}, {"a", "b"}, {"x"}, true},
      {{"x", "a", "b"}, {"a", "b"}, {"x"}, true},
      {{"a", "a", "b"}, {"a", "b"}, {"a"}, true},
      {{"b", "a", "x"}, {"a", "b"}, {"x"}, false},
      {{"a", "x"}, {"a", "b"}, {"x"}, false},
      {{"a", "x", "b", "b"}, {"a", "b"}, {"x"}, false},
      {{"a", "y", "b"}, {"a", "b"}, {"x"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::is_interleaving(c.merged, c.first, c.second), c.expected)
        << ::testing::PrintToString(c.merged);
}

TEST(HasLine, FindsOnlyAWholeLineWithItsLineFeed) {
  // The last case has a near match before the real one: the search must go on after "Error: xy".
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"Error: x\n", true},           {"a\nError: x\nb\n", true}, {"Error: x", false},
               {"Error: xy\n", false},         {"an Error: x\n", false},   {"", false},
               {"Error: xy\nError: x\n", true}};
  for (const auto& c : cases) EXPECT_EQ(test::has_line(c.text, "Error: x"), c.expected) << c.text;
}

TEST(LinesOfText, SplitsAtLineFeedsAndKeepsALastLineWithoutOne) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(test::lines_of_text(""), Lines());
  // The line feed at the end closes "b" and adds no empty line after it, while the empty line in
  // the middle is kept.
  EXPECT_EQ(test::lines_of_text("a\n\nb\n"), Lines({"a", "", "b"}));
  EXPECT_EQ(test::lines_of_text("a\nb"), Lines({"a", "b"}));
}

}  // namespace
}  // namespace orvalesta
