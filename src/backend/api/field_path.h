#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// A path to a field inside a document: segments of nested map keys. The dotted form "a.b" is the
// usual way to write one; a key that itself holds a dot is given through the segment list.
class FieldPath {
 public:
  explicit FieldPath(std::vector<std::string> segments);
  // Splits on "."; throws BackendError "invalid-argument" on an empty path or segment.
  static FieldPath fromDotted(std::string_view dotted);
  // The special path that stands for the document's id in filters and orderings.
  static FieldPath documentId();

  const std::vector<std::string>& segments() const { return m_segments; }
  bool isDocumentId() const;
  std::string dotted() const;

  auto operator<=>(const FieldPath&) const = default;

 private:
  std::vector<std::string> m_segments;
};

}  // namespace trevix
