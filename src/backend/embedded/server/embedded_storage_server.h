#pragma once

// The authoritative side of the embedded object storage. Object bytes live in files under the
// backend's folder, named by random identifiers, never by the object path, so no path can reach
// outside that folder; paths, content types and custom metadata live in SQLite. An upload is
// written to its own temporary file and takes the object's place only when it is finished.
// Synchronous; lives on the event loop behind the service transport.
//
// Lifetime: owned by the backend server and by the service transports; an upload's temporary file
// is removed when the upload is finished, cancelled, or the server goes.

#include "backend/api/storage_metadata.h"
#include "backend/embedded/server/access_rules.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class SqliteDatabase;

class EmbeddedStorageServer {
 public:
  static constexpr std::size_t kMaximumPathSize = 1024;
  static constexpr std::int64_t kDefaultMaximumObjectSize = std::int64_t(32) << 20;

  // `databasePath` ":memory:" keeps the metadata in memory; object bytes always go to `folder`.
  EmbeddedStorageServer(const std::string& databasePath, std::filesystem::path folder,
                        Clock& clock);
  ~EmbeddedStorageServer();

  // Checks on object paths (AccessRequest::path is the object path; before/after are null).
  // Only a signed-in user passes, and only where a rule allows it.
  AccessRules& rules() { return m_rules; }
  // The documents rules may consult (membership); none by default.
  void setDocumentLookup(DocumentLookup lookup) { m_lookup = std::move(lookup); }
  // An upload that grows past this fails "unauthorized" and is dropped.
  void setMaximumObjectSize(std::int64_t bytes) { m_maximumObjectSize = bytes; }

  // Throws BackendError: "invalid-argument" for a bad path or content type, "unauthenticated" or
  // "unauthorized" when the rules refuse.
  // The upload's handle: random, so that no other client can guess it.
  std::string beginUpload(const std::string& path, const UploadMetadata& metadata,
                          const std::optional<std::string>& uid);
  void appendUpload(const std::string& upload, std::string_view bytes);
  StorageMetadata finishUpload(const std::string& upload);
  void cancelUpload(const std::string& upload);

  // "object-not-found" when there is no such object.
  StorageMetadata metadata(const std::string& path, const std::optional<std::string>& uid);
  std::string downloadUrl(const std::string& path, const std::optional<std::string>& uid);
  // The rules see the stored object's custom metadata. "object-not-found" when there is none.
  void deleteObject(const std::string& path, const std::optional<std::string>& uid);

  std::size_t openUploadCount() const { return m_uploads.size(); }

  // Where downloads are served ("https://host:port/o/"): downloadUrl() answers this address
  // followed by the object's download token, random and kept for the path and its reader. None: downloadUrl()
  // fails "unavailable" (nothing serves the objects).
  void setDownloadAddress(std::optional<std::string> address) {
    m_downloadAddress = std::move(address);
  }
  // The object a download token names, for the server that serves downloads; none once the user
  // the address was given to may no longer read the object.
  struct Download {
    std::filesystem::path file;
    std::string contentType;
  };
  std::optional<Download> download(const std::string& token);

  // The backend's own access, past the rules.
  StorageMetadata putTrusted(const std::string& path, std::string_view bytes,
                             const UploadMetadata& metadata);
  std::optional<StorageMetadata> metadataTrusted(const std::string& path);

 private:
  struct Upload;

  // `metadata`: the custom metadata being written, or of the object being deleted.
  void check(AccessOperation operation, const std::string& path,
             const std::optional<std::string>& uid, const CustomMetadata* metadata = nullptr) const;
  std::string startUpload(const std::string& path, const UploadMetadata& metadata);
  std::optional<StorageMetadata> stored(const std::string& path);
  Upload& upload(const std::string& id);
  void openUploadFile(Upload& upload);
  std::optional<std::string> storedFile(const std::string& path);
  std::string downloadToken(const std::string& path, const std::string& reader);

  Clock& m_clock;
  std::filesystem::path m_objects;
  std::filesystem::path m_uploadsFolder;
  std::unique_ptr<SqliteDatabase> m_db;
  AccessRules m_rules;
  DocumentLookup m_lookup;
  std::int64_t m_maximumObjectSize = kDefaultMaximumObjectSize;
  std::map<std::string, std::unique_ptr<Upload>> m_uploads;
  std::optional<std::string> m_downloadAddress;
};

}  // namespace trevix
