/*
 * Finds one session's JSON-lines transcript below the user's home folder and folds it into packed
 * summaries, one for each pass that left any work text. The public tasks check the session id and
 * read HOME on the caller's side, then hand copies to a blocking job that locates the file and
 * streams it. Every line is decoded alone and fed to a TranscriptPasses, which holds the state of
 * the open pass until the next prompt or the end of the file closes it. Order matters: lines must
 * arrive in file order, and finish() comes last because it closes the last pass and moves the
 * results out.
 */
#include "agents/runs/worker_transcript_reader.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "models/rivu_run_handoff.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

namespace fs = std::filesystem;

// The error code shared by the open, encoding and read failures; only the message tells them
// apart.
constexpr std::string_view kTranscriptUnreadable = "worker_transcript_unreadable";

// An unset HOME and a blank one both give none, so no path is ever built relative to the current
// directory.
std::optional<std::string> transcriptHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string trimmed = text::trim(home);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The pointer refers into the given object and is valid only while that object lives unchanged.
const Value* transcriptMember(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as absent, so an odd transcript line is passed over and does not
// throw.
std::optional<std::string> transcriptText(const Value& object, const char* key) {
  const Value* member = transcriptMember(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The passes of one transcript, folded line by line: a user prompt starts a pass, the
// assistant's reasoning and interim replies are its work, its last reply the outcome.
class TranscriptPasses {
 public:
  // Lines without a text type or a message object change nothing, so bookkeeping records between
  // two replies do not split a pass.
  void accept(const Value& line) {
    const std::optional<std::string> type = transcriptText(line, "type");
    const Value* message = transcriptMember(line, "message");
    if (!type || message == nullptr || !message->is_object()) return;
    if (*type == "user") {
      if (startsPass(*message)) {
        if (m_started) finishPass();
        m_started = true;
      }
      // A user line that holds no prompt text also ends here and leaves the open pass running, so
      // the replies after it still belong to the same prompt.
      return;
    }
    // Replies before the first prompt belong to no pass and are dropped.
    if (!m_started || *type != "assistant") return;
    const Value* content = transcriptMember(*message, "content");
    if (content == nullptr || !content->is_array()) return;
    for (const Value& block : *content) {
      if (!block.is_object()) continue;
      const std::optional<std::string> kind = transcriptText(block, "type");
      if (kind == "thinking") {
        std::optional<std::string> thinking = transcriptText(block, "thinking");
        if (thinking && !thinking->empty()) m_work.push_back(std::move(*thinking));
      } else if (kind == "text") {
        std::optional<std::string> reply = transcriptText(block, "text");
        if (!reply || reply->empty()) continue;
        // A reply is final only until the next one arrives, then it becomes work. Reply A,
        // thinking T, reply B leaves the work as T, A and the final text as B: A is filed when B
        // displaces it, so it lands after T.
        if (!m_finalText.empty()) m_work.push_back(std::move(m_finalText));
        m_finalText = std::move(*reply);
      }
    }
  }

  std::vector<std::string> finish() {
    if (m_started) finishPass();
    return {std::make_move_iterator(m_sessions.begin()), std::make_move_iterator(m_sessions.end())};
  }

 private:
  // Content may be a plain string or an array of blocks; in an array one non-blank text block is
  // enough, whatever the other blocks hold.
  static bool startsPass(const Value& message) {
    const Value* content = transcriptMember(message, "content");
    if (content == nullptr) return false;
    if (content->is_string()) return !text::isBlank(content->get_ref<const std::string&>());
    if (!content->is_array()) return false;
    return std::any_of(content->begin(), content->end(), &WorkerTranscriptReader::isUserPrompt);
  }

  // Packs the open pass and clears its work and final text, so nothing leaks into the next one.
  // The clearing also runs for a pass that is skipped.
  void finishPass() {
    std::string workText;
    for (const std::string& entry : m_work) {
      const std::string trimmed = text::trim(entry);
      if (trimmed.empty()) continue;
      if (!workText.empty()) workText += "\n\n";
      workText += trimmed;
    }
    // A pass without reasoning or interim replies has nothing a hand-off lacks.
    if (!workText.empty()) {
      std::string outcome = text::trim(m_finalText);
      // Work without any closing reply, as in an interrupted pass, still gets a non-blank outcome.
      if (outcome.empty()) outcome = WorkerTranscriptReader::kDefaultOutcome;
      m_sessions.push_back(RivuRunHandoff::encodeWorkerSummary(outcome, workText));
      // Dropping the oldest at once bounds the memory: after the 21st packed pass, passes 2 to 21
      // remain. Skipped passes do not count towards the limit.
      if (m_sessions.size() > WorkerTranscriptReader::kMaxSessions) m_sessions.pop_front();
    }
    m_work.clear();
    m_finalText.clear();
  }

  bool m_started = false;
  std::vector<std::string> m_work;
  std::string m_finalText;
  std::deque<std::string> m_sessions;
};

// Only direct folders of the projects folder are searched, and only a regular file counts: a
// link planted at the transcript's name is not followed.
std::optional<fs::path> findTranscript(const std::string& home, const std::string& sessionId) {
  const fs::path projects = fs::path(home) / ".claude" / "projects";
  std::error_code error;
  if (!fs::is_directory(projects, error)) return std::nullopt;
  const fs::path root = canonicalPath(projects);
  for (const FolderEntry& entry : listFolder(root)) {
    if (entry.kind != EntryKind::Folder) continue;
    // The id is joined in unchecked, so callers must have passed it through isSafeSessionId first.
    fs::path candidate = root / entry.name / (sessionId + ".jsonl");
    if (entryKind(candidate) == EntryKind::File) return candidate;
  }
  return std::nullopt;
}

// Streamed: the transcript is never held whole.
std::vector<std::string> readTranscriptPasses(const fs::path& transcript) {
  std::ifstream input(transcript, std::ios::binary);
  if (!input) {
    throw Error(std::string(kTranscriptUnreadable),
                "Trevix Rivu could not open the worker transcript " + transcript.string() + ".");
  }
  TranscriptPasses passes;
  std::string line;
  while (std::getline(input, line)) {
    // Bad encoding fails the whole read and discards the passes folded so far, whereas a line of
    // malformed JSON is merely skipped below.
    if (!text::isValidUtf8(line)) {
      throw Error(std::string(kTranscriptUnreadable),
                  "The worker transcript " + transcript.string() + " is not valid UTF-8.");
    }
    if (const std::optional<Value> decoded = WorkerTranscriptReader::decodeLine(line)) {
      passes.accept(*decoded);
    }
  }
  // Reaching the end of the file also stops the loop but does not set the bad bit, so only a real
  // read error throws here.
  if (input.bad()) {
    throw Error(std::string(kTranscriptUnreadable),
                "Trevix Rivu could not read the worker transcript " + transcript.string() + ".");
  }
  return passes.finish();
}

}  // namespace

// Dots and path separators are refused, so an accepted id cannot leave its folder. The explicit
// ASCII ranges keep the result independent of the locale.
bool WorkerTranscriptReader::isSafeSessionId(std::string_view sessionId) {
  if (sessionId.empty() || sessionId.size() > kMaxSessionIdLength) return false;
  return std::all_of(sessionId.begin(), sessionId.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<Value> WorkerTranscriptReader::decodeLine(std::string_view line) {
  if (text::isBlank(line)) return std::nullopt;
  std::optional<Value> decoded = tryParseJson(line);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return decoded;
}

bool WorkerTranscriptReader::isUserPrompt(const Value& block) {
  if (transcriptText(block, "type") != "text") return false;
  const std::optional<std::string> prompt = transcriptText(block, "text");
  return prompt && !text::isBlank(*prompt);
}

// The id is not trimmed here, so one with outer spaces finds nothing, while readLegacySessions
// trims it first.
QCoro::Task<std::optional<std::filesystem::path>> WorkerTranscriptReader::claudeTranscript(
    std::string sessionId) {
  const std::optional<std::string> home = transcriptHome();
  if (!home || !isSafeSessionId(sessionId)) co_return std::nullopt;
  co_return co_await runBlocking(
      [home = *home, sessionId] { return findTranscript(home, sessionId); });
}

QCoro::Task<std::vector<std::string>> WorkerTranscriptReader::readLegacySessions(
    std::string agentBackend, std::string sessionId) {
  const std::string id = text::trim(sessionId);
  if (text::toLower(text::trim(agentBackend)) != "claude" || id.empty()) co_return {};
  // The id comes from the backend and names a file: anything but one plain segment reads nothing.
  if (!isSafeSessionId(id)) co_return {};
  const std::optional<std::string> home = transcriptHome();
  if (!home) co_return {};
  // The job owns copies of the home path and the id, so it shares no state with the caller's
  // thread.
  co_return co_await runBlocking([home = *home, id]() -> std::vector<std::string> {
    const std::optional<fs::path> transcript = findTranscript(home, id);
    if (!transcript) return {};
    return readTranscriptPasses(*transcript);
  });
}

}  // namespace trevix
