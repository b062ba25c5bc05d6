// What the requests of a signed fresh install cost when one HTTP client makes them all, as a run
// does, and when each has a client of its own, as each request had before: the server's paths are
// fetched ROUNDS times each way, and the wall-clock and CPU time of one round are printed.
//   orvalesta-requests-bench BASE_URL CA_FILE [ROUNDS]
// BASE_URL serves the six paths below (any small files); CA_FILE is the certificate authorities
// to trust: the system's bundle with the server's own certificate added costs what the system's
// store costs a player.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "utils/http.h"
#include "utils/utils.h"

namespace {

using orvalesta::HttpClient;
using orvalesta::Result;

constexpr const char* kPaths[] = {"/versions", "/manifest",   "/manifest.minisig",
                                  "/jre.zip",  "/javafx.zip", "/launcher.jar"};

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const timeval total{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec,
                      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec};
  return double(total.tv_sec) * 1e3 + double(total.tv_usec) / 1e3;
}

// One round: every path once, through `shared` or through a client of each request's own.
bool fetch_all(const std::string& base, const orvalesta::HttpSettings& settings,
               HttpClient* shared) {
  const orvalesta::http::BodyHandler ignore = [](std::string_view) { return Result<>(); };
  for (const char* path : kPaths) {
    HttpClient own(settings);
    const auto got = (shared != nullptr ? *shared : own).get(base + path, ignore);
    if (!got || got->status != 200) {
      std::fprintf(
          stderr, "%s%s: %s\n", base.c_str(), path,
          got ? ("status " + std::to_string(got->status)).c_str() : got.error().text.c_str());
      return false;
    }
  }
  return true;
}

bool measure(const char* name, const std::string& base, const orvalesta::HttpSettings& settings,
             int rounds, bool one_client_per_run) {
  const auto started = std::chrono::steady_clock::now();
  const double cpu_at_start = process_cpu_ms();
  for (int round = 0; round < rounds; ++round) {
    HttpClient run_client(settings);
    if (!fetch_all(base, settings, one_client_per_run ? &run_client : nullptr)) return false;
  }
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%-24s %7.1f ms wall, %7.1f ms CPU per round of %zu requests\n", name, wall / rounds,
              (process_cpu_ms() - cpu_at_start) / rounds, std::size(kPaths));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: orvalesta-requests-bench BASE_URL CA_FILE [ROUNDS]\n");
    return 2;
  }
  const std::string base = argv[1];
  const orvalesta::HttpSettings settings{.trusted_certificates = argv[2]};
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 20;
  // Once untimed, so that neither way pays for libcurl's and OpenSSL's start.
  if (!fetch_all(base, settings, nullptr)) return 1;
  return measure("one client per request", base, settings, rounds, false) &&
                 measure("one client per run", base, settings, rounds, true)
             ? 0
             : 1;
}
