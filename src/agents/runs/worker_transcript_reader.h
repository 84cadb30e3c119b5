#pragma once

// Reads the worker passes of an older Claude run back from the Claude CLI's own session
// transcript, for runs whose hand-offs kept no worker summaries. It finds the session's JSON-lines
// file under "<HOME>/.claude/projects", splits it into source passes (one per user prompt) and
// packs each pass as a hand-off packs a worker summary. It only reads: nothing is written, no
// backend is called and no program is started.
//
// Lifetime: static operations only. The file is found and streamed on a worker thread of
// base/async with copied inputs; the task resumes its caller on the caller's loop.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class WorkerTranscriptReader {
 public:
  static constexpr std::size_t kMaxSessions = 20;
  // A session id becomes a file name: one segment of letters, digits and hyphens, this long at
  // most.
  static constexpr std::size_t kMaxSessionIdLength = 100;
  static constexpr std::string_view kDefaultOutcome = "The Worker completed this source pass.";

  // The packed worker summaries of the session's passes, oldest first, at most kMaxSessions (the
  // latest). Empty unless the backend is Claude and the session id is safe and has a transcript.
  // Fails when the transcript cannot be read or is not UTF-8.
  static QCoro::Task<std::vector<std::string>> readLegacySessions(std::string agentBackend,
                                                                  std::string sessionId);
  // The session's transcript in the first project folder (in name order) that holds it as a
  // regular file; none without a home folder, a projects folder, or a safe session id.
  static QCoro::Task<std::optional<std::filesystem::path>> claudeTranscript(std::string sessionId);

  // The line's JSON object; none for a blank line, malformed JSON or any other JSON value.
  static std::optional<Value> decodeLine(std::string_view line);
  // A "text" content block whose text is not blank.
  static bool isUserPrompt(const Value& block);
  static bool isSafeSessionId(std::string_view sessionId);
};

}  // namespace trevix
