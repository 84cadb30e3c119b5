/*
 * Runs a loopback HTTP server that answers JSON-RPC messages and forwards tool calls to a handler.
 * start() listens and creates the token; each new connection then passes through accept(), which
 * counts it, and serve(), which gathers and checks one request. A complete body goes to the
 * coroutine answer(), which validates the message, lets dispatch() build the reply and writes it
 * back. All of them share one State, whose token also marks the bridge as running: dispose()
 * clears it, and work still in progress checks it before going on.
 */
#include "agents/runtimes/agent_tool_bridge.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <optional>

namespace trevix {

namespace {

// Request heads beyond this are refused; the MCP clients send a few hundred bytes.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// Compares without an early exit, so the time taken says nothing about where a guess went wrong.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The loop indexes both strings by the length of the first, so unequal lengths must leave here.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return difference == 0;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    default:
      return "Error";
  }
}

// The forms in which a client on this machine names the bridge: the loopback host, with the
// bridge's port or none.
bool namesThisBridge(std::string_view authority, std::uint16_t port) {
  const std::string lowered = text::toLower(text::trim(authority));
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (lowered == host || lowered == std::string(host) + ":" + std::to_string(port)) return true;
  }
  return false;
}

bool isOwnOrigin(std::string_view origin, std::uint16_t port) {
  const std::string lowered = text::toLower(text::trim(origin));
  constexpr std::string_view kScheme = "http://";
  return lowered.rfind(kScheme, 0) == 0 && namesThisBridge(lowered.substr(kScheme.size()), port);
}

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The name must be given in lower case, as the keys are stored that way. When a header is
  // repeated, the first one wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Expects the head without its closing blank line. One malformed header line rejects the whole
// request.
std::optional<Request> parseHead(const QByteArray& head) {
  const std::vector<std::string> lines = text::split(head.toStdString(), "\r\n");
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> requestLine = text::split(lines[0], ' ');
  if (requestLine.size() != 3) return std::nullopt;
  Request request;
  request.method = requestLine[0];
  // Drops the query, so "/mcp?x=1" is compared as "/mcp"; without a '?' the whole target is kept.
  request.path = requestLine[1].substr(0, requestLine[1].find('?'));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) return std::nullopt;
    request.headers.emplace_back(text::toLower(text::trim(lines[i].substr(0, colon))),
                                 text::trim(lines[i].substr(colon + 1)));
  }
  return request;
}

}  // namespace

// Owned by the bridge and, while a request is being answered, by its coroutines too. Signal
// handlers hold it weakly, so a late signal finds nothing instead of a destroyed object.
struct AgentToolBridge::State : std::enable_shared_from_this<AgentToolBridge::State> {
  explicit State(Clock& c) : clock(c) {}

  Clock& clock;
  std::vector<AgentDynamicTool> tools;
  AgentToolHandler call;
  std::unique_ptr<QTcpServer> server;
  // Present from start() until dispose(); its absence tells handlers and suspended requests that
  // the bridge has been shut down.
  std::optional<std::string> token;
  int openConnections = 0;

  void accept();
  void serve(QTcpSocket* socket);
  QCoro::Task<void> answer(QPointer<QTcpSocket> socket, QByteArray body);
  QCoro::Task<Value> dispatch(Value message);
};

namespace {

// Every reply ends its connection. disconnectFromHost() lets the pending bytes go out first, which
// abort() would discard. A socket that is gone or no longer connected is skipped, as the client
// may leave while a tool runs.
void respond(QTcpSocket* socket, int status, const std::string& body = {}) {
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!body.empty()) head += "Content-Type: application/json; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  socket->write(QByteArray::fromStdString(head + body));
  socket->disconnectFromHost();
}

}  // namespace

void AgentToolBridge::State::accept() {
  while (server && server->hasPendingConnections()) {
    QTcpSocket* socket = server->nextPendingConnection();
    // Refused before it is counted, so the decrement below is not attached to it. With 16 open,
    // the next connection is dropped without an HTTP reply.
    if (openConnections >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++openConnections;
    // The slot is freed when the socket object is destroyed, which follows disconnection through
    // deleteLater in serve().
    QObject::connect(socket, &QObject::destroyed, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) --self->openConnections;
    });
    serve(socket);
  }
}

// One request per connection: the head is checked before any of the body is read, and the body
// is counted chunk by chunk so that an oversized one is refused without reading it to the end.
void AgentToolBridge::State::serve(QTcpSocket* socket) {
  // What one connection has received so far. The read handler owns it and the deadline refers to
  // it weakly, so it goes away with the socket's connections.
  struct Progress {
    QByteArray buffer;
    bool headRead = false;
    std::int64_t expected = 0;
    bool done = false;
    std::unique_ptr<Timer> headDeadline;
  };
  auto progress = std::make_shared<Progress>();
  const std::weak_ptr<State> weak = weak_from_this();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // A peer that opens a connection and says nothing does not hold it.
  progress->headDeadline = clock.singleShot(
      kHeadTimeout,
      [socket = QPointer<QTcpSocket>(socket), waiting = std::weak_ptr<Progress>(progress)] {
        const auto current = waiting.lock();
        if (socket && current && !current->headRead) socket->abort();
      });
  // Runs for each arrival of data and resumes from progress: first it looks for the end of the
  // head, then it waits for the declared number of body bytes.
  const auto read = [socket, progress, weak] {
    const auto self = weak.lock();
    // After a reply or a handover to answer(), further bytes are drained and ignored, so one
    // connection cannot start a second request.
    if (progress->done) {
      socket->readAll();
      return;
    }
    if (!self || !self->token) {
      socket->abort();
      return;
    }
    progress->buffer += socket->readAll();
    const auto finish = [&](int status) {
      progress->done = true;
      respond(socket, status);
    };
    if (!progress->headRead) {
      const qsizetype end = progress->buffer.indexOf("\r\n\r\n");
      if (end < 0) {
        // Without an end marker the buffer would grow with whatever the peer sends.
        if (progress->buffer.size() > kMaxHeadBytes) finish(400);
        return;
      }
      const auto request = parseHead(progress->buffer.left(end));
      // Removes the head and its four-byte terminator; what remains is the start of the body,
      // which may have come in the same packet.
      progress->buffer.remove(0, end + 4);
      progress->headRead = true;
      progress->headDeadline.reset();
      if (!request) return finish(400);
      // Another site's page reaching the loopback port (a rebound name, a cross-site form) names
      // that site; only this machine's own clients are served.
      const std::uint16_t port = self->server->serverPort();
      const auto host = request->header("host");
      const auto origin = request->header("origin");
      // Either header may be absent, but one that is present must name the bridge.
      if ((host && !namesThisBridge(*host, port)) || (origin && !isOwnOrigin(*origin, port))) {
        return finish(403);
      }
      const auto authorization = request->header("authorization");
      // The whole header value is compared, so the scheme must be spelled exactly "Bearer" with
      // one space after it.
      if (!authorization || !constantTimeEquals(*authorization, "Bearer " + *self->token)) {
        return finish(403);
      }
      if (request->path != "/mcp") return finish(403);
      if (request->method != "POST") return finish(405);
      // The body is measured by Content-Length alone, and a chunked body would mix its framing
      // into the JSON.
      if (request->header("transfer-encoding")) return finish(400);
      const auto length = request->header("content-length");
      if (!length) return finish(400);
      try {
        std::size_t used = 0;
        progress->expected = std::stoll(*length, &used);
        // stoll stops at the first character that is not a digit, so "12abc" gives 12 with used at
        // 2 and is refused here. Text without digits or a number out of range throws and also ends
        // in 400.
        if (used != length->size() || progress->expected < 0) return finish(400);
      } catch (...) {
        return finish(400);
      }
      // Decided from the declared length, before waiting for the rest of the body; exactly
      // 1,048,576 bytes is still accepted.
      if (progress->expected > kMaxBodyBytes) return finish(413);
    }
    // Bytes past the declared length are an error, not a second request. With fewer, the handler
    // returns and the next readyRead continues; a length of 0 goes straight on.
    if (progress->buffer.size() > progress->expected) return finish(400);
    if (progress->buffer.size() < progress->expected) return;
    // Set before the launch, so data arriving while the tool runs does not answer the request
    // again.
    progress->done = true;
    launch(self->answer(QPointer<QTcpSocket>(socket), std::move(progress->buffer)),
           [](std::exception_ptr) {});
  };
  QObject::connect(socket, &QTcpSocket::readyRead, socket, read);
  // Data that arrived before the handler was connected may raise no further readyRead, so it is
  // read now.
  if (socket->bytesAvailable() > 0) read();
}

QCoro::Task<void> AgentToolBridge::State::answer(QPointer<QTcpSocket> socket, QByteArray body) {
  // Keeps the state alive across the co_await, even if the bridge is destroyed meanwhile.
  const auto self = shared_from_this();
  const std::string text = body.toStdString();
  const auto message = text::isValidUtf8(text) ? tryParseJson(text) : std::nullopt;
  if (!message || !message->is_object() || message->value("jsonrpc", Value()) != Value("2.0")) {
    respond(socket, 400);
    co_return;
  }
  // A message without an id is a JSON-RPC notification: it is acknowledged without a body and not
  // dispatched.
  if (!message->contains("id")) {
    respond(socket, 202);
    co_return;
  }
  Value reply;
  // An exception from the tool handler ends here as a 400; a tool that merely reports failure
  // still gets a 200 with isError set.
  try {
    reply = co_await dispatch(*message);
  } catch (...) {
    respond(socket, 400);
    co_return;
  }
  if (!token) co_return;  // disposed while the tool ran
  respond(socket, 200, toJson(reply));
}

// Takes the message by value, so the coroutine owns it while a tool call is suspended. The caller
// has checked that "id" is present, and it is echoed back unchanged.
QCoro::Task<Value> AgentToolBridge::State::dispatch(Value message) {
  const auto self = shared_from_this();
  Value reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
  const Value method = message.value("method", Value());
  if (method == "initialize") {
    reply["result"] = Value{{"protocolVersion", "2025-03-26"},
                            {"capabilities", Value{{"tools", Value::object()}}},
                            {"serverInfo", Value{{"name", "Trevix"}, {"version", "1.0.0"}}}};
  } else if (method == "ping") {
    reply["result"] = Value::object();
  } else if (method == "tools/list") {
    Value list = Value::array();
    for (const auto& tool : tools) {
      list.push_back(Value{{"name", tool.name},
                           {"description", tool.description},
                           {"inputSchema", tool.inputSchema}});
    }
    reply["result"] = Value{{"tools", std::move(list)}};
  } else if (method == "tools/call") {
    const Value params = message.value("params", Value());
    // Stays in place when the name is missing or matches no tool, so the client receives a tool
    // result marked as an error, not a protocol error.
    AgentDynamicToolResult result{false, "Unknown Trevix action."};
    if (params.is_object() && params.contains("name")) {
      const Value& name = params["name"];
      // A name that is not a string is compared by its JSON text, so the number 5 looks for a tool
      // called "5".
      const std::string wanted = name.is_string() ? name.get<std::string>() : name.dump();
      for (const auto& tool : tools) {
        if (tool.name != wanted) continue;
        // Keeps absent arguments distinct from an explicit null.
        std::optional<Value> arguments;
        if (params.contains("arguments")) arguments = params["arguments"];
        result = co_await call(tool.name, std::move(arguments));
        break;
      }
    }
    reply["result"] =
        Value{{"content", Value::array({Value{{"type", "text"}, {"text", result.text}}})},
              {"isError", !result.success}};
  } else {
    // JSON-RPC's error member is "code".
    reply["error"] = Value{{"code", -32601}, {"message", "Unknown method"}};
  }
  co_return reply;
}

AgentToolBridge::AgentToolBridge(Clock& clock, std::vector<AgentDynamicTool> tools,
                                 AgentToolHandler call)
    : m_state(std::make_shared<State>(clock)) {
  m_state->tools = std::move(tools);
  m_state->call = std::move(call);
}

AgentToolBridge::~AgentToolBridge() {
  dispose();
}

std::string AgentToolBridge::start() {
  if (m_state->server) throw AgentStateError("The agent tool bridge is already running.");
  // Held locally until listening succeeds, so a failure leaves the bridge stopped and start() can
  // be called again.
  auto server = std::make_unique<QTcpServer>();
  if (!server->listen(QHostAddress::LocalHost, 0)) {
    throw AgentStateError("The agent tool bridge could not listen on the loopback interface: " +
                          server->errorString().toStdString() + ".");
  }
  m_state->token = base64Encode(secureRandomBytes(32), Base64Alphabet::Url, Base64Padding::Padded);
  const std::weak_ptr<State> weak = m_state;
  QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [weak] {
    if (const auto state = weak.lock()) state->accept();
  });
  // Must come before the configuration is built, because port() reads the server from the state
  // and would otherwise give 0.
  m_state->server = std::move(server);
  const Value configuration{
      {"mcpServers",
       Value{{kServerName,
              Value{{"type", "http"},
                    {"url", "http://127.0.0.1:" + std::to_string(port()) + "/mcp"},
                    {"headers", Value{{"Authorization", "Bearer " + *m_state->token}}}}}}}};
  return toJson(configuration);
}

// May be called repeatedly, as the destructor does after an explicit call: without a server it
// returns early.
void AgentToolBridge::dispose() {
  m_state->token.reset();
  if (!m_state->server) return;
  // Taken out of the state first, so handlers set off by the aborts below find no running server.
  // The accepted sockets are children of the server, which is how findChildren reaches them.
  const std::unique_ptr<QTcpServer> server = std::move(m_state->server);
  server->close();
  for (QTcpSocket* socket : server->findChildren<QTcpSocket*>()) socket->abort();
}

// 0 while the bridge is not running.
std::uint16_t AgentToolBridge::port() const {
  return m_state->server ? m_state->server->serverPort() : 0;
}

}  // namespace trevix
