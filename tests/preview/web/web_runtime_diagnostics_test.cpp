// The diagnostics of a web runtime's output (readable lines of plain and machine output, the
// bounded transcript and failure excerpt, the compile-failure rule) and the release-build rule.

#include "base/value.h"
#include "models/rivu_preview_surface.h"
#include "preview/web/app_web_build.h"
#include "preview/web/web_runtime_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace web_runtime_diagnostics_test {

using Diagnostics = WebRuntimeDiagnostics;
using ::testing::ElementsAre;

// Wraps one event in the shape that Diagnostics::lines unpacks: a JSON array holding a single
// object with the event name and its params.
std::string machine(const std::string& event, const Value& params) {
  return toJson(Value::array({Value{{"event", event}, {"params", params}}}));
}

TEST(WebRuntimeDiagnostics, MachineLogsBecomeLinesAndOtherMessagesAreDropped) {
  // The log text splits at its CRLF into two lines without the carriage return. A numeric log,
  // params that are no map and an event of another kind yield nothing, while JSON that is not an
  // array around an event object passes through as plain text.
  const std::vector<std::string> raw{
      "plain text line",
      machine("app.log", {{"log", "first\r\nsecond"}}),
      machine("daemon.log", {{"message", "from the daemon"}}),
      machine("app.log", {{"log", 3}}),
      machine("app.started", {{"appId", "a"}}),
      toJson(Value::array({Value{{"event", "app.log"}, {"params", "not a map"}}})),
      "[1, 2]",
      "{\"event\": \"app.log\"}",
  };
  EXPECT_THAT(Diagnostics::lines(raw),
              ElementsAre("plain text line", "first", "second", "from the daemon", "[1, 2]",
                          "{\"event\": \"app.log\"}"));
}

TEST(WebRuntimeDiagnostics, TheExcerptStartsAtTheFirstErrorAndIsBounded) {
  std::vector<std::string> raw{"Compiling...", "lib/main.dart:3:7: Error: Expected ';'."};
  for (int line = 0; line < 20; ++line) raw.push_back("context " + std::to_string(line));
  const std::string excerpt = Diagnostics::failure(raw);
  EXPECT_TRUE(excerpt.starts_with("lib/main.dart:3:7: Error"));
  // The error line and context 0 to 10 make 12 lines, hence 11 line breaks; the line before the
  // error is left out.
  EXPECT_EQ(std::count(excerpt.begin(), excerpt.end(), '\n'), 11);
  EXPECT_TRUE(excerpt.ends_with("context 10"));
  EXPECT_EQ(Diagnostics::failure({"all fine", "still fine"}),
            "Flutter web stopped before it finished compiling.");
  // 7 + 5000 = 5007 characters go in, so the cut at 3000 applies even within a single line.
  EXPECT_EQ(Diagnostics::failure({"Error: " + std::string(5000, 'x')}).size(), 3000u);

  EXPECT_TRUE(Diagnostics::compilationFailed({machine("app.log", {{"log", "Target dart2js failed: x"}})}));
  EXPECT_TRUE(Diagnostics::compilationFailed({"Error: Compilation failed."}));
  // An error line by itself does not count as a compile failure.
  EXPECT_FALSE(Diagnostics::compilationFailed({"Error: the port is taken"}));
}

TEST(WebRuntimeDiagnostics, TheTranscriptKeepsItsLast65536Characters) {
  const std::string head(10000, 'h');
  const std::string tail(60000, 't');
  const std::string transcript = Diagnostics::transcript({head, tail});
  // 10000 + 1 line break + 60000 make 70001 characters, so the first 4465 go and 5535 of the head
  // stay before the break and the tail.
  EXPECT_EQ(transcript.size(), 65536u);
  EXPECT_TRUE(transcript.ends_with(tail));
  EXPECT_EQ(Diagnostics::transcript({"a", machine("app.log", {{"log", "b"}})}), "a\nb");
}

TEST(AppWebBuild, ReleaseBuildsAreTheDefaultCommandLineOrOnesThatAskForThem) {
  const auto surface = [](const std::string& key, std::optional<Value> arguments) {
    Value configuration = Value::object();
    // Without arguments the key stays absent, which is the case that selects the default command
    // line.
    if (arguments) configuration["developmentArguments"] = *arguments;
    return RivuPreviewSurface{.adapterKey = key,
                              .configuration = std::make_shared<const Value>(configuration)};
  };
  EXPECT_TRUE(AppWebBuild::isRelease(surface("flutterWeb", std::nullopt)));
  EXPECT_FALSE(AppWebBuild::isRelease(surface("flutterWeb", Value::array({"run", "-d", "web-server"}))));
  EXPECT_TRUE(AppWebBuild::isRelease(surface("flutterWeb", Value::array({"run", "--release"}))));
  // A bare string is no argument list, so the flag in it does not count.
  EXPECT_FALSE(AppWebBuild::isRelease(surface("flutterWeb", Value("--release"))));
  EXPECT_FALSE(AppWebBuild::isRelease(surface("web", std::nullopt)));
}

}  // namespace web_runtime_diagnostics_test
}  // namespace trevix
