/*
 * Keeps objects as randomly named files and finds them through SQLite rows keyed by object path. A
 * write begins an upload, appends bytes to a temporary file, and on finishing renames that file
 * into the objects folder before the row switches to it. User calls pass the access rules first;
 * the trusted calls skip the rules but share the same path checks, upload steps and row lookup.
 * Downloads go the other way: a token leads to a path, and the path's current row gives the file
 * and content type. Uploads in progress live in memory under their id, so they end with the
 * server.
 */
#include "backend/embedded/server/embedded_storage_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/object_storage.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace trevix {

namespace {

constexpr int kStorageSchemaVersion = 1;
constexpr int kStorageCompatibleSchemaVersion = 1;

// The row is what makes an object exist: file_name is the random name inside the objects folder,
// custom_metadata is a JSON object, and updated is in microseconds since the epoch.
constexpr const char* kCreateObjects =
    "CREATE TABLE objects ("
    " path TEXT NOT NULL PRIMARY KEY,"
    " file_name TEXT NOT NULL,"
    " content_type TEXT NOT NULL,"
    " custom_metadata TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " updated INTEGER NOT NULL)";
constexpr const char* kStorageSchema[] = {kCreateObjects, nullptr};

constexpr const char* kSelectObject =
    "SELECT file_name, content_type, custom_metadata, size, updated FROM objects"
    " WHERE path = ?";
constexpr const char* kSelectFileName = "SELECT file_name FROM objects WHERE path = ?";
// Download tokens outlive replacements of their object, as the addresses handed out stay in
// documents; added beside the versioned schema so that existing folders gain it.
constexpr const char* kCreateDownloadTokens =
    "CREATE TABLE IF NOT EXISTS download_tokens ("
    " token TEXT NOT NULL PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE)";
// Joining on the path at each download means a token serves whatever file the path has now, and
// finds no row once the object is deleted.
constexpr const char* kSelectDownload =
    "SELECT objects.file_name, objects.content_type FROM download_tokens"
    " JOIN objects ON objects.path = download_tokens.path WHERE download_tokens.token = ?";
// Addresses handed out since readers are known: each names the user it was given to, whose
// access is checked again at every download, so an address stops serving when its reader loses
// access. Older addresses (download_tokens) name no reader and keep serving.
constexpr const char* kCreateReaderTokens =
    "CREATE TABLE IF NOT EXISTS reader_download_tokens ("
    " token TEXT NOT NULL PRIMARY KEY,"
    " path TEXT NOT NULL,"
    " reader TEXT NOT NULL,"
    " UNIQUE (path, reader))";
constexpr const char* kSelectReaderToken =
    "SELECT token FROM reader_download_tokens WHERE path = ? AND reader = ?";
constexpr const char* kInsertReaderToken =
    "INSERT INTO reader_download_tokens (token, path, reader) VALUES (?, ?, ?)";
// Returns the path and reader as well as the file, because download() must ask the rules again for
// that pair before it serves anything.
constexpr const char* kSelectReaderDownload =
    "SELECT reader_download_tokens.path, reader_download_tokens.reader, objects.file_name,"
    " objects.content_type FROM reader_download_tokens"
    " JOIN objects ON objects.path = reader_download_tokens.path"
    " WHERE reader_download_tokens.token = ?";
constexpr const char* kDeleteReaderTokens = "DELETE FROM reader_download_tokens WHERE path = ?";
constexpr const char* kDeleteObject = "DELETE FROM objects WHERE path = ?";
constexpr const char* kDeleteToken = "DELETE FROM download_tokens WHERE path = ?";
// Writes a new path and replaces an existing one in a single statement, so a reader of the row
// sees either the old file name with its metadata or the new one with its own.
constexpr const char* kUpsertObject =
    "INSERT INTO objects (path, file_name, content_type, custom_metadata, size, updated)"
    " VALUES (?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (path) DO UPDATE SET file_name = excluded.file_name,"
    " content_type = excluded.content_type, custom_metadata = excluded.custom_metadata,"
    " size = excluded.size, updated = excluded.updated";

BackendError invalidPath(const std::string& path) {
  return backendError(backend_code::kInvalidArgument,
                      "\"" + path + "\" is not a valid object path.");
}

// Paths are names in the bucket, not file names; still, empty, "." and ".." segments and control
// characters are refused so that every path has one meaning.
void validatePath(const std::string& path) {
  // The limit counts bytes, not characters: a path of 1024 bytes passes and one of 1025 is
  // refused.
  if (path.empty() || path.size() > EmbeddedStorageServer::kMaximumPathSize) {
    throw invalidPath(path);
  }
  for (const std::string& segment : text::split(path, '/')) {
    // Just whole segments are compared, so "a/../b" is refused while "a..b/c" passes.
    if (segment.empty() || segment == "." || segment == "..") throw invalidPath(path);
  }
  for (const char c : path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20, and make names with accents invalid.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw invalidPath(path);
  }
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  // The empty text is refused explicitly, since all_of is true for an empty range; otherwise
  // "text/" and "/plain" would count as content types.
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The content type goes into every download's response head: only `type/subtype` with plain
// `name=value` parameters is taken, so no uploader can add a header or a line there. None given
// is served as bytes.
void validateContentType(const std::string& contentType) {
  if (contentType.empty()) return;
  const std::vector<std::string> parts = text::split(contentType, ';');
  const std::string_view essence = trimmedSpaces(parts.front());
  const std::size_t slash = essence.find('/');
  // For "text/plain; charset=utf-8" the essence splits into the tokens "text" and "plain", and the
  // loop then splits the parameter into "charset" and "utf-8". A second slash, as in "a/b/c",
  // fails because "b/c" is not a token. Quoted parameter values fail too, as the double quote is
  // not a token character.
  bool valid = slash != std::string_view::npos && isToken(essence.substr(0, slash)) &&
               isToken(essence.substr(slash + 1));
  for (std::size_t i = 1; valid && i < parts.size(); ++i) {
    const std::string_view parameter = trimmedSpaces(parts[i]);
    const std::size_t equals = parameter.find('=');
    valid = equals != std::string_view::npos && isToken(parameter.substr(0, equals)) &&
            isToken(parameter.substr(equals + 1));
  }
  if (!valid) {
    throw backendError(backend_code::kInvalidArgument,
                       "\"" + contentType + "\" is not a content type.");
  }
}

// A key that occurs twice in the list keeps its last value, because each assignment overwrites the
// one before.
std::string metadataJson(const CustomMetadata& metadata) {
  Value map = Value::object();
  for (const auto& [key, value] : metadata) map[key] = value;
  return toJson(map);
}

CustomMetadata metadataFrom(const std::string& json) {
  CustomMetadata metadata;
  const std::optional<Value> map = tryParseJson(json);
  // Text that is not a JSON object reads as no metadata instead of failing the call, and below,
  // entries whose value is not a string are skipped.
  if (!map || !map->is_object()) return metadata;
  for (const auto& [key, value] : map->items()) {
    if (value.is_string()) metadata.emplace_back(key, value.get<std::string>());
  }
  return metadata;
}

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
[[noreturn]] void failIo(const std::string& what, const std::filesystem::path& path, int error) {
  throw backendError(backend_code::kUnknown,
                     "Could not " + what + " " + path.string() + ": " + std::strerror(error) + ".");
}

}  // namespace

// Owns the descriptor and the temporary file of one upload. Dropping the object is the whole
// cleanup, so each failure path just erases the map entry or lets the pointer go. An fd of -1 and
// an empty file mean there is nothing to close or remove.
struct EmbeddedStorageServer::Upload {
  std::string path;
  UploadMetadata metadata;
  std::filesystem::path file;
  int fd = -1;
  std::int64_t size = 0;

  ~Upload() {
    if (fd >= 0) ::close(fd);
    if (!file.empty()) ::unlink(file.c_str());
  }
};

EmbeddedStorageServer::EmbeddedStorageServer(const std::string& databasePath,
                                             std::filesystem::path folder, Clock& clock)
    : m_clock(clock),
      m_objects(folder / "objects"),
      m_uploadsFolder(folder / "uploads"),
      m_db(std::make_unique<SqliteDatabase>(databasePath)) {
  ensurePrivateFolder(folder);
  ensurePrivateFolder(m_objects);
  ensurePrivateFolder(m_uploadsFolder);
  m_db->ensureSchema(kStorageSchemaVersion, kStorageCompatibleSchemaVersion, kStorageSchema);
  m_db->execute(kCreateDownloadTokens);
  m_db->execute(kCreateReaderTokens);
}

// Defined here because the header only declares Upload and SqliteDatabase, and unique_ptr needs
// the complete types to destroy them. Uploads still open lose their temporary files at this point.
EmbeddedStorageServer::~EmbeddedStorageServer() = default;

void EmbeddedStorageServer::check(AccessOperation operation, const std::string& path,
                                  const std::optional<std::string>& uid,
                                  const CustomMetadata* metadata) const {
  // A missing user is turned away before the rules run, so callers can tell "sign in" from "not
  // allowed", and code after a successful check may dereference the uid.
  if (!uid) {
    throw backendError(storage_code::kUnauthenticated,
                       "Sign in to read or write \"" + path + "\".");
  }
  try {
    m_rules.check(AccessRequest{operation,
                                path,
                                {},
                                uid,
                                nullptr,
                                nullptr,
                                nullptr,
                                m_lookup ? &m_lookup : nullptr,
                                metadata});
  } catch (const BackendError&) {
    // Replaces the rules' own error with the storage code, so clients get one refusal whatever the
    // rule reported.
    throw backendError(storage_code::kUnauthorized,
                       "The user is not allowed to access \"" + path + "\".");
  }
}

std::string EmbeddedStorageServer::beginUpload(const std::string& path,
                                               const UploadMetadata& metadata,
                                               const std::optional<std::string>& uid) {
  validatePath(path);
  validateContentType(metadata.contentType);
  // Replacing an object and creating one are different operations to the rules, so existence is
  // looked up first. The rules see the metadata about to be written. This is the upload's one rule
  // check; the later steps need just the id.
  check(storedFile(path) ? AccessOperation::Update : AccessOperation::Create, path, uid,
        &metadata.customMetadata);
  return startUpload(path, metadata);
}

std::string EmbeddedStorageServer::startUpload(const std::string& path,
                                               const UploadMetadata& metadata) {
  auto upload = std::make_unique<Upload>();
  upload->path = path;
  upload->metadata = metadata;
  // Sixteen random bytes in hex give a 32-character id, which is the handle the client sends back
  // with each step.
  std::string id = toHex(secureRandomBytes(16));
  m_uploads.emplace(id, std::move(upload));
  return id;
}

// An upload's file is opened at its first bytes: an upload begun and left open holds no
// descriptor.
void EmbeddedStorageServer::openUploadFile(Upload& upload) {
  if (upload.fd >= 0) return;
  const std::filesystem::path file = m_uploadsFolder / toHex(secureRandomBytes(16));
  // O_EXCL makes the open fail if the name already exists, so an upload never writes into another
  // file, and the mode lets only the owner read or write it.
  upload.fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (upload.fd < 0) failIo("create", file, errno);
  // Set only once the open has succeeded; otherwise the destructor would unlink a file this upload
  // did not create.
  upload.file = file;
}

EmbeddedStorageServer::Upload& EmbeddedStorageServer::upload(const std::string& id) {
  const auto it = m_uploads.find(id);
  if (it == m_uploads.end()) {
    throw backendError(backend_code::kNotFound, "The upload is not in progress.");
  }
  return *it->second;
}

void EmbeddedStorageServer::appendUpload(const std::string& id, std::string_view bytes) {
  Upload& current = upload(id);
  // Checked before anything is written. With the default limit of 33554432 bytes, an upload
  // holding 33554430 accepts 2 more bytes and is dropped at 3. The erase destroys what `current`
  // refers to, so the function must throw straight after it.
  if (current.size + static_cast<std::int64_t>(bytes.size()) > m_maximumObjectSize) {
    m_uploads.erase(id);
    throw backendError(storage_code::kUnauthorized, "The object is larger than the " +
                                                        std::to_string(m_maximumObjectSize) +
                                                        " bytes the backend accepts.");
  }
  try {
    openUploadFile(current);
  } catch (...) {
    m_uploads.erase(id);
    throw;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(current.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Erasing the upload closes and unlinks its file, which can change errno, so the value is
      // saved first.
      const int error = errno;
      m_uploads.erase(id);
      failIo("write", m_uploadsFolder, error);
    }
    // A write may take fewer bytes than asked: after 4096 of 10000, the next pass sends the
    // remaining 5904 from offset 4096.
    written += static_cast<std::size_t>(n);
  }
  current.size += static_cast<std::int64_t>(bytes.size());
}

StorageMetadata EmbeddedStorageServer::finishUpload(const std::string& id) {
  const auto it = m_uploads.find(id);
  if (it == m_uploads.end()) {
    throw backendError(backend_code::kNotFound, "The upload is not in progress.");
  }
  // Taken out of the map before any step that can fail, so the id is spent whatever happens, and a
  // throw below makes the destructor remove the temporary file.
  std::unique_ptr<Upload> finished = std::move(it->second);
  m_uploads.erase(it);
  openUploadFile(*finished);  // an empty object
  // The bytes are synced before the row can name the file, so a row is not committed for contents
  // still waiting to be written out.
  if (::fsync(finished->fd) != 0) failIo("sync", finished->file, errno);
  ::close(finished->fd);
  // Keeps the destructor from closing the number a second time, when it might already belong to
  // another open file.
  finished->fd = -1;

  // A replacement gets a fresh name too, so the old object's file stays whole and readable until
  // the row has switched.
  const std::string fileName = toHex(secureRandomBytes(16));
  const std::filesystem::path target = m_objects / fileName;
  if (::rename(finished->file.c_str(), target.c_str()) != 0) failIo("store", target, errno);
  finished->file.clear();

  // Must be read before the upsert, which overwrites the old file name.
  const std::optional<std::string> previous = storedFile(finished->path);
  StorageMetadata stored{finished->path, finished->metadata.contentType,
                         finished->metadata.customMetadata, finished->size, m_clock.now()};
  try {
    m_db->prepare(kUpsertObject)
        .bind(1, stored.path)
        .bind(2, fileName)
        .bind(3, stored.contentType)
        .bind(4, metadataJson(stored.customMetadata))
        .bind(5, stored.size)
        .bind(6, stored.updated.microsecondsSinceEpoch())
        .run();
  } catch (...) {
    ::unlink(target.c_str());
    // The row still names the previous file, if there was one, so the old object remains in place
    // after a failed replacement.
    throw;
  }
  // Removed last, when no row refers to it any more.
  if (previous) ::unlink((m_objects / *previous).c_str());
  return stored;
}

void EmbeddedStorageServer::cancelUpload(const std::string& id) {
  // An unknown or already finished id is ignored.
  m_uploads.erase(id);
}

std::optional<std::string> EmbeddedStorageServer::storedFile(const std::string& path) {
  auto select = m_db->prepare(kSelectFileName);
  select.bind(1, path);
  if (!select.step()) return std::nullopt;
  return select.columnText(0);
}

StorageMetadata EmbeddedStorageServer::metadata(const std::string& path,
                                                const std::optional<std::string>& uid) {
  validatePath(path);
  // The rules come before the lookup, so a user who may not read the path cannot learn whether an
  // object is there.
  check(AccessOperation::Read, path, uid);
  std::optional<StorageMetadata> found = stored(path);
  if (!found) {
    throw backendError(storage_code::kObjectNotFound, "No object exists at \"" + path + "\".");
  }
  return std::move(*found);
}

std::optional<StorageMetadata> EmbeddedStorageServer::stored(const std::string& path) {
  auto select = m_db->prepare(kSelectObject);
  select.bind(1, path);
  if (!select.step()) return std::nullopt;
  return StorageMetadata{path, select.columnText(1), metadataFrom(select.columnText(2)),
                         select.columnInt64(3),
                         Instant::fromMicrosecondsSinceEpoch(select.columnInt64(4))};
}

std::optional<StorageMetadata> EmbeddedStorageServer::metadataTrusted(const std::string& path) {
  validatePath(path);
  // Skips the rules, and reports a missing object as an empty result where metadata() throws.
  return stored(path);
}

StorageMetadata EmbeddedStorageServer::putTrusted(const std::string& path, std::string_view bytes,
                                                  const UploadMetadata& metadata) {
  validatePath(path);
  validateContentType(metadata.contentType);
  // Uses the same steps as a client's upload, so the size limit applies to the backend's own
  // objects as well.
  const std::string id = startUpload(path, metadata);
  appendUpload(id, bytes);
  return finishUpload(id);
}

std::string EmbeddedStorageServer::downloadUrl(const std::string& path,
                                               const std::optional<std::string>& uid) {
  // Called for its checks alone: it throws unless the user may read the path and the object
  // exists. It also guarantees that uid holds a value for the dereference below.
  metadata(path, uid);
  if (!m_downloadAddress) {
    throw backendError(backend_code::kUnavailable, "This backend does not serve object downloads.");
  }
  return *m_downloadAddress + downloadToken(path, *uid);
}

void EmbeddedStorageServer::deleteObject(const std::string& path,
                                         const std::optional<std::string>& uid) {
  validatePath(path);
  const std::optional<StorageMetadata> found = stored(path);
  if (!found) {
    // Only who may read there learns that nothing is there.
    check(AccessOperation::Read, path, uid);
    throw backendError(storage_code::kObjectNotFound, "No object exists at \"" + path + "\".");
  }
  // The rules judge the stored metadata here, so the row has to be loaded before the check.
  check(AccessOperation::Delete, path, uid, &found->customMetadata);
  // Read while the row still exists; afterwards nothing would lead to the file. The file itself
  // goes last, so an interruption leaves a file without a row and not a row without its file.
  const std::optional<std::string> file = storedFile(path);
  m_db->prepare(kDeleteObject).bind(1, path).run();
  // Addresses handed out for the old object must not serve a later one of the same path.
  m_db->prepare(kDeleteToken).bind(1, path).run();
  m_db->prepare(kDeleteReaderTokens).bind(1, path).run();
  if (file) ::unlink((m_objects / *file).c_str());
}

std::string EmbeddedStorageServer::downloadToken(const std::string& path,
                                                 const std::string& reader) {
  auto select = m_db->prepare(kSelectReaderToken);
  select.bind(1, path).bind(2, reader);
  // Asking again for the same path and reader returns the same address, in keeping with the
  // table's unique pair.
  if (select.step()) return select.columnText(0);
  const std::string token = toHex(secureRandomBytes(32));
  m_db->prepare(kInsertReaderToken).bind(1, token).bind(2, path).bind(3, reader).run();
  return token;
}

std::optional<EmbeddedStorageServer::Download> EmbeddedStorageServer::download(
    const std::string& token) {
  auto byReader = m_db->prepare(kSelectReaderDownload);
  byReader.bind(1, token);
  if (byReader.step()) {
    try {
      // The reader stored with the token is checked, not whoever presents it, and under the rules
      // as they stand at this download.
      check(AccessOperation::Read, byReader.columnText(0), byReader.columnText(1));
    } catch (const BackendError&) {
      return std::nullopt;  // the reader lost access: the address reads nothing
    }
    return Download{m_objects / byReader.columnText(2), byReader.columnText(3)};
  }
  auto select = m_db->prepare(kSelectDownload);
  select.bind(1, token);
  // Reached when the token is not a reader token with a live object; a token unknown here as well
  // gives no download.
  if (!select.step()) return std::nullopt;
  return Download{m_objects / select.columnText(0), select.columnText(1)};
}

}  // namespace trevix
