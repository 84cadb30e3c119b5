// Threads and turns over the app-server; each operation takes the exec fallback's path once the
// fallback is active.

#include "agents/runtimes/codex/codex_app_server_client.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_model_catalog.h"
#include "agents/runtimes/agent_process_runs.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex/codex_image_input.h"
#include "agents/runtimes/codex/codex_process_utilities.h"
#include "agents/runtimes/codex/codex_thread_state.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"

namespace trevix {

namespace {

// Starts, resumes, steers and interrupts threads by sending JSON requests to the app-server, or
// passes the work to m_fallback once m_execFallback is set. m_threads is the shared state:
// startThread and resumeThread record sandbox, model and effort, startTurn builds on them and
// stores the settings it sent, and steerTurn sends those settings again for the replacing turn.
// The activeTurn entry links these operations, since steering and interrupting need the id of the
// running turn. A failed thread start or resume may switch the client to the fallback, while a
// failed turn start goes back to the caller.
Value toolMaps(const std::vector<AgentDynamicTool>& tools) {
  Value list = Value::array();
  for (const auto& tool : tools) list.push_back(tool.toAppServerMap());
  return list;
}

Value threadParams(const std::string& threadId) {
  Value params = Value::object();
  params["threadId"] = threadId;
  return params;
}

// A map that is not an object, a missing key and a value that is not a string all give null, so an
// answer of unexpected shape reads as having no value. An empty string is returned as it is;
// nonEmpty filters it where it matters.
std::optional<std::string> textValue(const Value& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  return value && !value->empty() ? value : std::nullopt;
}

std::string errorTextOf(const std::exception_ptr& error) {
  return agentErrorText(error);
}

// Completes `completed` when the app-server reports `turn` of the thread completed.
StreamSubscription listenForCompletion(Stream<AgentEvent> events, std::string threadId,
                                       std::string turn, Completer<void> completed) {
  // The captures are copies because the listener outlives this call. Events of other threads and
  // other turns pass by without effect.
  return events.listen([completed, threadId, turn](const AgentEvent& event) {
    if (event.method != agent_event::kTurnCompleted) return;
    const auto thread = event.params.find("threadId");
    if (thread == event.params.end() || !thread->is_string() || *thread != threadId) return;
    std::optional<std::string> eventTurn;
    // The turn id may stand at the top level or inside the turn object, and the top level wins. A
    // numeric turnId 7 is compared as "7", and {"turn":{"id":"7"}} matches the same turn.
    if (const auto id = event.params.find("turnId"); id != event.params.end() && !id->is_null()) {
      eventTurn = id->is_string() ? id->get<std::string>() : id->dump();
    } else if (const auto map = event.params.find("turn");
               map != event.params.end() && map->is_object()) {
      eventTurn = textValue(*map, "id");
    }
    if (eventTurn == turn) completed.tryComplete();
  });
}

// A steering that has no turn settings to repeat starts a turn of its own with the thread's
// model and effort.
AgentTurnStart turnStartForSteering(const AgentTurnSteer& request, const CodexThreadState& thread) {
  AgentTurnStart start;
  start.assertAuthority = request.assertAuthority;
  start.images = request.images;
  start.model = thread.model;
  start.prompt = request.prompt;
  start.reasoningEffort = thread.effort;
  start.threadId = request.threadId;
  // The same check also runs right before turn/start is sent, because startTurn waits for images
  // and possibly the model list after the steering code has checked.
  start.beforeNativeTurnStarted = request.assertAuthority;
  return start;
}

constexpr const char* kToolsNeedAppServer =
    "Codex app-server is required for Trevix database tools.";

// The model and effort the app-server answered for the thread, else the ones asked for.
void recordThreadSettings(CodexThreads& threads, const std::string& threadId, const Value& answer,
                          std::optional<std::string> fallbackModel,
                          std::optional<std::string> fallbackEffort) {
  // The entry is created if the thread is new. An empty model leaves the recorded one in place.
  CodexThreadState& thread = threads[threadId];
  std::optional<std::string> model = textValue(answer, "model");
  if (!model) model = std::move(fallbackModel);
  if (model && !model->empty()) thread.model = *model;
  // A key that is present but null differs from a missing key. {"reasoningEffort":null} clears the
  // effort, {} with a fallback of "high" records "high", and {} without a fallback keeps the old
  // value. The contains() test is also needed because reading a missing key of a const object is
  // undefined.
  if (answer.is_object() && answer.contains("reasoningEffort")) {
    const Value& effort = answer["reasoningEffort"];
    thread.effort =
        effort.is_string() ? std::optional<std::string>(effort.get<std::string>()) : std::nullopt;
  } else if (fallbackEffort) {
    thread.effort = std::move(fallbackEffort);
  }
}

// The model a turn with these "turn/start" params runs on, as far as the client knows.
std::optional<std::string> turnModel(const CodexThreads& threads, const Value& params,
                                     const std::string& threadId) {
  // The order follows how specific the source is: the model of the turn, then that of the
  // collaboration settings, then the one recorded for the thread.
  if (const auto model = textValue(params, "model")) return model;
  const Value mode = params.value("collaborationMode", Value());
  if (const auto model =
          textValue(mode.is_object() ? mode.value("settings", Value()) : Value(), "model")) {
    return model;
  }
  const CodexThreadState* thread = threads.find(threadId);
  return thread ? thread->model : std::nullopt;
}

// The thread's sandbox as the app-server's policy; null for a thread without a known one.
Value sandboxPolicy(const CodexThreads& threads, const std::string& threadId) {
  // thread/start takes the mode as a name, while a turn takes this object. For an unknown mode the
  // result is null and startTurn leaves the policy out, so the turn request makes no statement
  // about the sandbox.
  const CodexThreadState* thread = threads.find(threadId);
  if (!thread || !thread->sandbox) return Value();
  const std::string& sandbox = *thread->sandbox;
  Value policy = Value::object();
  if (sandbox == agent_sandbox::kDangerFullAccess) {
    policy["type"] = "dangerFullAccess";
  } else if (sandbox == agent_sandbox::kWorkspaceWrite) {
    // These are the limits that execArguments passes as configuration values to an exec process; a
    // change here needs the same change there.
    policy["type"] = "workspaceWrite";
    policy["writableRoots"] = Value::array();
    policy["networkAccess"] = false;
    policy["excludeSlashTmp"] = true;
    policy["excludeTmpdirEnvVar"] = true;
  } else if (sandbox == agent_sandbox::kReadOnly) {
    policy["type"] = "readOnly";
  } else {
    return Value();
  }
  return policy;
}

}  // namespace

QCoro::Task<void> CodexAppServerClient::validateStartedTurnAuthority(
    AgentAuthorityCallback assertAuthority, std::string threadId) {
  // The qualified name selects the free function instead of this member of the same name. It
  // receives interruptTurn as its means to stop a turn that was started without authority.
  co_await trevix::validateStartedTurnAuthority(
      std::move(assertAuthority), [this, threadId] { return interruptTurn(threadId); });
}

// Tries the app-server first and turns to an exec process if that fails, provided the server is
// local and no tools are requested. Tools rule the fallback out because it cannot serve them.
QCoro::Task<std::string> CodexAppServerClient::startThread(AgentThreadStart request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  if (m_execFallback) {
    if (!request.tools.empty()) throw AgentStateError(kToolsNeedAppServer);
    const auto fallback = m_fallback;
    co_return co_await fallback->startThread(std::move(request));
  }
  // A blank model goes out unchanged and costs no request for the model list.
  if (!text::isBlank(request.model)) {
    const std::vector<RivuModelOption> models = co_await liveModels();
    guard.check();
    // The effort is fitted first because resolve() needs the model name as requested, and the next
    // statement replaces that name.
    request.reasoningEffort = AgentModelCatalog::fittedEffort(
        request.reasoningEffort, AgentModelCatalog::resolve(request.model, models));
    request.model = AgentModelCatalog::requestedModel(request.model, models);
  }
  // A handler may not contain co_await, so the exception is kept here and the fallback is awaited
  // after the try block.
  std::exception_ptr failure;
  try {
    Value params = Value::object();
    params["cwd"] = request.workingDirectory;
    params["model"] = request.model;
    params["config"] = Value::object();
    params["config"]["model_reasoning_effort"] = request.reasoningEffort;
    if (request.serviceTier) params["serviceTier"] = *request.serviceTier;
    params["approvalPolicy"] = "never";
    params["sandbox"] = request.sandbox;
    params["developerInstructions"] = request.developerInstructions;
    if (!request.tools.empty()) params["dynamicTools"] = toolMaps(request.tools);
    const Value answer = co_await send("thread/start", std::move(params));
    guard.check();
    const Value thread = answer.value("thread", Value());
    const auto threadId = textValue(thread, "id");
    // Thrown inside the try block, so an answer without an id counts as a failed start and can
    // lead to the fallback as well.
    if (!threadId) throw AgentStateError("Codex app-server returned no thread id.");
    CodexThreadState& state = (*m_threads)[*threadId];
    state.toolHandler = request.toolHandler;
    // Recorded under the id from the answer, because sandboxPolicy needs it for later turns of
    // this thread.
    state.sandbox = request.sandbox;
    recordThreadSettings(*m_threads, *threadId, answer, request.model, request.reasoningEffort);
    co_return *threadId;
  } catch (const OwnerDisposed&) {
    // A client that is gone must not activate the fallback, so this exception bypasses the general
    // handler.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // A local process cannot stand in for a thread on a remote server, and tools need the
  // app-server, so in both cases the first error goes to the caller.
  if (usesRemoteServer() || !request.tools.empty()) std::rethrow_exception(failure);
  activateExecFallback(failure);
  const auto fallback = m_fallback;
  // The request was changed above, so the fallback receives the fitted model and effort if the
  // model was not blank.
  co_return co_await fallback->startThread(std::move(request));
}

// The sandbox is recorded before the first wait, so it is known even when resuming fails. The
// attempts go from a plain resume, through unarchiving for an archived thread, to the exec
// fallback for errors that have no handling of their own.
QCoro::Task<void> CodexAppServerClient::resumeThread(AgentThreadResume request) {
  const auto guard = weakGuard(this);
  const std::string threadId = request.threadId;
  (*m_threads)[threadId].sandbox = request.sandbox;
  co_await initialize();
  guard.check();
  if (m_execFallback) {
    if (!request.tools.empty()) throw AgentStateError(kToolsNeedAppServer);
    // In fallback mode a resume is accepted while a turn of the thread is still active; without
    // one the caller gets an error.
    const auto active = co_await activeTurnId(threadId);
    guard.check();
    if (!active) throw AgentStateError("The Codex turn is no longer active.");
    m_fallback->resumeThread(threadId, request.developerInstructions);
    co_return;
  }
  (*m_threads)[threadId].toolHandler = request.toolHandler;
  Value params = threadParams(threadId);
  params["cwd"] = request.workingDirectory;
  params["approvalPolicy"] = "never";
  params["sandbox"] = request.sandbox;
  params["developerInstructions"] = request.developerInstructions;
  if (!request.tools.empty()) params["dynamicTools"] = toolMaps(request.tools);

  // tryResume hands the failure back as a value, so the retry below can be awaited outside a
  // handler.
  const std::exception_ptr failure = (co_await tryResume(threadId, params, false)).failure;
  guard.check();
  if (!failure) co_return;
  const std::string failureText = errorTextOf(failure);
  // A thread reported as archived gets one more attempt, with unarchiving first. If that fails
  // too, the method ends with an exception and does not turn to the fallback.
  if (CodexProcessUtilities::isArchivedThreadError(failureText)) {
    const std::exception_ptr retryFailure = (co_await tryResume(threadId, params, true)).failure;
    guard.check();
    if (!retryFailure) co_return;
    const std::string retryText = errorTextOf(retryFailure);
    if (CodexProcessUtilities::isMissingThreadError(retryText)) {
      throw AgentThreadNotFoundException(threadId, retryText);
    }
    std::rethrow_exception(retryFailure);
  }
  // Tested before the fallback, so a thread the server does not know is reported as missing
  // instead of being handed to an exec process.
  if (CodexProcessUtilities::isMissingThreadError(failureText)) {
    throw AgentThreadNotFoundException(threadId, failureText);
  }
  if (usesRemoteServer() || !request.tools.empty()) std::rethrow_exception(failure);
  activateExecFallback(failure);
  m_fallback->resumeThread(threadId, request.developerInstructions);
}

// Failures are returned inside Attempt, except for a client that is gone, which still throws. An
// empty failure means the thread was resumed.
QCoro::Task<CodexAppServerClient::Attempt> CodexAppServerClient::tryResume(std::string threadId,
                                                                           Value params,
                                                                           bool unarchiveFirst) {
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    if (unarchiveFirst) {
      co_await send("thread/unarchive", threadParams(threadId));
      guard.check();
    }
    const Value answer = co_await send("thread/resume", std::move(params));
    guard.check();
    // No fallback values are given, so a model or effort missing from the answer leaves the
    // recorded one untouched.
    recordThreadSettings(*m_threads, threadId, answer, std::nullopt, std::nullopt);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Attempt{failure};
}

// Builds the turn from the request and the recorded thread state, sends it and remembers both the
// turn id and the settings for later steering.
QCoro::Task<void> CodexAppServerClient::startTurn(AgentTurnStart request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  if (m_execFallback) {
    const auto fallback = m_fallback;
    co_await fallback->startTurn(std::move(request));
    co_return;
  }
  const std::string threadId = request.threadId;
  Value input =
      co_await m_imageInput->turnInput(request.images, request.prompt, sharesLocalFiles());
  guard.check();
  // Empty strings count as not given, so the thread keeps its recorded model and effort.
  std::optional<std::string> model = nonEmpty(request.model);
  std::optional<std::string> effort = nonEmpty(request.reasoningEffort);
  // Copied, because the state may change while the model list is awaited.
  const std::optional<std::string> recordedModel = (*m_threads)[threadId].model;
  // What a tier, a stop or the collaboration fallback asks for is fitted to the tool's list.
  std::optional<std::string> collaborationModel;
  // The list is fetched when there is something to fit: a given model or effort, or instructions
  // for a thread without a known model. A request with nothing but a prompt skips it.
  if (model || effort || (request.developerInstructions && !recordedModel)) {
    const std::vector<RivuModelOption> models = co_await liveModels();
    guard.check();
    // The effort has to suit the model that will run, which is the requested one or else the
    // recorded one. The pointer comes from resolving against the local list, so it is used within
    // this block.
    const RivuModelOption* running =
        AgentModelCatalog::resolve(model.value_or(recordedModel.value_or("")), models);
    if (model) model = AgentModelCatalog::requestedModel(*model, models);
    if (effort) effort = AgentModelCatalog::fittedEffort(*effort, running);
    collaborationModel =
        AgentModelCatalog::requestedModel(agent_vendor::kCodexCollaborationFallbackModel, models);
  }
  // Read again after the waits, so the effective values reflect the current state and not the copy
  // made earlier.
  const CodexThreadState& thread = (*m_threads)[threadId];
  std::optional<std::string> effectiveModel = model ? model : thread.model;
  std::optional<std::string> effectiveEffort = effort ? effort : thread.effort;
  Value params = threadParams(threadId);
  params["input"] = std::move(input);
  params["approvalPolicy"] = "never";
  if (Value policy = sandboxPolicy(*m_threads, threadId); !policy.is_null())
    params["sandboxPolicy"] = policy;
  // Only values given in the request are sent as overrides. Recorded ones go no further than the
  // collaboration settings below.
  if (model) params["model"] = *model;
  if (effort) params["effort"] = *effort;
  if (request.serviceTier) params["serviceTier"] = *request.serviceTier;
  if (request.developerInstructions) {
    Value settings = Value::object();
    // The settings need a model name, so there are three steps: the effective model, then the
    // collaboration model fitted to the list, then the constant itself. A thread recorded with
    // model M and no model in the request yields M.
    settings["model"] = effectiveModel.value_or(
        collaborationModel.value_or(std::string(agent_vendor::kCodexCollaborationFallbackModel)));
    settings["reasoning_effort"] = effectiveEffort ? Value(*effectiveEffort) : Value();
    settings["developer_instructions"] = *request.developerInstructions;
    params["collaborationMode"] = Value::object();
    params["collaborationMode"]["mode"] = "default";
    params["collaborationMode"]["settings"] = std::move(settings);
  }

  Value answer;
  std::exception_ptr failure;
  try {
    // Runs as the last step before sending. If it throws, turn/start is not sent and the exception
    // takes the same path as a failed request.
    if (request.beforeNativeTurnStarted) request.beforeNativeTurnStarted();
    answer = co_await send("turn/start", params);
    guard.check();
    // Stored after a successful answer and without the input, so steering repeats the settings but
    // not the old prompt.
    Value stored = params;
    stored.erase("input");
    (*m_threads)[threadId].turnSettings = std::move(stored);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = errorTextOf(failure);
    if (CodexProcessUtilities::isMissingThreadError(text)) {
      throw AgentThreadNotFoundException(threadId, text);
    }
    std::rethrow_exception(failure);
  }
  // An answer without a turn id leaves the recorded active turn as it was.
  if (const auto turnId = nonEmpty(textValue(answer.value("turn", Value()), "id"))) {
    (*m_threads)[threadId].activeTurn = *turnId;
  }
  (*m_threads)[threadId].activeTurnModel = turnModel(*m_threads, params, threadId);
  // The authority may have been lost while the request was under way, so it is checked once more
  // now that there is a turn to interrupt.
  co_await validateStartedTurnAuthority(request.assertAuthority, threadId);
}

// Steering interrupts the active turn, waits until it is reported complete and then starts a new
// turn with the same settings. If no turn is active, it goes straight to the start.
QCoro::Task<void> CodexAppServerClient::steerTurn(AgentTurnSteer request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  if (m_execFallback) {
    const auto fallback = m_fallback;
    co_await fallback->steerTurn(std::move(request));
    co_return;
  }
  const std::string threadId = request.threadId;
  const std::optional<std::string> active = co_await activeTurnId(threadId);
  guard.check();
  {
    CodexThreadState& thread = (*m_threads)[threadId];
    // Names the turn that this steering replaces: the active one, else the last completed one,
    // else an empty string. The surrounding block ends the reference before the next wait.
    thread.supersededTurn = active ? *active : thread.lastCompletedTurn.value_or("");
  }

  if (active) {
    // Listening first: a completion that arrives between the interrupt and its answer counts.
    Completer<void> completed;
    StreamSubscription listening =
        listenForCompletion(m_events.stream(), threadId, *active, completed);
    Value interrupt = threadParams(threadId);
    interrupt["turnId"] = *active;
    std::exception_ptr interruptFailure;
    try {
      // The interrupt and the wait for completion each have their own limit, so steering can wait
      // for up to two periods of kSteerWait here.
      const Future<Value> interrupting = toFuture(send("turn/interrupt", interrupt));
      co_await withTimeout(m_clock, kSteerWait, interrupting);
    } catch (...) {
      interruptFailure = std::current_exception();
    }
    guard.check();
    // A turn may finish by itself just before the interrupt arrives, which makes the request fail
    // although the goal is reached. The error therefore counts only if the turn is not recorded as
    // completed.
    const bool seen = (*m_threads)[threadId].lastCompletedTurn == *active;
    if (interruptFailure && !seen) std::rethrow_exception(interruptFailure);
    // The state already shows the end of the turn, so the wait below need not depend on the
    // listener having seen the event.
    if (seen) completed.tryComplete();
    try {
      co_await withTimeout(m_clock, kSteerWait, completed.future());
    } catch (const TimedOut&) {
      throw AgentRequestTimedOut("Codex app-server did not finish the interrupted turn.");
    }
    guard.check();
    // A turn still recorded as active would collide with the one about to start, so steering stops
    // here.
    if ((*m_threads)[threadId].activeTurn) {
      throw AgentStateError("The Codex thread changed during interruption.");
    }
  }

  // Checked after the interruption and again after the images are prepared, since either wait can
  // outlast the authority.
  if (request.assertAuthority) request.assertAuthority();
  const CodexThreadState& thread = (*m_threads)[threadId];
  // A thread that was resumed and has had no turn from this client has no settings to repeat.
  // startTurn then builds them from the recorded model and effort.
  if (!thread.turnSettings) {
    co_await startTurn(turnStartForSteering(request, thread));
    co_return;
  }
  // Copied before the next wait, because the thread's settings may be replaced while the images
  // are prepared.
  const Value stored = *thread.turnSettings;
  Value input =
      co_await m_imageInput->turnInput(request.images, request.prompt, sharesLocalFiles());
  guard.check();
  if (request.assertAuthority) request.assertAuthority();
  Value params = threadParams(threadId);
  params["input"] = std::move(input);
  // Sandbox policy, model, effort and collaboration mode carry over as they were sent; the thread
  // id and the new input stay as set above.
  for (const auto& [key, value] : stored.items()) {
    if (key != "threadId" && key != "input") params[key] = value;
  }
  // Worked out before the send, which moves params away.
  const std::optional<std::string> steeredModel = turnModel(*m_threads, params, threadId);
  const Value answer = co_await send("turn/start", std::move(params));
  guard.check();
  if (const auto turnId = nonEmpty(textValue(answer.value("turn", Value()), "id"))) {
    (*m_threads)[threadId].activeTurn = *turnId;
  }
  (*m_threads)[threadId].activeTurnModel = steeredModel;
  co_await validateStartedTurnAuthority(request.assertAuthority, threadId);
}

// A thread without an active turn has nothing to interrupt, and the call succeeds without a
// request.
QCoro::Task<void> CodexAppServerClient::interruptTurn(std::string threadId) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  if (m_execFallback) {
    const auto fallback = m_fallback;
    co_await fallback->interruptTurn(threadId);
    co_return;
  }
  const auto active = co_await activeTurnId(threadId);
  guard.check();
  if (!active) co_return;
  Value params = threadParams(threadId);
  params["turnId"] = *active;
  std::exception_ptr failure;
  try {
    co_await send("turn/interrupt", params);
    co_return;
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  guard.check();
  // The recorded turn id can be out of date, and the server's error then names the one it is
  // running. With "a" recorded and "b" in the error, "b" is recorded and interrupted instead.
  const auto found = CodexProcessUtilities::activeTurnIdFromMismatch(errorTextOf(failure));
  // Without a different id a second request would fail in the same way, so the first error is
  // passed on. The retry happens once, and its failure goes to the caller.
  if (!found || *found == *active) std::rethrow_exception(failure);
  (*m_threads)[threadId].activeTurn = *found;
  params["turnId"] = *found;
  co_await send("turn/interrupt", std::move(params));
}

// The recorded turn answers at once; otherwise the server is asked for the thread's status and, if
// needed, its latest turn. A turn found that way is recorded for the next call.
QCoro::Task<std::optional<std::string>> CodexAppServerClient::activeTurnId(std::string threadId) {
  const auto guard = weakGuard(this);
  // Copied on purpose: QCoro moves from an lvalue of another type given to co_return.
  if (const CodexThreadState* thread = m_threads->find(threadId); thread && thread->activeTurn) {
    co_return std::optional<std::string>(*thread->activeTurn);
  }
  co_await initialize();
  guard.check();
  if (m_execFallback) co_return m_fallback->activeTurnId(threadId);
  Value read = threadParams(threadId);
  read["includeTurns"] = false;
  const Value answer = co_await send("thread/read", std::move(read));
  guard.check();
  const Value thread = answer.value("thread", Value());
  Value status = thread.is_object() ? thread.value("status", Value()) : Value();
  // The status may be a plain string or an object with a type, so "idle" and {"type":"idle"} are
  // treated alike.
  if (status.is_object()) status = status.value("type", Value());
  // These two states mean that no turn is running, which saves the request for the turn list. An
  // unknown or missing status goes on to that list.
  if (status.is_string() && (status == "idle" || status == "notLoaded")) co_return std::nullopt;
  const AgentThreadHistoryPage page = co_await listTurns(threadId);
  guard.check();
  for (const auto& turn : page.turns) {
    const auto turnStatus = textValue(turn, "status");
    const auto id = nonEmpty(textValue(turn, "id"));
    // A running turn without an id is passed over, because an interrupt request could not name it.
    if ((turnStatus == agent_turn_status::kInProgress ||
         turnStatus == agent_turn_status::kRunning) &&
        id) {
      (*m_threads)[threadId].activeTurn = *id;
      co_return id;
    }
  }
  co_return std::nullopt;
}

// Returns at most the newest turn, which is enough for activeTurnId, because the request asks for
// one entry in descending order. Members are not used after the wait, so no guard is needed; the
// fallback flag is read without awaiting initialize() first.
QCoro::Task<AgentThreadHistoryPage> CodexAppServerClient::listTurns(std::string threadId) {
  if (m_execFallback) co_return m_fallback->listTurns(threadId);
  AgentThreadHistoryPage page;
  Value params = threadParams(threadId);
  params["limit"] = 1;
  params["sortDirection"] = "desc";
  params["itemsView"] = "full";
  const Value answer = co_await send("thread/turns/list", std::move(params));
  if (const auto data = answer.find("data"); data != answer.end() && data->is_array()) {
    for (const auto& entry : *data) {
      // Entries that are not objects are dropped, so callers can look up keys in what remains.
      if (entry.is_object()) page.turns.push_back(entry);
    }
  }
  co_return page;
}

// The tool handler is released before the first wait, so it is gone even if the request fails. In
// fallback mode the call ends there without archiving anything.
QCoro::Task<void> CodexAppServerClient::archiveThread(std::string threadId) {
  const auto guard = weakGuard(this);
  (*m_threads)[threadId].toolHandler = nullptr;
  co_await initialize();
  guard.check();
  if (m_execFallback) co_return;
  co_await send("thread/archive", threadParams(threadId));
}

// A blank name is ignored before any connection is made, and " Plan " is sent as "Plan". In
// fallback mode the name is dropped without an error.
QCoro::Task<void> CodexAppServerClient::setThreadName(std::string name, std::string threadId) {
  const auto guard = weakGuard(this);
  const std::string trimmed = text::trim(name);
  if (trimmed.empty()) co_return;
  co_await initialize();
  guard.check();
  if (m_execFallback) co_return;
  Value params = threadParams(threadId);
  params["name"] = trimmed;
  co_await send("thread/name/set", std::move(params));
}

}  // namespace trevix
