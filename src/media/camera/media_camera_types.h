#pragma once

// The values of the camera: phases, availabilities, facings, flash modes, a start's outcome, the
// description of one camera and the error a camera layer throws (with its code).

#include "base/error.h"

#include <string>

namespace trevix {

enum class MediaCameraPhase {
  preparing,
  live,
  capturing,
  suspended,
  permissionDenied,
  unavailable,
  failed
};
enum class MediaCameraAvailability { ready, permissionDenied, unavailable, failed };
// A camera that is not front-facing (also an external one) counts as back.
enum class MediaCameraFacing { back, front };
// On: the torch (continuous light) of a back camera.
enum class MediaCameraFlashMode { off, on };

enum class MediaCameraLens { front, back, external };

struct MediaCameraDescription {
  std::string id;
  std::string name;
  MediaCameraLens lens = MediaCameraLens::back;

  MediaCameraFacing facing() const {
    return lens == MediaCameraLens::front ? MediaCameraFacing::front : MediaCameraFacing::back;
  }
  friend bool operator==(const MediaCameraDescription&, const MediaCameraDescription&) = default;
};

struct MediaCameraStartOutcome {
  MediaCameraAvailability availability = MediaCameraAvailability::unavailable;
  MediaCameraFacing facing = MediaCameraFacing::back;
  // The machine has both a back and a front camera.
  bool canSwitchCamera = false;

  friend bool operator==(const MediaCameraStartOutcome&, const MediaCameraStartOutcome&) = default;
};

// What the camera layer throws; its code says what went wrong ("permissionDenied", ...).
class MediaCameraError : public Error {
 public:
  MediaCameraError(std::string code, std::string message)
      : Error(std::move(code), std::move(message)) {}
};

// The availability an error's code stands for: permission words first, then a missing or
// unsupported camera, else failed.
MediaCameraAvailability mediaCameraAvailabilityForCode(std::string_view code);

}  // namespace trevix
