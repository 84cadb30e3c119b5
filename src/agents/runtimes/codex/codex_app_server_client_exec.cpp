// The exec fallback: one `codex exec --json` process per turn, its JSON lines translated into the
// events the app-server would have sent.

#include "agents/runtimes/codex/codex_app_server_client.h"

#include "agents/runtimes/codex/codex_app_server_client_p.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/codex/codex_image_input.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace {

// Runs Codex turns as separate child processes and keeps a record for a thread, so a later process
// can resume it. A turn goes from startExecTurn or steerExecTurn through beginExecTurn, which
// announces it and launches runExecTurn; that coroutine prepares images, awaits runExecInvocation
// and reports the outcome. m_execLaunches covers the time before a process exists and m_execRuns
// the time while it runs, so cancelExecRun can find a turn in either phase. Entries of these two
// maps are erased here after a check that they still belong to the same run, because steering can
// put a newer one under the same thread id.
constexpr const char* kSessionPrompt =
    "Initialize a persistent Trevix Rivu session for future work. Do not inspect or modify files. "
    "Reply exactly READY.";

// An empty string counts as not set, so execArguments leaves the option out instead of passing an
// empty value.
std::optional<std::string> present(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// A string comes back without its JSON quotes; anything else becomes its JSON text, so an error
// given as an object is still shown in full.
std::string valueText(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A missing key or a value that is not a number counts as 0, so an incomplete usage object cannot
// break a turn. Fractions are cut: 12.9 becomes 12.
std::int64_t countOf(const Value& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>()
                                 : static_cast<std::int64_t>(it->get<double>());
}

// A TOML value for a `--config` override: a JSON string is a valid TOML basic string, so no
// caller's text can add keys of its own.
std::string quoted(const std::string& value) {
  return toJson(Value(value));
}

}  // namespace

// The record alone decides the command: a non-empty thread id makes it a resume. A new thread with
// a read-only sandbox and model M gives exec --json --sandbox, the mode, --config
// approval_policy="never" --model M and a final dash. The thread id and the dash are positional,
// so they come after the options.
std::vector<std::string> CodexAppServerClient::execArguments(
    const CodexFallbackThread& thread, const std::vector<std::string>& imagePaths) {
  const bool resuming = !thread.threadId.empty();
  std::vector<std::string> arguments{"exec"};
  if (resuming) arguments.push_back("resume");
  arguments.push_back("--json");
  // This one flag replaces both the sandbox and the approval options, so neither of them is passed
  // beside it.
  if (thread.sandbox == agent_sandbox::kDangerFullAccess) {
    arguments.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    // `exec resume` takes no --sandbox option; the same mode goes in as a configuration value.
    if (resuming) {
      arguments.insert(arguments.end(), {"--config", "sandbox_mode=" + quoted(thread.sandbox)});
    } else {
      arguments.insert(arguments.end(), {"--sandbox", thread.sandbox});
    }
    // Standard input is closed right after the prompt, so nobody could answer an approval question
    // during the run.
    arguments.insert(arguments.end(), {"--config", "approval_policy=\"never\""});
    // Writing stays within the working directory: both temporary locations, extra roots and the
    // network are ruled out. The values are spelled out so that the user's own Codex configuration
    // does not widen the mode. sandboxPolicy sets the same limits for app-server turns.
    if (thread.sandbox == agent_sandbox::kWorkspaceWrite) {
      arguments.insert(arguments.end(),
                       {"--config", "sandbox_workspace_write.exclude_slash_tmp=true", "--config",
                        "sandbox_workspace_write.exclude_tmpdir_env_var=true", "--config",
                        "sandbox_workspace_write.writable_roots=[]", "--config",
                        "sandbox_workspace_write.network_access=false"});
    }
  }
  if (thread.model) arguments.insert(arguments.end(), {"--model", *thread.model});
  if (thread.modelReasoningEffort) {
    arguments.insert(arguments.end(), {"--config", "model_reasoning_effort=" +
                                                       quoted(*thread.modelReasoningEffort)});
  }
  if (thread.serviceTier) {
    arguments.insert(arguments.end(), {"--config", "service_tier=" + quoted(*thread.serviceTier)});
  }
  if (thread.developerInstructions && !text::isBlank(*thread.developerInstructions)) {
    arguments.insert(arguments.end(),
                     {"--config", "developer_instructions=" +
                                      quoted(text::trim(*thread.developerInstructions))});
  }
  for (const auto& path : imagePaths) arguments.insert(arguments.end(), {"--image", path});
  // The directory is passed for a new session; on a resume the record's directory is not used.
  if (!resuming && thread.workingDirectory) {
    arguments.insert(arguments.end(), {"--cd", *thread.workingDirectory});
  }
  if (resuming) arguments.push_back(thread.threadId);
  // The dash makes codex read the prompt from standard input, which runExecInvocation writes and
  // then closes. This keeps long prompts out of the argument list.
  arguments.push_back("-");
  return arguments;
}

// The reference points into m_fallbackThreads, so what a caller changes through it also applies to
// later turns of the thread.
CodexFallbackThread& CodexAppServerClient::fallbackRecord(const std::string& threadId) {
  if (const auto found = m_fallbackThreads.find(threadId); found != m_fallbackThreads.end()) {
    return found->second;
  }
  // A thread whose sandbox was never recorded gets the narrowest mode, never full access.
  const auto sandbox = m_sandboxByThread.find(threadId);
  // Model, effort, tier and instructions stay unset in a record made here, so no options are
  // passed for them until a turn request supplies values.
  CodexFallbackThread record{
      .threadId = threadId,
      .sandbox = sandbox != m_sandboxByThread.end() ? sandbox->second : agent_sandbox::kReadOnly};
  return m_fallbackThreads.emplace(threadId, std::move(record)).first->second;
}

// The counter is raised before use: at 4, the next id is exec-turn-5. All threads of the client
// share it, so two threads do not get the same turn id.
std::string CodexAppServerClient::nextExecTurnId() {
  return "exec-turn-" + std::to_string(++m_execCounter);
}

// An exec session gets its id from a running process, so a thread is created by sending a prompt
// that asks for no work and taking the id the process reports. runExecInvocation throws when no id
// arrives, so the maps are not filled under an empty key.
QCoro::Task<std::string> CodexAppServerClient::startFallbackThread(AgentThreadStart request) {
  const auto guard = weakGuard(this);
  CodexFallbackThread record{
      .threadId = "",
      .workingDirectory = present(request.workingDirectory),
      .model = present(request.model),
      .modelReasoningEffort = present(request.reasoningEffort),
      .serviceTier = request.serviceTier,
      .developerInstructions = std::nullopt,
      .sandbox = request.sandbox,
  };
  // Events are off, so the reply to the session prompt does not show up as a message of the
  // thread. With an empty thread id the run is not registered in m_execRuns either, and
  // cancelExecRun cannot find it.
  const CodexExecResult result = co_await runExecInvocation(
      false, kSessionPrompt, record, {}, std::nullopt, kExecSessionTimeout, std::nullopt);
  guard.check();
  record.threadId = result.threadId;
  // The caller's instructions are added after the session exists: the set-up prompt runs without
  // them, and the first real turn is the first to carry them.
  record.developerInstructions = present(request.developerInstructions);
  m_fallbackThreads[result.threadId] = record;
  // Kept beside the record as well, because fallbackRecord reads this map when it has to create a
  // record.
  m_sandboxByThread[result.threadId] = request.sandbox;
  co_return result.threadId;
}

// All bookkeeping and the started event come before the launch, so a completion cannot be reported
// ahead of the start. The returned future completes when the process is running or when the
// attempt has ended without one, so a caller that needs the process must check m_execRuns
// afterwards.
Future<void> CodexAppServerClient::beginExecTurn(const std::string& threadId,
                                                 std::vector<std::string> images,
                                                 std::string prompt) {
  Completer<void> launched;
  // A newer turn replaces the entry of an older one; runExecTurn therefore compares futures before
  // it erases the entry.
  m_execLaunches.insert_or_assign(threadId, launched);
  const std::string turnId = nextExecTurnId();
  // Whole seconds, rounded down: 2,999,999 microseconds give 2.
  const std::int64_t startedAt = m_clock.now().microsecondsSinceEpoch() / 1'000'000;
  m_activeTurnByThread[threadId] = turnId;
  Value record = Value::object();
  record["id"] = turnId;
  record["status"] = agent_turn_status::kInProgress;
  record["startedAt"] = startedAt;
  record["items"] = Value::array();
  // One turn is kept for a thread, the latest. finishExecInterruption builds the interrupted turn
  // from it, which keeps the start time and items.
  m_execTurns[threadId] = record;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turn"] = Value::object();
  params["turn"]["id"] = turnId;
  params["turn"]["status"] = agent_turn_status::kInProgress;
  emitEvent(agent_event::kTurnStarted, std::move(params));
  // runExecTurn takes the record by value, so settings changed while the process runs take effect
  // with the next turn and not in this one.
  launch(runExecTurn(std::move(images), std::move(prompt), fallbackRecord(threadId), turnId,
                     startedAt, launched),
         "run a codex exec turn");
  return launched.future();
}

// Settings stick to the thread: a value in the request overwrites the record, an absent one leaves
// what an earlier turn set. The launch is not awaited here, so a process that fails to start shows
// up as a failed turn event and not as an exception from this call.
QCoro::Task<void> CodexAppServerClient::startExecTurn(AgentTurnStart request) {
  CodexFallbackThread& record = fallbackRecord(request.threadId);
  if (request.model) record.model = request.model;
  if (request.reasoningEffort) record.modelReasoningEffort = request.reasoningEffort;
  if (request.serviceTier) record.serviceTier = request.serviceTier;
  if (request.developerInstructions) record.developerInstructions = request.developerInstructions;
  beginExecTurn(request.threadId, std::move(request.images), std::move(request.prompt));
  co_await validateStartedTurnAuthority(request.assertAuthority, request.threadId);
}

// The prompt of a running process cannot be extended, so steering stops that process and starts a
// new one that resumes the same thread with the new prompt.
QCoro::Task<void> CodexAppServerClient::steerExecTurn(AgentTurnSteer request) {
  const auto guard = weakGuard(this);
  const std::string threadId = request.threadId;
  fallbackRecord(threadId);
  // With false, this call asks for no interrupted event. runExecTurn also stays silent for an
  // interrupted run, so the replaced turn ends without a completion event unless another caller
  // asked for one.
  co_await cancelExecRun(threadId, false);
  guard.check();
  // Asked again here because the authority may have been lost while the old process was being
  // stopped. If it throws, no new turn begins, but the old one has already ended.
  if (request.assertAuthority) request.assertAuthority();
  const Future<void> launched =
      beginExecTurn(threadId, std::move(request.images), std::move(request.prompt));
  co_await launched;
  guard.check();
  // The future also completes after a failed start, so the registered run is what tells the two
  // outcomes apart.
  if (!m_execRuns.contains(threadId)) {
    throw AgentStateError("The Codex steering process could not be started.");
  }
  co_await validateStartedTurnAuthority(request.assertAuthority, threadId);
}

// Runs detached, so failures become a failed turn event instead of an exception nobody would
// receive. The variable finished stays empty in two cases: the run was interrupted, which
// finishExecInterruption reports, or the client is gone.
QCoro::Task<void> CodexAppServerClient::runExecTurn(std::vector<std::string> images,
                                                    std::string prompt, CodexFallbackThread record,
                                                    std::string turnId, std::int64_t startedAt,
                                                    Completer<void> launched) {
  const auto guard = weakGuard(this);
  const std::string threadId = record.threadId;
  std::optional<std::filesystem::path> folder;
  std::optional<Value> finished;
  try {
    std::vector<std::string> paths;
    // A list that holds nothing but blank entries creates no folder and passes no image options.
    const bool hasImages = std::any_of(images.begin(), images.end(),
                                       [](const std::string& s) { return !text::isBlank(s); });
    if (hasImages) {
      std::string pattern = m_temporaryFolder + "/trevix-code-codex-images-XXXXXX";
      // mkdtemp replaces the six X characters inside the buffer itself, so from here on pattern
      // holds the real folder path.
      if (!::mkdtemp(pattern.data())) {
        throw AgentStateError("Codex could not read the image attachment.");
      }
      folder = pattern;
      paths = co_await m_imageInput->materializeExecImages(pattern, images);
      guard.check();
    }
    const CodexExecResult result =
        co_await runExecInvocation(true, prompt, record, paths, launched, kExecTurnTimeout, turnId);
    guard.check();
    // A terminated process would otherwise be reported here as failed, in addition to the
    // interrupted event.
    if (!result.interrupted) {
      Value turn = Value::object();
      turn["id"] = turnId;
      // The exit code alone decides the status. With exit code 0, text on standard error leaves
      // the turn completed, though its error field still carries that text.
      turn["status"] =
          result.exitCode != 0 ? agent_turn_status::kFailed : agent_turn_status::kCompleted;
      turn["startedAt"] = startedAt;
      if (result.error) turn["error"] = *result.error;
      turn["items"] = Value::array();
      if (result.text && !text::isBlank(*result.text)) {
        Value item = Value::object();
        // For turn exec-turn-5 without an item id from codex, the id becomes
        // exec-item-exec-turn-5.
        item["id"] = result.itemId ? *result.itemId : "exec-item-" + turnId;
        item["type"] = agent_item_type::kAgentMessage;
        item["text"] = *result.text;
        turn["items"].push_back(std::move(item));
      }
      finished = std::move(turn);
    }
  } catch (const OwnerDisposed&) {
  } catch (...) {
    Value turn = Value::object();
    turn["id"] = turnId;
    turn["status"] = agent_turn_status::kFailed;
    turn["startedAt"] = startedAt;
    turn["error"] = agentErrorText(std::current_exception());
    turn["items"] = Value::array();
    finished = std::move(turn);
  }
  // After a failed image step or process start nothing has completed this yet, and cancelExecRun
  // or steerExecTurn would wait forever. In the normal case it is already complete, hence the try
  // form.
  launched.tryComplete();
  if (folder) {
    try {
      removeRecursively(*folder);
    } catch (...) {
      // A temporary folder left behind is harmless.
    }
  }
  // Locking instead of checking lets the image folder be removed even when the client is gone;
  // members are used from here on, so the coroutine ends if it is.
  const auto self = guard.lock();
  if (!self) co_return;
  if (const auto current = m_execLaunches.find(threadId);
      current != m_execLaunches.end() && current->second.future() == launched.future()) {
    m_execLaunches.erase(current);
  }
  if (!finished) co_return;
  // Steering may already have made another turn active, and its entry must survive the end of this
  // one.
  if (const auto active = m_activeTurnByThread.find(threadId);
      active != m_activeTurnByThread.end() && active->second == turnId) {
    m_activeTurnByThread.erase(active);
  }
  m_execTurns[threadId] = *finished;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["turn"] = std::move(*finished);
  emitEvent(agent_event::kTurnCompleted, std::move(params));
}

// Starts the process, feeds it the prompt, collects its lines and waits for its end. A non-zero
// exit or a timeout comes back in the result; a process that cannot start or a missing thread id
// throws.
QCoro::Task<CodexExecResult> CodexAppServerClient::runExecInvocation(
    bool emitEvents, std::string prompt, CodexFallbackThread record,
    std::vector<std::string> imagePaths, std::optional<Completer<void>> processStarted,
    Duration timeout, std::optional<std::string> turnId) {
  const auto guard = weakGuard(this);
  RivuParentWatchedProcess::StartOptions options;
  options.environment = agentEnvironment();
  std::vector<std::string> arguments = execArguments(record, imagePaths);
  ChildProcessHandle process =
      co_await m_processes.start(m_executable, std::move(arguments), std::move(options));
  guard.check();
  auto run = std::make_shared<ExecRun>();
  run->process = std::move(process);
  ChildProcess* child = run->process.get();
  // Registered before processStarted completes, so a waiter woken by it finds the run. A new
  // session has no id yet and is skipped.
  if (!record.threadId.empty()) m_execRuns[record.threadId] = run;
  if (processStarted) processStarted->tryComplete();

  struct Output {
    std::string sessionId;
    std::vector<std::string> errorLines;
    std::optional<std::string> text;
    std::optional<std::string> itemId;
  };
  auto output = std::make_shared<Output>();
  // A resumed run starts out with its known id, so it does not depend on a thread.started line.
  output->sessionId = record.threadId;
  // Lines can still arrive after the client is gone. The weak pointer lets them be collected in
  // output while events are dropped.
  const std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
  const std::string recordThread = record.threadId;
  LineSplitter out([weak, output, emitEvents, turnId, recordThread](std::string line) {
    const auto decoded = tryParseJson(line);
    // Lines on standard output that are not JSON objects are skipped without counting as errors.
    if (!decoded || !decoded->is_object()) return;
    const Value& event = *decoded;
    // The type is tested first because value() with a string default throws when the key holds
    // something else, such as a number.
    const std::string type = event.value("type", Value("")).is_string()
                                 ? event.value("type", std::string())
                                 : std::string();
    const auto self = weak.lock();
    if (type == "thread.started") {
      if (const auto id = event.find("thread_id"); id != event.end() && id->is_string()) {
        output->sessionId = id->get<std::string>();
      }
    } else if (type == "error" || type == "turn.failed") {
      // A missing or null message falls back to error. For
      // {"type":"turn.failed","error":{"code":1}} the stored line is {"code":1}.
      auto message = event.find("message");
      if (message == event.end() || message->is_null()) message = event.find("error");
      if (message != event.end() && !message->is_null()) {
        std::string text = text::trim(valueText(*message));
        if (!text.empty()) output->errorLines.push_back(std::move(text));
      }
    } else if (type == "item.completed") {
      const auto item = event.find("item");
      if (item == event.end() || !item->is_object() ||
          item->value("type", Value()) != Value("agent_message")) {
        return;
      }
      const Value textValue = item->value("text", Value());
      if (textValue.is_string() && !text::isBlank(textValue.get<std::string>())) {
        // The last message that is not blank wins as the text of the turn. Its id is replaced
        // together with it, and cleared if absent, so text and id stay from the same message.
        output->text = text::trim(textValue.get<std::string>());
        const auto id = item->find("id");
        output->itemId = id != item->end() && !id->is_null()
                             ? std::optional<std::string>(valueText(*id))
                             : std::nullopt;
      }
      // The event goes out even for a blank message and carries the text as received, whereas the
      // stored result is trimmed.
      if (emitEvents && self && !self->m_disposed) {
        Value message = Value::object();
        const auto id = item->find("id");
        message["id"] = id != item->end() && !id->is_null()
                            ? valueText(*id)
                            : "exec-item-" + std::to_string(self->m_execCounter + 1);
        message["type"] = agent_item_type::kAgentMessage;
        message["text"] = textValue.is_string() ? textValue : Value("");
        message["phase"] = agent_item_phase::kFinalAnswer;
        Value params = Value::object();
        params["threadId"] = recordThread;
        params["turnId"] = turnId ? Value(*turnId) : Value();
        params["item"] = std::move(message);
        self->emitEvent(agent_event::kItemCompleted, std::move(params));
      }
    } else if (type == "turn.completed") {
      const auto usage = event.find("usage");
      // Usage is reported for real turns; the session set-up passes no turn id and ends here.
      if (!emitEvents || !turnId || usage == event.end() || !usage->is_object() || !self ||
          self->m_disposed) {
        return;
      }
      Value last = Value::object();
      last["inputTokens"] = countOf(*usage, "input_tokens");
      last["cachedInputTokens"] = countOf(*usage, "cached_input_tokens");
      last["cacheWriteInputTokens"] = countOf(*usage, "cache_write_input_tokens");
      last["outputTokens"] = countOf(*usage, "output_tokens");
      last["reasoningOutputTokens"] = countOf(*usage, "reasoning_output_tokens");
      // A total sent by codex wins, otherwise it is input plus output: 1200 and 300 give 1500.
      // Cached input and reasoning output are not added on top.
      last["totalTokens"] = usage->contains("total_tokens") ? countOf(*usage, "total_tokens")
                                                            : countOf(*usage, "input_tokens") +
                                                                  countOf(*usage, "output_tokens");
      Value params = Value::object();
      params["threadId"] = output->sessionId.empty() ? recordThread : output->sessionId;
      params["turnId"] = *turnId;
      params["tokenUsage"] = Value::object();
      params["tokenUsage"]["isFinal"] = true;
      params["tokenUsage"]["last"] = std::move(last);
      params["tokenUsage"]["total"] = Value::object();
      self->emitEvent(agent_event::kTokenUsageUpdated, std::move(params));
    }
  });
  // Standard error shares one list with the error events, so the final text holds both in order of
  // arrival.
  LineSplitter err([output](std::string line) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) output->errorLines.push_back(std::move(trimmed));
  });
  // Only these two are cut when the run ends: an interruption waits on the same process.
  const QMetaObject::Connection reading =
      QObject::connect(child, &ChildProcess::standardOutputRead, child,
                       [&out](const QByteArray& bytes) { out.append(bytes); });
  const QMetaObject::Connection readingErrors =
      QObject::connect(child, &ChildProcess::standardErrorRead, child,
                       [&err](const QByteArray& bytes) { err.append(bytes); });
  child->writeStandardInput(QByteArray::fromStdString(prompt));
  // The end of input tells codex that the prompt is complete; without it the process would keep
  // waiting for more.
  child->closeStandardInput();

  // On a timeout the process is first asked to end with SIGTERM, then gets one grace period before
  // SIGKILL. The timeout line is added afterwards, so it follows errors already collected.
  bool exited = co_await waitForProcessExit(m_clock, child, timeout);
  if (!exited) {
    child->sendSignal(SIGTERM);
    if (!co_await waitForProcessExit(m_clock, child, kStopGrace)) {
      child->sendSignal(SIGKILL);
      co_await waitForProcessExit(m_clock, child, kStopGrace);
    }
    output->errorLines.push_back(
        "codex exec timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
        " seconds.");
  }
  // An exited process may leave unread output, or a descendant that still holds the streams open.
  // After the grace period they are closed so that the turn can end.
  if (!co_await waitForProcessCompletion(m_clock, child, kStopGrace)) child->closeOutputStreams();
  // The two handlers refer to out and err, which are locals of this coroutine, so they must be cut
  // before it returns. finish() then handles a last line that had no line break.
  QObject::disconnect(reading);
  QObject::disconnect(readingErrors);
  out.finish();
  err.finish();

  // The result is still returned when the client is gone; only the map needs it alive. The
  // comparison protects the entry of a newer run on the same thread.
  if (const auto self = guard.lock()) {
    if (const auto registered = m_execRuns.find(record.threadId);
        registered != m_execRuns.end() && registered->second == run) {
      m_execRuns.erase(registered);
    }
  }
  std::string errors;
  for (const auto& line : output->errorLines) errors += (errors.empty() ? "" : "\n") + line;
  // A resumed run was given its id above, so in practice this is a new session that ended before
  // it reported one. The collected errors go into the message as the likely reason.
  if (output->sessionId.empty()) {
    std::string joined;
    for (const auto& line : output->errorLines) joined += (joined.empty() ? "" : " ") + line;
    throw AgentStateError("codex exec returned no thread id" +
                          (joined.empty() ? std::string(".") : ": " + joined));
  }
  co_return CodexExecResult{
      .threadId = output->sessionId,
      .exitCode = child->exitCode().value_or(-1),
      .interrupted = run->interrupted,
      .error = errors.empty() ? std::nullopt : std::optional<std::string>(errors),
      .text = output->text,
      .itemId = output->itemId,
  };
}

// Returns false when the thread has nothing to cancel and true once its process has been
// terminated. A turn that is still launching is waited for first, since it has no process to stop
// yet.
QCoro::Task<bool> CodexAppServerClient::cancelExecRun(std::string threadId,
                                                      bool reportInterruption) {
  const auto guard = weakGuard(this);
  if (!m_execRuns.contains(threadId)) {
    if (const auto launch = m_execLaunches.find(threadId); launch != m_execLaunches.end()) {
      // The future is copied out because runExecTurn may erase the map entry during the wait.
      const Future<void> launched = launch->second.future();
      co_await launched;
      guard.check();
    }
  }
  const auto found = m_execRuns.find(threadId);
  if (found == m_execRuns.end()) co_return false;
  const std::shared_ptr<ExecRun> run = found->second;
  // Once one caller wants the interruption reported, it stays so. finishExecInterruption reads the
  // flag after the process has ended, so a caller that joins during the termination can still turn
  // it on.
  run->reportInterruption = run->reportInterruption || reportInterruption;
  // The first caller starts the interruption and later ones await the same future, so the process
  // is terminated once and at most one event goes out.
  if (!run->interruption) run->interruption = toFuture(finishExecInterruption(threadId, run));
  const Future<void> interruption = *run->interruption;
  try {
    co_await interruption;
  } catch (...) {
    // Cleared so that a later call can try again instead of receiving the old failure.
    run->interruption.reset();
    throw;
  }
  co_return true;
}

QCoro::Task<void> CodexAppServerClient::finishExecInterruption(std::string threadId,
                                                               std::shared_ptr<ExecRun> run) {
  const auto guard = weakGuard(this);
  // Set before the wait: runExecInvocation can see the process exit while terminateTree is still
  // pending, and it copies this flag into its result.
  run->interrupted = true;
  // The whole tree is ended, because commands started by codex could otherwise outlive it.
  co_await m_processes.terminateTree(run->process.get());
  guard.check();
  if (const auto registered = m_execRuns.find(threadId);
      registered != m_execRuns.end() && registered->second == run) {
    m_execRuns.erase(registered);
  }
  if (!run->reportInterruption) co_return;
  std::string turnId;
  if (const auto active = m_activeTurnByThread.find(threadId);
      active != m_activeTurnByThread.end()) {
    turnId = active->second;
    m_activeTurnByThread.erase(active);
  } else {
    // Without an active turn a fresh id is made, so the event still names one.
    turnId = nextExecTurnId();
  }
  Value turn = m_execTurns.contains(threadId) ? m_execTurns[threadId] : Value::object();
  turn["id"] = turnId;
  turn["status"] = agent_turn_status::kInterrupted;
  m_execTurns[threadId] = turn;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["turn"] = std::move(turn);
  emitEvent(agent_event::kTurnCompleted, std::move(params));
}

}  // namespace trevix
