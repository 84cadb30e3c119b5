#pragma once

// Downloads the files attached to a conversation message once into the conversation cache,
// checks each byte for byte against the message's manifest (size and SHA-256), and hands the turn
// a map from attachment id to the verified local file. A cached file is never trusted without
// checking its length and checksum again; hashing runs off the event loop. Bytes come only from
// data: addresses or from the storage download origin; a redirect off that origin is refused.
//
// Preparations of one target file are single-flight: the scheduler's claim and a steering pass
// that prepare the same attachment at once share one download and one write, and every write
// goes through a uniquely named, exclusively created temporary file, so no preparation ever
// writes through another's half-written file.
//
// Lifetime: one per conversation scheduler (or other user), on its event loop; the single-flight
// table lives in it, so users that must not download twice share one store. The caller keeps the
// store alive until its prepare() finishes; a download joined by another preparation owns copies
// of what it needs and ends on its own. The clock must outlive every call.

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/single_flight.h"
#include "base/error.h"
#include "base/time.h"
#include "models/rivu_attachment.h"
#include "net/storage_download_origin.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;

struct FoundationPreparedConversationAttachments {
  std::vector<RivuAttachment> attachments;
  std::map<std::string, std::string> localPaths;  // attachment id -> verified absolute path
};

// An unsafe path segment. Code "invalid_argument"; the message names the argument, the value is
// kept apart.
class FoundationAttachmentArgumentError : public Error {
 public:
  FoundationAttachmentArgumentError(std::string name, std::string value);
  const std::string& name() const { return m_name; }
  const std::string& value() const { return m_value; }

 private:
  std::string m_name;
  std::string m_value;
};

// A download answered with a status outside 200..299. Code "attachment_http_failed". The
// address may carry a download token: it is kept apart, never in the message.
class FoundationAttachmentHttpError : public Error {
 public:
  FoundationAttachmentHttpError(int status, std::string uri);
  int status() const { return m_status; }
  const std::string& uri() const { return m_uri; }

 private:
  int m_status = 0;
  std::string m_uri;
};

// A transfer that no later attempt can resolve: the manifest is incomplete, too large or not
// matched by the bytes, or the locator names no source this host may read. The state error of
// the store's sentences; callers that retry transient failures give these up.
class FoundationAttachmentTransferError : public AgentStateError {
 public:
  using AgentStateError::AgentStateError;
};

class FoundationConversationAttachmentStoreImpl {
 public:
  static constexpr std::int64_t kMaximumAttachmentBytes = 52'428'800;
  static constexpr Duration kConnectionTimeout = std::chrono::seconds(15);
  static constexpr std::string_view kFolderName = "conversation-attachments";

  struct Options {
    // The conversation cache root (cacheRoot() in the application).
    std::filesystem::path cacheRoot;
    // From the backend configuration's storage download address; none admits no download.
    std::optional<StorageDownloadOrigin> downloadOrigin;
  };

  FoundationConversationAttachmentStoreImpl(Clock& clock, Options options);

  // Throws FoundationAttachmentArgumentError for an unsafe id (before any folder is made),
  // FoundationAttachmentTransferError for a manifest that is incomplete, too large or not matched
  // by the bytes, and the failures of readBytes. Files verified before a failure stay in the
  // cache.
  QCoro::Task<FoundationPreparedConversationAttachments> prepare(
      std::vector<RivuAttachment> attachments, std::string messageId, std::string organizationId,
      std::string projectId);

  // The bytes behind a locator, never more than the expected count (nor 50 MiB) held. Throws
  // FoundationAttachmentTransferError for an unsupported scheme, an untrusted locator or a
  // response larger than its manifest, FoundationAttachmentHttpError for a status outside 2xx,
  // and HttpError otherwise.
  QCoro::Task<std::string> readBytes(std::string locator, std::int64_t expectedByteCount) const;

  // Whether the file is a regular file of exactly that size and checksum; hashed off the loop.
  static QCoro::Task<bool> existingFileMatches(std::filesystem::path file,
                                               std::int64_t expectedByteCount,
                                               std::string checksum);
  // Whether `error` is one no later preparation of the same message can get past: an unsafe id
  // or a FoundationAttachmentTransferError. HTTP and connection failures may pass.
  static bool isUnresolvable(const std::exception_ptr& error);
  static std::string fileExtension(const RivuAttachment& attachment);
  static std::string safeSegment(std::string_view value, std::string_view name);
  // TREVIX_RIVU_CACHE_DIRECTORY, trimmed, when absolute; else the platform's cache folder.
  static std::filesystem::path cacheRoot();

  const Options& options() const { return m_options; }

 private:
  static QCoro::Task<std::string> readBytesFrom(Clock& clock,
                                                std::optional<StorageDownloadOrigin> origin,
                                                std::string locator, std::int64_t expected);
  static QCoro::Task<void> prepareTarget(Clock& clock, std::optional<StorageDownloadOrigin> origin,
                                         std::filesystem::path target, std::string locator,
                                         std::int64_t byteCount, std::string checksum,
                                         std::string name);

  Clock& m_clock;
  Options m_options;
  SingleFlight<void> m_preparing;  // by target path
};

}  // namespace trevix
