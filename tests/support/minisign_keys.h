#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvalesta::test {

// True when the command is on the PATH.
bool have_command(const std::string& name);

// Runs the command and gives its standard output; throws when it fails or outlasts 20 s.
std::string run_checked(const std::vector<std::string>& arguments);

// A throwaway minisign key pair without a password, made by the minisign command.
struct KeyPair {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key;
  std::string public_key;  // the base64 line

  KeyPair(const std::filesystem::path& folder, const std::string& name);
};

}  // namespace orvalesta::test
