/*
 * Turns raw output lines into text for people and searches them for signs of a failed build.
 * lines() unwraps the JSON messages, and both transcript() and failure() work on its result, while
 * compilationFailed() searches the raw lines.
 */
#include "preview/web/web_runtime_diagnostics.h"

#include "base/text.h"
#include "base/value.h"

#include <algorithm>

namespace trevix {

namespace {

// Breaks at \n, \r or \r\n, and the last piece is added even when empty: "a\r\nb" gives "a" and
// "b", "a\n" gives "a" and "".
void appendLogLines(const std::string& log, std::vector<std::string>& into) {
  std::string current;
  for (std::size_t index = 0; index < log.size(); ++index) {
    const char character = log[index];
    if (character == '\n' || character == '\r') {
      into.push_back(current);
      current.clear();
      if (character == '\r' && index + 1 < log.size() && log[index + 1] == '\n') ++index;
    } else {
      current += character;
    }
  }
  into.push_back(current);
}

}  // namespace

std::vector<std::string> WebRuntimeDiagnostics::lines(const std::vector<std::string>& raw) {
  std::vector<std::string> readable;
  for (const std::string& line : raw) {
    const std::optional<Value> message = tryParseJson(line);
    if (!message) {
      readable.push_back(line);
      continue;
    }
    // A machine message is an array holding exactly one object. Other valid JSON, such as a
    // printed 42 or [1,2], is ordinary output and is kept.
    if (!message->is_array() || message->size() != 1 || !(*message)[0].is_object()) {
      readable.push_back(line);
      continue;
    }
    const Value& object = (*message)[0];
    const auto params = object.find("params");
    if (params == object.end() || !params->is_object()) continue;
    const auto event = object.find("event");
    if (event == object.end() || !event->is_string()) continue;
    if (*event != "app.log" && *event != "daemon.log") continue;
    // From here on the line is a machine message, so one without usable text is dropped, not shown
    // as JSON. "log" wins over "message" when both are there.
    const auto log = params->contains("log") ? params->find("log") : params->find("message");
    if (log == params->end() || !log->is_string()) continue;
    appendLogLines(log->get<std::string>(), readable);
  }
  return readable;
}

std::string WebRuntimeDiagnostics::transcript(const std::vector<std::string>& raw) {
  std::string joined;
  const std::vector<std::string> readable = lines(raw);
  for (std::size_t index = 0; index < readable.size(); ++index) {
    if (index > 0) joined += '\n';
    joined += readable[index];
  }
  // The limit counts UTF-16 units, not bytes, and the end is kept, so the first line may be cut.
  if (text::utf16Length(joined) <= kTranscriptCharacters) return joined;
  return text::utf16Suffix(joined, kTranscriptCharacters);
}

std::string WebRuntimeDiagnostics::failure(const std::vector<std::string>& raw) {
  static const text::Regex kError(R"(\.dart:\d+:\d+:|^Error:|^Error when reading)");
  const std::vector<std::string> readable = lines(raw);
  const auto first = std::find_if(readable.begin(), readable.end(),
                                  [](const std::string& line) { return kError.search(line); });
  if (first == readable.end()) return kNoExcerpt;
  std::string excerpt;
  // Comparing the distance first keeps the iterator in range: with 30 lines and a match at index
  // 5, 25 remain and indexes 5 to 16 are taken; with a match at index 25, the last five.
  const auto end = readable.end() - first > static_cast<std::ptrdiff_t>(kExcerptLines)
                       ? first + static_cast<std::ptrdiff_t>(kExcerptLines)
                       : readable.end();
  for (auto line = first; line != end; ++line) {
    if (line != first) excerpt += '\n';
    excerpt += *line;
  }
  return text::utf16Prefix(text::trim(excerpt), kExcerptCharacters);
}

// Searching the raw lines also finds a match inside a message whose event lines() would drop.
bool WebRuntimeDiagnostics::compilationFailed(const std::vector<std::string>& raw) {
  static const text::Regex kCompilation(
      R"(Failed to compile application|Error: Compilation failed|Target \S+ failed:|\.dart:\d+:\d+:)");
  return std::any_of(raw.begin(), raw.end(),
                     [](const std::string& line) { return kCompilation.search(line); });
}

}  // namespace trevix
