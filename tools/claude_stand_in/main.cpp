// Stands in for the Claude command-line tool in tests, speaking what the client relies on:
//   claude --version
//   claude -p --output-format stream-json ...   the prompt on standard input, JSON lines out
// What it does comes from the scenario file named by TREVIX_CLAUDE_STAND_IN_SCENARIO; every
// command line and prompt it received is appended, one JSON object a line, to
// TREVIX_CLAUDE_STAND_IN_LOG.
//
//   claude auth status | auth login                 the login stays until killed
//   claude -p --input-format stream-json ...        model discovery: one control request in
// Scenario (every key optional):
// {
//   "version": "2.1.0 (Claude Code)", "versionExit": 0, "versionStderr": "...",
//   "versionHang": false, "authStatus": {"stdout": "...", "exit": 0}, "loginExits": false,
//   "discovery": [action...]      the answer to model discovery (without it, none and an end)
//   "turns": [[action...], ...]   one list per print-mode run, in order; the last one repeats
// }
// Actions: {"line": value} (one JSON line on standard output), {"raw": "text"},
// {"stderr": "line"} (with "times": n, the line n times, numbered from 1), {"noise": n} (n bytes
// on standard output without a line break), {"sleepMs": n}, {"awaitFile": "name"} (waits until a
// file of that name exists beside the scenario), {"hang": true} (silent until killed), {"exit":
// code},
// {"callTool": {"id", "name", "arguments"}} (calls the tool through the MCP server named
// "trevix" in --mcp-config, then writes the tool's stream lines and a tool result line with the
// server's answer).

#include "base/value.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using trevix::Value;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void log(const Value& entry) {
  const std::string path = environment("TREVIX_CLAUDE_STAND_IN_LOG");
  if (path.empty()) return;
  const std::string line = trevix::toJson(entry) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Value loadScenario() {
  const std::string path = environment("TREVIX_CLAUDE_STAND_IN_SCENARIO");
  if (path.empty() || !std::filesystem::exists(path)) return Value::object();
  return trevix::parseJson(readFile(path));
}

std::filesystem::path besideScenario(const std::string& name) {
  return std::filesystem::path(environment("TREVIX_CLAUDE_STAND_IN_SCENARIO")).parent_path() / name;
}

// Counts kept beside the scenario, so that they hold across the processes of one test.
int takeCount(const std::string& name) {
  const std::string path = environment("TREVIX_CLAUDE_STAND_IN_SCENARIO") + "." + name;
  int count = 0;
  {
    std::ifstream in(path);
    in >> count;
  }
  std::ofstream out(path, std::ios::trunc);
  out << count + 1;
  return count;
}

void writeLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

// The "trevix" server of an --mcp-config value (JSON text or a file holding it).
Value bridgeServer(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--mcp-config") continue;
    std::string text = arguments[i + 1];
    if (!text.empty() && text[0] != '{') text = readFile(text);
    const auto config = trevix::tryParseJson(text);
    if (config && config->contains("mcpServers") && (*config)["mcpServers"].contains("trevix")) {
      return (*config)["mcpServers"]["trevix"];
    }
  }
  return Value();
}

// One HTTP POST to http://127.0.0.1:<port>/<path>; the response body, or "" on failure.
std::string post(const Value& server, const std::string& body) {
  const std::string url = server.value("url", std::string());
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return "";
  const std::string rest = url.substr(prefix.size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  const std::string path = rest.substr(rest.find('/'));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Value headers = server.value("headers", Value::object());
  for (const auto& [name, value] : headers.items()) {
    request += name + ": " + value.get<std::string>() + "\r\n";
  }
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, n);
  ::close(fd);
  const auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? "" : response.substr(split + 4);
}

void callTool(const Value& call, const std::vector<std::string>& arguments) {
  const std::string id = call.value("id", std::string("toolu_1"));
  const std::string name = call.value("name", std::string());
  writeLine(trevix::toJson(
      Value{{"type", "stream_event"},
            {"event",
             {{"type", "content_block_start"},
              {"index", 1},
              {"content_block",
               {{"type", "tool_use"}, {"id", id}, {"name", "mcp__trevix__" + name}}}}}}));
  writeLine(trevix::toJson(Value{
      {"type", "assistant"},
      {"message",
       {{"id", call.value("messageId", std::string("msg_tool"))},
        {"content", Value::array({{{"type", "tool_use"},
                                   {"id", id},
                                   {"name", "mcp__trevix__" + name},
                                   {"input", call.value("arguments", Value::object())}}})}}}}));
  const Value request{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params", {{"name", name}, {"arguments", call.value("arguments", Value::object())}}}};
  const std::string answer = post(bridgeServer(arguments), trevix::toJson(request));
  log(Value{{"kind", "toolAnswer"}, {"body", answer}});
  const auto decoded = trevix::tryParseJson(answer);
  Value content =
      decoded && decoded->contains("result") ? (*decoded)["result"]["content"] : Value::array();
  writeLine(trevix::toJson(Value{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content",
         Value::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}})}}}}));
}

int runTurn(const Value& actions, const std::vector<std::string>& arguments) {
  for (const Value& action : actions) {
    if (action.contains("line")) {
      writeLine(trevix::toJson(action["line"]));
    } else if (action.contains("raw")) {
      writeLine(action["raw"].get<std::string>());
    } else if (action.contains("stderr") && action.contains("times")) {
      const std::string text = action["stderr"].get<std::string>();
      for (int k = 1; k <= action["times"].get<int>(); ++k) std::cerr << text << ' ' << k << '\n';
      std::cerr << std::flush;
    } else if (action.contains("stderr")) {
      std::cerr << action["stderr"].get<std::string>() << '\n' << std::flush;
    } else if (action.contains("noise")) {
      std::cout << std::string(action["noise"].get<std::size_t>(), 'x') << std::flush;
    } else if (action.contains("sleepMs")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action["sleepMs"].get<int>()));
    } else if (action.contains("awaitFile")) {
      const auto path = besideScenario(action["awaitFile"].get<std::string>());
      while (!std::filesystem::exists(path)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (action.contains("hang")) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (action.contains("exit")) {
      return action["exit"].get<int>();
    } else if (action.contains("callTool")) {
      callTool(action["callTool"], arguments);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const Value scenario = loadScenario();
  if (arguments == std::vector<std::string>{"--version"}) {
    log(Value{{"kind", "argv"}, {"argv", arguments}});
    if (scenario.value("versionHang", false)) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (scenario.contains("versionStderr")) {
      std::cerr << scenario["versionStderr"].get<std::string>() << '\n';
    }
    std::cout << scenario.value("version", std::string("2.1.0 (Claude Code)")) << '\n';
    return scenario.value("versionExit", 0);
  }
  if (arguments == std::vector<std::string>{"auth", "status"}) {
    log(Value{{"kind", "argv"}, {"argv", arguments}});
    const Value status = scenario.value("authStatus", Value::object());
    const std::string out = status.value("stdout", std::string("{\"loggedIn\": true}"));
    std::cout << out << '\n';
    // Like the real tool, a signed-out answer exits 1 unless the scenario says otherwise.
    const auto parsed = trevix::tryParseJson(out);
    const bool signedOut =
        parsed && parsed->is_object() && parsed->value("loggedIn", Value()) == Value(false);
    return status.value("exit", signedOut ? 1 : 0);
  }
  if (arguments == std::vector<std::string>{"auth", "login"}) {
    log(Value{{"kind", "argv"}, {"argv", arguments}, {"pid", static_cast<int>(::getpid())}});
    if (scenario.value("loginExits", false)) return 0;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (std::find(arguments.begin(), arguments.end(), "--input-format") != arguments.end()) {
    // Model discovery: one control request in, the scenario's answer out, then until stdin ends.
    std::string request;
    std::getline(std::cin, request);
    log(Value{{"kind", "discovery"}, {"argv", arguments}, {"request", request}});
    // Without a scripted answer the tool knows nothing of the request and ends.
    if (!scenario.contains("discovery")) return 0;
    const int code = runTurn(scenario.value("discovery", Value::array()), arguments);
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
    return code;
  }
  if (arguments.empty() || arguments[0] != "-p") {
    std::cerr << "stand-in: unsupported command line\n";
    return 2;
  }
  const std::string prompt(std::istreambuf_iterator<char>(std::cin), {});
  std::string cwd = std::filesystem::current_path().string();
  log(Value{{"kind", "turn"}, {"argv", arguments}, {"prompt", prompt}, {"cwd", cwd}});
  const Value turns = scenario.value("turns", Value::array());
  if (turns.empty()) return 0;
  const int index = std::min<int>(takeCount("turn"), static_cast<int>(turns.size()) - 1);
  return runTurn(turns[index], arguments);
}
