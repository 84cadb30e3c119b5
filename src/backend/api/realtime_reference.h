#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The address of one location in the realtime tree: slash-separated keys, "" for the root, or
// the connection-state location ".info/connected". A plain value; operations on it go through
// a RealtimeDatabase.
class RealtimeReference {
 public:
  RealtimeReference() = default;  // the root
  // Throws BackendError "invalid-argument" for an empty segment or a key that breaks the key rule.
  explicit RealtimeReference(std::string_view path);

  const std::string& path() const { return m_path; }
  std::vector<std::string> segments() const;
  bool isRoot() const { return m_path.empty(); }
  // Whether this is ".info/connected", which the client answers itself.
  bool isConnectionState() const;
  // The last key; absent for the root.
  std::optional<std::string> key() const;
  // Absent for the root.
  std::optional<RealtimeReference> parent() const;
  RealtimeReference child(std::string_view relativePath) const;

  auto operator<=>(const RealtimeReference&) const = default;

 private:
  std::string m_path;
};

namespace realtime_path {
inline constexpr std::string_view kConnectionState = ".info/connected";

// A key is non-empty and holds none of . # $ [ ] /.
bool isValidKey(std::string_view key);
// Throws BackendError "invalid-argument" naming the key.
void checkKey(std::string_view key);
// The keys of a slash-separated relative path ("" gives none); throws "invalid-argument".
std::vector<std::string> split(std::string_view path);
std::string join(const std::vector<std::string>& segments);
}  // namespace realtime_path

}  // namespace trevix
