#pragma once

// Turns the stream-json lines of one print-mode Claude invocation into the provider-neutral
// events the Codex app-server would have sent, classifies assistant texts into commentary and
// the answer, and collects the errors that fail the turn. It owns no process: the client feeds it
// standard output line by line and reads the state it leaves behind.

#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ClaudeStreamTranslator {
 public:
  using Emit = std::function<void(std::string method, Value params)>;
  using RateLimitSink = std::function<void(const Value& info)>;

  ClaudeStreamTranslator(std::string threadId, std::string turnId, Emit emit,
                         RateLimitSink rateLimits = {});

  // A JSON object, or none for anything else (including malformed JSON).
  static std::optional<Value> decodeLine(std::string_view line);

  // One standard-output line, read at `now` on the invocation's stopwatch. Throws an Error when a
  // usage count (or a rate-limit reset time) is present but not a number.
  void handleLine(std::string_view line, Duration now);
  void emitUsage(const Value& usage, bool final);

  const std::string& defaultItemId() const { return m_defaultItemId; }
  Duration lastActivity = Duration::zero();
  std::vector<std::string> errors;
  std::optional<std::string> finalText;
  std::optional<std::string> pendingText;
  std::optional<std::string> pendingItemId;
  std::optional<std::string> streamMessageId;
  // The model the tool says, as the session begins, that it runs.
  std::optional<std::string> model;

 private:
  struct Usage {
    std::int64_t input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
    bool operator==(const Usage&) const = default;
  };
  static Usage countsOf(const Value& usage);

  void handleStreamEvent(const Value& line);
  void handleResult(const Value& line);
  void handleUser(const Value& line);
  void handleAssistant(const Value& line);
  void emitPendingCommentary();
  void recordStreamUsage(const Value& line);
  void recordAssistantUsage(const Value& message);
  void emitCumulativeUsage();
  void emitItemEvent(const char* method, Value params);

  std::string m_threadId;
  std::string m_turnId;
  std::string m_defaultItemId;
  Emit m_emit;
  RateLimitSink m_rateLimits;
  bool m_messageStarted = false;
  std::int64_t m_commentaryCount = 0;
  std::map<std::string, Value> m_usageByMessage;
  std::map<std::string, std::string> m_messageIdsByParent;
};

}  // namespace trevix
