#pragma once

// One attachment upload of a chat message: checks the request, names the object after the
// project (and sketch), measures the image, uploads the bytes with custom metadata naming the
// uploader under the stall watchdog, and obtains the download address (three attempts). An object
// that was stored but whose address could not be had is removed again, so that a failed send
// leaves nothing behind.
//
// Lifetime: held by its owner (the workspace gateway); uploadAttachment() copies the services it
// needs into its own frame, so an upload runs to its end even when the owner goes. The clock must
// outlive every upload. Runs on the engine's event loop.

#include "base/time.h"
#include "models/rivu_attachment.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class Authentication;
class Clock;
class ObjectStorage;

struct RivuAttachmentUploadRequest {
  std::string id{};
  std::string bytes{};
  std::string checksumSha256{};  // passed through
  RivuAttachmentKind kind = RivuAttachmentKind::image;
  std::string mimeType{};
  std::string name{};
  std::optional<std::string> sketchId{};  // set for a message with a sketch context
  std::string projectId{};
};

// Where an attachment's bytes are stored: its project (and sketch), its id and its name, both
// already made safe.
struct RivuAttachmentObject {
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> sketchId{};
  std::string safeId{};
  std::string safeName{};
};

class RivuAttachmentUpload {
 public:
  static constexpr Duration kAddressTimeout = std::chrono::seconds(15);
  static constexpr int kAddressAttempts = 3;
  static constexpr std::string_view kArgumentError = "invalid_argument";
  static constexpr std::string_view kStateError = "invalid_state";

  struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  struct Services {
    std::shared_ptr<Authentication> authentication;
    std::shared_ptr<ObjectStorage> storage;
    Clock* clock = nullptr;
    // The organization of a project (the workspace gateway's resolution and its failures).
    std::function<QCoro::Task<std::string>(std::string projectId)> organizationIdForProject;
    // Whether the sketch carries a deletion marker.
    std::function<QCoro::Task<bool>(std::string projectId, std::string sketchId)> isSketchDeleted;
    // The debug log, for an object that could not be removed after a failure.
    std::function<void(const std::string&)> log;
  };

  explicit RivuAttachmentUpload(Services services);

  QCoro::Task<RivuAttachment> uploadAttachment(RivuAttachmentUploadRequest request) const;

  // Trimmed; every run of characters outside A-Z a-z 0-9 . _ - becomes one "-", and runs of "-"
  // collapse. May be empty.
  static std::string safeName(std::string_view text);
  // "<root>/organizations/<o>/projects/<p>/attachments/[sketches/<s>/]<id>-<name>".
  static std::string objectPath(const RivuAttachmentObject& object);
  // The first frame's size; absent when the bytes are no image the platform decodes.
  static std::optional<ImageSize> measureImage(const std::string& bytes);

 private:
  Services m_services;
};

}  // namespace trevix
