/*
 * Drives a running tool bridge through loopback sockets and checks its HTTP and JSON-RPC answers,
 * from access checks and limits to tool calls and shutdown. The fixture starts a bridge with two
 * tools and takes the token from the configuration that start returns. Tests then send hand-built
 * bytes through request and exchange, or use post and rpc for ordinary calls. The bridge's timers
 * run on a manual clock and the slow tool waits on a completer, so a test decides when either
 * moves on.
 */
#include "agents/runtimes/agent_tool_bridge.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "support/run_task.h"

#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::spinUntil;

struct Response {
  int status = 0;
  std::string body;
};

// Sends raw bytes and reads until the server closes; status 0 when it never answered.
Response exchange(std::uint16_t port, const QByteArray& request) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return {};
  socket.write(request);
  QByteArray received;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
  // The result is ignored on purpose of the contract above: if the wait runs out, whatever has
  // arrived is still parsed, and nothing received leaves status 0.
  spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
  // Picks up bytes that are still buffered when the connection closes.
  received += socket.readAll();
  Response response;
  // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
  if (received.startsWith("HTTP/1.1 ")) response.status = received.mid(9, 3).toInt();
  const qsizetype split = received.indexOf("\r\n\r\n");
  if (split >= 0) response.body = received.mid(split + 4).toStdString();
  return response;
}

QByteArray request(const std::string& method, const std::string& path,
                   const std::optional<std::string>& authorization, const std::string& body,
                   const std::string& host = "127.0.0.1", const std::string& moreHeaders = "") {
  // moreHeaders goes in as it is, so each header in it must bring its own line ending.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + moreHeaders;
  // The configuration spells this header Authorization, so the capitals also check that names
  // match in any case. No value leaves the header out, while an empty string sends it empty.
  if (authorization) head += "AUTHORIZATION: " + *authorization + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n";
  return QByteArray::fromStdString(head + body);
}

class AgentToolBridgeTest : public ::testing::Test {
 protected:
  AgentToolBridgeTest()
      : bridge(clock,
               {AgentDynamicTool{"slow", "Waits.", Value{{"type", "object"}}},
                AgentDynamicTool{"echo", "Echoes.", Value{{"type", "object"}}}},
               [this](std::string name,
                      std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
                 // The call is recorded before any waiting, so a test can tell that a slow call
                 // has reached the handler while it is still suspended.
                 calls.push_back(name);
                 if (name == "slow") co_await release.future();
                 if (arguments && arguments->contains("fail")) {
                   throw std::runtime_error("tool broke");
                 }
                 // The first field is the success flag. It is false for slow and true for echo,
                 // which clients see inverted as isError.
                 co_return AgentDynamicToolResult{name != "slow",
                                                  arguments ? toJson(*arguments) : "none"};
               }) {
    // The bridge must be started before a test uses its port, and the token exists for the tests
    // only through this configuration.
    const Value configuration = parseJson(bridge.start());
    server = configuration["mcpServers"]["trevix"];
    authorization = server["headers"]["Authorization"].get<std::string>();
  }

  Response post(const Value& message, const std::string& path = "/mcp") {
    return exchange(bridge.port(), request("POST", path, authorization, toJson(message)));
  }
  // The id is written even when it is null, which still makes the message a request. Null params
  // are left out altogether.
  static Value rpc(Value id, const std::string& method, Value params = Value()) {
    Value message{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
  }

  // Declaration order matters: the bridge is given the clock, and its handler uses release and
  // calls. Members are built in this order and destroyed in reverse, so all three outlive the
  // bridge.
  ManualClock clock;
  Completer<void> release;
  std::vector<std::string> calls;
  AgentToolBridge bridge;
  Value server;
  std::string authorization;
};

TEST_F(AgentToolBridgeTest, ConfigurationNamesTheLoopbackServerAndAFreshToken) {
  EXPECT_EQ(server["type"], "http");
  EXPECT_EQ(server["url"], "http://127.0.0.1:" + std::to_string(bridge.port()) + "/mcp");
  const std::string token = authorization.substr(7);
  EXPECT_EQ(authorization.substr(0, 7), "Bearer ");
  // 44 characters ending in one = is the length of 32 bytes in base64. The check after next rules
  // out + and /, the two characters that the URL-safe alphabet replaces.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
  // This bridge needs neither tools nor a handler, because only its configuration is read.
  AgentToolBridge other(clock, {}, {});
  const Value second = parseJson(other.start());
  EXPECT_NE(second["mcpServers"]["trevix"]["headers"]["Authorization"], authorization);
}

struct StatusCase {
  const char* name;
  std::string method;
  std::string path;
  std::optional<std::string> authorization;  // "$" is the right one
  std::string body;
  int status;
};

class AgentToolBridgeStatusTest : public AgentToolBridgeTest,
                                  public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AgentToolBridgeStatusTest, AnswersWithTheStatus) {
  const auto& c = GetParam();
  std::optional<std::string> header = c.authorization;
  // The token is made afresh for each fixture, so the table can hold only a placeholder for it.
  if (header == "$") header = authorization;
  const Response response = exchange(bridge.port(), request(c.method, c.path, header, c.body));
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, "");
  // No row may reach the tool handler, whatever its status.
  EXPECT_TRUE(calls.empty());
}

// A well-formed request that gets 200 once it is let in, so a refusal in a row using it comes from
// the access checks and not from the body.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The token is checked before the method: a GET without it gets 403, and with it 405. The path
// must match exactly, so /mcp/ is refused, but a query after /mcp is accepted. In bad_utf8 only
// the byte ff is wrong, since it can never occur in UTF-8. A message without an id is a
// notification and gets 202 with no body.
INSTANTIATE_TEST_SUITE_P(
    Refusals, AgentToolBridgeStatusTest,
    ::testing::Values(
        StatusCase{"no_token", "POST", "/mcp", std::nullopt, kPing, 403},
        StatusCase{"wrong_token", "POST", "/mcp", "Bearer nope", kPing, 403},
        StatusCase{"bare_token", "POST", "/mcp", "", kPing, 403},
        StatusCase{"trailing_slash", "POST", "/mcp/", "$", kPing, 403},
        StatusCase{"get_with_token", "GET", "/mcp", "$", "", 405},
        StatusCase{"get_without_token", "GET", "/mcp", std::nullopt, "", 403},
        StatusCase{"not_json", "POST", "/mcp", "$", "{nope", 400},
        StatusCase{"not_json_rpc", "POST", "/mcp", "$", R"({"id":1,"method":"ping"})", 400},
        StatusCase{"array", "POST", "/mcp", "$", "[]", 400},
        StatusCase{"bad_utf8", "POST", "/mcp", "$", "{\"jsonrpc\":\"2.0\",\"x\":\"\xff\"}", 400},
        StatusCase{"notification", "POST", "/mcp?x=1", "$",
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202}),
    [](const auto& test) { return std::string(test.param.name); });

struct SiteCase {
  const char* name;
  std::string host;  // "$port" is the bridge's port
  std::string origin;
  int status;
};

class AgentToolBridgeSiteTest : public AgentToolBridgeTest,
                                public ::testing::WithParamInterface<SiteCase> {};

// A page of another site that reaches the loopback port (through a name that resolves to it, or a
// cross-site form) names that site as its Host or Origin.
TEST_P(AgentToolBridgeSiteTest, ServesOnlyThisMachinesOwnClients) {
  // The port is known only once the bridge runs, so the five characters of $port are replaced
  // here. Text without the placeholder passes unchanged.
  const auto withPort = [this](std::string text) {
    if (const auto at = text.find("$port"); at != std::string::npos) {
      text.replace(at, 5, std::to_string(bridge.port()));
    }
    return text;
  };
  const auto& c = GetParam();
  // An empty origin sends no Origin header at all, which is a different case from the literal
  // origin "null" in the last row.
  const std::string origin = c.origin.empty() ? "" : "Origin: " + withPort(c.origin) + "\r\n";
  const Response response = exchange(
      bridge.port(), request("POST", "/mcp", authorization, kPing, withPort(c.host), origin));
  EXPECT_EQ(response.status, c.status);
}

// Each row sends the right token, so a 403 here is due to Host or Origin alone. The host may omit
// the port, but a port that is given must be the bridge's own.
INSTANTIATE_TEST_SUITE_P(
    Sites, AgentToolBridgeSiteTest,
    ::testing::Values(SiteCase{"loopback", "127.0.0.1", "", 200},
                      SiteCase{"loopback_with_the_port", "127.0.0.1:$port", "", 200},
                      SiteCase{"own_origin", "localhost:$port", "http://localhost:$port", 200},
                      SiteCase{"another_site", "attacker.example:$port", "", 403},
                      SiteCase{"another_port", "127.0.0.1:1", "", 403},
                      SiteCase{"another_origin", "127.0.0.1:$port", "https://attacker.example",
                               403},
                      SiteCase{"opaque_origin", "127.0.0.1:$port", "null", 403}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(AgentToolBridgeTest, AConnectionWithoutARequestHeadIsClosedAfterItsTime) {
  QTcpSocket silent;
  silent.connectToHost(QStringLiteral("127.0.0.1"), bridge.port());
  ASSERT_TRUE(spinUntil([&] { return silent.state() == QAbstractSocket::ConnectedState; }));
  silent.write("POST /mcp HTTP/1.1\r\n");  // half a head, then nothing
  // A pending timer shows that the bridge has accepted the connection and begun timing it. Moving
  // the clock sooner would let the timeout start from the later time and not expire below.
  ASSERT_TRUE(spinUntil([&] { return clock.pendingTimerCount() > 0; }));
  clock.advance(AgentToolBridge::kHeadTimeout - std::chrono::milliseconds(1));
  // The manual clock stands still during this wait. The 200 milliseconds are real time, a bound on
  // how long to watch for a close that must not happen.
  EXPECT_FALSE(spinUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; },
                         std::chrono::milliseconds(200)));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(spinUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
  // A request whose head came in time is answered however late its answer is.
  EXPECT_EQ(post(rpc(1, "ping")).status, 200);
}

TEST_F(AgentToolBridgeTest, OpenConnectionsAreCapped) {
  std::vector<std::unique_ptr<QTcpSocket>> open;
  for (int i = 0; i < AgentToolBridge::kMaxConnections; ++i) {
    open.push_back(std::make_unique<QTcpSocket>());
    open.back()->connectToHost(QStringLiteral("127.0.0.1"), bridge.port());
  }
  // Each accepted connection waits for its head on the clock.
  ASSERT_TRUE(spinUntil([&] {
    return clock.pendingTimerCount() == static_cast<std::size_t>(AgentToolBridge::kMaxConnections);
  }));
  QTcpSocket extra;
  extra.connectToHost(QStringLiteral("127.0.0.1"), bridge.port());
  // The bridge drops the connection over the cap instead of leaving it waiting for a free place.
  EXPECT_TRUE(spinUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }));
  // The newcomer is the one turned away, and no earlier connection is closed to make room.
  for (const auto& socket : open) EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);

  open.front()->disconnectFromHost();
  // The freed place shows up as one timer fewer. Posting before that could still meet a full
  // bridge.
  ASSERT_TRUE(spinUntil([&] {
    return clock.pendingTimerCount() ==
           static_cast<std::size_t>(AgentToolBridge::kMaxConnections - 1);
  }));
  EXPECT_EQ(post(rpc(1, "ping")).status, 200);
}

TEST_F(AgentToolBridgeTest, TheBodyLimitIsOneMebibyte) {
  // A notification padded to the exact size: accepted.
  const std::string prefix = R"({"jsonrpc":"2.0","method":"x","pad":")";
  // The 2 stands for the closing quote and brace, so prefix, padding and ending add up to exactly
  // the limit.
  std::string body =
      prefix + std::string(AgentToolBridge::kMaxBodyBytes - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 1'048'576u);
  EXPECT_EQ(exchange(bridge.port(), request("POST", "/mcp", authorization, body)).status, 202);
  // The extra character goes inside the padding string. The JSON stays valid, and only the size,
  // now 1,048,577 bytes, can cause the refusal.
  body.insert(prefix.size(), "a");
  EXPECT_EQ(exchange(bridge.port(), request("POST", "/mcp", authorization, body)).status, 413);
}

TEST_F(AgentToolBridgeTest, ListsAndCallsTools) {
  // The id 0 is a real id, so this must be answered as a request and not taken for a notification.
  const Response initialize = post(rpc(0, "initialize", Value::object()));
  EXPECT_EQ(initialize.status, 200);
  EXPECT_EQ(parseJson(initialize.body)["result"]["serverInfo"]["name"], "Trevix");
  EXPECT_EQ(parseJson(initialize.body)["result"]["protocolVersion"], "2025-03-26");

  // A text id has to come back as text, just as it was sent.
  const Value list = parseJson(post(rpc("a", "tools/list")).body);
  EXPECT_EQ(list["id"], "a");
  ASSERT_EQ(list["result"]["tools"].size(), 2u);
  EXPECT_EQ(
      list["result"]["tools"][1],
      (Value{{"name", "echo"}, {"description", "Echoes."}, {"inputSchema", {{"type", "object"}}}}));

  const Value echoed = parseJson(
      post(rpc(Value(), "tools/call", {{"name", "echo"}, {"arguments", {{"k", 1}}}})).body);
  // A null id that is present still gets a full answer with the id echoed, unlike a message with
  // no id.
  EXPECT_TRUE(echoed.contains("id"));
  EXPECT_TRUE(echoed["id"].is_null());
  EXPECT_EQ(echoed["result"],
            (Value{{"content", Value::array({{{"type", "text"}, {"text", "{\"k\":1}"}}})},
                   {"isError", false}}));

  // An unknown name, params that are not an object and params left out all end the same way: a
  // normal result marked isError. An unknown method, by contrast, gets a JSON-RPC error object.
  for (const Value& params : {Value{{"name", "missing"}}, Value("echo"), Value()}) {
    const Value unknown = parseJson(post(rpc(2, "tools/call", params)).body);
    EXPECT_EQ(unknown["result"]["isError"], true) << params;
    EXPECT_EQ(unknown["result"]["content"][0]["text"], "Unknown Trevix action.");
  }
  const Value other = parseJson(post(rpc(3, "resources/list")).body);
  EXPECT_EQ(other["error"], (Value{{"code", -32601}, {"message", "Unknown method"}}));
  // An exception thrown by the handler becomes HTTP status 400 and not an isError result.
  EXPECT_EQ(post(rpc(4, "tools/call", {{"name", "echo"}, {"arguments", {{"fail", 1}}}})).status,
            400);
}

TEST_F(AgentToolBridgeTest, ASlowToolHoldsBackNoOtherRequest) {
  QTcpSocket slow;
  slow.connectToHost(QStringLiteral("127.0.0.1"), bridge.port());
  ASSERT_TRUE(spinUntil([&] { return slow.state() == QAbstractSocket::ConnectedState; }));
  slow.write(
      request("POST", "/mcp", authorization, toJson(rpc(9, "tools/call", {{"name", "slow"}}))));
  // One recorded call means the slow handler has been entered and now waits on release, so the
  // next two requests really do overlap it.
  ASSERT_TRUE(spinUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(post(rpc(1, "ping")).status, 200);
  EXPECT_EQ(parseJson(post(rpc(2, "tools/list")).body)["result"]["tools"].size(), 2u);
  release.complete();
  QByteArray received;
  ASSERT_TRUE(spinUntil([&] {
    // The answer may arrive in pieces, so they are gathered until the marker is complete. It reads
    // true because slow reports failure.
    received += slow.readAll();
    return received.contains("\"isError\":true");
  }));
}

TEST_F(AgentToolBridgeTest, DisposeClosesThePort) {
  // Read before dispose, so the test does not depend on what port() gives afterwards.
  const std::uint16_t port = bridge.port();
  bridge.dispose();
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  // Either outcome ends the wait, so a port that is still open fails the check below at once.
  spinUntil([&] {
    return socket.state() == QAbstractSocket::UnconnectedState ||
           socket.state() == QAbstractSocket::ConnectedState;
  });
  EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
}

}  // namespace
}  // namespace trevix
