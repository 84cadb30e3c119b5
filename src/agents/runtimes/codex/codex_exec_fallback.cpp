/*
 * Runs Codex turns as separate `codex exec` child processes and turns the JSON lines they print
 * into turn, item and token-usage events. Starting a thread runs a fixed prompt just to obtain a
 * thread id; a later turn or steer records and announces the turn first, then launches a detached
 * coroutine that resumes that id in a new process. Launch settings, the latest turn and the active
 * turn id are kept per thread, while a separate registry holds the live processes so they can be
 * stopped. A turn is closed either by the coroutine that ran it or, when it was interrupted, by
 * the registry's stop callback, so the two must not both report it. The owner can vanish during
 * any process wait, hence the weak guards around them.
 */
#include "agents/runtimes/codex/codex_exec_fallback.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_process_runs.h"
#include "agents/runtimes/agent_token_counts.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex/codex_image_input.h"
#include "agents/runtimes/codex/codex_thread_state.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace trevix {

namespace {

// A thread id comes only out of a run, so startThread needs a prompt that produces one without
// touching the working directory.
constexpr const char* kSessionPrompt =
    "Initialize a persistent Trevix Rivu session for future work. Do not inspect or modify files. "
    "Reply exactly READY.";

// Requests use an empty string for "not set". Turning it into nullopt makes execArguments leave
// the option out instead of passing an empty `--model` or the like.
std::optional<std::string> execNonEmpty(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// Strings come back without quotes and other JSON as its dump, so a numeric id 7 becomes "7" and
// an error object stays readable.
std::string execText(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A missing count and one that tokenCountOf cannot read both give 0, so a partial usage object
// still yields a complete announcement.
std::int64_t execTokenCount(const Value& usage, const char* key) {
  const auto it = usage.find(key);
  return it == usage.end() ? 0 : tokenCountOf(*it).value_or(0);
}

// A missing key and a value of another type both give nullopt, so callers can compare the result
// directly without a type check.
std::optional<std::string> execRecordText(const Value& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A TOML value for a `--config` override: a JSON string is a valid TOML basic string, so no
// caller's text can add keys of its own.
std::string tomlQuoted(const std::string& value) {
  return toJson(Value(value));
}

// What one exec run wrote, as far as its result needs it.
struct CodexExecOutput {
  // runInvocation presets this with the id being resumed, and a `thread.started` event overwrites
  // it. It stays empty only when a new session never reported its id, which execResult treats as
  // failure.
  std::string sessionId;
  // In arrival order; of the lines from standard error only the last are kept.
  std::vector<std::pair<std::string, bool>> errorLines;  // (line, from standard error)
  // Must equal the number of errorLines entries flagged as standard error; addError tests the
  // limit against it rather than counting them again.
  std::size_t standardErrorLines = 0;
  // The last agent message that was not blank; a later one replaces an earlier one.
  std::optional<std::string> text;
  std::optional<std::string> itemId;

  // Only standard error is capped. With a limit of N, its line N+1 pushes out the oldest standard
  // error line, while errors from JSON events and from the run itself stay in place, however noisy
  // the process is.
  void addError(std::string line, bool fromStandardError) {
    errorLines.emplace_back(std::move(line), fromStandardError);
    if (!fromStandardError) return;
    if (++standardErrorLines <= agent_vendor::kKeptStandardErrorLines) return;
    // The search cannot come back empty-handed: the line just added carries the flag. Erasing at
    // end() would be undefined.
    errorLines.erase(std::find_if(errorLines.begin(), errorLines.end(),
                                  [](const auto& entry) { return entry.second; }));
    --standardErrorLines;
  }
  std::string joinedErrors(const char* separator) const {
    std::string joined;
    for (const auto& [line, fromStandardError] : errorLines) {
      joined += (joined.empty() ? "" : separator) + line;
    }
    return joined;
  }
};

// What an output event of the run gives to announce: its final agent message, its token usage.
struct CodexExecAnnouncement {
  // The whole item as Codex sent it; announceExecMessage picks the fields to pass on.
  std::optional<Value> message;
  std::optional<Value> usage;
};

// Reads one line of the run's JSON events into `output`.
CodexExecAnnouncement readExecEvent(const std::string& line, CodexExecOutput& output) {
  // Lines that are not JSON objects are skipped, so stray plain text on standard output does not
  // fail the run.
  const auto decoded = tryParseJson(line);
  if (!decoded || !decoded->is_object()) return {};
  const Value& event = *decoded;
  // The type is checked before it is read as a string, because reading a value of another type
  // that way throws. An odd type becomes "" and matches no branch.
  const std::string type =
      event.value("type", Value("")).is_string() ? event.value("type", std::string()) : "";
  if (type == "thread.started") {
    if (const auto id = event.find("thread_id"); id != event.end() && id->is_string()) {
      output.sessionId = id->get<std::string>();
    }
  } else if (type == "error" || type == "turn.failed") {
    // `message` is preferred and `error` is the fallback. For
    // {"type":"turn.failed","error":{"message":"x"}} there is no top-level message, so the stored
    // line is the dumped object {"message":"x"}.
    auto message = event.find("message");
    if (message == event.end() || message->is_null()) message = event.find("error");
    if (message != event.end() && !message->is_null()) {
      std::string text = text::trim(execText(*message));
      if (!text.empty()) output.addError(std::move(text), false);
    }
  } else if (type == "item.completed") {
    const auto item = event.find("item");
    // Other completed items, whatever they hold, add nothing to the result and are not announced.
    if (item == event.end() || !item->is_object() ||
        item->value("type", Value()) != Value("agent_message")) {
      return {};
    }
    const Value textValue = item->value("text", Value());
    if (textValue.is_string() && !text::isBlank(textValue.get<std::string>())) {
      // Text and id are replaced together. When the new message has no id, the old one is cleared,
      // so the id of an earlier message is never paired with later text.
      output.text = text::trim(textValue.get<std::string>());
      const auto id = item->find("id");
      output.itemId = id != item->end() && !id->is_null()
                          ? std::optional<std::string>(execText(*id))
                          : std::nullopt;
    }
    // A message with blank text is still announced, but the result keeps the last text that had
    // content.
    return CodexExecAnnouncement{.message = *item, .usage = std::nullopt};
  } else if (type == "turn.completed") {
    const auto usage = event.find("usage");
    if (usage != event.end() && usage->is_object()) {
      return CodexExecAnnouncement{.message = std::nullopt, .usage = *usage};
    }
  }
  return {};
}

// Whole seconds, cut off rather than rounded: 1500 ms reads as 1.
std::string execTimeoutText(Duration timeout) {
  return "codex exec timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
         " seconds.";
}

// The run's result; a run that never named its thread fails with its errors.
CodexExecResult execResult(const CodexExecOutput& output, ChildProcess& child,
                           const AgentProcessRun& run) {
  // The error text also contains standard error lines, so a run that exits with 0 can carry one;
  // runTurn judges failure by the exit code alone. A child without an exit code counts as -1 and
  // therefore as failed.
  const std::string errors = output.joinedErrors("\n");
  if (output.sessionId.empty()) {
    const std::string joined = output.joinedErrors(" ");
    throw AgentStateError("codex exec returned no thread id" +
                          (joined.empty() ? std::string(".") : ": " + joined));
  }
  return CodexExecResult{
      .threadId = output.sessionId,
      .exitCode = child.exitCode().value_or(-1),
      .interrupted = run.stopped,
      .error = errors.empty() ? std::nullopt : std::optional<std::string>(errors),
      .text = output.text,
      .itemId = output.itemId,
  };
}

}  // namespace

// Builds the command line; an empty thread id means a new session. With sandbox mode S and model
// M, a new thread gives `exec --json --sandbox S --config approval_policy="never" --model M -`.
// Resuming T without a model gives `exec resume --json --config sandbox_mode="S" --config
// approval_policy="never" T -`. The thread id and the dash are positional and come after the
// options.
std::vector<std::string> CodexExecFallback::execArguments(
    const CodexFallbackThread& thread, const std::vector<std::string>& imagePaths) {
  const bool resuming = !thread.threadId.empty();
  std::vector<std::string> arguments{"exec"};
  if (resuming) arguments.push_back("resume");
  arguments.push_back("--json");
  // This single flag covers both sandbox and approvals, so the sandbox and approval settings of
  // the other branch are not sent with it.
  if (thread.sandbox == agent_sandbox::kDangerFullAccess) {
    arguments.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    // `exec resume` takes no --sandbox option; the same mode goes in as a configuration value.
    if (resuming) {
      arguments.insert(arguments.end(), {"--config", "sandbox_mode=" + tomlQuoted(thread.sandbox)});
    } else {
      arguments.insert(arguments.end(), {"--sandbox", thread.sandbox});
    }
    // Standard input is closed after the prompt, so nobody could answer an approval question
    // during the run.
    arguments.insert(arguments.end(), {"--config", "approval_policy=\"never\""});
    // Write access is held to the workspace: both temporary folders, extra writable roots and the
    // network are turned off here explicitly, so a user's own Codex configuration cannot widen
    // them.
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
                                                       tomlQuoted(*thread.modelReasoningEffort)});
  }
  if (thread.serviceTier) {
    arguments.insert(arguments.end(),
                     {"--config", "service_tier=" + tomlQuoted(*thread.serviceTier)});
  }
  // Blank instructions count as none. They go in as an override on each run, resumed ones
  // included, so a change takes effect with the next turn.
  if (thread.developerInstructions && !text::isBlank(*thread.developerInstructions)) {
    arguments.insert(arguments.end(),
                     {"--config", "developer_instructions=" +
                                      tomlQuoted(text::trim(*thread.developerInstructions))});
  }
  for (const auto& path : imagePaths) arguments.insert(arguments.end(), {"--image", path});
  // The folder is passed only when the session is created; a resumed run gets none from here.
  if (!resuming && thread.workingDirectory) {
    arguments.insert(arguments.end(), {"--cd", *thread.workingDirectory});
  }
  if (resuming) arguments.push_back(thread.threadId);
  // The dash tells Codex to read the prompt from standard input. That keeps it out of the process
  // list and clear of the system's limit on argument length.
  arguments.push_back("-");
  return arguments;
}

// Built in two steps because the stop callback needs a weak pointer to the finished object. A
// strong one would form a cycle, since the fallback owns m_runs and m_runs holds the callback.
std::shared_ptr<CodexExecFallback> CodexExecFallback::create(CodexExecFallbackSettings settings) {
  // Bound before `settings` is moved into the constructor, so the moved-from object is not read
  // afterwards.
  RivuParentWatchedProcess& processes = *settings.processes;
  std::shared_ptr<CodexExecFallback> fallback(new CodexExecFallback(std::move(settings)));
  fallback->m_runs = AgentProcessRuns::create(
      processes, [weak = std::weak_ptr<CodexExecFallback>(fallback)](const std::string& threadId,
                                                                     const AgentProcessRun& run) {
        if (const auto self = weak.lock(); self && !self->isDisposed()) {
          self->runStopped(threadId, run);
        }
      });
  return fallback;
}

CodexExecFallback::CodexExecFallback(CodexExecFallbackSettings settings)
    : m_clock(*settings.clock),
      m_processes(*settings.processes),
      m_executable(std::move(settings.executable)),
      m_environment(std::move(settings.environment)),
      m_temporaryFolder(std::move(settings.temporaryFolder)),
      m_maxOutputLineBytes(settings.maxOutputLineBytes),
      m_imageInput(std::move(settings.imageInput)),
      m_threads(std::move(settings.threads)),
      m_emit(std::move(settings.emit)) {}

// Finds the launch settings of a thread or creates them for one this object has not seen. A
// created record names no model, effort or folder, so execArguments leaves those options out and
// Codex's own defaults apply.
CodexFallbackThread& CodexExecFallback::record(const std::string& threadId) {
  if (const auto found = m_records.find(threadId); found != m_records.end()) {
    return found->second;
  }
  // A thread whose sandbox was never recorded gets the narrowest mode, never full access.
  const CodexThreadState* thread = m_threads->find(threadId);
  CodexFallbackThread created{
      .threadId = threadId,
      .sandbox = thread && thread->sandbox ? *thread->sandbox : agent_sandbox::kReadOnly};
  return m_records.emplace(threadId, std::move(created)).first->second;
}

// The exec events read here supply no turn id, so one is counted up: after 4 comes `exec-turn-5`.
// It is unique only within this object.
std::string CodexExecFallback::nextTurnId() {
  return "exec-turn-" + std::to_string(++m_counter);
}

QCoro::Task<std::string> CodexExecFallback::startThread(AgentThreadStart request) {
  const auto guard = weakGuard(this);
  // The empty thread id makes execArguments open a new session. Developer instructions are held
  // back from this first run and stored afterwards, so they apply from the first real turn.
  CodexFallbackThread created{
      .threadId = "",
      .workingDirectory = execNonEmpty(request.workingDirectory),
      .model = execNonEmpty(request.model),
      .modelReasoningEffort = execNonEmpty(request.reasoningEffort),
      .serviceTier = request.serviceTier,
      .developerInstructions = std::nullopt,
      .sandbox = request.sandbox,
  };
  const CodexExecResult result = co_await runInvocation(
      Invocation{.prompt = kSessionPrompt, .record = created, .timeout = kSessionTimeout});
  // The owner may have been disposed during the run; members may be touched only after this check.
  guard.check();
  created.threadId = result.threadId;
  created.developerInstructions = execNonEmpty(request.developerInstructions);
  m_records[result.threadId] = created;
  (*m_threads)[result.threadId].sandbox = request.sandbox;
  co_return result.threadId;
}

// Starts no process: the instructions wait in the record for the next turn. An empty string
// replaces earlier ones and is then left out of the command line.
void CodexExecFallback::resumeThread(const std::string& threadId,
                                     const std::string& developerInstructions) {
  record(threadId).developerInstructions = developerInstructions;
}

// The shared thread state is asked first. Without an active turn there, the last turn record still
// counts if its status says it is running.
std::optional<std::string> CodexExecFallback::activeTurnId(const std::string& threadId) const {
  if (const CodexThreadState* thread = m_threads->find(threadId); thread && thread->activeTurn) {
    return thread->activeTurn;
  }
  const auto turn = m_turnRecords.find(threadId);
  if (turn == m_turnRecords.end()) return std::nullopt;
  const auto status = execRecordText(turn->second, "status");
  if (status == agent_turn_status::kInProgress || status == agent_turn_status::kRunning) {
    return execRecordText(turn->second, "id");
  }
  return std::nullopt;
}

// Only the latest turn of a thread is kept, so the page holds one turn or none.
AgentThreadHistoryPage CodexExecFallback::listTurns(const std::string& threadId) const {
  AgentThreadHistoryPage page;
  if (const auto turn = m_turnRecords.find(threadId); turn != m_turnRecords.end()) {
    page.turns.push_back(turn->second);
  }
  return page;
}

void CodexExecFallback::dispose() {
  // Set before the runs are abandoned, so a stop callback arriving from here on is dropped by the
  // check in create() and emits nothing.
  m_disposed = true;
  m_runs->abandonAll();
  m_records.clear();
  m_turnRecords.clear();
}

QCoro::Task<void> CodexExecFallback::validateStartedTurnAuthority(
    AgentAuthorityCallback assertAuthority, std::string threadId) {
  // The qualifier is needed: without it the lookup would stop at the member of the same name
  // instead of reaching the free function.
  co_await trevix::validateStartedTurnAuthority(
      std::move(assertAuthority), [this, threadId] { return interruptTurn(threadId); });
}

QCoro::Task<void> CodexExecFallback::interruptTurn(std::string threadId) {
  // True makes runStopped announce the turn as interrupted; steerTurn passes false because it
  // replaces the turn itself.
  co_await cancelRun(std::move(threadId), true);
}

// Registers, records and announces the turn before any process exists. The returned future settles
// once the process has started or the attempt has ended without one, so it does not by itself mean
// success.
Future<void> CodexExecFallback::beginTurn(const std::string& threadId,
                                          std::vector<std::string> images, std::string prompt) {
  Completer<void> launched = m_runs->beginLaunch(threadId);
  const std::string turnId = nextTurnId();
  // Microseconds to whole seconds: 2'500'000 becomes 2.
  const std::int64_t startedAt = m_clock.now().microsecondsSinceEpoch() / 1'000'000;
  (*m_threads)[threadId].activeTurn = turnId;
  Value turn = Value::object();
  turn["id"] = turnId;
  turn["status"] = agent_turn_status::kInProgress;
  turn["startedAt"] = startedAt;
  turn["items"] = Value::array();
  // The record says which model runs the turn, when the thread names one.
  if (const auto& model = record(threadId).model) turn["model"] = *model;
  m_turnRecords[threadId] = turn;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turn"] = Value::object();
  params["turn"]["id"] = turnId;
  params["turn"]["status"] = agent_turn_status::kInProgress;
  // Emitted before the coroutine is launched, so listeners see the start of the turn ahead of its
  // items and its end.
  m_emit(agent_event::kTurnStarted, std::move(params));
  // runTurn takes the record by value: later changes to the thread's settings reach the next turn,
  // not this one.
  launch(
      runTurn(std::move(images), std::move(prompt), record(threadId), turnId, startedAt, launched),
      "run a codex exec turn");
  return launched.future();
}

// Overrides in the request are written to the record and so stay in force for later turns; fields
// left out keep their previous value.
QCoro::Task<void> CodexExecFallback::startTurn(AgentTurnStart request) {
  CodexFallbackThread& thread = record(request.threadId);
  if (request.model) thread.model = request.model;
  if (request.reasoningEffort) thread.modelReasoningEffort = request.reasoningEffort;
  if (request.serviceTier) thread.serviceTier = request.serviceTier;
  if (request.developerInstructions) thread.developerInstructions = request.developerInstructions;
  // The launch is not awaited. If the process fails to start, the caller learns it from a failed
  // turn event, not from an exception here.
  beginTurn(request.threadId, std::move(request.images), std::move(request.prompt));
  co_await validateStartedTurnAuthority(request.assertAuthority, request.threadId);
}

// A running exec process has its standard input closed and cannot take more text. Steering
// therefore stops it and starts a new turn that resumes the same thread with the new prompt.
QCoro::Task<void> CodexExecFallback::steerTurn(AgentTurnSteer request) {
  const auto guard = weakGuard(this);
  const std::string threadId = request.threadId;
  record(threadId);
  co_await cancelRun(threadId, false);
  guard.check();
  // Asked again after the wait for the old process; if it throws, no new turn begins and the old
  // one stays stopped.
  if (request.assertAuthority) request.assertAuthority();
  const Future<void> launched =
      beginTurn(threadId, std::move(request.images), std::move(request.prompt));
  co_await launched;
  guard.check();
  // The future also settles when runTurn fails before a process exists. A registered run is what
  // tells a real start from such a failure.
  if (!m_runs->contains(threadId)) {
    throw AgentStateError("The Codex steering process could not be started.");
  }
  co_await validateStartedTurnAuthority(request.assertAuthority, threadId);
}

// Runs detached, so there is no caller to catch an exception: failures are turned into a failed
// turn. Parameters are taken by value because they must live in the coroutine frame across the
// waits.
QCoro::Task<void> CodexExecFallback::runTurn(std::vector<std::string> images, std::string prompt,
                                             CodexFallbackThread record, std::string turnId,
                                             std::int64_t startedAt, Completer<void> launched) {
  const auto guard = weakGuard(this);
  const std::string threadId = record.threadId;
  std::optional<std::filesystem::path> folder;
  std::optional<Value> finished;
  try {
    std::vector<std::string> paths;
    // Blank entries do not count as images; if there are no others, no folder is created and no
    // `--image` is passed.
    const bool hasImages = std::any_of(images.begin(), images.end(),
                                       [](const std::string& s) { return !text::isBlank(s); });
    if (hasImages) {
      std::string pattern = m_temporaryFolder + "/trevix-code-codex-images-XXXXXX";
      // mkdtemp replaces the X's in place, so from here on `pattern` holds the real path.
      if (!::mkdtemp(pattern.data())) {
        throw AgentStateError("Codex could not read the image attachment.");
      }
      folder = pattern;
      paths = co_await m_imageInput->materializeExecImages(pattern, images);
      guard.check();
    }
    const CodexExecResult result = co_await runInvocation(Invocation{.emitEvents = true,
                                                                     .prompt = prompt,
                                                                     .record = record,
                                                                     .imagePaths = paths,
                                                                     .processStarted = launched,
                                                                     .timeout = kTurnTimeout,
                                                                     .turnId = turnId});
    guard.check();
    // An interrupted run leaves `finished` empty. runStopped reports that ending, and a second
    // completion event must not follow it.
    if (!result.interrupted) {
      Value turn = Value::object();
      turn["id"] = turnId;
      // The exit code decides the status. Error text is attached either way, so a completed turn
      // may carry warnings from standard error.
      turn["status"] =
          result.exitCode != 0 ? agent_turn_status::kFailed : agent_turn_status::kCompleted;
      turn["startedAt"] = startedAt;
      if (result.error) turn["error"] = *result.error;
      turn["items"] = Value::array();
      if (result.text && !text::isBlank(*result.text)) {
        Value item = Value::object();
        // Without an id from Codex the turn id serves, for example `exec-item-exec-turn-3`.
        item["id"] = result.itemId ? *result.itemId : "exec-item-" + turnId;
        item["type"] = agent_item_type::kAgentMessage;
        item["text"] = *result.text;
        turn["items"].push_back(std::move(item));
      }
      if (record.model) turn["model"] = *record.model;
      finished = std::move(turn);
    }
  } catch (const OwnerDisposed&) {
  } catch (...) {
    // Covers everything from an unreadable image to a run that named no thread; the turn gets the
    // exception's text and no items.
    Value turn = Value::object();
    turn["id"] = turnId;
    turn["status"] = agent_turn_status::kFailed;
    turn["startedAt"] = startedAt;
    turn["error"] = agentErrorText(std::current_exception());
    turn["items"] = Value::array();
    if (record.model) turn["model"] = *record.model;
    finished = std::move(turn);
  }
  // steerTurn may be waiting on this. If the attempt failed before runInvocation settled it, the
  // waiter would hang; after a normal start the call changes nothing.
  launched.tryComplete();
  // Done before the owner is locked, since it needs only the frame: the images are removed even
  // when the fallback is gone.
  if (folder) {
    try {
      removeRecursively(*folder);
    } catch (...) {
      // A temporary folder left behind is harmless.
    }
  }
  // Everything below uses members, so the strong pointer is held to the end of the coroutine.
  const auto self = guard.lock();
  if (!self) co_return;
  m_runs->endLaunch(threadId, launched);
  if (!finished) co_return;
  // Cleared only while it still names this turn; a newer turn's id must survive the end of an
  // older one.
  if (CodexThreadState& thread = (*m_threads)[threadId]; thread.activeTurn == turnId) {
    thread.activeTurn.reset();
  }
  m_turnRecords[threadId] = *finished;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["turn"] = std::move(*finished);
  m_emit(agent_event::kTurnCompleted, std::move(params));
}

// Runs one process from start to exit and gathers its output. It throws when no thread id is known
// at the end; timeouts, overlong lines and nonzero exit codes come back inside the result instead.
QCoro::Task<CodexExecResult> CodexExecFallback::runInvocation(Invocation invocation) {
  const auto guard = weakGuard(this);
  // The run may outlive this fallback (its client dropped mid-run): what follows its waits reads
  // only the frame and the clock, which outlives every client.
  Clock& clock = m_clock;
  // These references point into `invocation`, which lives in the coroutine frame, so they stay
  // valid across the waits even without the owner.
  const bool emitEvents = invocation.emitEvents;
  const CodexFallbackThread& record = invocation.record;
  const std::optional<std::string>& turnId = invocation.turnId;
  const Duration timeout = invocation.timeout;
  RivuParentWatchedProcess::StartOptions options;
  options.environment = m_environment();
  std::vector<std::string> arguments = execArguments(record, invocation.imagePaths);
  ChildProcessHandle process =
      co_await m_processes.start(m_executable, std::move(arguments), std::move(options));
  guard.check();
  auto run = std::make_shared<AgentProcessRun>();
  run->process = std::move(process);
  ChildProcess* child = run->process.get();
  // A run that opens a new session has no id to be registered under, so cancelRun cannot reach it;
  // its timeout still bounds it.
  if (!record.threadId.empty()) m_runs->add(record.threadId, run);
  // Settled only after the run is registered, because steerTurn looks the run up as soon as this
  // future completes.
  if (invocation.processStarted) invocation.processStarted->tryComplete();

  auto output = std::make_shared<CodexExecOutput>();
  output->sessionId = record.threadId;
  const std::weak_ptr<CodexExecFallback> weak = weak_from_this();
  const std::string recordThread = record.threadId;
  // Settles the wait for the process: true once it exited, false when it is to be stopped.
  Completer<bool> ended;
  // `ended` becomes false both on a timeout and on an overlong line; a reason set here marks the
  // second case.
  std::optional<std::string> stopReason;
  const std::size_t maxLineBytes = m_maxOutputLineBytes;
  const auto overflowed = [&ended, &stopReason, maxLineBytes] {
    // Only the first overflow writes the reason, though more may follow before the process is
    // stopped.
    if (!stopReason) {
      stopReason = "codex exec wrote an output line longer than " + std::to_string(maxLineBytes) +
                   " bytes. Its process was stopped.";
    }
    ended.tryComplete(false);
  };
  LineSplitter out(
      [weak, output, emitEvents, turnId, recordThread](std::string line) {
        // The line is read into `output` even when nothing is announced or the owner is gone,
        // since the result depends on it.
        const CodexExecAnnouncement announced = readExecEvent(line, *output);
        if (!emitEvents) return;
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        if (announced.message) self->announceExecMessage(*announced.message, recordThread, turnId);
        if (announced.usage && turnId) {
          self->announceExecUsage(*announced.usage,
                                  output->sessionId.empty() ? recordThread : output->sessionId,
                                  *turnId);
        }
      },
      maxLineBytes, overflowed);
  // No overflow handler is given here, so an overlong line on standard error does not stop the run
  // as one on standard output does.
  LineSplitter err(
      [output](std::string line) {
        std::string trimmed = text::trim(line);
        if (!trimmed.empty()) output->addError(std::move(trimmed), true);
      },
      maxLineBytes);
  // Only these two are cut when the run ends: an interruption waits on the same process.
  const QMetaObject::Connection reading =
      QObject::connect(child, &ChildProcess::standardOutputRead, child,
                       [&out](const QByteArray& bytes) { out.append(bytes); });
  const QMetaObject::Connection readingErrors =
      QObject::connect(child, &ChildProcess::standardErrorRead, child,
                       [&err](const QByteArray& bytes) { err.append(bytes); });
  // Written after the readers are connected. Closing the input marks the end of the prompt, which
  // Codex waits for when reading from the dash.
  child->writeStandardInput(QByteArray::fromStdString(invocation.prompt));
  child->closeStandardInput();

  if (!co_await awaitExecExit(child, timeout, ended)) {
    // Added as an error of the run itself, so the limit on standard error lines cannot push it
    // out.
    output->addError(stopReason ? *stopReason : execTimeoutText(timeout), false);
  }
  // Output may still be open after the exit, for instance when a process started by the child
  // holds the pipes. The wait is bounded, and then the streams are closed.
  if (!co_await waitForProcessCompletion(clock, child, kStopGrace)) child->closeOutputStreams();
  // The handlers refer to the local splitters, so they must be cut before those are finished and
  // go out of scope.
  QObject::disconnect(reading);
  QObject::disconnect(readingErrors);
  out.finish();
  err.finish();

  if (const auto self = guard.lock()) {
    m_runs->remove(record.threadId, run);
  }
  // `run` still owns the process here, so `child` remains valid even after its removal from the
  // registry.
  co_return execResult(*output, *child, *run);
}

// Returns what settled the wait first, not whether the process is dead: a stopped run gives false
// even though it has exited by then. Exit, timeout and an overlong line all settle the same
// completer, and the first one wins.
QCoro::Task<bool> CodexExecFallback::awaitExecExit(ChildProcess* child, Duration timeout,
                                                   Completer<bool> ended) {
  Clock& clock = m_clock;  // this fallback may be gone when the wait ends
  const QMetaObject::Connection exiting =
      QObject::connect(child, &ChildProcess::exited, child, [ended] { ended.tryComplete(true); });
  // The process may have exited before the connection was made; that signal would not come again,
  // and the wait would run to the timeout.
  if (child->hasExited()) ended.tryComplete(true);
  const auto timer = clock.singleShot(timeout, [ended] { ended.tryComplete(false); });
  const bool exited = co_await ended.future();
  QObject::disconnect(exiting);
  // Stops in two stages: SIGTERM lets Codex shut down by itself, and SIGKILL follows if it has not
  // after kStopGrace. Stopping can thus add up to two grace periods to the timeout. A process that
  // has ended in the meantime gets no signal.
  if (!exited && !child->hasExited()) {
    child->sendSignal(SIGTERM);
    if (!co_await waitForProcessExit(clock, child, kStopGrace)) {
      child->sendSignal(SIGKILL);
      co_await waitForProcessExit(clock, child, kStopGrace);
    }
  }
  co_return exited;
}

void CodexExecFallback::announceExecMessage(const Value& item, const std::string& threadId,
                                            const std::optional<std::string>& turnId) {
  const Value textValue = item.value("text", Value());
  Value message = Value::object();
  const auto id = item.find("id");
  message["id"] = id != item.end() && !id->is_null() ? execText(*id)
                                                     : "exec-item-" + std::to_string(m_counter + 1);
  message["type"] = agent_item_type::kAgentMessage;
  // Text that is missing or not a string is sent as "", so listeners always get a string.
  message["text"] = textValue.is_string() ? textValue : Value("");
  message["phase"] = agent_item_phase::kFinalAnswer;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId ? Value(*turnId) : Value();
  params["item"] = std::move(message);
  m_emit(agent_event::kItemCompleted, std::move(params));
}

// Renames Codex's counts to the event's keys, with 0 for missing ones. Without a reported total it
// is input plus output: 120 and 30 give 150. Cached, cache-write and reasoning counts are not
// added to that sum.
void CodexExecFallback::announceExecUsage(const Value& usage, const std::string& threadId,
                                          const std::string& turnId) {
  Value last = Value::object();
  last["inputTokens"] = execTokenCount(usage, "input_tokens");
  last["cachedInputTokens"] = execTokenCount(usage, "cached_input_tokens");
  last["cacheWriteInputTokens"] = execTokenCount(usage, "cache_write_input_tokens");
  last["outputTokens"] = execTokenCount(usage, "output_tokens");
  last["reasoningOutputTokens"] = execTokenCount(usage, "reasoning_output_tokens");
  last["totalTokens"] = usage.contains("total_tokens")
                            ? execTokenCount(usage, "total_tokens")
                            : addTokenCounts(execTokenCount(usage, "input_tokens"),
                                             execTokenCount(usage, "output_tokens"));
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["tokenUsage"] = Value::object();
  params["tokenUsage"]["isFinal"] = true;
  params["tokenUsage"]["last"] = std::move(last);
  // Left empty: the figures of this run go out only under `last`.
  params["tokenUsage"]["total"] = Value::object();
  m_emit(agent_event::kTokenUsageUpdated, std::move(params));
}

QCoro::Task<bool> CodexExecFallback::cancelRun(std::string threadId, bool reportInterruption) {
  co_return co_await m_runs->stop(std::move(threadId), reportInterruption);
}

void CodexExecFallback::runStopped(const std::string& threadId, const AgentProcessRun& run) {
  // A run stopped for steering ends silently. Its active turn id stays until beginTurn replaces
  // it.
  if (!run.reportInterruption) return;
  std::string turnId;
  if (CodexThreadState& thread = (*m_threads)[threadId]; thread.activeTurn) {
    turnId = *thread.activeTurn;
    thread.activeTurn.reset();
  } else {
    // With no active turn, a fresh id is made so that the event still names one.
    turnId = nextTurnId();
  }
  // Starts from the existing record, so startedAt, model and items survive; only id and status are
  // overwritten.
  Value turn = m_turnRecords.contains(threadId) ? m_turnRecords[threadId] : Value::object();
  turn["id"] = turnId;
  turn["status"] = agent_turn_status::kInterrupted;
  m_turnRecords[threadId] = turn;
  Value params = Value::object();
  params["threadId"] = threadId;
  params["turnId"] = turnId;
  params["turn"] = std::move(turn);
  // The same event as for a normal end; listeners tell an interruption by the status inside the
  // turn.
  m_emit(agent_event::kTurnCompleted, std::move(params));
}

}  // namespace trevix
