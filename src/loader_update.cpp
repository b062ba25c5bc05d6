#include "loader.h"

namespace orvalesta {

Result<> run_loader(const WindowHandle& /*handle*/) { return {}; }

}  // namespace orvalesta
