#pragma once

#include "base/time.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

// Custom metadata keeps the order in which it was given.
using CustomMetadata = std::vector<std::pair<std::string, std::string>>;

// What the caller gives with an upload.
struct UploadMetadata {
  std::string contentType;
  CustomMetadata customMetadata;
};

// A stored object as the backend describes it.
struct StorageMetadata {
  std::string path;
  std::string contentType;
  CustomMetadata customMetadata;
  std::int64_t size = 0;
  Instant updated;
};

}  // namespace trevix
