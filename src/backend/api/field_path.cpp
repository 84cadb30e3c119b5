/*
 * Builds field paths from a segment list or dotted text and writes them back as text. Both
 * factories end in the constructor, which alone enforces that a path has at least one segment and
 * no empty one.
 */
#include "backend/api/field_path.h"

#include "backend/api/backend_error.h"

#include <utility>

namespace trevix {

namespace {
constexpr std::string_view kDocumentIdSegment = "__name__";
}

FieldPath::FieldPath(std::vector<std::string> segments) : m_segments(std::move(segments)) {
  if (m_segments.empty()) {
    throw backendError(backend_code::kInvalidArgument, "A field path must not be empty.");
  }
  for (const auto& segment : m_segments) {
    if (segment.empty()) {
      throw backendError(backend_code::kInvalidArgument,
                         "A field path must not have an empty segment.");
    }
  }
}

FieldPath FieldPath::fromDotted(std::string_view dotted) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    segments.emplace_back(
        dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The piece after the last dot is stored before leaving the loop, so "a." gives "a" and "",
    // which the constructor then rejects.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return FieldPath(std::move(segments));
}

FieldPath FieldPath::documentId() {
  return FieldPath({std::string(kDocumentIdSegment)});
}

bool FieldPath::isDocumentId() const {
  return m_segments.size() == 1 && m_segments.front() == kDocumentIdSegment;
}

// Not reversible when a key holds a dot: the segments {"a.b"} and {"a", "b"} both give "a.b".
std::string FieldPath::dotted() const {
  std::string out;
  for (const auto& segment : m_segments) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

}  // namespace trevix
