// Turns of the Claude client: one print-mode process per turn, its stream-json output translated
// into events, with an inactivity watchdog, interruption and steering by replacement.

#include "agents/runtimes/claude/claude_rivu_client.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_model_catalog.h"
#include "agents/runtimes/agent_process_runs.h"
#include "agents/runtimes/agent_tool_bridge.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/claude/claude_image_input.h"
#include "agents/runtimes/claude/claude_rivu_client_account.h"
#include "agents/runtimes/claude/claude_stream_translator.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process/line_splitter.h"
#include "platform/process/process_waits.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>

namespace trevix {

namespace {

// Steering ends the running process and starts another one on the same session, so the new prompt
// itself has to say how it relates to the work that was cut off.
constexpr const char* kSteeringPreamble =
    "The user interrupted the previous response with newer input below. The previous task is not "
    "automatically still requested. Treat this as the current user instruction, including any "
    "replacement or cancellation of earlier work. Earlier current-message markers are historical. "
    "Preserve completed work; if the new request requires continuing a command that was "
    "interrupted, check its state first.";

// What the tool answers, as root, to a turn that asks for full access.
constexpr const char* kRootRefusalMarker = "root/sudo privileges";
constexpr const char* kRootRefusal =
    "Claude Rivu refuses full access when it runs as root or through sudo. Start Trevix Rivu as a "
    "normal user.";

// O_EXCL makes the call fail if anything already exists at the path, a symbolic link included.
// Mode 0600 applies from the moment of creation, so there is no interval in which others could
// open the file, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
void writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  // write() may take fewer bytes than offered. If 4096 of 5000 are taken, `done` becomes 4096 and
  // the next round offers the remaining 904. A return of 0 or -1 ends the loop as a failure; empty
  // content skips the loop and succeeds.
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  // A partly written file stays on disk at this point. runTurn() removes the folder that holds it.
  if (!written) throw AgentStateError("Claude could not prepare the tool configuration.");
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  // The separator depends on the text so far, not on the position, so empty leading parts add
  // nothing: "", "a", "b" joined by a line break gives "a", a break and "b".
  for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// A folder of its own for one turn's files below `parent`, removed again by the turn.
std::filesystem::path turnFolderBelow(const std::string& parent, const char* prefix,
                                      const char* failure) {
  // mkdtemp() replaces the six X characters in place, so the same string holds the real path
  // afterwards. The X's must stay at the very end, and the folder is created for the owner alone.
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw AgentStateError(failure);
  return pattern;
}

// The model and effort of the session fitted to the models the tool lists.
void fitSessionModel(ClaudeSession& session, const std::vector<RivuModelOption>& models) {
  // Points into `models` or is null. It is null when the session names no model and none is marked
  // as default, and fittedEffort() is given that null as it is.
  const RivuModelOption* running =
      session.model ? AgentModelCatalog::resolve(*session.model, models) : nullptr;
  for (const auto& option : models) {
    if (!session.model && option.isDefault) running = &option;
  }
  // The effort is fitted to `running`, which was resolved from the name originally asked for;
  // rewriting session.model on the next line does not affect it.
  if (session.effort) session.effort = AgentModelCatalog::fittedEffort(*session.effort, running);
  if (session.model) session.model = AgentModelCatalog::requestedModel(*session.model, models);
}

// The failure record of a turn that did not run to its result.
Value failedTurnRecord(const std::string& turnId, std::int64_t startedAt, std::string error) {
  return Value{{"id", turnId},
               {"status", agent_turn_status::kFailed},
               {"startedAt", startedAt},
               {"error", std::move(error)},
               {"items", Value::array()}};
}

}  // namespace

// What one turn's output said: the translator over standard output, the last lines of standard
// error and the first failure that ended the reading. Lives in the invocation's frame; the line
// splitters refer to it.
struct ClaudeInvocationOutput {
  // Both splitters call back into this object with `this`. Times are handed on as offsets from
  // `began`, which is what lets the watchdog compare them with the age of the run.
  ClaudeInvocationOutput(std::string threadId, std::string turnId, Clock& clock, Instant began,
                         std::size_t maxLineBytes, ClaudeStreamTranslator::Emit emit,
                         ClaudeStreamTranslator::RateLimitSink rateLimits)
      : translator(std::move(threadId), std::move(turnId), std::move(emit), std::move(rateLimits)),
        out([this, &clock, began](std::string line) { readLine(line, clock.now() - began); },
            maxLineBytes,
            [this, maxLineBytes] {
              fail("Claude wrote an output line longer than " + std::to_string(maxLineBytes) +
                   " bytes. Its process was stopped.");
            }),
        err(
            [this, &clock, began](std::string line) {
              std::string trimmed = text::trim(line);
              // Blank lines are neither kept nor counted as activity, so a tool that prints
              // nothing else still runs into the inactivity limit.
              if (trimmed.empty()) return;
              // Standard error counts as a sign of life too: a tool that only logs there is not
              // taken for a silent one.
              stderrActivity = clock.now() - began;
              stderrLines.push_back(std::move(trimmed));
              // The oldest line goes first, so what remains is the end of the output, nearest to
              // the exit it has to explain.
              if (stderrLines.size() > agent_vendor::kKeptStandardErrorLines) {
                stderrLines.pop_front();
              }
            },
            maxLineBytes) {}
  // The splitters' callbacks hold the address of this object; those of a copy would go on feeding
  // the original.
  ClaudeInvocationOutput(const ClaudeInvocationOutput&) = delete;
  ClaudeInvocationOutput& operator=(const ClaudeInvocationOutput&) = delete;

  // A line the translator refuses ends the reading; the process is stopped at once rather than
  // left to the watchdog, and its remaining output is drained unread.
  void readLine(const std::string& line, Duration at) {
    if (readFailure) return;
    // Tested ahead of the translator, so text with broken encoding does not get into events or
    // records.
    if (!text::isValidUtf8(line)) {
      fail("Claude wrote output that is not valid UTF-8.");
      return;
    }
    try {
      translator.handleLine(line, at);
    } catch (...) {
      // An exception that leaves handleLine() becomes the read failure here instead of passing up
      // into the signal handler that feeds the splitter.
      fail(agentErrorText(std::current_exception()));
    }
  }
  void fail(std::string reason) {
    // The first reason is kept. A later one would be a consequence of stopping in the middle of
    // the output.
    if (readFailure) return;
    // Set before stopNow completes, because awaitInvocationEnd() tests readFailure when it is
    // woken.
    readFailure = std::move(reason);
    stopNow.tryComplete();
  }
  // Both values are offsets from the start of the run, so the larger one belongs to the most
  // recent output.
  Duration lastActivity() const { return std::max(translator.lastActivity, stderrActivity); }
  // The errors of a run that exited with `exitCode`, the translator's first.
  void collectErrors(int exitCode) {
    // Recorded whatever the exit code is: a process that ends with 0 after its output became
    // unreadable still makes a failed turn. Standard error, in contrast, is ignored on exit code
    // 0.
    if (readFailure) translator.errors.push_back(*readFailure);
    if (exitCode == 0) return;
    const bool refusedRoot =
        std::any_of(stderrLines.begin(), stderrLines.end(), [](const std::string& line) {
          // The line is lowered before the search, so the marker itself has to stay in lower case.
          return text::toLower(line).find(kRootRefusalMarker) != std::string::npos;
        });
    // Put in front so that the readable explanation heads the joined text, with the tool's own
    // lines below it.
    if (refusedRoot) translator.errors.insert(translator.errors.begin(), kRootRefusal);
    translator.errors.insert(translator.errors.end(), stderrLines.begin(), stderrLines.end());
    // A non-zero exit thus leaves at least one error. Code 3 with nothing on standard error gives
    // "Claude exited with status 3."
    if (translator.errors.empty()) {
      translator.errors.push_back("Claude exited with status " + std::to_string(exitCode) + ".");
    }
  }

  ClaudeStreamTranslator translator;
  // Only the last standard-error lines are kept for the failure text.
  std::deque<std::string> stderrLines;
  std::optional<std::string> readFailure;
  Completer<void> stopNow;
  Duration stderrActivity = Duration::zero();
  LineSplitter out;
  LineSplitter err;
};

std::string ClaudeRivuClient::steeringPrompt(const std::string& text) {
  return std::string(kSteeringPreamble) + "\n\n" + text;
}

// Builds the command line of one turn. The prompt is not part of it, since runInvocation() sends
// that over standard input. Throws for a workspace-write session without usable sandbox settings,
// which runTurn() turns into a failed turn before a process is started.
std::vector<std::string> ClaudeRivuClient::turnArguments(
    const ClaudeSession& session, const std::optional<std::string>& bridgeConfiguration,
    bool resume) {
  const bool fast = session.serviceTier == "priority";
  const bool workspaceWrite = session.sandbox == agent_sandbox::kWorkspaceWrite;
  std::vector<std::string> arguments{"-p", "--output-format", "stream-json", "--verbose",
                                     "--include-partial-messages"};
  // Read-only sessions get bypassPermissions as well. What holds them to reading is the
  // --disallowedTools list further down, so the two have to be changed together.
  arguments.insert(arguments.end(),
                   {"--permission-mode", workspaceWrite ? "acceptEdits" : "bypassPermissions"});
  Value settings = Value::object();
  if (workspaceWrite) {
    // Missing settings, text that is not JSON and JSON that is not an object are all refused; the
    // turn does not fall back to running without them.
    if (!session.sandboxSettings) {
      throw AgentStateError(
          "Claude cannot run an isolated Worker without worktree sandbox settings.");
    }
    const auto parsed = tryParseJson(*session.sandboxSettings);
    if (!parsed || !parsed->is_object()) {
      throw AgentStateError(
          "Claude cannot run an isolated Worker without worktree sandbox settings.");
    }
    settings = *parsed;
  }
  // Written after the sandbox settings are taken over, so the session's tier wins over a fastMode
  // value in them. It is written as false too, for any tier but "priority".
  settings["fastMode"] = fast;
  arguments.insert(arguments.end(), {"--settings", toJson(settings)});
  if (workspaceWrite) {
    // Workspace-write turns name their tools one by one, so a new tool is unavailable to them
    // until it is added here. The MCP server map is empty; a tool bridge comes in through a second
    // --mcp-config below.
    arguments.insert(arguments.end(),
                     {"--setting-sources", "", "--strict-mcp-config", "--mcp-config",
                      toJson(Value{{"mcpServers", Value::object()}}), "--tools",
                      "Bash,Read,Edit,Write,Glob,Grep,WebSearch,WebFetch", "--no-chrome"});
  }
  // Read-only loses the shell, editing and delegation, full access loses nothing, and every other
  // sandbox value, workspace-write included, loses delegation.
  if (session.sandbox == agent_sandbox::kReadOnly) {
    arguments.insert(arguments.end(),
                     {"--disallowedTools", "Bash,Edit,Write,NotebookEdit,Agent,Task,SendMessage"});
  } else if (session.sandbox != agent_sandbox::kDangerFullAccess) {
    arguments.insert(arguments.end(), {"--disallowedTools", "Agent,Task,SendMessage"});
  }
  if (bridgeConfiguration)
    arguments.insert(arguments.end(), {"--mcp-config", *bridgeConfiguration});
  // The thread id doubles as the tool's session id. A thread without a stored transcript creates
  // the session under that id; later turns resume it.
  arguments.insert(arguments.end(), {resume ? "--resume" : "--session-id", session.threadId});
  if (session.model && !session.model->empty()) {
    arguments.insert(arguments.end(), {"--model", *session.model});
  }
  if (session.effort && !session.effort->empty()) {
    arguments.insert(arguments.end(), {"--effort", *session.effort});
  }
  if (session.developerInstructions && !text::isBlank(*session.developerInstructions)) {
    arguments.insert(arguments.end(),
                     {"--append-system-prompt", text::trim(*session.developerInstructions)});
  }
  return arguments;
}

QCoro::Task<void> ClaudeRivuClient::validateStartedTurnAuthority(
    AgentAuthorityCallback assertAuthority, std::string threadId) {
  // The namespace is needed: inside the class the bare name would find this member and not the
  // free function. interruptTurn() is handed over as the means of stopping the turn that has just
  // begun.
  co_await trevix::validateStartedTurnAuthority(
      std::move(assertAuthority), [this, threadId] { return interruptTurn(threadId); });
}

// Returns without waiting for the process to start; a failure to start is reported through the
// turn's record and event. steerTurn() does wait.
QCoro::Task<void> ClaudeRivuClient::startTurn(AgentTurnStart request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  ClaudeSession& session = sessionFor(request.threadId);
  // Model and effort are replaced on each turn, and an empty or missing value clears the earlier
  // one. The service tier differs: it stays as it was unless the request brings a new one.
  session.model = request.model && !request.model->empty() ? request.model : std::nullopt;
  session.effort = request.reasoningEffort && !request.reasoningEffort->empty()
                       ? request.reasoningEffort
                       : std::nullopt;
  if (request.serviceTier) session.serviceTier = request.serviceTier;
  session.developerInstructions = request.developerInstructions;
  beginTurn(std::move(request.images), std::move(request.prompt), session);
  co_await validateStartedTurnAuthority(request.assertAuthority, request.threadId);
}

// Steers by replacement: stops the current process, then begins a new turn on the same session
// with the preamble in front of the prompt.
QCoro::Task<void> ClaudeRivuClient::steerTurn(AgentTurnSteer request) {
  const auto guard = weakGuard(this);
  co_await initialize();
  guard.check();
  const std::string threadId = request.threadId;
  // The result is not used. If the lookup throws, it does so while the current turn is still
  // running and untouched.
  sessionFor(threadId);
  co_await m_runs->stop(threadId, false);
  guard.check();
  // Comes after the stop and before the new turn, because authority may have been withdrawn during
  // the wait. If it throws, the old turn is already stopped and no new one begins.
  if (request.assertAuthority) request.assertAuthority();
  // The session is looked up again instead of keeping a reference across the waits above.
  const Future<void> started =
      beginTurn(std::move(request.images), steeringPrompt(request.prompt), sessionFor(threadId));
  co_await started;
  guard.check();
  // `started` also completes when the launch failed, so the future alone proves nothing. A run
  // listed for the thread shows that the process did start.
  if (!m_runs->contains(threadId)) {
    throw AgentStateError("The Claude steering process could not be started.");
  }
  co_await validateStartedTurnAuthority(request.assertAuthority, threadId);
}

QCoro::Task<void> ClaudeRivuClient::interruptTurn(std::string threadId) {
  co_await m_runs->stop(std::move(threadId), true);
}

// Sets up all that others can see of a turn, then starts runTurn() in the background. The returned
// future completes when the process is running or the attempt is over.
Future<void> ClaudeRivuClient::beginTurn(std::vector<std::string> images, std::string prompt,
                                         const ClaudeSession& session) {
  const std::string threadId = session.threadId;
  Completer<void> started = m_runs->beginLaunch(threadId);
  const std::string turnId = "claude-turn-" + threadId + "-" + mintSessionId();
  // Whole seconds since the epoch; the division drops the fraction, so 1,500,000 microseconds
  // become 1.
  const std::int64_t startedAt = m_clock.now().microsecondsSinceEpoch() / 1'000'000;
  // The id, the record and the started event all come before launch(), since runTurn() could
  // otherwise finish a turn that nobody has been told about.
  m_activeTurnIds[threadId] = turnId;
  m_lastTurns[threadId] = Value{{"id", turnId},
                                {"status", agent_turn_status::kInProgress},
                                {"startedAt", startedAt},
                                {"items", Value::array()}};
  emitEvent(agent_event::kTurnStarted,
            Value{{"threadId", threadId},
                  {"turn", Value{{"id", turnId}, {"status", agent_turn_status::kInProgress}}}});
  launch(runTurn(std::move(images), std::move(prompt), session, turnId, startedAt, started),
         "run a Claude turn");
  return started.future();
}

// Takes its arguments by value because it outlives beginTurn(). The session is therefore a copy,
// and fitting its model and effort does not change the stored one. Each way out passes the cleanup
// after the try block.
QCoro::Task<void> ClaudeRivuClient::runTurn(std::vector<std::string> images, std::string prompt,
                                            ClaudeSession session, std::string turnId,
                                            std::int64_t startedAt, Completer<void> started) {
  const auto guard = weakGuard(this);
  const std::string threadId = session.threadId;
  std::unique_ptr<AgentToolBridge> bridge;
  std::optional<std::filesystem::path> turnFolder;
  std::optional<std::filesystem::path> imageFolder;
  std::optional<Value> finished;
  try {
    // What a tier, a stop or the user asked for is fitted to the models the tool lists.
    if (session.model || session.effort) {
      // Asked only when a model or effort was named, so turns without either do not wait for model
      // discovery.
      const std::vector<RivuModelOption> models = co_await m_account->liveModels();
      guard.check();
      fitSessionModel(session, models);
    }
    std::optional<std::string> configuration;
    if (!session.tools.empty() && session.toolHandler) {
      bridge = std::make_unique<AgentToolBridge>(m_clock, session.tools, session.toolHandler);
      // The tool reads the configuration from a file, so the bearer token stays off the command
      // line where any local user could read it.
      turnFolder = turnFolderBelow(m_temporaryFolder, "trevix-code-claude",
                                   "Claude could not prepare the tool configuration.");
      const std::filesystem::path file = *turnFolder / "mcp-config.json";
      // start() returns the configuration text, so the bridge is running before the tool that will
      // connect to it.
      writeOwnerOnlyFile(file, bridge->start());
      configuration = file.string();
    }
    if (!images.empty()) {
      // Assigned before the images are processed, so the cleanup below finds the folder even if
      // that step throws.
      imageFolder = turnFolderBelow(m_temporaryFolder, "trevix-code-images",
                                    "Claude could not read the image attachment.");
      prompt = co_await m_imageInput->promptWithLocalImages(imageFolder->string(), images, prompt);
      guard.check();
    }
    const std::vector<std::string> arguments =
        turnArguments(session, configuration, hasStoredTranscript(threadId));
    Invocation invocation{.arguments = arguments,
                          .started = started,
                          .prompt = prompt,
                          .workingDirectory = session.workingDirectory,
                          .threadId = threadId,
                          .turnId = turnId};
    const ClaudeResult result = co_await runInvocation(std::move(invocation));
    guard.check();
    // A cancelled run leaves `finished` empty. runStopped() handles the record of a stopped turn,
    // and a second completion event from here would contradict it.
    if (!result.cancelled) finished = finishedTurnRecord(result, session, turnId, startedAt);
  } catch (const OwnerDisposed&) {
  } catch (...) {
    finished = failedTurnRecord(turnId, startedAt, agentErrorText(std::current_exception()));
  }
  // Has no effect if the process did start, as runInvocation() completed it then. After an earlier
  // failure this is what releases steerTurn(), so it comes ahead of the test for a living client.
  started.tryComplete();
  if (bridge) bridge->dispose();
  for (const auto& folder : {turnFolder, imageFolder}) {
    // Removal is best effort: the error code overload keeps a file system error from escaping and
    // costing the turn its record.
    std::error_code ignored;
    if (folder) std::filesystem::remove_all(*folder, ignored);
  }
  const auto self = guard.lock();
  if (!self) co_return;
  m_runs->endLaunch(threadId, started);
  if (!finished) co_return;
  // Another turn may have taken the thread meanwhile, so the id is erased only if it is still this
  // one. After a normal end finishedTurnRecord() has already erased it; this serves the failure
  // path.
  if (const auto active = m_activeTurnIds.find(threadId);
      active != m_activeTurnIds.end() && active->second == turnId) {
    m_activeTurnIds.erase(active);
  }
  // Copies the record before the event below moves it away.
  m_lastTurns[threadId] = *finished;
  emitEvent(agent_event::kTurnCompleted,
            Value{{"threadId", threadId}, {"turnId", turnId}, {"turn", std::move(*finished)}});
}

// Builds the record of a run that ended by itself and announces its final message. runTurn() emits
// the completed turn afterwards, so listeners get the item before the turn that contains it.
Value ClaudeRivuClient::finishedTurnRecord(const ClaudeResult& result, const ClaudeSession& session,
                                           const std::string& turnId, std::int64_t startedAt) {
  const std::string& threadId = session.threadId;
  m_activeTurnIds.erase(threadId);
  // Exit code 0 is not enough: an error from the stream or an unreadable line also fails the turn.
  const bool succeeded = result.exitCode == 0 && !result.error;
  if (succeeded) m_storedSessions.insert(threadId);
  const std::string answer = text::trim(result.text.value_or(""));
  // Falls back to an id made from the turn's own. The event and the record use the same one, so
  // the two can be matched.
  const std::string itemId = result.itemId.value_or("claude-item-" + turnId);
  Value turn{{"id", turnId},
             {"status", succeeded ? agent_turn_status::kCompleted : agent_turn_status::kFailed},
             {"startedAt", startedAt}};
  if (result.error) turn["error"] = *result.error;
  if (result.errorCode) turn["errorRivu"] = *result.errorCode;
  turn["items"] = Value::array();
  // The text of a failed turn is not added as a final answer, and a successful turn with blank
  // text has an empty item list.
  if (succeeded && !answer.empty()) {
    emitEvent(agent_event::kItemCompleted,
              Value{{"threadId", threadId},
                    {"turnId", turnId},
                    {"item", Value{{"id", itemId},
                                   {"type", agent_item_type::kAgentMessage},
                                   {"text", answer},
                                   {"phase", agent_item_phase::kFinalAnswer}}}});
    turn["items"].push_back(
        Value{{"id", itemId}, {"type", agent_item_type::kAgentMessage}, {"text", answer}});
  }
  // The record says which model ran: the tool's word, else the one asked for.
  if (const auto model = result.model ? result.model : session.model) turn["model"] = *model;
  return turn;
}

// Runs one process from start to drained output: registers it, sends the prompt, waits for its end
// or for a reason to stop it, and gathers text and errors into the result. Errors of the tool come
// back in the result; a failed start throws.
QCoro::Task<ClaudeResult> ClaudeRivuClient::runInvocation(Invocation invocation) {
  const auto guard = weakGuard(this);
  // These refer to the parameter kept in the coroutine's frame. Only the arguments are moved out
  // of it below, so both stay valid to the end.
  const std::string& threadId = invocation.threadId;
  const std::string& turnId = invocation.turnId;
  RivuParentWatchedProcess::StartOptions options;
  options.environment = agentEnvironment();
  options.workingDirectory = invocation.workingDirectory;
  ChildProcessHandle process = co_await m_processes.start(
      executableInUse(), std::move(invocation.arguments), std::move(options));
  guard.check();
  auto run = std::make_shared<AgentProcessRun>();
  run->process = std::move(process);
  ChildProcess* child = run->process.get();
  // Listed before `started` completes, because steerTurn() looks for the run as soon as it wakes.
  m_runs->add(threadId, run);
  invocation.started.tryComplete();

  const Instant began = m_clock.now();
  const std::weak_ptr<ClaudeRivuClient> weak = weak_from_this();
  ClaudeInvocationOutput output(
      threadId, turnId, m_clock, began, m_maxOutputLineBytes,
      [weak](std::string method, Value params) {
        if (const auto self = weak.lock()) self->emitEvent(std::move(method), std::move(params));
      },
      [weak](const Value& info) {
        if (const auto self = weak.lock()) self->account().recordRateLimitInfo(info);
      });
  // The slots refer to `output` in this frame, while `run` may keep the process alive for longer.
  // Both connections are therefore kept and cut before the frame ends.
  const QMetaObject::Connection reading =
      QObject::connect(child, &ChildProcess::standardOutputRead, child,
                       [&output](const QByteArray& bytes) { output.out.append(bytes); });
  const QMetaObject::Connection readingErrors =
      QObject::connect(child, &ChildProcess::standardErrorRead, child,
                       [&output](const QByteArray& bytes) { output.err.append(bytes); });
  child->writeStandardInput(QByteArray::fromStdString(invocation.prompt));
  // Marks the end of the prompt: the tool reads its standard input up to the end of file.
  child->closeStandardInput();

  const bool timedOut = co_await awaitInvocationEnd(child, output, began);
  std::optional<std::string> errorCode;
  // Nothing is terminated when the process has already exited or a stop is in charge of it.
  if ((timedOut || output.readFailure) && !child->hasExited() && !run->stopped) {
    co_await m_processes.terminateTree(child);
    guard.check();
  }
  ClaudeStreamTranslator& translator = output.translator;
  if (timedOut) {
    translator.errors.push_back(
        "Claude stopped producing output for 2700 seconds. Its process "
        "was stopped.");
    errorCode = kInactivityErrorCode;
  }
  // The process may have ended with output still on its way. It gets kStreamDrainWait to arrive;
  // after that the streams are closed so that the turn can end.
  if (!co_await waitForProcessCompletion(m_clock, child, kStreamDrainWait)) {
    child->closeOutputStreams();
  }
  QObject::disconnect(reading);
  QObject::disconnect(readingErrors);
  // Finishing comes after the slots are cut and before the errors are collected, so whatever the
  // last lines add is still part of the result.
  output.out.finish();
  output.err.finish();

  // Without an exit code the run counts as -1, hence as a failure.
  const int exitCode = child->exitCode().value_or(-1);
  output.collectErrors(exitCode);
  if (const auto self = guard.lock()) {
    m_runs->remove(threadId, run);
  }
  // Without a final text from the tool, the text still pending is taken as the answer.
  if (!translator.finalText && translator.pendingText) {
    translator.finalText = text::trim(*translator.pendingText);
  }
  ClaudeResult result;
  result.exitCode = exitCode;
  // Tells runTurn() to write no record, whatever exit code or errors the stop produced.
  result.cancelled = run->stopped;
  if (!translator.errors.empty()) result.error = joined(translator.errors, "\n");
  result.text = translator.finalText;
  result.itemId = translator.pendingItemId ? translator.pendingItemId : translator.streamMessageId;
  result.errorCode = errorCode;
  result.model = translator.model;
  // The run record keeps the process alive for a stop that is still waiting on it.
  co_return result;
}

// Returns true when the tool has been silent for the whole limit, false when it exited or its
// output became unreadable. With a limit of 2700 seconds, last output at 100 and a clock at 1000,
// the silence is 900 and the timer is set to 1800. If a line arrives at 2000, the timer still
// fires at 2800, finds a silence of 800 and is set again to 1900.
QCoro::Task<bool> ClaudeRivuClient::awaitInvocationEnd(ChildProcess* child,
                                                       ClaudeInvocationOutput& output,
                                                       Instant began) {
  const auto guard = weakGuard(this);
  while (!child->hasExited()) {
    const Duration silence = (m_clock.now() - began) - output.lastActivity();
    if (silence >= kInactivityLimit) co_return true;
    if (output.readFailure) co_return false;
    // A new one for each round. Callbacks of earlier rounds remain connected and hit a Completer
    // that is already done, which is why they use tryComplete().
    Completer<bool> wake;
    QObject::connect(child, &ChildProcess::exited, child, [wake] { wake.tryComplete(true); });
    output.stopNow.future().whenDone([wake] { wake.tryComplete(true); });
    const auto timer =
        m_clock.singleShot(kInactivityLimit - silence, [wake] { wake.tryComplete(false); });
    // The value is not used: the conditions at the top of the loop decide again after each
    // wake-up. The exit signal cannot slip by, as nothing suspends between testing hasExited() and
    // connecting.
    co_await wake.future();
    guard.check();
  }
  co_return false;
}

// Closes the books on a turn whose process was stopped, since runTurn() returns early for a
// cancelled run.
void ClaudeRivuClient::runStopped(const std::string& threadId, const AgentProcessRun& run) {
  std::string turnId;
  if (const auto active = m_activeTurnIds.find(threadId); active != m_activeTurnIds.end()) {
    turnId = active->second;
    m_activeTurnIds.erase(active);
  } else {
    // A stop without an active turn still needs an id for its event; the counter makes them
    // differ, starting with "claude-turn-1".
    turnId = "claude-turn-" + std::to_string(++m_interruptedTurnCount);
  }
  // The active id is gone by now even if the interruption is not to be reported, so a replacing
  // turn finds the place free.
  if (!run.reportInterruption) return;
  // Starts from the thread's last record, so startedAt and the items carry over and only the id
  // and status are rewritten. Without one, an object with just those two is made.
  Value record = m_lastTurns.contains(threadId) ? m_lastTurns[threadId] : Value::object();
  record["id"] = turnId;
  record["status"] = agent_turn_status::kInterrupted;
  m_lastTurns[threadId] = record;
  emitEvent(agent_event::kTurnCompleted,
            Value{{"threadId", threadId}, {"turnId", turnId}, {"turn", std::move(record)}});
}

}  // namespace trevix
