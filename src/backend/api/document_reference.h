#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class CollectionReference;

// The address of one document: an even number of non-empty segments ("orgs/a/projects/b").
// A plain value; operations on it go through a DocumentStore.
class DocumentReference {
 public:
  // Throws BackendError "invalid-argument" when the path does not name a document.
  explicit DocumentReference(std::string_view path);

  const std::string& path() const { return m_path; }
  std::string id() const;
  CollectionReference parent() const;
  CollectionReference collection(std::string_view relativePath) const;
  std::vector<std::string> segments() const;

  auto operator<=>(const DocumentReference&) const = default;

 private:
  std::string m_path;
};

// The address of one collection: an odd number of non-empty segments.
class CollectionReference {
 public:
  explicit CollectionReference(std::string_view path);

  const std::string& path() const { return m_path; }
  std::string id() const;
  std::optional<DocumentReference> parent() const;  // absent for a root collection
  DocumentReference document(std::string_view relativePath) const;

  auto operator<=>(const CollectionReference&) const = default;

 private:
  std::string m_path;
};

namespace backend_path {
// Splits a slash-separated path; throws "invalid-argument" on an empty path or segment.
std::vector<std::string> split(std::string_view path);
// A generated document id: 20 characters of [A-Za-z0-9] from a secure random source.
std::string generateDocumentId();
}  // namespace backend_path

}  // namespace trevix
