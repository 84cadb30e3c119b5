/*
 * Turns the bytes of a chat attachment into a stored object and the record that points to it. The
 * upload first validates the request and resolves whatever the object path needs, then stores the
 * bytes, then asks for a download address, and removes the object again if no address can be had.
 * A refusal by the storage service becomes an invalid_state error carrying the path and the
 * service's code; other failures are rethrown as they came.
 */
#include "gateway/workspace/rivu_attachment_upload.h"

#include "backend/api/authentication.h"
#include "backend/api/backend_error.h"
#include "backend/api/object_storage.h"
#include "backend/api/upload_task.h"
#include "backend/contract/backend_paths.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_upload.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImageReader>

#include <exception>
#include <utility>

namespace trevix {

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and the bytes of
// multi-byte characters fail. "/" fails too, which keeps a cleaned name within one path segment.
bool isSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// For mistakes in the request itself; failState() is for requests that are well formed but cannot
// be met now. Callers tell them apart by the error code.
[[noreturn]] void failArgument(std::string message) {
  throw Error(std::string(RivuAttachmentUpload::kArgumentError), std::move(message));
}

[[noreturn]] void failState(std::string message) {
  throw Error(std::string(RivuAttachmentUpload::kStateError), std::move(message));
}

struct StorageRefusal {
  std::string code;
  std::string message;
};

// Sorts a failure: a BackendError gives its code and text, anything else gives nothing. The
// pointer must not be null, since rethrowing a null one is undefined; callers pass what they
// caught.
std::optional<StorageRefusal> storageRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BackendError& e) {
    return StorageRefusal{e.code(), e.message()};
  } catch (...) {
    return std::nullopt;
  }
}

// Removes an object whose message can no longer use it; a removal that fails is only logged.
QCoro::Task<void> removeLeftover(std::shared_ptr<ObjectStorage> storage, std::string path,
                                 std::function<void(const std::string&)> log) {
  // Nothing thrown in here gets out, so the caller can go on to report why the address failed
  // instead of why the clean-up did.
  try {
    QCoro::Task<void> removing = storage->deleteObject(path);
    co_await std::move(removing);
  } catch (...) {
    if (log) {
      log("Trevix Rivu could not remove the unused attachment " + path + ": " +
          describeException(std::current_exception()));
    }
  }
}

// Asks again only after a refusal, pausing 250 ms after the first and 500 ms after the second; the
// third refusal ends in failState(). The time limit applies to one attempt, not to the whole loop.
QCoro::Task<std::string> downloadAddress(std::shared_ptr<ObjectStorage> storage, Clock& clock,
                                         std::string path) {
  std::optional<StorageRefusal> last;
  for (int attempt = 1; attempt <= RivuAttachmentUpload::kAddressAttempts; ++attempt) {
    // Carried out of the handler because a coroutine may not co_await inside a catch block, and
    // the pause below has to be awaited.
    std::exception_ptr error;
    try {
      QCoro::Task<std::string> asking = storage->downloadUrl(path);
      co_return co_await withTimeout(clock, RivuAttachmentUpload::kAddressTimeout,
                                     std::move(asking));
    } catch (...) {
      error = std::current_exception();
    }
    last = storageRefusal(error);
    // A time-out, or anything that is not the storage service's refusal, ends the attempts.
    if (!last) std::rethrow_exception(error);
    if (attempt < RivuAttachmentUpload::kAddressAttempts) {
      const Duration pause = std::chrono::milliseconds(250 * attempt);
      QCoro::Task<void> pausing = clock.sleep(pause);
      co_await std::move(pausing);
    }
  }
  // Reached only when the last attempt was refused too, so `last` holds a value.
  failState("The attachment uploaded to " + path + " but its download URL was refused (" +
            last->code + "): " + last->message +
            ". Storage read rules for this project may not be deployed.");
}

}  // namespace

RivuAttachmentUpload::RivuAttachmentUpload(Services services) : m_services(std::move(services)) {}

// Example: " My  photo (1).png " is trimmed, the two spaces become one "-", " (" becomes one "-"
// and ")" another, giving "My-photo-1-.png". Only blank text gives an empty result.
std::string RivuAttachmentUpload::safeName(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string safe;
  for (const char c : trimmed) {
    if (isSafe(c)) {
      safe.push_back(c);
    } else if (safe.empty() || safe.back() != '-') {
      safe.push_back('-');
    }
  }
  // The first pass keeps a literal "-" even right after a substituted one, so "a -b" leaves it as
  // "a--b"; this pass makes it "a-b".
  std::string collapsed;
  for (const char c : safe) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

// Joins the parts without checking them, so the caller must have cleaned them. With id "a1" and
// name "cat.png" the path ends in "attachments/a1-cat.png", or in
// "attachments/sketches/s1/a1-cat.png" for sketch "s1".
std::string RivuAttachmentUpload::objectPath(const RivuAttachmentObject& object) {
  std::string path = contract::backendPath({"organizations", object.organizationId, "projects",
                                            object.projectId, "attachments"}) +
                     "/";
  if (object.sketchId) path += "sketches/" + *object.sketchId + "/";
  return path + object.safeId + "-" + object.safeName;
}

std::optional<RivuAttachmentUpload::ImageSize> RivuAttachmentUpload::measureImage(
    const std::string& bytes) {
  // fromRawData() does not copy, so `bytes` must stay alive and unchanged while the buffer and the
  // reader use it.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  const QImage frame = reader.read();
  if (frame.isNull()) return std::nullopt;
  return ImageSize{frame.width(), frame.height()};
}

QCoro::Task<RivuAttachment> RivuAttachmentUpload::uploadAttachment(
    RivuAttachmentUploadRequest request) const {
  // The owner may be gone after any co_await below, so the body uses this copy and static helpers,
  // not m_services.
  const Services services = m_services;
  Clock& clock = *services.clock;
  const std::string projectId = text::trim(request.projectId);
  if (projectId.empty()) failArgument("An attachment upload requires a project.");
  const std::optional<AuthUser> user = services.authentication->currentUser();
  // Read before the first suspension, so the metadata names the account that started the upload
  // even if the sign-in changes meanwhile. A blank uid counts as signed out.
  const std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) failState("Sign in to attach files.");
  QCoro::Task<std::string> resolving = services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);

  std::string name = safeName(request.name);
  if (name.empty()) name = "upload";
  std::string id = safeName(request.id);
  // A blank id would leave the object named just "-" plus its name, so the current time stands in.
  if (id.empty()) id = "attachment-" + std::to_string(clock.now().microsecondsSinceEpoch());

  std::optional<std::string> sketchId;
  if (request.sketchId) {
    sketchId = text::trim(*request.sketchId);
    // Refused, not cleaned like the name: the same value is used for the deletion check and the
    // metadata, so it must stay the sketch's real id. A "/" would add path segments.
    if (sketchId->empty() || sketchId->find('/') != std::string::npos) {
      failArgument("A valid sketch identity is required.");
    }
    QCoro::Task<bool> testing = services.isSketchDeleted(projectId, *sketchId);
    if (co_await std::move(testing)) failState("This sketch was deleted.");
  }
  const std::string path = objectPath({.organizationId = organizationId,
                                       .projectId = projectId,
                                       .sketchId = sketchId,
                                       .safeId = id,
                                       .safeName = name});
  // Must come before putData(), which takes the bytes away; the same holds for byteCount. Bytes
  // that do not decode are still uploaded, only without a width and height.
  const std::optional<ImageSize> size = measureImage(request.bytes);

  UploadMetadata metadata{
      request.mimeType,
      {{"organizationId", organizationId}, {"projectId", projectId}, {"uploadedByAccountId", uid}}};
  if (sketchId) metadata.customMetadata.emplace_back("ownerSketchId", *sketchId);
  const auto byteCount = static_cast<std::int64_t>(request.bytes.size());
  std::shared_ptr<UploadTask> task =
      services.storage->putData(path, std::move(request.bytes), std::move(metadata));
  std::exception_ptr uploadError;
  try {
    QCoro::Task<void> uploading = RivuConversationUpload::complete(task, clock);
    co_await std::move(uploading);
  } catch (...) {
    uploadError = std::current_exception();
  }
  if (uploadError) {
    const std::optional<StorageRefusal> refused = storageRefusal(uploadError);
    if (!refused) std::rethrow_exception(uploadError);
    failState("The attachment upload was rejected at " + path + " (" + refused->code +
              "): " + refused->message);
  }

  std::string url;
  std::exception_ptr addressError;
  try {
    QCoro::Task<std::string> addressing = downloadAddress(services.storage, clock, path);
    url = co_await std::move(addressing);
  } catch (...) {
    addressError = std::current_exception();
  }
  // The removal is awaited before the rethrow, so the caller hears of the failure only once the
  // clean-up has been tried.
  if (addressError) {
    QCoro::Task<void> removing = removeLeftover(services.storage, path, services.log);
    co_await std::move(removing);
    std::rethrow_exception(addressError);
  }

  // Carries the cleaned id and name, matching the object path, not the request's spelling. The
  // checksum is the caller's and is not computed here.
  co_return RivuAttachment{
      .id = id,
      .url = url,
      .name = name,
      .mimeType = request.mimeType,
      .kind = RivuAttachmentKind::image,
      .width = size ? std::optional(size->width) : std::nullopt,
      .height = size ? std::optional(size->height) : std::nullopt,
      .byteCount = byteCount,
      .checksumSha256 = request.checksumSha256,
      .availability = std::string(RivuAttachmentAvailability::transferReady),
      .retention = std::string(RivuAttachmentRetention::ephemeralInput),
      .transferLocator = url,
  };
}

}  // namespace trevix
