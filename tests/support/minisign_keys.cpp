/*
 * Runs command-line tools for the tests, turns a failed command into an exception and makes
 * minisign key pairs that way.
 */
#include "minisign_keys.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "child_process.h"
#include "temp_dir.h"

namespace orvalesta::test {

using namespace std::chrono_literals;

bool have_command(const std::string& name) {
  return output_of({"/bin/sh", "-c", "command -v " + name}, {}).has_value();
}

std::string run_checked(const std::vector<std::string>& arguments) {
  const std::optional<std::string> output = output_of(arguments, {}, 20s);
  if (!output) throw std::runtime_error("failed: " + arguments.front() + " " + arguments.at(1));
  return *output;
}

KeyPair::KeyPair(const std::filesystem::path& folder, const std::string& name)
    : public_key_file(folder / (name + ".pub")), secret_key(folder / (name + ".key")) {
  run_checked({"minisign", "-G", "-W", "-p", public_key_file.string(), "-s", secret_key.string()});
  // A minisign public key file starts with an untrusted comment line, so the key is the second
  // line; at() throws when there is none.
  public_key = lines_of(read_file(public_key_file)).at(1);
}

}  // namespace orvalesta::test
