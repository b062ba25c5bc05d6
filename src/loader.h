#pragma once

#include "bridge.h"
#include "error.h"

namespace orvalesta {

// The worker's whole job: brings the runtime and the launcher jar up to date with the update
// server, then starts the launcher and watches it until it ends. Blocks for all of that; on
// success the window has been asked to hide.
Result<> run_loader(const WindowHandle& handle);

}  // namespace orvalesta
