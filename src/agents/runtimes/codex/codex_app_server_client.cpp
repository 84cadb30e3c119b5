/*
 * Connects to the Codex app-server, through a child process's standard streams or a WebSocket, and
 * matches JSON-RPC answers to waiting requests by id. Outgoing calls pass through send(), which
 * opens the channel when needed and parks a completer in m_pending; incoming lines pass through
 * handleLine(), which completes a request, answers a server request or emits an event.
 * initialize() must succeed before the client counts as connected; after repeated failure a local
 * setup switches to the exec fallback, while a remote one reports the error. Code that drops a
 * channel takes it out of m_channel first, so its late end report is ignored.
 */
#include "agents/runtimes/codex/codex_app_server_client.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "agents/runtimes/agent_model_catalog.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex/codex_app_server_channel.h"
#include "agents/runtimes/codex/codex_image_input.h"
#include "agents/runtimes/codex/codex_process_utilities.h"
#include "agents/runtimes/codex/codex_thread_state.h"
#include "agents/runtimes/codex/codex_token_usage.h"
#include "agents/runtimes/provider_account_key.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <QtCore/QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace {

// An unset variable gives nullopt, while one set to nothing gives an empty string;
// usesRemoteServer() treats both as no server.
std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Serves three message shapes: id and method make a request, a method alone a notification, an id
// alone an answer. The caller adds `params` or `result`.
Value jsonRpc(std::optional<Value> id, std::optional<std::string> method) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  if (id) message["id"] = std::move(*id);
  if (method) message["method"] = std::move(*method);
  return message;
}

// A `turn` object takes precedence over `turnId`, even when it has no id: then the result is
// nullopt and `turnId` is not consulted. Ids that are not strings are kept as their JSON text, so
// 7 becomes "7" and compares equal wherever it is read this way.
std::optional<std::string> turnIdOf(const Value& params) {
  if (const auto turn = params.find("turn"); turn != params.end() && turn->is_object()) {
    const auto id = turn->find("id");
    if (id != turn->end() && !id->is_null()) {
      return id->is_string() ? id->get<std::string>() : id->dump();
    }
    return std::nullopt;
  }
  const auto id = params.find("turnId");
  if (id == params.end() || id->is_null()) return std::nullopt;
  return id->is_string() ? id->get<std::string>() : id->dump();
}

// The attempt in flight in `slot`, or a new one started with `start`; the slot empties when the
// attempt ends, unless the owner is gone by then.
Future<void> joinOrStart(std::optional<Future<void>>& slot, std::weak_ptr<void> owner,
                         const std::function<QCoro::Task<void>()>& start) {
  if (slot) return *slot;
  Future<void> attempt = toFuture(start());
  // The slot is filled before the callback is attached, so that an attempt which has already ended
  // can still empty it. The other order could leave a finished attempt behind for later callers to
  // join.
  slot = attempt;
  attempt.whenDone([owner = std::move(owner), &slot, attempt] {
    // `slot` refers to a member of the owner, so the owner is locked before it is touched. The
    // comparison leaves alone a slot that was emptied or refilled in the meantime, as dispose()
    // does.
    if (owner.lock() && slot == attempt) slot.reset();
  });
  return attempt;
}

}  // namespace

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::create(
    CodexAppServerClientSettings settings) {
  if (!settings.clock || !settings.processes) {
    throw Error("invalid_argument", "A Codex client needs a clock and a process launcher.");
  }
  // Read before `settings` is moved into the constructor below.
  const std::string temporaryFolder = settings.temporaryFolder
                                          ? *settings.temporaryFolder
                                          : std::filesystem::temp_directory_path().string();
  std::shared_ptr<CodexAppServerClient> client(new CodexAppServerClient(std::move(settings)));
  // The fallback is built here and not in the constructor because its callback needs a weak
  // pointer, which exists only once a shared_ptr owns the client.
  CodexExecFallbackSettings fallback;
  fallback.clock = &client->m_clock;
  fallback.processes = &client->m_processes;
  fallback.executable = client->m_executable;
  // A function rather than a value: with no configured environment, the environment is worked out
  // at each call instead of being frozen at creation.
  fallback.environment = [environment = client->m_environment] {
    return environment ? guardedAgentProcessEnvironment(*environment)
                       : guardedAgentProcessEnvironment();
  };
  fallback.temporaryFolder = temporaryFolder;
  fallback.maxOutputLineBytes = client->m_maxOutputLineBytes;
  fallback.imageInput = client->m_imageInput;
  fallback.threads = client->m_threads;
  // Weak, because the client owns the fallback; a strong pointer here would form a cycle and
  // neither would be freed.
  fallback.emit = [weak = std::weak_ptr<CodexAppServerClient>(client)](std::string method,
                                                                       Value params) {
    if (const auto self = weak.lock()) self->emitEvent(std::move(method), std::move(params));
  };
  client->m_fallback = CodexExecFallback::create(std::move(fallback));
  return client;
}

CodexAppServerClient::CodexAppServerClient(CodexAppServerClientSettings settings)
    : m_clock(*settings.clock),
      m_processes(*settings.processes),
      m_executable(settings.executable ? *settings.executable
                                       : CodexProcessUtilities::resolveCodexExecutable()),
      m_remoteServerUrl(settings.remoteServerUrl
                            ? settings.remoteServerUrl
                            : environmentVariable("TREVIX_RIVU_CODEX_APP_SERVER_URL")),
      m_diagnostics(std::move(settings.diagnostics)),
      m_environment(std::move(settings.environment)),
      m_maxOutputLineBytes(settings.maxOutputLineBytes),
      m_usage(std::make_unique<CodexTokenUsage>()),
      m_threads(std::make_shared<CodexThreads>()) {
  // Only `diagnostics` and `environment` were moved out of `settings` above, so the image fields
  // can still be read here.
  auto downloader = settings.imageDownloader;
  if (!downloader) {
    downloader =
        std::make_shared<HttpAgentImageDownloader>(m_clock, agent_vendor::kCodexImageByteLimit);
  }
  m_imageInput = std::make_shared<CodexImageInput>(
      settings.imagePolicy ? *settings.imagePolicy : AgentImageSourcePolicy::fromEnvironment(),
      std::move(downloader));
}

CodexAppServerClient::~CodexAppServerClient() {
  // A destructor cannot await shut(), so a channel that dispose() did not take is abandoned
  // instead.
  if (m_channel) m_channel->abandon();
}

Stream<AgentEvent> CodexAppServerClient::events() const {
  return m_events.stream();
}

bool CodexAppServerClient::usesRemoteServer() const {
  return m_remoteServerUrl && !text::trim(*m_remoteServerUrl).empty();
}

// Tells whether a path on this machine means the same file to the agent. A child process shares
// the disk; a remote server does so only when its host is one of the loopback names below. The
// port plays no part, since host() leaves it out.
bool CodexAppServerClient::sharesLocalFiles() const {
  if (!usesRemoteServer()) return true;
  const QUrl url(QString::fromStdString(text::trim(*m_remoteServerUrl)));
  if (!url.isValid()) return false;
  const QString host = url.host();
  return host == QStringLiteral("localhost") || host == QStringLiteral("127.0.0.1") ||
         host == QStringLiteral("::1") || host == QStringLiteral("[::1]");
}

// An open channel is not enough: the handshake must have finished too. The fallback has no
// channel, so it stands in for the transport here.
bool CodexAppServerClient::isConnected() const {
  return m_initialized && (m_execFallback || hasTransport());
}

ProcessEnvironment CodexAppServerClient::agentEnvironment() const {
  return m_environment ? guardedAgentProcessEnvironment(*m_environment)
                       : guardedAgentProcessEnvironment();
}

void CodexAppServerClient::writeDiagnostic(const std::string& line) const {
  if (m_diagnostics) {
    m_diagnostics(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void CodexAppServerClient::emitEvent(std::string method, Value params) {
  // Events raised after dispose() has closed the stream are dropped.
  if (m_events.isClosed()) return;
  // Listeners can look up keys without a type check, because anything but an object is replaced by
  // an empty one.
  if (!params.is_object()) params = Value::object();
  m_events.add(AgentEvent{std::move(method), std::move(params)});
}

// ---- transport -------------------------------------------------------------------------------

// Outside the coroutine on purpose: GCC 12 miscompiles an aggregate of lambdas built in one.
CodexChannelHandlers channelHandlers(std::weak_ptr<CodexAppServerClient> weak,
                                     std::shared_ptr<const CodexAppServerChannel*> token) {
  // The handlers are needed to build the channel, so they cannot hold its address yet. They share
  // `token`, which startChannel() fills afterwards; an end reported before that carries null, and
  // channelEnded() ignores it.
  CodexChannelHandlers handlers;
  handlers.line = [weak](std::string line) {
    if (const auto self = weak.lock(); self && !self->isDisposed()) self->handleLine(line);
  };
  handlers.errorLine = [weak](std::string line) {
    const auto self = weak.lock();
    if (!self || self->isDisposed()) return;
    Value params = Value::object();
    params["body"] = std::move(line);
    self->emitEvent(agent_event::kStderr, std::move(params));
  };
  handlers.ended = [weak, token](std::optional<int> code, std::optional<std::string> error) {
    if (const auto self = weak.lock()) self->channelEnded(*token, code, std::move(error));
  };
  return handlers;
}

QCoro::Task<void> CodexAppServerClient::start() {
  // With the fallback active this returns without a channel, so callers must still check m_channel
  // afterwards.
  if (m_channel || m_execFallback) co_return;
  // Callers that arrive while a channel is opening wait for the same attempt; otherwise two
  // requests sent together could start two processes.
  const Future<void> attempt =
      joinOrStart(m_startInFlight, weak_from_this(), [this] { return startChannel(); });
  co_await attempt;
}

QCoro::Task<void> CodexAppServerClient::startChannel() {
  const auto guard = weakGuard(this);
  auto token = std::make_shared<const CodexAppServerChannel*>(nullptr);
  CodexChannelHandlers handlers = channelHandlers(weak_from_this(), token);
  std::shared_ptr<CodexAppServerChannel> channel;
  if (usesRemoteServer()) {
    channel = co_await CodexWebSocketChannel::connect(m_clock, text::trim(*m_remoteServerUrl),
                                                      kRequestTimeout, std::move(handlers));
  } else {
    RivuParentWatchedProcess::StartOptions options;
    options.environment = agentEnvironment();
    std::vector<std::string> arguments{"app-server", "--stdio"};
    ChildProcessHandle process =
        co_await m_processes.start(m_executable, std::move(arguments), std::move(options));
    channel = std::make_shared<CodexStdioChannel>(m_clock, std::move(process), std::move(handlers),
                                                  m_maxOutputLineBytes);
  }
  // The client may have gone while the connection or process was starting. Nobody would own the
  // new channel then, so it is abandoned before any member is touched.
  if (!guard.lock()) {
    channel->abandon();
    co_return;
  }
  *token = channel.get();
  // The move comes after the token has taken the raw pointer, because `channel` is null from here
  // on. channelEnded() compares that pointer with m_channel.
  m_channel = std::move(channel);
}

void CodexAppServerClient::writeMessage(const Value& message) {
  if (!m_channel) throw AgentConnectionException();
  m_channel->writeText(toJson(message));
}

// Registers a completer under a fresh id, writes the request and waits up to kRequestTimeout. It
// fails with the server's error, with the transport's error through failPending(), or with a
// timeout. The result is an object in each successful case, since handleLine() replaces anything
// else.
QCoro::Task<Value> CodexAppServerClient::send(std::string method, Value params) {
  const auto guard = weakGuard(this);
  if (m_execFallback) throw AgentStateError("Codex app-server is unavailable.");
  co_await start();
  guard.check();
  // Incremented before use, so the first request has id 1. The counter is not reset with the
  // channel, so a new process never sees an id reused from the old one.
  const std::int64_t id = ++m_nextRequestId;
  Completer<Value> answer;
  // Registered before the write, so the answer finds its entry however soon it comes.
  m_pending.emplace(id, answer);
  Value message = jsonRpc(Value(id), method);
  message["params"] = std::move(params);
  // start() may return without a channel, or the channel may have ended before this coroutine
  // resumed. The entry is removed, since no answer can arrive for a request that was never sent.
  if (!m_channel) {
    m_pending.erase(id);
    throw AgentConnectionException("Codex exited before " + method + " was sent.");
  }
  try {
    writeMessage(message);
  } catch (...) {
    m_pending.erase(id);
    throw;
  }
  try {
    // Only the timeout is handled below; errors set on the completer pass straight to the caller.
    Value result = co_await withTimeout(m_clock, kRequestTimeout, answer.future());
    co_return result;
  } catch (const TimedOut&) {
    // With the entry gone, an answer that comes late matches nothing in handleLine() and is
    // dropped.
    if (const auto self = guard.lock()) self->m_pending.erase(id);
  }
  throw AgentRequestTimedOut("Codex app-server did not answer " + method + ".");
}

void CodexAppServerClient::failPending(const std::exception_ptr& error) {
  // The map is taken out before the loop, so a waiter that resumes and sends again adds to
  // m_pending and not to the map being walked. clear() is there because a moved-from map has no
  // guaranteed content.
  auto pending = std::move(m_pending);
  m_pending.clear();
  for (auto& [id, completer] : pending) completer.tryCompleteError(error);
}

// Sorts one line by shape: text that is not JSON becomes a stdout event, a message without a
// method is an answer, and one with a method is a server request or a notification.
void CodexAppServerClient::handleLine(const std::string& line) {
  const auto decoded = tryParseJson(line);
  if (!decoded) {
    Value params = Value::object();
    params["body"] = line;
    emitEvent(agent_event::kStdout, std::move(params));
    return;
  }
  if (!decoded->is_object()) return;
  const Value& message = *decoded;
  const auto method = message.find("method");
  const bool hasMethod = method != message.end() && method->is_string();
  const auto id = message.find("id");
  if (!hasMethod) {
    // Ids sent by this client are integers, so any other kind cannot match a pending request.
    if (id == message.end() || !id->is_number_integer()) return;
    const auto pending = m_pending.find(id->get<std::int64_t>());
    if (pending == m_pending.end()) return;
    // The completer is copied and its entry erased before completion, so code resumed by the
    // answer no longer finds the request pending.
    Completer<Value> completer = pending->second;
    m_pending.erase(pending);
    const auto error = message.find("error");
    // An explicit null `error` counts as success.
    if (error != message.end() && !error->is_null()) {
      const std::string errorText = error->is_string() ? error->get<std::string>() : error->dump();
      completer.tryCompleteError(
          std::make_exception_ptr(AgentStateError("Codex app-server: " + errorText)));
      return;
    }
    const auto result = message.find("result");
    // A missing result, or one that is not an object, becomes {}, so that callers of send() can
    // look up keys directly.
    completer.tryComplete(result != message.end() && result->is_object() ? *result
                                                                         : Value::object());
    return;
  }
  const std::string name = method->get<std::string>();
  const auto paramsIt = message.find("params");
  Value params = paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : Value::object();
  if (id != message.end()) {
    if (name == "item/tool/call" && paramsIt != message.end() && paramsIt->is_object()) {
      handleDynamicToolCall(std::move(params), *id);
      return;
    }
    // Returns false for methods that are not approvals, and those go on to the notification path.
    if (handleApprovalRequest(name, params, *id)) return;
  }
  handleNotification(name, std::move(params));
}

// Updates the per-thread turn state and the usage record first, then emits the event, so a
// listener that looks at the client sees the state after the change. Messages without a thread id
// and a turn id skip the bookkeeping but are still emitted.
void CodexAppServerClient::handleNotification(const std::string& method, Value params) {
  const auto thread = params.find("threadId");
  const auto turn = turnIdOf(params);
  if (thread != params.end() && thread->is_string() && turn) {
    const std::string threadId = thread->get<std::string>();
    CodexThreadState& thread = (*m_threads)[threadId];
    if (method == agent_event::kTurnStarted) {
      thread.activeTurn = *turn;
      m_usage->turnStarted(threadId, *turn);
    } else if (method == agent_event::kTurnCompleted) {
      thread.lastCompletedTurn = *turn;
      // The turn's record says which model ran, when the app-server's does not.
      if (const auto record = params.find("turn");
          record != params.end() && record->is_object() && !record->contains("model") &&
          thread.activeTurn == *turn && thread.activeTurnModel) {
        (*record)["model"] = *thread.activeTurnModel;
      }
      const auto turnMap = params.find("turn");
      if (turnMap != params.end() && turnMap->is_object() &&
          turnMap->value("status", Value()).is_string() &&
          turnMap->value("status", Value()).get<std::string>() == agent_turn_status::kCompleted) {
        // The final usage is asked for before turnEnded() below, and its event goes out ahead of
        // the completion event, so a listener has the totals when the turn ends. Only turns with a
        // completed status get it.
        if (auto final = m_usage->finalUsage(threadId, *turn)) {
          emitEvent(agent_event::kTokenUsageUpdated, std::move(*final));
        }
      }
      m_usage->turnEnded(threadId, *turn);
      // Only the turn that is still active is cleared. If t2 has started when the completion of t1
      // arrives, t2 stays active.
      if (thread.activeTurn == *turn) thread.activeTurn.reset();
    }
  }
  // Usage reported by the server is normalized on its way out; the final usage above goes directly
  // to emitEvent() and does not pass here.
  if (method == agent_event::kTokenUsageUpdated) params = m_usage->normalized(params);
  emitEvent(method, std::move(params));
}

void CodexAppServerClient::channelEnded(const CodexAppServerChannel* channel,
                                        std::optional<int> code, std::optional<std::string> error) {
  // Accepts the end of the current channel only. resetTransport(), activateExecFallback() and
  // dispose() empty m_channel before closing, so an end they cause emits no exit event and cannot
  // disturb a newer channel.
  if (!channel || channel != m_channel.get() || m_disposed) return;
  // The channel is still on the stack: release it after this event.
  post([ended = std::move(m_channel)] {});
  // With m_channel already empty, the next initialize() opens a new channel and repeats the
  // handshake.
  m_initialized = false;
  // The list belongs to the server that just ended; the next one is asked again.
  m_liveModels.reset();
  m_threads->clearActiveTurns();
  Value params = Value::object();
  if (usesRemoteServer()) {
    std::string reason = error ? *error
                               : "Codex app-server WebSocket closed" +
                                     (code ? " with code " + std::to_string(*code) : "") + ".";
    failPending(std::make_exception_ptr(AgentConnectionException(reason)));
    if (code) params["exitRivu"] = *code;
    if (error) params["error"] = *error;
  } else {
    // With code 1 and no error the text is "Codex exited with code 1."; with neither it says
    // "unknown". Waiting requests fail before the exit event is emitted.
    failPending(std::make_exception_ptr(AgentConnectionException(
        error ? *error
              : "Codex exited with code " +
                    (code ? std::to_string(*code) : std::string("unknown")) + ".")));
    if (code) params["exitRivu"] = *code;
    if (error) params["error"] = *error;
  }
  emitEvent(agent_event::kProcessExited, std::move(params));
}

QCoro::Task<void> CodexAppServerClient::initialize() {
  if (m_initialized || m_execFallback) co_return;
  // Concurrent callers share one run, so the handshake is not sent twice on the same channel.
  const Future<void> attempt =
      joinOrStart(m_initializeInFlight, weak_from_this(), [this] { return runInitialize(); });
  co_await attempt;
}

// Tries the handshake kInitializeAttempts times, each on a new channel, then decides between
// failing and the exec fallback. `last` keeps the latest failure for the messages.
QCoro::Task<void> CodexAppServerClient::runInitialize() {
  const auto guard = weakGuard(this);
  std::exception_ptr last;
  for (int attempt = 1; attempt <= kInitializeAttempts; ++attempt) {
    if (attempt > 1) {
      // The pause grows with each attempt: none before the first, 250 ms before the second, 500 ms
      // before the third.
      co_await m_clock.sleep(std::chrono::milliseconds(250) * (attempt - 1));
      guard.check();
    }
    try {
      Value params = Value::object();
      params["clientInfo"] = Value::object();
      params["clientInfo"]["name"] = agent_vendor::kCodexClientName;
      params["clientInfo"]["title"] = agent_vendor::kCodexClientTitle;
      params["clientInfo"]["version"] = agent_vendor::kCodexClientVersion;
      params["capabilities"] = Value::object();
      params["capabilities"]["experimentalApi"] = true;
      // send() opens the channel itself through start(), so failures to launch or connect are
      // caught and retried here as well.
      co_await send("initialize", std::move(params));
      guard.check();
      // The answer may have arrived and the channel ended before this coroutine resumed.
      if (!hasTransport()) {
        throw AgentStateError("Codex app-server exited during initialization.");
      }
      // A notification, so it has no id and no answer is awaited. m_initialized is set only once
      // it is written; a failed write counts as a failed attempt.
      Value initialized = jsonRpc(std::nullopt, std::string("initialized"));
      initialized["params"] = Value::object();
      writeMessage(initialized);
      m_initialized = true;
      co_return;
    } catch (const OwnerDisposed&) {
      // When the client is gone there is nothing to retry for, and the handler below would go on
      // to use its members.
      throw;
    } catch (...) {
      last = std::current_exception();
    }
    guard.check();
    writeDiagnostic("Trevix Rivu Codex app-server initialization attempt " +
                    std::to_string(attempt) + " failed: " + agentErrorText(last));
    // Without this, start() would find the old channel still in place and the next attempt would
    // reuse it.
    co_await resetTransport(last);
    guard.check();
  }
  // A remote server has no local substitute: running the tool here would work on another machine
  // than the one configured.
  if (usesRemoteServer()) throw AgentConnectionException(agentErrorText(last));
  // `codex exec` is the same tool: one that does not run at all has nothing to fall back on, and
  // stays unavailable rather than connected.
  const bool runs = co_await executableRuns();
  guard.check();
  if (!runs) {
    const std::string missing = "Codex is unavailable at " + m_executable + ": " +
                                agentErrorText(last) +
                                " Install it or set TREVIX_RIVU_CODEX_EXECUTABLE.";
    writeDiagnostic("Trevix Rivu " + missing);
    throw AgentConnectionException(missing);
  }
  activateExecFallback(last);
  // Together with m_execFallback this makes isConnected() true without a channel.
  m_initialized = true;
}

QCoro::Task<void> CodexAppServerClient::resetTransport(std::exception_ptr error) {
  // Taken out of m_channel before shut() is awaited, so the end it causes is ignored by
  // channelEnded() and a retry does not look like a process exit to listeners.
  std::shared_ptr<CodexAppServerChannel> channel = std::move(m_channel);
  m_channel.reset();
  m_liveModels.reset();
  // Fails requests from other callers too, as their answers could only have come through this
  // channel.
  failPending(error);
  if (channel) co_await channel->shut();
}

void CodexAppServerClient::activateExecFallback(std::exception_ptr error) {
  // Set first, so a waiter resumed by failPending() below that sends again is refused instead of
  // opening a channel.
  m_execFallback = true;
  // The retries left m_channel empty, but a request sent while executableRuns() was awaited may
  // have opened one again.
  if (auto channel = std::move(m_channel)) {
    channel->abandon();
    // Keeps the channel alive until the event loop runs this, in case one of its own callbacks is
    // on the stack.
    post([channel] {});
  }
  m_channel.reset();
  const std::string errorText = agentErrorText(error);
  writeDiagnostic("Trevix Rivu Codex app-server unavailable; using codex exec: " + errorText);
  failPending(error);
  Value params = Value::object();
  params["body"] = "Codex app-server unavailable; using codex exec --json.";
  params["error"] = errorText;
  emitEvent(agent_event::kTransportFallback, std::move(params));
}

// ---- status ----------------------------------------------------------------------------------

QCoro::Task<bool> CodexAppServerClient::executableRuns() {
  // Runs the tool with `--version` and reports whether it ended in time with exit code 0. A failed
  // launch gives false, while a client that is gone makes guard.check() throw.
  const auto guard = weakGuard(this);
  ChildProcessHandle process;
  try {
    RivuParentWatchedProcess::StartOptions options;
    options.environment = agentEnvironment();
    std::vector<std::string> arguments{"--version"};
    process = co_await m_processes.start(m_executable, std::move(arguments), std::move(options));
  } catch (...) {
    co_return false;
  }
  guard.check();
  // Closed so that a tool which reads its input sees the end of it instead of waiting.
  process->closeStandardInput();
  // The raw pointer stays valid because `process` lives in this coroutine's frame until it
  // returns.
  ChildProcess* child = process.get();
  const bool completed = co_await waitForProcessCompletion(m_clock, child, kVersionProbeTimeout);
  const bool runs = completed && child->exitCode() == 0;
  // Reached when the wait ran out; the process is stopped with its children so that a probe leaves
  // nothing running.
  if (!child->hasExited()) {
    try {
      co_await m_processes.terminateTree(child);
    } catch (...) {
      // A version probe that will not end is reported as not running; nothing more to do.
    }
  }
  co_return runs;
}

// Has side effects: a client that is not connected goes through initialize(), which may start a
// process or switch to the fallback. Each failure is turned into an unavailable status, so callers
// need not catch.
QCoro::Task<AgentBackendStatus> CodexAppServerClient::probeStatus() {
  const auto guard = weakGuard(this);
  try {
    if (!isConnected()) {
      co_await initialize();
      guard.check();
    }
    if (!isConnected()) co_return AgentBackendStatus::unavailable("codex");
    // The fallback is also where a missing tool ends up: only a tool that runs is ready.
    if (m_execFallback && !co_await executableRuns()) {
      co_return AgentBackendStatus::unavailable("codex");
    }
    co_return AgentBackendStatus::ready("codex");
  } catch (...) {
    co_return AgentBackendStatus::unavailable("codex");
  }
}

// Nothing is installed here: this, signIn() and waitForSignIn() only report the current status
// through probeStatus().
QCoro::Task<AgentBackendStatus> CodexAppServerClient::install() {
  co_return co_await probeStatus();
}
QCoro::Task<AgentBackendStatus> CodexAppServerClient::signIn() {
  co_return co_await probeStatus();
}
QCoro::Task<AgentBackendStatus> CodexAppServerClient::waitForSignIn() {
  co_return co_await probeStatus();
}
QCoro::Task<void> CodexAppServerClient::cancelSignIn() {
  co_return;
}

// ---- disposal --------------------------------------------------------------------------------

QCoro::Task<void> CodexAppServerClient::dispose() {
  if (m_disposed) co_return;
  // Set before anything else, so line and end callbacks that arrive during disposal are ignored. A
  // second call returns at once and does not wait for the first to finish.
  m_disposed = true;
  // Held across the awaits below on purpose: disposal finishes even when the owner lets go.
  const auto self = shared_from_this();
  failPending(std::make_exception_ptr(AgentStateError("Codex app-server closed.")));
  // The channel is taken out so that all members reach their final state before the one await at
  // the end; code that runs during the shutdown finds no transport.
  std::shared_ptr<CodexAppServerChannel> channel = std::move(m_channel);
  m_channel.reset();
  m_fallback->dispose();
  m_threads->clearTurns();
  m_startInFlight.reset();
  m_initializeInFlight.reset();
  m_initialized = false;
  m_events.close();
  if (channel) co_await channel->shut();
}

// ---- tool calls and approvals -----------------------------------------------------------------

void CodexAppServerClient::answer(const Value& requestId, Value result) {
  // The id is sent back exactly as received, whether number or string, since the server matches on
  // it.
  Value message = jsonRpc(requestId, std::nullopt);
  message["result"] = std::move(result);
  try {
    writeMessage(message);
  } catch (...) {
    // The transport is gone; the server that asked is gone with it.
  }
}

// Answers a tool call from the server. Refusals are decided here, against the thread state at the
// time of the call; the handler itself runs in a launched coroutine, so a slow tool does not hold
// up the reading of further lines.
void CodexAppServerClient::handleDynamicToolCall(Value params, Value requestId) {
  // The type is checked before the typed read, so a value that is not a string becomes an empty
  // id.
  const std::string threadId = params.value("threadId", Value("")).is_string()
                                   ? params.value("threadId", std::string())
                                   : std::string();
  std::optional<std::string> turnId;
  if (const auto turn = params.find("turnId"); turn != params.end() && !turn->is_null()) {
    turnId = turn->is_string() ? turn->get<std::string>() : turn->dump();
  }
  const std::string tool =
      params.value("tool", Value("")).is_string() ? params.value("tool", std::string()) : "";
  std::optional<AgentDynamicToolResult> immediate;
  const CodexThreadState* thread = m_threads->find(threadId);
  // Once a turn has been superseded, a call must name the active turn. With t1 superseded and t2
  // active, a call from t2 passes, while t1, t3 or a call without a turn id is refused. With none
  // superseded, the turn is not checked.
  if (thread && thread->supersededTurn) {
    const bool current =
        turnId && *turnId != *thread->supersededTurn && thread->activeTurn == *turnId;
    if (!current) {
      immediate = AgentDynamicToolResult{
          false, "This provider response was superseded by a newer user instruction."};
    }
  }
  // A copy, so the running tool does not depend on the thread state staying in place.
  const AgentToolHandler handler = thread ? thread->toolHandler : AgentToolHandler();
  if (!immediate && (!handler || tool.empty())) {
    immediate = AgentDynamicToolResult{
        false, "Trevix Rivu did not register this database tool for the thread."};
  }
  // Keeps missing arguments apart from arguments that are null.
  std::optional<Value> arguments;
  if (const auto found = params.find("arguments"); found != params.end()) arguments = *found;
  // The client is held weakly, so a long tool call does not keep it alive. Captures of a coroutine
  // lambda live in the closure, not in the coroutine's frame: called as a local here, they would
  // dangle at the first suspension after this method returns.
  auto work = [weak = weak_from_this(), immediate, handler, tool, arguments,
               requestId]() -> QCoro::Task<void> {
    AgentDynamicToolResult result;
    if (immediate) {
      result = *immediate;
    } else {
      try {
        result = co_await handler(tool, arguments);
      } catch (...) {
        // A tool that throws still produces an answer, with success false and the error as its
        // text, so the server is not left waiting.
        result = AgentDynamicToolResult{false, agentErrorText(std::current_exception())};
      }
    }
    // Locked only after the handler has finished, since the client may have been disposed or
    // released meanwhile.
    const auto self = weak.lock();
    if (!self || self->m_disposed) co_return;
    Value item = Value::object();
    item["type"] = "inputText";
    item["text"] = result.text;
    Value answerResult = Value::object();
    answerResult["contentItems"] = Value::array({item});
    answerResult["success"] = result.success;
    self->answer(requestId, std::move(answerResult));
  };
  launch(std::move(work), "answer a Codex tool call");
}

// Decides without asking the user: the sandbox recorded for the thread settles it. Returns true
// once the request has been answered, which stops handleLine() from emitting it as a notification.
bool CodexAppServerClient::handleApprovalRequest(const std::string& method, const Value& params,
                                                 const Value& requestId) {
  const bool command = method == "item/commandExecution/requestApproval" ||
                       method == "item/fileChange/requestApproval";
  const bool permissions = method == "item/permissions/requestApproval";
  if (!command && !permissions) return false;
  // Refusal is the default: a missing thread id, an unknown thread or any other sandbox leaves
  // this false.
  bool fullAccess = false;
  if (const auto id = params.find("threadId"); id != params.end() && id->is_string()) {
    const CodexThreadState* thread = m_threads->find(id->get<std::string>());
    fullAccess = thread && thread->sandbox == agent_sandbox::kDangerFullAccess;
  }
  Value result = Value::object();
  if (command) {
    result["decision"] = fullAccess ? "acceptForSession" : "decline";
  } else if (fullAccess) {
    const auto granted = params.find("permissions");
    // Grants exactly what was asked for, for the whole session.
    result["permissions"] = granted != params.end() ? *granted : Value::object();
    result["scope"] = "session";
  } else {
    // This request has no decision field, so a refusal is an empty set of permissions.
    result["permissions"] = Value::object();
    result["scope"] = "turn";
  }
  answer(requestId, std::move(result));
  return true;
}

// ---- account ---------------------------------------------------------------------------------

QCoro::Task<Value> CodexAppServerClient::readAccountRateLimits() {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  // With the fallback active there is no server to ask; the empty object has no `accountKey` at
  // all, unlike the null set below when no key can be made.
  if (m_execFallback) co_return Value::object();
  Value accountRequest = Value::object();
  accountRequest["refreshToken"] = false;
  const Value accountAnswer = co_await send("account/read", std::move(accountRequest));
  guard.check();
  Value limits = co_await send("account/rateLimits/read", Value::object());
  const Value account = accountAnswer.value("account", Value());
  const Value email = account.is_object() ? account.value("email", Value()) : Value();
  const auto key = ProviderAccountKey::fromEmail("codex", email);
  // Added to the server's own answer, so limits can be told apart by account. No guard check is
  // needed after the last await, because no member is used from there on.
  limits["accountKey"] = key ? Value(*key) : Value();
  co_return limits;
}

QCoro::Task<std::vector<Value>> CodexAppServerClient::listModels() {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  std::vector<Value> models;
  if (m_execFallback) co_return models;
  Value params = Value::object();
  // Follows `nextCursor` from page to page; a cursor that is missing, empty or not a string ends
  // the loop.
  while (true) {
    const Value page = co_await send("model/list", params);
    guard.check();
    if (const auto data = page.find("data"); data != page.end() && data->is_array()) {
      for (const auto& entry : *data) {
        if (entry.is_object()) models.push_back(entry);
      }
    }
    const auto next = page.find("nextCursor");
    if (next == page.end() || !next->is_string() || next->get<std::string>().empty()) break;
    params = Value::object();
    params["cursor"] = next->get<std::string>();
  }
  std::vector<RivuModelOption> options;
  for (const auto& model : models) {
    try {
      options.push_back(RivuModelOption::fromMap(model));
    } catch (const Error&) {
      // A model the catalog cannot read is one nobody can ask for.
    }
  }
  // Stored only after all pages were read, so a failure midway leaves the earlier value. The
  // caller gets the raw entries, the cache just the readable ones: of five models with one
  // unreadable, five are returned and four kept.
  m_liveModels = std::move(options);
  co_return models;
}

QCoro::Task<std::vector<RivuModelOption>> CodexAppServerClient::liveModels() {
  const auto guard = weakGuard(this);
  // An empty optional means not asked yet, an empty list means asked with nothing to offer; only
  // the first leads to a request.
  if (!m_liveModels && !m_execFallback) {
    try {
      // The return value is not needed: listModels() fills m_liveModels as it finishes.
      co_await listModels();
    } catch (const OwnerDisposed&) {
      throw;
    } catch (const AgentStateError&) {
      // The app-server answered that it cannot list its models: ask it no more.
      if (const auto self = guard.lock()) self->m_liveModels.emplace();
    } catch (...) {
      // The transport failed; the next process is asked again.
    }
    guard.check();
  }
  // With the fallback active or after a transport failure there is no list, and the caller gets an
  // empty one.
  co_return m_liveModels.value_or(std::vector<RivuModelOption>());
}

}  // namespace trevix
