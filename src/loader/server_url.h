#pragma once

#include <string>

#include "common/error.h"

namespace orvalesta {

// Base URL of the update server, without a trailing "/": in a build with the override, the
// environment variable ORVALESTA_UPDATE_URL when set and not empty; else the one built in.
// Anything but an http or https URL with a host is refused.
Result<std::string> update_server_url();

// The same rule for a given address: without its trailing "/", or the error a player would see.
Result<std::string> checked_server_url(const std::string& value);

}  // namespace orvalesta
