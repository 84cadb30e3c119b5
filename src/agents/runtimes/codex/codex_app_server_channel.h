#pragma once

// The two ways to reach a Codex app-server: a child process over its standard streams, or a
// WebSocket. A channel reports incoming lines and its end through the handlers it was created
// with, on the event loop, and never after it was shut. Owned by the client that created it.

#include "base/time.h"
#include "platform/process/child_process.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWebSocket;

namespace trevix {

class Clock;
class LineSplitter;

struct CodexChannelHandlers {
  std::function<void(std::string)> line;
  std::function<void(std::string)> errorLine;  // standard error (processes only)
  // The end: the exit or close code when known, the stream's error when there was one.
  std::function<void(std::optional<int>, std::optional<std::string>)> ended;
};

class CodexAppServerChannel {
 public:
  virtual ~CodexAppServerChannel() = default;
  // Throws when the message cannot be written.
  virtual void writeText(const std::string& text) = 0;
  // Terminate and wait: a process gets SIGTERM, 2 s, SIGKILL; a socket is closed and awaited.
  virtual QCoro::Task<void> shut() = 0;
  // Terminate without waiting.
  virtual void abandon() = 0;
};

class CodexStdioChannel final : public CodexAppServerChannel {
 public:
  // A line of standard output longer than `maxLineBytes` ends the channel with an error.
  CodexStdioChannel(Clock& clock, ChildProcessHandle process, CodexChannelHandlers handlers,
                    std::size_t maxLineBytes);
  ~CodexStdioChannel() override;

  void writeText(const std::string& text) override;
  QCoro::Task<void> shut() override;
  void abandon() override;
  ChildProcess* process() const { return m_process.get(); }

 private:
  void checkEnd();

  Clock& m_clock;
  ChildProcessHandle m_process;
  CodexChannelHandlers m_handlers;
  std::unique_ptr<LineSplitter> m_out;
  std::unique_ptr<LineSplitter> m_err;
  bool m_ended = false;
  bool m_silenced = false;
  std::optional<std::string> m_failure;
};

class CodexWebSocketChannel final : public CodexAppServerChannel {
 public:
  // Throws AgentStateError for an address that is neither wss:// nor ws:// on the loopback.
  static void checkAddress(const std::string& url);
  // Connects, bounded by `limit` on the clock; throws on failure.
  static QCoro::Task<std::shared_ptr<CodexWebSocketChannel>> connect(Clock& clock, std::string url,
                                                                     Duration limit,
                                                                     CodexChannelHandlers handlers);
  ~CodexWebSocketChannel() override;

  void writeText(const std::string& text) override;
  QCoro::Task<void> shut() override;
  void abandon() override;

 private:
  CodexWebSocketChannel(Clock& clock, CodexChannelHandlers handlers);
  void end(std::optional<int> code, std::optional<std::string> error);

  Clock& m_clock;
  std::unique_ptr<QWebSocket> m_socket;
  CodexChannelHandlers m_handlers;
  bool m_ended = false;
};

}  // namespace trevix
