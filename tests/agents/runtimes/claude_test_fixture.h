/*
 * Builds stream lines for a scripted run and drives a client against them. A test hands turns to
 * script(), which writes the scenario file, and then calls createClient(), which passes that
 * file's path to the tool through its environment. Events gather in a list through the
 * subscription, while the tool's own log is read back from disk by logged(). Client timers follow
 * the manual clock, but the waiting helpers spin in real time with limits of their own.
 */
#pragma once

// A Claude client on virtual time pointed at the scripted stand-in of the command-line tool. The
// scenario, the stand-in's log and a HOME of its own live in a temporary folder.

#include "agents/runtimes/claude/claude_rivu_client.h"
#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace trevix::test {

// Stream lines of the print-mode output.
inline Value textTurnLines(const std::string& messageId, const std::string& text) {
  // The message id stands in both message_start and the closing assistant line, and the text comes
  // twice, first as a delta and then whole. A client that took both as new text would show it
  // twice.
  return Value::array(
      {Value{{"line", {{"type", "system"}, {"subtype", "init"}}}},
       Value{{"line",
              {{"type", "stream_event"},
               {"event", {{"type", "message_start"}, {"message", {{"id", messageId}}}}}}}},
       Value{{"line",
              {{"type", "stream_event"},
               {"event",
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "text_delta"}, {"text", text}}}}}}}},
       Value{{"line",
              {{"type", "assistant"},
               {"message",
                {{"id", messageId},
                 {"content", Value::array({{{"type", "text"}, {"text", text}}})}}}}}}});
}
inline Value resultLine(const std::string& text) {
  return Value{{"line",
                {{"type", "result"},
                 {"subtype", "success"},
                 {"is_error", false},
                 {"result", text},
                 {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}}}};
}
inline Value concat(Value a, const Value& b) {
  for (const auto& e : b) a.push_back(e);
  return a;
}

class ClaudeClientTest : public ::testing::Test {
 protected:
  // The client was given pointers to this fixture's clock and processes, so it is disposed while
  // they still exist.
  ~ClaudeClientTest() override {
    if (client) runTask(client->dispose());
  }

  void script(Value turns, Value extra = Value::object()) {
    Value scenario = std::move(extra);
    // Set last, so a turns key inside extra is overwritten.
    scenario["turns"] = std::move(turns);
    writeFile(dir / "scenario.json", toJson(scenario));
  }

  ClaudeRivuClientSettings settings() {
    ClaudeRivuClientSettings s;
    s.clock = &clock;
    s.processes = &processes;
    s.executable = TREVIX_CLAUDE_STAND_IN;
    ProcessEnvironment environment = currentProcessEnvironment();
    environment["TREVIX_CLAUDE_STAND_IN_SCENARIO"] = (dir / "scenario.json").string();
    environment["TREVIX_CLAUDE_STAND_IN_LOG"] = (dir / "stand-in.log").string();
    environment["HOME"] = (dir / "home").string();
    s.environment = environment;
    s.temporaryFolder = dir.path().string();
    return s;
  }

  void createClient() {
    client = ClaudeRivuClient::create(settings());
    subscription = client->events().listen([this](const AgentEvent& e) { events.push_back(e); });
  }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(20));
  }

  std::vector<Value> logged(const std::string& kind) const {
    std::vector<Value> entries;
    std::ifstream in(dir / "stand-in.log");
    std::string line;
    while (std::getline(in, line)) {
      // A line that does not parse, such as one still being written, is skipped, and a log that
      // does not exist yet gives an empty list. Callers can therefore poll this.
      const auto entry = tryParseJson(line);
      if (entry && entry->value("kind", std::string()) == kind) entries.push_back(*entry);
    }
    return entries;
  }
  std::vector<AgentEvent> eventsNamed(const std::string& method) const {
    std::vector<AgentEvent> found;
    for (const auto& e : events) {
      if (e.method == method) found.push_back(e);
    }
    return found;
  }
  bool waitFor(const std::function<bool()>& condition) {
    return spinUntil(condition, std::chrono::seconds(15));
  }
  bool waitForCompletedTurns(std::size_t count) {
    return waitFor([&] { return eventsNamed("turn/completed").size() >= count; });
  }
  // Moves virtual time once the watchdog has armed its timer.
  void advanceWatchdog(Duration by) {
    // If time moved before the timer was armed, the timer would start from the later time and not
    // fire.
    spinUntil([&] { return clock.pendingTimerCount() > 0; }, std::chrono::seconds(5));
    clock.advance(by);
  }

  // Members are destroyed in reverse order: the subscription goes before the list its callback
  // writes to, and the clock outlives what was built on it.
  TempDir dir;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuParentWatchedProcess processes{clock, table};
  std::shared_ptr<ClaudeRivuClient> client;
  std::vector<AgentEvent> events;
  StreamSubscription subscription;
};

}  // namespace trevix::test
