/*
 * Validates slash-separated paths and moves between documents and collections. Both reference
 * constructors run split() and then check the parity of the segment count, so a constructed
 * reference holds a well-formed path. Navigation joins or cuts the text and goes through those
 * constructors again.
 */
#include "backend/api/document_reference.h"

#include "backend/api/backend_error.h"
#include "base/crypto.h"

namespace trevix {

namespace backend_path {

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) {
    throw backendError(backend_code::kInvalidArgument, "A backend path must not be empty.");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches leading, doubled and trailing slashes alike. For "orgs/" the second round starts at
    // the end of the text and finds an empty segment.
    if (segment.empty()) {
      throw backendError(backend_code::kInvalidArgument,
                         "The backend path \"" + std::string(path) + "\" has an empty segment.");
    }
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string generateDocumentId() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 20;
  // Rejection sampling keeps every character equally likely: 248 = 4 * 62.
  std::string id;
  while (id.size() < kLength) {
    for (const char c : secureRandomBytes(32)) {
      const auto byte = static_cast<unsigned char>(c);
      // Without this, bytes 248 to 255 would wrap round to A to H and make those letters likelier.
      // About 31 of 32 bytes pass, so one draw usually fills the id.
      if (byte >= 248) continue;
      id.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (id.size() == kLength) break;
    }
  }
  return id;
}

}  // namespace backend_path

namespace {

std::string lastSegment(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutLastSegment(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The empty result tells CollectionReference::parent() that it is at a root collection.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

DocumentReference::DocumentReference(std::string_view path) {
  const auto segments = backend_path::split(path);
  // "orgs/a" has two segments and passes; "orgs" has one and throws.
  if (segments.size() % 2 != 0) {
    throw backendError(backend_code::kInvalidArgument,
                       "\"" + std::string(path) + "\" is not the path of a document.");
  }
  m_path = std::string(path);
}

std::string DocumentReference::id() const {
  return lastSegment(m_path);
}

CollectionReference DocumentReference::parent() const {
  return CollectionReference(withoutLastSegment(m_path));
}

CollectionReference DocumentReference::collection(std::string_view relativePath) const {
  // The relative path may have several segments, but their number must be odd to make the total
  // odd; otherwise the constructor throws.
  return CollectionReference(m_path + "/" + std::string(relativePath));
}

std::vector<std::string> DocumentReference::segments() const {
  return backend_path::split(m_path);
}

CollectionReference::CollectionReference(std::string_view path) {
  const auto segments = backend_path::split(path);
  if (segments.size() % 2 != 1) {
    throw backendError(backend_code::kInvalidArgument,
                       "\"" + std::string(path) + "\" is not the path of a collection.");
  }
  m_path = std::string(path);
}

std::string CollectionReference::id() const {
  return lastSegment(m_path);
}

std::optional<DocumentReference> CollectionReference::parent() const {
  const std::string parentPath = withoutLastSegment(m_path);
  if (parentPath.empty()) return std::nullopt;
  return DocumentReference(parentPath);
}

DocumentReference CollectionReference::document(std::string_view relativePath) const {
  // Here too the relative path needs an odd number of segments, which makes the total even.
  return DocumentReference(m_path + "/" + std::string(relativePath));
}

}  // namespace trevix
