#pragma once

// Readable text from a web runtime's raw output lines, which are plain text or, for the
// toolkit's build tool in machine mode, one JSON message per line: the transcript kept in the
// runtime log (its last 65,536 characters), the short failure excerpt a window shows (12 lines,
// 3,000 characters), and whether a start failed because the app did not compile. Pure functions
// that never fail: what does not parse is kept as text.

#include <string>
#include <vector>

namespace trevix {

class WebRuntimeDiagnostics {
 public:
  static constexpr std::size_t kTranscriptCharacters = 65536;
  static constexpr std::size_t kExcerptLines = 12;
  static constexpr std::size_t kExcerptCharacters = 3000;
  static constexpr const char* kNoExcerpt = "Flutter web stopped before it finished compiling.";

  static std::vector<std::string> lines(const std::vector<std::string>& raw);
  static std::string transcript(const std::vector<std::string>& raw);
  static std::string failure(const std::vector<std::string>& raw);
  static bool compilationFailed(const std::vector<std::string>& raw);
};

}  // namespace trevix
