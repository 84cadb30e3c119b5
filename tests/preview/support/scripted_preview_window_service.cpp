/*
 * Answers the preview window channel from memory, keeping each instance's window state as plain
 * fields in a record found by its identity key. A create call adds the record, and configure
 * starts an engine through the caller's starter and then waits. The engine's matching "ready" call
 * on its own hub releases the waiting configure and show calls. Failure, timeout and disposal end
 * those waits with errors instead, and disposal also removes the record. Changes are reported back
 * to the library as "previewEvent" calls that nobody here waits for.
 */
#include "preview/support/scripted_preview_window_service.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/channels/channel_error.h"
#include "base/text.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <utility>

namespace trevix::test {

// The map holds each record by shared pointer and running calls hold copies, so a call suspended
// across a disposal can still read disposing and the final state. The engine handler and the timer
// hold weak pointers only.
struct ScriptedPreviewWindowService::Record {
  Value identity;
  std::string key;
  std::string owner;
  std::int64_t revision = 0;
  std::string presentation;
  // Empty until a configuration is accepted, so its presence also means "configured". The text is
  // kept to tell an identical repeat from a different configuration.
  std::optional<std::string> payload;
  std::int64_t sourceGeneration = 0;
  Engine engine;
  bool ready = false;
  // The wish to be shown, kept apart from visible because a show may arrive before the engine is
  // ready. acknowledgeReady turns the wish into visibility.
  bool wantsVisible = false;
  bool visible = false;
  // Set once by dispose and not cleared again. Code that resumes after a wait checks it before
  // touching the engine.
  bool disposing = false;
  std::string state = "created";
  std::optional<std::string> failure;
  std::optional<std::string> boundaryKey;
  std::optional<std::string> isolateId;
  // Calls still waiting for an answer. Each path that ends a wait empties the list first and then
  // completes the entries, so each one is answered once.
  std::vector<Completer<Value>> configureWaits;
  std::vector<Completer<Value>> showWaits;
  std::unique_ptr<Timer> readyLimit;
  Instant createdAt;
  std::optional<Instant> configuredAt;
  std::optional<Instant> readyAt;
};

namespace {

// Inside a coroutine the throw becomes the failure of the returned task, which is how the caller
// receives the code and message. Being noreturn, it lets functions with a return value end on a
// refusal.
[[noreturn]] void refuse(const std::string& code, const std::string& message,
                         Value details = nullptr) {
  throw ChannelError(code, message, std::move(details));
}

// The four fields, nested or at the top level, normalised as the library does.
PreviewInstanceIdentity parsedIdentity(const Value& arguments) {
  // A nested "identity" wins only when it is an object; otherwise the four fields are read from
  // the arguments themselves.
  const Value& source = arguments.contains("identity") && arguments.at("identity").is_object()
                            ? arguments.at("identity")
                            : arguments;
  for (const char* field : {"project", "ticket", "owner", "session"}) {
    if (!source.contains(field) || !source.at(field).is_string()) {
      refuse("invalid_preview_identity",
             "Preview identity requires project, ticket, owner, and session.");
    }
  }
  // The identity type rejects fields that are empty after normalisation with its own error, which
  // is turned into the channel's error code here.
  try {
    return PreviewInstanceIdentity(
        source.at("project").get<std::string>(), source.at("ticket").get<std::string>(),
        source.at("owner").get<std::string>(), source.at("session").get<std::string>());
  } catch (const Error&) {
    refuse("invalid_preview_identity",
           "Preview identity fields must be non-empty after normalization.");
  }
}

std::string presentationOf(const Value& value) {
  // Only a missing or non-string value defaults to phone. A string must name one of the two forms
  // after trimming and lowercasing, so " Desktop " passes and an empty string is refused.
  if (!value.is_string()) return "phone";
  const std::string presentation = text::toLower(text::trim(value.get<std::string>()));
  if (presentation != "phone" && presentation != "desktop") {
    refuse("invalid_preview_presentation", "Preview presentation must be phone or desktop.");
  }
  return presentation;
}

std::int64_t integerOf(const Value& arguments, const char* name, const char* code) {
  // A floating-point number is refused even when it is whole: 4.0 does not count as an integer.
  if (!arguments.contains(name) || !arguments.at(name).is_number_integer()) {
    refuse(code, std::string("Preview ") + name + " must be an integer.");
  }
  return arguments.at(name).get<std::int64_t>();
}

double millisecondsOf(Instant instant) {
  // Dividing as a double keeps the microseconds as a fraction, so 1500 microseconds becomes 1.5.
  return static_cast<double>(instant.microsecondsSinceEpoch()) / 1000.0;
}

// Compact, keys sorted at every level, as the native side writes the entry payload.
std::string sortedJson(const Value& value) {
  // nlohmann::json keeps object keys in sorted order, so parsing the dump again sorts it:
  // {"b":1,"a":2} becomes {"a":2,"b":1}. Two configurations that differ only in key order
  // therefore give equal payloads.
  return nlohmann::json::parse(value.dump()).dump();
}

}  // namespace

ScriptedPreviewWindowService::ScriptedPreviewWindowService(ChannelHub& mainHub, Clock& clock,
                                                           EngineStarter starter)
    : m_mainHub(mainHub),
      m_clock(clock),
      m_starter(std::move(starter)),
      m_library(mainHub, kChannel, ChannelEnd::library) {
  // The handler captures this, so the destructor has to remove it before the members go away.
  m_mainHub.setMethodHandler(kChannel, [this](std::string method, Value arguments) {
    return handle(std::move(method), std::move(arguments));
  });
}

ScriptedPreviewWindowService::~ScriptedPreviewWindowService() {
  m_mainHub.setMethodHandler(kChannel, nullptr);
  std::vector<std::shared_ptr<Record>> records;
  // dispose erases from m_records, so the loop runs over a copy; erasing during the walk would
  // invalidate the iterator.
  for (const auto& [key, record] : m_records) records.push_back(record);
  for (const auto& record : records)
    dispose(record, "The resident preview service is shutting down.");
}

void ScriptedPreviewWindowService::releaseCreates() {
  // The hold is lifted first so that new creates pass straight through, and then the waiting ones
  // are released. The fresh completer comes last, because a completed one would let the creates of
  // a later hold through at once.
  m_holdCreates = false;
  m_createsReleased.tryComplete();
  m_createsReleased = Completer<void>();
}

void ScriptedPreviewWindowService::refuseNext(std::string method, std::string code,
                                              std::string message) {
  // One refusal is kept per method: a second one set before the first is used replaces it.
  m_refusals[std::move(method)] = {std::move(code), std::move(message)};
}

std::optional<Value> ScriptedPreviewWindowService::describe(const std::string& instanceKey) const {
  const auto found = m_records.find(instanceKey);
  if (found == m_records.end()) return std::nullopt;
  return description(*found->second);
}

ChannelHub* ScriptedPreviewWindowService::engineHub(const std::string& instanceKey) const {
  const auto found = m_records.find(instanceKey);
  return found == m_records.end() ? nullptr : found->second->engine.hub;
}

void ScriptedPreviewWindowService::emitEvent(const std::string& instanceKey,
                                             const std::string& event,
                                             std::optional<std::string> failure) {
  const auto found = m_records.find(instanceKey);
  if (found == m_records.end()) return;
  // The failure stays on the record, so later descriptions and events carry it too. Leaving it out
  // keeps whatever failure was there before.
  if (failure) found->second->failure = std::move(failure);
  sendEvent(*found->second, event);
}

QCoro::Task<Value> ScriptedPreviewWindowService::handle(std::string method, Value arguments) {
  // Calls are logged before a scripted refusal applies, so refused calls appear as well. Only a
  // nested identity is written out, for others the entry ends in "-". A nested identity that
  // cannot be parsed throws here, before the entry is added and with the scripted refusal still
  // unused.
  m_calls.push_back(method + " " +
                    (arguments.is_object() && arguments.contains("identity")
                         ? parsedIdentity(arguments).key()
                         : std::string("-")));
  if (const auto refusal = m_refusals.find(method); refusal != m_refusals.end()) {
    // The strings are copied out because erasing the entry destroys them. Erasing before the throw
    // makes the refusal apply once.
    const auto [code, message] = refusal->second;
    m_refusals.erase(refusal);
    refuse(code, message);
  }
  // Only these two methods need no arguments, so a null is accepted for them and refused for the
  // rest.
  if (arguments.is_null() && (method == "describeAll" || method == "disposeAll")) {
    arguments = Value::object();
  }
  if (!arguments.is_object()) {
    refuse("invalid_preview_arguments", "Preview service arguments must be a map.");
  }
  if (method == "create") co_return co_await create(std::move(arguments));
  if (method == "configure") co_return co_await configure(std::move(arguments));
  if (method == "show") co_return co_await show(std::move(arguments), false);
  if (method == "showStartup") co_return co_await show(std::move(arguments), true);
  if (method == "describeAll") {
    Value list = Value::array();
    for (const auto& [key, record] : m_records) list.push_back(description(*record));
    co_return list;
  }
  if (method == "disposeAll") {
    std::vector<std::shared_ptr<Record>> records;
    for (const auto& [key, record] : m_records) records.push_back(record);
    for (const auto& record : records)
      dispose(record, "All resident preview instances were disposed.");
    // The count comes from the copied list, since the map has been emptied by now.
    co_return Value{{"disposed", true}, {"count", records.size()}};
  }
  if (method == "describe") {
    const PreviewInstanceIdentity identity = parsedIdentity(arguments);
    const auto found = m_records.find(identity.key());
    // An unknown instance is described as null, not refused, so a caller can ask whether it
    // exists.
    if (found == m_records.end()) co_return Value();
    co_return description(*found->second);
  }
  if (method == "dispose") {
    const PreviewInstanceIdentity identity = parsedIdentity(arguments);
    const auto found = m_records.find(identity.key());
    // Disposing twice succeeds: with no record left, the answer says alreadyDisposed and carries
    // no revision or source fields.
    if (found == m_records.end()) {
      co_return Value{{"disposed", true},
                      {"alreadyDisposed", true},
                      {"instanceKey", identity.key()},
                      {"identity", identity.toMap()}};
    }
    co_return dispose(found->second, "The resident preview instance was disposed.");
  }
  if (method == "focus" || method == "close" || method == "setFailure" ||
      method == "clearFailure") {
    co_return co_await command(std::move(arguments), std::move(method));
  }
  throw MethodNotImplemented();
}

QCoro::Task<Value> ScriptedPreviewWindowService::create(Value arguments) {
  const PreviewInstanceIdentity identity = parsedIdentity(arguments);
  const std::int64_t revision = integerOf(arguments, "revision", "invalid_preview_identity");
  if (revision < 0) refuse("invalid_preview_identity", "Preview revision must not be negative.");
  const std::string presentation =
      presentationOf(arguments.contains("presentation") ? arguments.at("presentation") : Value());
  // The arguments are checked before this wait, so a malformed create fails at once even while
  // creates are held.
  if (m_holdCreates) {
    const Future<void> released = m_createsReleased.future();
    co_await released;
  }
  // The search comes after the wait, because another create for the same identity may have been
  // released first. With two equal creates held, the first adds the record and the second gets its
  // description. If revision 1 exists, asking for revision 2 is a conflict until the old one is
  // disposed.
  if (const auto found = m_records.find(identity.key()); found != m_records.end()) {
    if (found->second->revision != revision || found->second->presentation != presentation) {
      refuse("preview_revision_conflict",
             "Dispose the existing preview revision before creating a new one.");
    }
    co_return description(*found->second);
  }
  auto record = std::make_shared<Record>();
  record->identity = identity.toMap();
  record->key = identity.key();
  record->owner = identity.owner();
  record->revision = revision;
  record->presentation = presentation;
  record->createdAt = m_clock.now();
  m_records.emplace(record->key, record);
  co_return description(*record);
}

std::shared_ptr<ScriptedPreviewWindowService::Record> ScriptedPreviewWindowService::lookup(
    const Value& arguments) const {
  const PreviewInstanceIdentity identity = parsedIdentity(arguments);
  const auto found = m_records.find(identity.key());
  if (found == m_records.end()) {
    refuse("preview_instance_not_found", "No resident preview instance exists for this identity.");
  }
  // The revision is optional: a command without one acts on the current instance. A stale one is
  // refused with the current description attached, so the caller can see which revision is active.
  if (arguments.contains("revision")) {
    const std::int64_t revision = integerOf(arguments, "revision", "invalid_preview_arguments");
    if (revision != found->second->revision) {
      refuse("stale_preview_revision", "The preview command does not match the active revision.",
             description(*found->second));
    }
  }
  return found->second;
}

QCoro::Task<Value> ScriptedPreviewWindowService::configure(Value arguments) {
  const std::shared_ptr<Record> record = lookup(arguments);
  // The configuration may be nested or be the arguments themselves. Its identity is checked
  // separately below, because lookup read only the outer arguments.
  const Value configuration =
      arguments.contains("configuration") && arguments.at("configuration").is_object()
          ? arguments.at("configuration")
          : arguments;
  std::string failure;
  std::string code = "preview_configuration_failed";
  try {
    if (parsedIdentity(configuration).key() != record->key) {
      refuse(code, "The configuration identity does not match its preview instance.");
    }
    const std::int64_t version = integerOf(configuration, "sourceVersion", code.c_str());
    const std::int64_t generation = integerOf(configuration, "sourceGeneration", code.c_str());
    const std::string presentation = presentationOf(
        configuration.contains("presentation") ? configuration.at("presentation") : Value());
    if (version != 4) {
      refuse("unsupported_preview_source_version",
             "The resident service does not support preview source version " +
                 std::to_string(version) + ".");
    }
    if (generation < 0) refuse(code, "Preview sourceGeneration must not be negative.");
    if (presentation != record->presentation) {
      refuse("preview_presentation_mismatch",
             "The configuration presentation does not match its preview window.");
    }
    const std::string payload = sortedJson(Value{{"configuration", configuration},
                                                 {"identity", record->identity},
                                                 {"instanceKey", record->key},
                                                 {"revision", record->revision},
                                                 {"sourceGeneration", generation},
                                                 {"sourceVersion", 4}});
    // A repeat with the same payload joins the first call: it answers at once when ready and
    // otherwise waits alongside it, without starting a second engine. A different payload is
    // refused and the running preview stays as it is.
    if (record->payload) {
      if (*record->payload != payload) {
        refuse("preview_already_configured",
               "Dispose this preview before applying a different configuration.",
               description(*record));
      }
      if (record->ready) co_return description(*record);
      Completer<Value> answer;
      record->configureWaits.push_back(answer);
      co_return co_await answer.future();
    }
    // Stored only after every check has passed, because the catch below reads an empty payload as
    // a failed first configuration.
    record->payload = payload;
    record->sourceGeneration = generation;
  } catch (const ChannelError& error) {
    // A failed first configuration ends the instance, so the caller must create it again. A
    // refused repeat finds the payload present and skips this. The event goes out before dispose
    // so that its description still shows the state at the time of failure.
    if (!record->payload) {
      record->failure = error.message();
      sendEvent(*record, "failure");
      dispose(record, error.message());
    }
    throw;
  }
  m_payloads.push_back(*record->payload);
  record->configuredAt = m_clock.now();
  record->state = "starting";
  Completer<Value> answer;
  // Registered before the engine starts, so the wait is already in the list when a ready, timeout
  // or disposal looks for it.
  record->configureWaits.push_back(answer);
  record->engine = m_starter(*record->payload);
  // The record owns the timer, so a strong pointer in the timer's callback would keep the record
  // alive in a cycle.
  const std::weak_ptr<Record> weak = record;
  record->engine.hub->setMethodHandler(
      kChannel, [this, weak](std::string method, Value engineArguments) -> QCoro::Task<Value> {
        const auto current = weak.lock();
        // A call can still arrive from an engine whose instance has gone; it gets an error instead
        // of changing a disposed record.
        if (!current || current->disposing) {
          refuse("preview_instance_disposed", "This preview instance has already been disposed.");
        }
        co_return co_await engineCall(current, std::move(method), std::move(engineArguments));
      });
  record->state = "waitingForReady";
  record->readyLimit = m_clock.singleShot(kReadyLimit, [this, weak] {
    // The limit acts only on an instance that is still waiting; one that is ready or already
    // disposed is left alone.
    if (const auto current = weak.lock(); current && !current->ready && !current->disposing) {
      fail(current, "preview_ready_timeout",
           "The preview did not acknowledge readiness within 7 seconds.");
    }
  });
  co_return co_await answer.future();
}

QCoro::Task<Value> ScriptedPreviewWindowService::engineCall(std::shared_ptr<Record> record,
                                                            std::string method, Value arguments) {
  if (method == "ready") co_return acknowledgeReady(record, arguments);
  // These requests are only passed on as events. The record does not change, so it is for the
  // library to act, for example by sending close.
  if (method == "requestClose" || method == "requestFocusSource" || method == "requestRetry") {
    sendEvent(*record, method);
    co_return description(*record);
  }
  throw MethodNotImplemented();
}

Value ScriptedPreviewWindowService::acknowledgeReady(const std::shared_ptr<Record>& record,
                                                     const Value& arguments) {
  if (!arguments.is_object()) {
    refuse("invalid_preview_ready", "The preview ready acknowledgement must be a map.");
  }
  const auto matches = [&arguments](const char* name, const Value& expected) {
    // Integers must come as integers ("sourceVersion" 4.0 is no match); signedness is the codec's.
    return arguments.contains(name) && arguments.at(name) == expected &&
           arguments.at(name).is_number_integer() == expected.is_number_integer();
  };
  // The acknowledgement must match the configured source in all four values. This runs before the
  // ready check, so a mismatched acknowledgement ends even a preview that is already ready.
  if (!matches("instanceKey", record->key) || !matches("revision", record->revision) ||
      !matches("sourceVersion", 4) || !matches("sourceGeneration", record->sourceGeneration)) {
    const std::string message =
        "The preview ready acknowledgement did not match its configured source.";
    // fail answers the waiting calls and disposes the instance; the refusal after it is the
    // engine's own answer.
    fail(record, "stale_preview_ready", message);
    refuse("stale_preview_ready", message);
  }
  // A repeated matching acknowledgement gets the description again, without a second event or new
  // times.
  if (record->ready) return description(*record);
  record->readyLimit.reset();
  record->ready = true;
  record->readyAt = m_clock.now();
  record->state = "ready";
  if (arguments.contains("boundaryKey") && arguments.at("boundaryKey").is_string()) {
    record->boundaryKey = arguments.at("boundaryKey").get<std::string>();
  }
  if (arguments.contains("isolateId") && arguments.at("isolateId").is_string()) {
    record->isolateId = arguments.at("isolateId").get<std::string>();
  }
  // The description is taken now, so the event and the configure answers below say "ready" even
  // when a pending show moves the state to "visible" a few lines later.
  sendEvent(*record, "ready");
  // The list is swapped out before anything is completed, so a caller that resumes and adds a new
  // wait does not alter the list being walked.
  for (const Completer<Value>& waiting : std::exchange(record->configureWaits, {})) {
    waiting.tryComplete(description(*record));
  }
  if (record->wantsVisible) {
    record->visible = true;
    record->state = "visible";
    for (const Completer<Value>& waiting : std::exchange(record->showWaits, {})) {
      waiting.tryComplete(description(*record));
    }
  }
  return description(*record);
}

QCoro::Task<Value> ScriptedPreviewWindowService::show(Value arguments, bool startup) {
  const std::shared_ptr<Record> record = lookup(arguments);
  // A startup show needs no configuration and does not wait: the window counts as visible in the
  // "preparing" state. Since the wish is recorded, the later ready moves it to "visible".
  if (startup) {
    if (record->owner != "user") {
      refuse("preview_startup_visibility_denied",
             "Only a user-opened preview can be shown before readiness.");
    }
    record->wantsVisible = true;
    record->visible = true;
    record->state = record->ready ? "visible" : "preparing";
    co_return description(*record);
  }
  if (!record->payload)
    refuse("preview_not_configured", "Configure the preview before showing it.");
  record->wantsVisible = true;
  if (record->ready) {
    record->visible = true;
    record->state = "visible";
    co_return description(*record);
  }
  Completer<Value> answer;
  // Waits for ready, and ends with an error if the instance is closed, fails or is disposed first.
  record->showWaits.push_back(answer);
  co_return co_await answer.future();
}

QCoro::Task<Value> ScriptedPreviewWindowService::command(Value arguments, std::string method) {
  const std::shared_ptr<Record> record = lookup(arguments);
  // Closing only hides: the record and its engine stay, and a waiting configure goes on. Clearing
  // the wish keeps a later ready from showing the window again.
  if (method == "close") {
    record->wantsVisible = false;
    record->visible = false;
    for (const Completer<Value>& waiting : std::exchange(record->showWaits, {})) {
      waiting.tryCompleteError(std::make_exception_ptr(ChannelError(
          "preview_show_cancelled", "The preview was closed before its ready acknowledgement.")));
    }
    // Before ready the state keeps its current word, such as "waitingForReady", because the
    // startup is still running.
    if (record->ready) record->state = "ready";
    co_return description(*record);
  }
  if (method == "focus") {
    if (!record->ready) {
      refuse("preview_not_ready",
             "The preview cannot be focused before its ready acknowledgement.");
    }
    record->wantsVisible = true;
    record->visible = true;
    record->state = "visible";
    co_return description(*record);
  }
  std::optional<std::string> failure;
  if (method == "setFailure") {
    // Trimming is only for the emptiness test; the text is stored and sent on as it came.
    if (!arguments.contains("failure") || !arguments.at("failure").is_string() ||
        text::trim(arguments.at("failure").get<std::string>()).empty()) {
      refuse("invalid_preview_failure", "A readable preview failure is required.");
    }
    failure = arguments.at("failure").get<std::string>();
  }
  if (!record->ready || !record->engine.hub) {
    refuse("preview_not_ready", "The preview cannot receive this command before it is ready.");
  }
  const MethodChannel engine(*record->engine.hub, kChannel, ChannelEnd::library);
  try {
    // The engine must accept the command before the record changes. Errors other than an
    // unimplemented method pass through to the caller unchanged.
    co_await engine.invokeMethod(method, failure ? Value{{"failure", *failure}} : Value());
  } catch (const MethodNotImplemented&) {
    refuse("preview_command_unsupported", "The preview instance does not support this command.");
  }
  // The instance may have been disposed while the engine was answering, so the flag is read again
  // after the wait.
  if (record->disposing) {
    refuse("preview_disposed", "The preview was disposed before acknowledging its command.");
  }
  // For clearFailure the local value is empty, so this one assignment both sets and clears.
  record->failure = failure;
  co_return description(*record);
}

Value ScriptedPreviewWindowService::description(const Record& record) const {
  const bool phone = record.presentation == "phone";
  // The window fields are fixed values chosen by presentation alone: 433 by 904 without a border
  // for a phone, 1280 by 720 with one for a desktop. The source version reads 0 until a payload is
  // stored, and both process ids are those of the test process.
  Value map{{"instanceKey", record.key},
            {"identity", record.identity},
            {"revision", record.revision},
            {"configured", record.payload.has_value()},
            {"ready", record.ready},
            {"visible", record.visible},
            {"sourceVersion", record.payload ? 4 : 0},
            {"sourceGeneration", record.sourceGeneration},
            {"state", record.state},
            {"processId", static_cast<std::int32_t>(::getpid())},
            {"appPid", static_cast<std::int32_t>(::getpid())},
            {"createdAtMilliseconds", millisecondsOf(record.createdAt)},
            {"transparent", true},
            {"borderless", phone},
            {"movable", true},
            {"presentation", record.presentation},
            {"resizable", true},
            {"normalLevel", true},
            {"windowNumber", 1},
            {"windowWidth", phone ? 433.0 : 1280.0},
            {"windowHeight", phone ? 904.0 : 720.0}};
  if (record.payload) map["engineId"] = "0d3b2a8c-6e8f-4c1e-9a55-2b8d6c1f0e77";
  // Optional values are left out of the map when unset, not sent as null, so a reader must test
  // for the key.
  if (record.boundaryKey) map["boundaryKey"] = *record.boundaryKey;
  if (record.isolateId) map["isolateId"] = *record.isolateId;
  if (record.failure) map["failure"] = *record.failure;
  if (record.configuredAt) {
    map["configuredAtMilliseconds"] = millisecondsOf(*record.configuredAt);
    // Created at 1000 ms and configured at 1250 ms gives 250 here.
    map["createToConfigureMilliseconds"] =
        millisecondsOf(*record.configuredAt) - millisecondsOf(record.createdAt);
  }
  if (record.readyAt) {
    map["readyAtMilliseconds"] = millisecondsOf(*record.readyAt);
    if (record.configuredAt) {
      map["configureToReadyMilliseconds"] =
          millisecondsOf(*record.readyAt) - millisecondsOf(*record.configuredAt);
    }
  }
  return map;
}

void ScriptedPreviewWindowService::fail(const std::shared_ptr<Record>& record,
                                        const std::string& code, const std::string& message) {
  // Set before the description is built, so the error details and the event both carry the
  // message. The waiting calls are answered here with the specific code; left to dispose, they
  // would get the general "preview_disposed".
  record->failure = message;
  const ChannelError error(code, message, description(*record));
  for (const Completer<Value>& waiting : std::exchange(record->configureWaits, {})) {
    waiting.tryCompleteError(std::make_exception_ptr(error));
  }
  for (const Completer<Value>& waiting : std::exchange(record->showWaits, {})) {
    waiting.tryCompleteError(std::make_exception_ptr(error));
  }
  sendEvent(*record, "failure");
  dispose(record, message);
}

Value ScriptedPreviewWindowService::dispose(const std::shared_ptr<Record>& record,
                                            const std::string& reason) {
  // Built before the flag is set, so the first disposal reports alreadyDisposed as false and a
  // repeated one as true. It also captures the time before any teardown.
  Value map{{"disposed", true},
            {"alreadyDisposed", record->disposing},
            {"instanceKey", record->key},
            {"identity", record->identity},
            {"revision", record->revision},
            {"sourceVersion", record->payload ? 4 : 0},
            {"sourceGeneration", record->sourceGeneration},
            {"disposedAtMilliseconds", millisecondsOf(m_clock.now())}};
  if (record->disposing) return map;
  record->disposing = true;
  record->state = "disposing";
  record->readyLimit.reset();
  const ChannelError error("preview_disposed", reason);
  for (const Completer<Value>& waiting : std::exchange(record->configureWaits, {})) {
    waiting.tryCompleteError(std::make_exception_ptr(error));
  }
  for (const Completer<Value>& waiting : std::exchange(record->showWaits, {})) {
    waiting.tryCompleteError(std::make_exception_ptr(error));
  }
  // Removed first so that the engine can no longer call in while it waits to be released.
  if (record->engine.hub) record->engine.hub->setMethodHandler(kChannel, nullptr);
  // The engine may be in the middle of a call: it goes after the current event.
  post([engine = std::move(record->engine.keepAlive)]() mutable { engine.reset(); });
  record->engine.hub = nullptr;
  record->ready = false;
  record->wantsVisible = false;
  record->visible = false;
  record->state = "disposed";
  // The last use of record: callers may pass the map's own pointer by reference, so the erase can
  // free what it refers to. The answer was built beforehand for that reason.
  m_records.erase(record->key);
  return map;
}

void ScriptedPreviewWindowService::sendEvent(const Record& record, const std::string& event) {
  // A snapshot taken at the call, so changes made right afterwards, such as a disposal, do not
  // show in the event.
  Value payload{{"event", event},
                {"instanceKey", record.key},
                {"identity", record.identity},
                {"description", description(record)},
                {"revision", record.revision},
                {"sourceVersion", record.payload ? 4 : 0},
                {"sourceGeneration", record.sourceGeneration}};
  if (record.failure) payload["failure"] = *record.failure;
  // Launched without waiting, so a slow library does not hold up the state change. The task takes
  // copies of the channel and payload and does not refer to the service or the record.
  launch(
      [channel = m_library, payload = std::move(payload)]() -> QCoro::Task<void> {
        try {
          co_await channel.invokeMethod("previewEvent", payload);
        } catch (...) {
          // The library answers every event; a missing handler only loses it.
        }
      },
      std::string("send a preview event"));
}

}  // namespace trevix::test
