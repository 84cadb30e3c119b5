/*
 * Turns the build tool's output lines into session state and writes messages back as one-object
 * JSON lists. A start event stores the app's identifier, a started event completes the startup
 * wait and a stop event fails it. A message with an identifier but no method is an answer, matched
 * against the session's pending table, where a restart request left its completer before it was
 * sent. The restart then waits for that completer, a stop of the instance or the time limit,
 * whichever comes first.
 */
#include "preview/web/app_web_machine_protocol_p.h"

#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/log.h"
#include "preview/web/web_runtime_core_p.h"
#include "preview/web/web_runtime_diagnostics.h"
#include "preview/web/web_runtime_waits_p.h"

#include <QtCore/QByteArray>

#include <exception>

namespace trevix::internal {

namespace {

// The one object of a protocol line, or none for a line that is not a message.
std::optional<Value> machineMessage(const std::string& line) {
  std::optional<Value> parsed = tryParseJson(line);
  // The tool's ordinary output is mixed in with its messages and is dropped here:
  // [{"event":"app.started"}] is a message, the same object without the list isn't, nor is a list
  // of two.
  if (!parsed || !parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object()) {
    return std::nullopt;
  }
  return (*parsed)[0];
}

void writeMessage(WebRuntimeSession& session, const Value& message) {
  // The newline ends the message, since the protocol carries one list per line.
  const std::string line = toJson(Value::array({message})) + "\n";
  session.process->writeStandardInput(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
}

// Makes the key of the pending table. A string stands as it is and other values are written as
// JSON, so the number 7 and the text "7" find the same entry.
std::string identifierText(const Value& id) {
  return id.is_string() ? id.get<std::string>() : toJson(id);
}

std::string valueText(const Value& value) {
  return value.is_string() ? value.get<std::string>() : toJson(value);
}

// Does nothing without a startup wait or once it is settled, so an app.stop after a successful
// start neither becomes a startup failure nor writes the transcript to the log.
void failStartup(WebRuntimeCore& core, WebRuntimeSession& session) {
  if (!session.appStartedCompleter || session.appStartedCompleter->isCompleted()) return;
  session.appStartedCompleter->tryCompleteError(
      std::make_exception_ptr(AppWebMachineProtocol::startupException(core, session)));
}

// The caller must have checked that the message has an identifier. An answer without an entry,
// such as one that comes after its request timed out, is ignored.
void settleAnswer(WebRuntimeSession& session, const Value& message) {
  const auto found = session.appPendingResponses.find(identifierText(message["id"]));
  if (found == session.appPendingResponses.end()) return;
  // Copied out before the erase, which invalidates `found`. With the entry gone, a second answer
  // to the same request finds nothing.
  const Completer<Value> pending = found->second;
  session.appPendingResponses.erase(found);
  if (pending.isCompleted()) return;
  // An "error" of null counts as success. The waiting request receives the whole message, not just
  // its result.
  const auto error = message.find("error");
  if (error == message.end() || error->is_null()) {
    pending.tryComplete(message);
    return;
  }
  pending.tryCompleteError(std::make_exception_ptr(
      RuntimeAdapterException("flutter_web_machine_command_failed", valueText(*error))));
}

}  // namespace

void AppWebMachineProtocol::handleLine(WebRuntimeCore& core, WebRuntimeSession& session,
                                       const std::string& line) {
  const std::optional<Value> message = machineMessage(line);
  if (!message) return;
  const auto paramsEntry = message->find("params");
  const Value params =
      paramsEntry != message->end() && paramsEntry->is_object() ? *paramsEntry : Value::object();
  const auto event = message->find("event");
  const std::string eventName = event != message->end() && event->is_string() ? event->get<std::string>() : "";
  if (eventName == "app.start") {
    // The identifier is stored only when it is a non-empty text and the core confirms this session
    // for its instance, so a late line from a replaced run changes nothing.
    const auto appId = params.find("appId");
    if (appId != params.end() && appId->is_string() && !appId->get<std::string>().empty() &&
        core.holds(session.handle.instanceId, &session)) {
      session.appId = appId->get<std::string>();
    }
    return;
  }
  if (eventName == "app.started") {
    if (session.appStartedCompleter) session.appStartedCompleter->tryComplete();
    return;
  }
  if (eventName == "app.stop") {
    failStartup(core, session);
    return;
  }
  const auto id = message->find("id");
  const auto method = message->find("method");
  const bool hasId = id != message->end() && !id->is_null();
  const bool hasMethod = method != message->end() && !method->is_null();
  // A null identifier or method counts as absent. Once this branch is passed, an identifier
  // implies a method, which is why the next condition may dereference `method`. Requests other
  // than app.exposeUrl get no answer.
  if (hasId && !hasMethod) {
    settleAnswer(session, *message);
  } else if (hasId && *method == "app.exposeUrl") {
    Value answer = Value::object();
    answer["id"] = *id;
    answer["result"] = Value{{"url", exposedUrl(session, params)}};
    writeMessage(session, answer);
  }
}

std::string AppWebMachineProtocol::exposedUrl(const WebRuntimeSession& session,
                                              const Value& params) {
  if (session.publicUri) return *session.publicUri;
  const auto proposed = params.find("url");
  if (proposed != params.end() && proposed->is_string()) return proposed->get<std::string>();
  // The runtime's address may still be empty when the tool asks; the local address worked out from
  // the surface is then the last resort.
  if (!session.runtimeUri.empty()) return session.runtimeUri;
  return WebRuntimeLaunchSettings::resolveLocalUri(session.context.surface);
}

RuntimeAdapterException AppWebMachineProtocol::startupException(WebRuntimeCore& core,
                                                                const WebRuntimeSession& session) {
  const std::vector<std::string> output = session.outputLinesSoFar();
  if (core.services.log) {
    core.services.log->write("Trevix Rivu Preview " + session.context.surface.id + " failed at " +
                                 session.context.instance.sourceRevision + ":",
                             WebRuntimeDiagnostics::transcript(output),
                             "web Preview startup failure");
  }
  return RuntimeAdapterException(WebRuntimeDiagnostics::compilationFailed(output)
                                     ? "flutter_web_compile_failed"
                                     : "flutter_web_process_exited",
                                 WebRuntimeDiagnostics::failure(output));
}

QCoro::Task<Value> AppWebMachineProtocol::requestRestart(std::shared_ptr<WebRuntimeCore> core,
                                                         std::shared_ptr<WebRuntimeSession> session,
                                                         Duration limit) {
  // The identifier is the current time in microseconds, so two restarts would share a table entry
  // only if asked for within the same microsecond.
  const std::string id =
      "trevix-reload-" + std::to_string(core->clock.now().microsecondsSinceEpoch());
  Completer<Value> answer;
  // Registered before the request is written, so that even an immediate answer finds its
  // completer.
  session->appPendingResponses[id] = answer;
  Value request = Value::object();
  request["id"] = id;
  request["method"] = "app.restart";
  // The identifier is sent as an empty text if app.start hasn't been seen yet. A release build
  // asks for a full restart, other builds for a hot reload.
  request["params"] = Value{{"appId", session->appId.value_or("")},
                            {"fullRestart", session->releaseBuild},
                            {"pause", false},
                            {"reason", "Trevix Rivu preview source update"},
                            {"debounce", false}};
  writeMessage(*session, request);

  const CancellationSource stopped = followStop(core->stopSignal(session->handle.instanceId));
  std::exception_ptr failure;
  Value result;
  try {
    // Only the time-out gets an error code of its own; a stop or an error answered by the tool is
    // passed on unchanged.
    result = co_await race(awaitFuture(answer.future()), stopped.token(), core->clock, limit);
  } catch (const TimedOut&) {
    failure = std::make_exception_ptr(RuntimeAdapterException(
        "flutter_web_hot_reload_timeout", "Flutter web did not finish updating Preview in time."));
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is held back until here so that the entry leaves the table on every outcome. After
  // a time-out or a stop nothing else would remove it; after an answer it is already gone and this
  // does nothing.
  session->appPendingResponses.erase(id);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace trevix::internal
