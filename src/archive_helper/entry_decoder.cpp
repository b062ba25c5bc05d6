/*
 * Builds the error texts for damaged and for truncated streams, each opening with the format name
 * the caller passes.
 */
#include "archive_helper/entry_decoder.h"

#include <string>

namespace orvalesta {

Error corrupt_stream(std::string_view format, std::string_view detail) {
  return Error{std::string(format) + " stream is corrupt: " + std::string(detail)};
}

Error stream_ends_early(std::string_view format) {
  return Error{std::string(format) + " stream ends early"};
}

}  // namespace orvalesta
