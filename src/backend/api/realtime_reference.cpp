/*
 * Checks slash-separated realtime paths and builds references that can be walked up and down.
 * Paths from callers are split, checked key by key and joined again before they are stored. The
 * empty path is the root, and the connection state is a special case that skips the key check.
 */
#include "backend/api/realtime_reference.h"

#include "backend/api/backend_error.h"
#include "base/text.h"

namespace trevix {

namespace realtime_path {

bool isValidKey(std::string_view key) {
  return !key.empty() && key.find_first_of(".#$[]/") == std::string_view::npos;
}

void checkKey(std::string_view key) {
  if (!isValidKey(key)) {
    throw backendError(
        backend_code::kInvalidArgument,
        "The realtime key \"" + std::string(key) + "\" is empty or holds one of . # $ [ ] /.");
  }
}

std::vector<std::string> split(std::string_view path) {
  // The root has no keys to check and gives an empty list. Callers that need at least one segment,
  // such as child(), test for that themselves.
  if (path.empty()) return {};
  std::vector<std::string> segments = text::split(path, '/');
  for (const std::string& segment : segments) checkKey(segment);
  return segments;
}

std::string join(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

}  // namespace realtime_path

RealtimeReference::RealtimeReference(std::string_view path) {
  // Compared before splitting, because the dot in ".info" would fail the key check.
  if (path == realtime_path::kConnectionState) {
    m_path = std::string(path);
    return;
  }
  m_path = realtime_path::join(realtime_path::split(path));
}

std::vector<std::string> RealtimeReference::segments() const {
  // Written out for the same reason: splitting this path would throw.
  if (isConnectionState()) return {".info", "connected"};
  return realtime_path::split(m_path);
}

bool RealtimeReference::isConnectionState() const {
  return m_path == realtime_path::kConnectionState;
}

std::optional<std::string> RealtimeReference::key() const {
  if (m_path.empty()) return std::nullopt;
  // Without a slash, rfind() gives npos and adding 1 wraps to 0, so "rooms" is returned whole,
  // while "rooms/r1" gives "r1".
  return m_path.substr(m_path.rfind('/') + 1);
}

std::optional<RealtimeReference> RealtimeReference::parent() const {
  if (m_path.empty()) return std::nullopt;
  RealtimeReference parent;
  const std::size_t slash = m_path.rfind('/');
  // A top-level location such as "rooms" has the root, an empty path, as its parent; only the root
  // itself has none.
  parent.m_path = slash == std::string::npos ? std::string() : m_path.substr(0, slash);
  return parent;
}

RealtimeReference RealtimeReference::child(std::string_view relativePath) const {
  if (isConnectionState()) {
    throw backendError(backend_code::kInvalidArgument, "The connection state has no children.");
  }
  const auto tail = realtime_path::split(relativePath);
  if (tail.empty()) {
    throw backendError(backend_code::kInvalidArgument, "A child path cannot be empty.");
  }
  RealtimeReference child;
  // The root's path is empty, so joining with a slash there would give "/rooms" instead of
  // "rooms".
  child.m_path =
      m_path.empty() ? realtime_path::join(tail) : m_path + "/" + realtime_path::join(tail);
  return child;
}

}  // namespace trevix
