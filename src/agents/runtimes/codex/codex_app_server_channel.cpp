/*
 * Carries text lines to and from a Codex app-server over either a child process or a WebSocket,
 * behind one interface. The process channel feeds output bytes to line splitters, which call the
 * handlers, and reports the end once the process is complete. The WebSocket channel is made by
 * connect, which first waits for the socket to open and only then attaches the lasting handlers;
 * there each message counts as one line. In both, m_ended makes sure the end is reported at most
 * once.
 */
#include "agents/runtimes/codex/codex_app_server_channel.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process_waits.h"

#include <QtCore/QUrl>
#include <QtWebSockets/QWebSocket>

#include <csignal>

namespace trevix {

namespace {

// Only these spellings count as loopback; no name is looked up, so another name for the same
// machine is refused.
bool isLoopbackHost(const QString& host) {
  return host == QStringLiteral("localhost") || host == QStringLiteral("127.0.0.1") ||
         host == QStringLiteral("::1") || host == QStringLiteral("[::1]");
}

}  // namespace

CodexStdioChannel::CodexStdioChannel(Clock& clock, ChildProcessHandle process,
                                     CodexChannelHandlers handlers, std::size_t maxLineBytes)
    : m_clock(clock), m_process(std::move(process)), m_handlers(std::move(handlers)) {
  m_out = std::make_unique<LineSplitter>(
      [this](std::string line) {
        // Once an overlong line has set m_failure, later output is dropped, so the client does not
        // act on a stream with a piece missing.
        if (!m_failure && !m_silenced && m_handlers.line) m_handlers.line(std::move(line));
      },
      maxLineBytes,
      [this, maxLineBytes] {
        // Only the first overlong line is recorded. The end is not reported here: the signal makes
        // the process exit, and checkEnd then passes m_failure on.
        if (m_failure) return;
        m_failure = "Codex app-server wrote an output line longer than " +
                    std::to_string(maxLineBytes) + " bytes.";
        // The parent-watch wrapper ends the whole tree on its terminate signal.
        m_process->sendSignal(SIGTERM);
      });
  // With no overflow callback, an overlong line of standard error does not fail the channel.
  m_err = std::make_unique<LineSplitter>(
      [this](std::string line) {
        if (!m_silenced && m_handlers.errorLine) m_handlers.errorLine(std::move(line));
      },
      maxLineBytes);
  ChildProcess* child = m_process.get();
  // The splitters must exist before these connections are made, as the slots use them at once. The
  // slots hold a bare this, which is why the destructor disconnects them.
  QObject::connect(child, &ChildProcess::standardOutputRead, child,
                   [this](const QByteArray& bytes) { m_out->append(bytes); });
  QObject::connect(child, &ChildProcess::standardErrorRead, child,
                   [this](const QByteArray& bytes) { m_err->append(bytes); });
  QObject::connect(child, &ChildProcess::stateChanged, child, [this] { checkEnd(); });
}

CodexStdioChannel::~CodexStdioChannel() {
  m_silenced = true;
  if (m_process) QObject::disconnect(m_process.get(), nullptr, nullptr, nullptr);
}

void CodexStdioChannel::checkEnd() {
  // This runs on every state change, so it waits for isComplete and lets the end through once.
  if (m_ended || !m_process->isComplete()) return;
  m_ended = true;
  // Both splitters are finished before the end is reported, so text they still hold can arrive as
  // a line first.
  m_out->finish();
  m_err->finish();
  if (!m_silenced && m_handlers.ended) m_handlers.ended(m_process->exitCode(), m_failure);
}

void CodexStdioChannel::writeText(const std::string& text) {
  if (m_process->hasExited()) throw AgentConnectionException();
  // The newline ends the message for the reader, so text must not contain one itself.
  QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  bytes.append('\n');
  m_process->writeStandardInput(bytes);
}

// The worst case takes about four seconds, and the second wait's result is ignored, so this can
// return with the process still running. The channel must outlive the task, which reads m_clock
// after it resumes.
QCoro::Task<void> CodexStdioChannel::shut() {
  ChildProcess* process = m_process.get();
  process->sendSignal(SIGTERM);
  if (!co_await waitForProcessExit(m_clock, process, std::chrono::seconds(2))) {
    process->sendSignal(SIGKILL);
    co_await waitForProcessExit(m_clock, process, std::chrono::seconds(2));
  }
}

// No SIGKILL follows here, so a process that ignores SIGTERM keeps running.
void CodexStdioChannel::abandon() {
  m_process->sendSignal(SIGTERM);
}

void CodexWebSocketChannel::checkAddress(const std::string& url) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  // An encrypted address may name any host; plain ws passes only for loopback, so ws on localhost
  // is accepted and ws on another host throws.
  const bool secure = address.isValid() && address.scheme() == QStringLiteral("wss");
  const bool loopback = address.isValid() && address.scheme() == QStringLiteral("ws") &&
                        isLoopbackHost(address.host());
  if (!secure && !loopback) {
    throw AgentStateError("The Codex app-server address must use wss:// unless it is on this Mac.");
  }
}

CodexWebSocketChannel::CodexWebSocketChannel(Clock& clock, CodexChannelHandlers handlers)
    : m_clock(clock), m_socket(std::make_unique<QWebSocket>()), m_handlers(std::move(handlers)) {}

CodexWebSocketChannel::~CodexWebSocketChannel() {
  m_ended = true;
  if (m_socket) {
    // Disconnecting comes before abort, so that closing the socket cannot call slots that hold a
    // pointer to this object.
    QObject::disconnect(m_socket.get(), nullptr, nullptr, nullptr);
    m_socket->abort();
  }
}

QCoro::Task<std::shared_ptr<CodexWebSocketChannel>> CodexWebSocketChannel::connect(
    Clock& clock, std::string url, Duration limit, CodexChannelHandlers handlers) {
  checkAddress(url);
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<CodexWebSocketChannel> channel(
      new CodexWebSocketChannel(clock, std::move(handlers)));
  QWebSocket* socket = channel->m_socket.get();
  // Four outcomes race to settle this: connected, error, disconnected and the timer. The try calls
  // let the first one win and turn the rest into no-ops, such as the disconnect that follows an
  // error.
  Completer<void> opened;
  QObject::connect(socket, &QWebSocket::connected, socket, [opened] { opened.tryComplete(); });
  QObject::connect(
      socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
      [opened, socket] {
        opened.tryCompleteError(std::make_exception_ptr(AgentStateError(
            "Codex app-server WebSocket failed: " + socket->errorString().toStdString())));
      });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [opened] {
    opened.tryCompleteError(
        std::make_exception_ptr(AgentStateError("Codex app-server WebSocket closed.")));
  });
  const auto timer = clock.singleShot(limit, [opened] {
    opened.tryCompleteError(std::make_exception_ptr(
        AgentRequestTimedOut("Codex app-server WebSocket did not connect.")));
  });
  socket->open(QUrl(QString::fromStdString(url)));
  co_await opened.future();
  // The opening slots are done; from here errors and closes go to end instead. Nothing below
  // suspends, so the event loop cannot deliver a message before the new slots are in place.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);

  // A bare pointer is captured because a shared one, held by a slot of the channel's own socket,
  // would keep the channel alive forever. The destructor removes these slots.
  CodexWebSocketChannel* self = channel.get();
  QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [self](const QString& text) {
    if (!self->m_ended && self->m_handlers.line) self->m_handlers.line(text.toStdString());
  });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                   [self](const QByteArray& bytes) {
                     const std::string line = bytes.toStdString();
                     // Strict: a binary message that is not UTF-8 is not a line.
                     if (!text::isValidUtf8(line)) return;
                     if (!self->m_ended && self->m_handlers.line) self->m_handlers.line(line);
                   });
  QObject::connect(
      socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
      [self, socket] { self->end(std::nullopt, socket->errorString().toStdString()); });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [self, socket] {
    const int code = static_cast<int>(socket->closeCode());
    self->end(code, std::nullopt);
  });
  co_return channel;
}

void CodexWebSocketChannel::end(std::optional<int> code, std::optional<std::string> error) {
  // A failing socket can signal both an error and a disconnect; the first is reported, so the
  // client gets either an error text or a close code.
  if (m_ended) return;
  m_ended = true;
  if (m_handlers.ended) m_handlers.ended(code, std::move(error));
}

void CodexWebSocketChannel::writeText(const std::string& text) {
  // The size is counted in bytes and checked first, so an oversized message gets this error even
  // on an ended channel.
  if (static_cast<std::int64_t>(text.size()) > agent_vendor::kCodexWebSocketMessageLimit) {
    throw AgentStateError(
        "The provider request is too large to send. Image attachments must use files on the "
        "connected Mac.");
  }
  if (m_ended) throw AgentConnectionException();
  m_socket->sendTextMessage(QString::fromStdString(text));
}

QCoro::Task<void> CodexWebSocketChannel::shut() {
  // Set before closing, so the close asked for here is not reported through the ended handler.
  m_ended = true;
  QWebSocket* socket = m_socket.get();
  // A socket that is already unconnected would not signal again, and the wait would run its full
  // two seconds.
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  Completer<void> closed;
  // Connected before close is called, so a disconnect signalled during that call is not missed.
  // The timer completes the same wait if the peer does not answer.
  QObject::connect(socket, &QWebSocket::disconnected, socket, [closed] { closed.tryComplete(); });
  const auto timer =
      m_clock.singleShot(std::chrono::seconds(2), [closed] { closed.tryComplete(); });
  socket->close();
  co_await closed.future();
}

void CodexWebSocketChannel::abandon() {
  // As in shut, this keeps the ended handler from being called and stops further lines.
  m_ended = true;
  m_socket->close();
}

}  // namespace trevix
