// Stands in for the Codex command-line tool in tests, speaking what the client relies on:
//   codex --version
//   codex app-server --stdio   LF-delimited JSON-RPC on standard input and output
//   codex exec [resume] ... -  the prompt on standard input, JSON lines on standard output
// What it does comes from the scenario file named by TREVIX_CODEX_STAND_IN_SCENARIO; what it
// received is appended, one JSON object a line, to TREVIX_CODEX_STAND_IN_LOG.
//
// Scenario (every key optional):
// {
//   "version": "codex-cli 0.0.0",
//   "logEnvironment": true,   logs {"kind": "environment", "environment": {name: value}} first
//   "appServer": {
//     "onStart": [action...],
//     "rules": [{"method": "...", "when": "text", "times": n, "actions": [action...]}]
//              first match wins; "when" matches only requests whose parameters contain the text
//              (a prompt's words, say); "times" counts over every app-server process of the
//              scenario
//   },
//   "exec": {"runs": [{"stdout": [line...], "stderr": [line...], "sleepMs": n, "exitCode": n,
//                      "stderrRepeat": {"line": "...", "times": n}   the line n times, numbered,
//                      "noise": n}]}                                 n bytes without a line break
// }
// Actions: {"result": value}, {"error": value} (answers the request, as the real tool does:
// without a "jsonrpc" member), {"send": message}, {"raw": "text line"}, {"stderr": "line"},
// {"repeat": n, "send": message} (the message n times), {"sleepMs": n}, {"exit": code},
// {"awaitReply": true} (reads until the client answers the last
// request the scenario sent), {"writeFile": "relative/path", "content": "text"} (writes the file,
// and the folders above it, in the working folder: the "cwd" of the last thread started or
// resumed; nothing is written before a thread named one), {"callTool": "name", "arguments": value}
// (as the real tool calls a client's tool: an "item/tool/call" request naming the thread and turn
// the scenario answered last, sent only for a tool the thread was given in "dynamicTools", then
// awaited; logs {"kind": "toolResult", "tool", "success", "text"}, or {"kind": "toolNotOffered"}). In values, a text "$params.<key>" is replaced by the request's
// parameter and "$id" by its id.

#include "base/value.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using trevix::Value;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void log(const Value& entry) {
  const std::string path = environment("TREVIX_CODEX_STAND_IN_LOG");
  if (path.empty()) return;
  const std::string line = trevix::toJson(entry) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

Value loadScenario() {
  const std::string path = environment("TREVIX_CODEX_STAND_IN_SCENARIO");
  if (path.empty()) return Value::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return trevix::parseJson(text.str());
}

void writeLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

Value substitute(const Value& value, const Value& request) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "$id") return request.value("id", Value());
    if (text.rfind("$params.", 0) == 0) {
      const Value params = request.value("params", Value::object());
      return params.is_object() ? params.value(text.substr(8), Value()) : Value();
    }
    return value;
  }
  if (value.is_object() || value.is_array()) {
    Value copy = value;
    for (auto& [key, element] : copy.items()) element = substitute(element, request);
    return copy;
  }
  return value;
}

// Counts kept beside the scenario, so that they hold across the processes of one test.
int takeCount(const std::string& name) {
  const std::string path = environment("TREVIX_CODEX_STAND_IN_SCENARIO") + "." + name;
  int count = 0;
  {
    std::ifstream in(path);
    in >> count;
  }
  std::ofstream out(path, std::ios::trunc);
  out << count + 1;
  return count;
}

int peekCount(const std::string& name) {
  int count = 0;
  std::ifstream in(environment("TREVIX_CODEX_STAND_IN_SCENARIO") + "." + name);
  in >> count;
  return count;
}

// As an agent edits its workspace: only below the working folder.
void writeInWorkingFolder(const std::string& relative, const std::string& content,
                          const std::string& cwd) {
  const std::filesystem::path path(relative);
  for (const auto& part : path) {
    if (part == "..") return;
  }
  if (path.is_absolute() || cwd.empty()) return;
  const std::filesystem::path target = std::filesystem::path(cwd) / path;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  log(Value{{"kind", "wrote"}, {"path", target.string()}});
}

struct AppServer {
  Value rules = Value::array();
  std::int64_t nextServerRequestId = 1000;
  std::optional<Value> lastServerRequestId;
  std::string workingFolder;
  // What the scenario named in its last answers, and the tools the last thread was given.
  Value threadId;
  Value turnId;
  std::vector<std::string> offeredTools;
  int calls = 0;

  // False once the scenario said to exit.
  bool run(const Value& actions, const Value& request);
  void handle(const Value& message);
  // The client's answer to the last request the scenario sent, once it came.
  std::optional<Value> awaitReply();
  void noteAnswer(const Value& request, const Value& result);
  void callTool(const std::string& tool, Value arguments);
};

void AppServer::noteAnswer(const Value& request, const Value& result) {
  const std::string method = request.value("method", std::string());
  if (!result.is_object()) return;
  if ((method == "thread/start" || method == "thread/resume") && result.contains("thread") &&
      result["thread"].is_object()) {
    threadId = result["thread"].value("id", Value());
  } else if (method == "turn/start" && result.contains("turn") && result["turn"].is_object()) {
    turnId = result["turn"].value("id", Value());
  }
}

void AppServer::callTool(const std::string& tool, Value arguments) {
  if (std::find(offeredTools.begin(), offeredTools.end(), tool) == offeredTools.end()) {
    log(Value{{"kind", "toolNotOffered"}, {"tool", tool}});
    return;
  }
  const Value id = nextServerRequestId++;
  Value params{{"threadId", threadId},
               {"turnId", turnId},
               {"callId", "call-" + std::to_string(++calls)},
               {"tool", tool},
               {"arguments", std::move(arguments)}};
  lastServerRequestId = id;
  writeLine(trevix::toJson(Value{{"id", id}, {"method", "item/tool/call"}, {"params", params}}));
  const std::optional<Value> reply = awaitReply();
  Value entry{{"kind", "toolResult"}, {"tool", tool}};
  const Value answer = reply ? reply->value("result", Value::object()) : Value::object();
  entry["success"] = answer.is_object() ? answer.value("success", Value()) : Value();
  std::string text;
  if (answer.is_object() && answer.contains("contentItems") && answer["contentItems"].is_array()) {
    for (const Value& item : answer["contentItems"]) {
      if (item.is_object()) text += item.value("text", std::string());
    }
  }
  entry["text"] = text;
  log(entry);
}

bool AppServer::run(const Value& actions, const Value& request) {
  if (!actions.is_array()) return true;
  for (const Value& action : actions) {
    if (action.contains("result")) {
      Value answer = Value::object();
      answer["id"] = request.value("id", Value());
      answer["result"] = substitute(action["result"], request);
      noteAnswer(request, answer["result"]);
      writeLine(trevix::toJson(answer));
    } else if (action.contains("error")) {
      Value answer = Value::object();
      answer["error"] = substitute(action["error"], request);
      answer["id"] = request.value("id", Value());
      writeLine(trevix::toJson(answer));
    } else if (action.contains("repeat")) {
      const std::string line = trevix::toJson(substitute(action["send"], request));
      const int count = action["repeat"].get<int>();
      for (int i = 0; i < count; ++i) std::cout << line << '\n';
      std::cout << std::flush;
    } else if (action.contains("send")) {
      Value message = substitute(action["send"], request);
      if (message.contains("id") && message.value("id", Value()) == Value("$next")) {
        message["id"] = nextServerRequestId++;
      }
      if (message.contains("id") && message.contains("method")) lastServerRequestId = message["id"];
      writeLine(trevix::toJson(message));
    } else if (action.contains("raw")) {
      writeLine(action["raw"].get<std::string>());
    } else if (action.contains("stderr")) {
      std::cerr << action["stderr"].get<std::string>() << '\n' << std::flush;
    } else if (action.contains("sleepMs")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action["sleepMs"].get<int>()));
    } else if (action.contains("exit")) {
      std::cout << std::flush;
      std::_Exit(action["exit"].get<int>());
    } else if (action.contains("awaitReply")) {
      awaitReply();
    } else if (action.contains("callTool")) {
      callTool(action["callTool"].get<std::string>(),
               substitute(action.value("arguments", Value::object()), request));
    } else if (action.contains("writeFile")) {
      writeInWorkingFolder(action["writeFile"].get<std::string>(),
                           action.value("content", std::string()), workingFolder);
    }
  }
  return true;
}

void AppServer::handle(const Value& message) {
  log(Value{{"kind", "received"}, {"message", message}});
  if (!message.contains("method") || !message.contains("id")) return;
  const std::string method = message["method"].get<std::string>();
  if (method == "thread/start" || method == "thread/resume") {
    const Value params = message.value("params", Value::object());
    if (params.is_object() && params.contains("cwd") && params["cwd"].is_string()) {
      workingFolder = params["cwd"].get<std::string>();
    }
    offeredTools.clear();
    if (params.is_object() && params.contains("dynamicTools") && params["dynamicTools"].is_array()) {
      for (const Value& offered : params["dynamicTools"]) {
        if (offered.is_object()) offeredTools.push_back(offered.value("name", std::string()));
      }
    }
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Value& rule = rules[i];
    if (rule.value("method", std::string()) != method) continue;
    const std::string when = rule.value("when", std::string());
    if (!when.empty() &&
        trevix::toJson(message.value("params", Value::object())).find(when) == std::string::npos) {
      continue;
    }
    const int times = rule.value("times", -1);
    const std::string counter = "rule-" + std::to_string(i);
    if (times >= 0 && peekCount(counter) >= times) continue;
    takeCount(counter);
    run(rule.value("actions", Value::array()), message);
    return;
  }
  Value answer = Value::object();
  answer["error"] = Value{{"code", -32601}, {"message", "unknown method: " + method}};
  answer["id"] = message["id"];
  writeLine(trevix::toJson(answer));
}

std::optional<Value> AppServer::awaitReply() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto message = trevix::tryParseJson(line);
    if (!message || !message->is_object()) continue;
    const bool reply = !message->contains("method") && lastServerRequestId &&
                       message->value("id", Value()) == *lastServerRequestId;
    handle(*message);
    if (reply) return *message;
  }
  return std::nullopt;
}

int appServer(const Value& scenario) {
  const Value config = scenario.value("appServer", Value::object());
  AppServer server;
  server.rules = config.value("rules", Value::array());
  server.run(config.value("onStart", Value::array()), Value::object());
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto message = trevix::tryParseJson(line);
    if (!message || !message->is_object()) {
      log(Value{{"kind", "unreadable"}, {"line", line}});
      continue;
    }
    server.handle(*message);
  }
  return 0;
}

// The options `codex exec` and `codex exec resume` accept (those the client uses); the real tool
// refuses --sandbox and --cd after "resume".
bool knownExecOption(const std::string& option, bool resuming, bool& takesValue) {
  takesValue = option == "--config" || option == "-c" || option == "--model" || option == "-m" ||
               option == "--image" || option == "-i" || option == "--sandbox" || option == "-s" ||
               option == "--cd" || option == "-C";
  if (option == "--json" || option == "--dangerously-bypass-approvals-and-sandbox" ||
      option == "--skip-git-repo-check") {
    return true;
  }
  if (resuming && (option == "--sandbox" || option == "-s" || option == "--cd" || option == "-C")) {
    return false;
  }
  return takesValue;
}

int exec(const Value& scenario, const std::vector<std::string>& arguments) {
  const bool resuming = arguments.size() > 1 && arguments[1] == "resume";
  for (std::size_t i = resuming ? 2 : 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.rfind("-", 0) != 0 || argument == "-") continue;
    bool takesValue = false;
    if (!knownExecOption(argument, resuming, takesValue)) {
      std::cerr << "error: unexpected argument '" << argument << "' found\n";
      return 2;
    }
    if (takesValue) ++i;
  }
  std::stringstream prompt;
  prompt << std::cin.rdbuf();
  log(Value{{"kind", "exec"}, {"argv", arguments}, {"stdin", prompt.str()}});

  const Value runs = scenario.value("exec", Value::object()).value("runs", Value::array());
  // Runs are taken in order across processes.
  const int index = takeCount("exec-count");
  if (!runs.is_array() || runs.empty()) return 0;
  const Value run = runs[std::min<std::size_t>(static_cast<std::size_t>(index), runs.size() - 1)];
  for (const Value& line : run.value("stdout", Value::array())) {
    writeLine(line.is_string() ? line.get<std::string>() : trevix::toJson(line));
  }
  for (const Value& line : run.value("stderr", Value::array())) {
    std::cerr << line.get<std::string>() << '\n' << std::flush;
  }
  if (const Value repeated = run.value("stderrRepeat", Value()); repeated.is_object()) {
    const std::string text = repeated.value("line", std::string());
    for (int k = 1; k <= repeated.value("times", 0); ++k) std::cerr << text << ' ' << k << '\n';
    std::cerr << std::flush;
  }
  if (const std::size_t noise = run.value("noise", std::size_t(0)); noise > 0) {
    std::cout << std::string(noise, 'x') << std::flush;
  }
  if (const int sleep = run.value("sleepMs", 0); sleep > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
  }
  return run.value("exitCode", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Value scenario;
  try {
    scenario = loadScenario();
  } catch (const std::exception& e) {
    std::cerr << "codex stand-in: unreadable scenario: " << e.what() << '\n';
    return 70;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    writeLine(scenario.value("version", std::string("codex-cli 0.0.0-stand-in")));
    return 0;
  }
  if (scenario.value("logEnvironment", false)) {
    Value variables = Value::object();
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    log(Value{{"kind", "environment"}, {"environment", std::move(variables)}});
  }
  log(Value{{"kind", "argv"}, {"argv", arguments}});
  if (!arguments.empty() && arguments[0] == "app-server") {
    if (arguments.size() != 2 || arguments[1] != "--stdio") {
      std::cerr << "codex stand-in: only app-server --stdio is scripted\n";
      return 2;
    }
    return appServer(scenario);
  }
  if (!arguments.empty() && arguments[0] == "exec") return exec(scenario, arguments);
  std::cerr << "codex stand-in: unsupported command line\n";
  return 2;
}
