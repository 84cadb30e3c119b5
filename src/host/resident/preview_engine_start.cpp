// The resident preview service's engines: `configure` starts one per preview with its entry
// payload, its ready acknowledgement makes the preview ready, its requests become events of the
// main engine, and a preview whose engine fails or stays silent is given up.

#include "resident/trevix_rivu_preview_window_service.h"

#include "host/startup_view/trevix_rivu_preview_startup_view.h"
#include "resident/resident_preview_arguments.h"
#include "resident/resident_preview_engine_host.h"
#include "resident/resident_preview_error.h"
#include "resident/trevix_rivu_preview_window.h"
#include "resident/trevix_rivu_preview_window_record.h"

#include "base/async/launch.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

#include <QtQuick/QQuickItem>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace trevix {

namespace {

using Args = ResidentPreviewArguments;
using Record = TrevixRivuPreviewWindowRecord;

constexpr const char* kEngineStartFailed =
    "The secondary Qt Quick engine could not start its preview entrypoint.";
// Serves twice in `acknowledgeReady`: as the failure the preview is given up with and as the error
// its engine gets back.
constexpr const char* kStaleReady =
    "The preview ready acknowledgement did not match its configured source.";

// Every map's members in ascending key order, at every level.
Value sortedKeys(const Value& value) {
  // Elements keep their places, since order has meaning in a list; only the maps inside them are
  // sorted.
  if (value.is_array()) {
    Value list = Value::array();
    for (const Value& element : value) list.push_back(sortedKeys(element));
    return list;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // Members go in already sorted, so the text is stable even for a map that keeps insertion order:
  // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  Value map = Value::object();
  for (const std::string& key : keys) map[key] = sortedKeys(value.at(key));
  return map;
}

// What JSON can carry: no bytes, no infinite or undefined numbers.
bool isJsonEncodable(const Value& value) {
  // These need a check of their own because serialising would not refuse them: `dump` writes a
  // non-finite number as null and bytes as an object, which would silently change the
  // configuration.
  if (value.is_binary()) return false;
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object()) {
    for (const Value& member : value) {
      if (!isJsonEncodable(member)) return false;
    }
  }
  return true;
}

// The text is both the engine's entry argument and what `configure` compares to recognise a
// repeated configuration, so it must come out the same for equal input. Identity, key and revision
// are taken from the record and not from the caller.
std::string entryPayload(const Value& configuration, const Record& record,
                         std::int64_t sourceGeneration) {
  const Value payload{{"configuration", configuration},
                      {"identity", record.identity.identityMap()},
                      {"instanceKey", record.instanceKey},
                      {"revision", record.revision},
                      {"sourceGeneration", sourceGeneration},
                      {"sourceVersion", TrevixRivuPreviewWindowService::kSourceVersion}};
  if (!isJsonEncodable(payload)) {
    throw ResidentPreviewError("Preview configuration must be JSON encodable.");
  }
  try {
    // Compact output on one line. The strict handler makes invalid UTF-8 throw where the other
    // handlers would replace or drop it.
    return sortedKeys(payload).dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const std::exception&) {
    throw ResidentPreviewError("Preview configuration could not be encoded.");
  }
}

// Width, height and position from the configuration's `window` map or from itself.
void applyWindowGeometry(const Value& configuration, Record& record) {
  if (!record.window) throw ResidentPreviewError("The preview window is unavailable.");
  const Value* nested = Args::member(configuration, "window");
  // A `window` member that is not a map is ignored, and the configuration's own members are read.
  const Value& source = nested && nested->is_object() ? *nested : configuration;
  // The viewport name is consulted only when the plain one is absent:
  // {"width":500,"viewportWidth":390} gives 500.
  const auto dimension = [&source](const char* name, const char* viewportName) {
    const Value* given = Args::member(source, name);
    return Args::number(given ? given : Args::member(source, viewportName));
  };
  const std::optional<double> width = dimension("width", "viewportWidth");
  const std::optional<double> height = dimension("height", "viewportHeight");
  // Both sizes are checked before the window is touched, so a rejected configuration does not
  // leave it half resized.
  if (width && *width <= 0) throw ResidentPreviewError("Preview window width must be positive.");
  if (height && *height <= 0) {
    throw ResidentPreviewError("Preview window height must be positive.");
  }
  TrevixRivuPreviewWindow& window = *record.window;
  // A dimension that is not given keeps its present value: a 400 by 800 window with only a width
  // of 500 becomes 500 by 800.
  if (width || height) {
    window.setContentSize(width.value_or(window.width()), height.value_or(window.height()));
  }
  const std::optional<double> x = Args::number(Args::member(source, "x"));
  const std::optional<double> y = Args::number(Args::member(source, "y"));
  // A position needs both coordinates; `x` alone counts as none, and the window is then placed
  // without a given point.
  if (x && y) {
    window.placeAtScreenPoint(*x, *y);
  } else {
    window.place(std::nullopt);
  }
  if (!record.wantsVisible) window.hide();
}

// The engine's answer to a command, once it comes.
QCoro::Task<void> awaitEngineCommand(std::weak_ptr<TrevixRivuPreviewWindowService> service,
                                     QCoro::Task<Value> reply,
                                     std::function<void(std::exception_ptr)> complete) {
  // Only success or failure is passed on, with a null pointer for success; the value of the reply
  // is dropped.
  std::exception_ptr error;
  try {
    co_await std::move(reply);
  } catch (...) {
    error = std::current_exception();
  }
  // The service may have gone during the wait, and then there is nobody to complete the command
  // for.
  if (service.expired()) co_return;
  complete(error);
}

// Turns the end of the engine's run into one call, with a null pointer for success. The parameters
// are taken by value so that they live in the coroutine's frame while it is suspended; the
// callback makes its own checks of what is still alive.
QCoro::Task<void> awaitEngineStart(QCoro::Task<void> running,
                                   std::function<void(std::exception_ptr)> started) {
  std::exception_ptr error;
  try {
    co_await std::move(running);
  } catch (...) {
    error = std::current_exception();
  }
  started(error);
}

// Channel and payload are values for the same reason: the caller launches this and returns without
// waiting.
QCoro::Task<void> sendPreviewEvent(MethodChannel channel, Value payload) {
  try {
    co_await channel.invokeMethod("previewEvent", std::move(payload));
  } catch (...) {
    // The library answers every event with no value; a failure there changes nothing here.
  }
}

}  // namespace

// Works in two halves. Inside the `try`, everything is checked and a repeated configuration is
// answered; past it, the preview is known to be unconfigured and valid, and its engine is made and
// started. The pending answer of a first configuration completes when the engine acknowledges
// readiness, or fails through `failPreview`.
TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::configure(
    const Value& arguments) {
  // Declared outside the `try` so that the handler can tell how far the checks came: a failed
  // lookup leaves `held` null, and there is no preview to give up.
  std::shared_ptr<Record> held;
  bool firstConfiguration = false;
  std::string payload;
  std::int64_t sourceGeneration = 0;
  try {
    held = lookupRecord(arguments);
    firstConfiguration = !held->engine;
    if (Args::revision(arguments) != held->revision) {
      throw ResidentPreviewError("The preview command does not match the active revision.",
                                 "stale_preview_revision", held->describe());
    }
    const Value* given = Args::member(arguments, "configuration");
    // The configuration may be nested or be the arguments themselves.
    const Value& configuration = given && given->is_object() ? *given : arguments;
    if (TrevixRivuPreviewWindowIdentity::parse(configuration) != held->identity) {
      throw ResidentPreviewError("The configuration identity does not match its preview instance.");
    }
    const std::int64_t sourceVersion =
        Args::integer(Args::member(configuration, "sourceVersion"), "sourceVersion");
    sourceGeneration =
        Args::integer(Args::member(configuration, "sourceGeneration"), "sourceGeneration");
    const std::string presentation =
        Args::presentation(Args::member(configuration, "presentation"));
    if (sourceVersion != kSourceVersion) {
      throw ResidentPreviewError("The resident service does not support preview source version " +
                                     std::to_string(sourceVersion) + ".",
                                 "unsupported_preview_source_version");
    }
    if (sourceGeneration < 0) {
      throw ResidentPreviewError("Preview sourceGeneration must not be negative.");
    }
    if (presentation != held->presentation) {
      throw ResidentPreviewError(
          "The configuration presentation does not match its preview window.",
          "preview_presentation_mismatch");
    }
    // Built before the look at the running engine, because the comparison below needs the text.
    payload = entryPayload(configuration, *held, sourceGeneration);
    if (held->engine) {
      // Comparing text is enough since the keys are sorted: the same members in another order
      // still match, while any changed value yields `preview_already_configured`.
      const bool identical = held->sourceVersion == kSourceVersion &&
                             held->sourceGeneration == sourceGeneration &&
                             held->configurationJSON == payload;
      if (!identical) {
        throw ResidentPreviewError(
            "Dispose this preview before applying a different configuration.",
            "preview_already_configured", held->describe());
      }
      if (held->ready) return {.value = held->describe()};
      // A repeat during start-up joins the first caller's queue, so one acknowledgement or one
      // failure answers them all.
      Completer<Value> answer;
      held->configureResults.push_back(answer);
      return {.pending = answer.future()};
    }
    // Reached only by a first configuration, so a repeated one never moves or resizes a window in
    // use.
    applyWindowGeometry(configuration, *held);
    if (held->startupView) {
      const Value* name = Args::member(configuration, "projectName");
      held->startupView->applyProjectIdentity(std::nullopt, name && name->is_string()
                                                                ? name->get<std::string>()
                                                                : held->identity.project);
      held->startupView->showPhase("startingRuntime");
    }
  } catch (...) {
    const ChannelError error =
        residentChannelError(std::current_exception(), "preview_configuration_failed");
    // A first configuration that fails gives its preview up; a running one stays as it was.
    if (held && firstConfiguration && !held->isDisposing) {
      // The text must be on the record before the event is built, since `emitPreviewEvent` copies
      // it from there. For example, a wrong revision disposes a preview that has no engine yet,
      // but a running one only sees the error.
      held->failure = error.message();
      emitPreviewEvent("failure", std::nullopt, *held);
      disposeRecord(held, error.message());
    }
    throw error;
  }

  const std::string engineId = text::toLower(uuidV4());
  held->engine = m_services.engines->makeEngine(kEnginePrefix + engineId);
  // Installed before the engine runs, so that its first call already finds a handler. The pointers
  // are weak because the record owns the engine this handler is set on, and a strong one would let
  // the record keep itself alive.
  held->engine->hub().setMethodHandler(
      kChannel, [service = weak_from_this(), record = std::weak_ptr<Record>(held)](
                    std::string method, Value arguments) {
        return handleEngineCall(service, record, std::move(method), std::move(arguments));
      });
  // Recorded before the start because `acknowledgeReady` compares the engine's answer with these
  // fields.
  held->engineId = engineId;
  held->sourceVersion = kSourceVersion;
  held->sourceGeneration = sourceGeneration;
  held->configurationJSON = payload;
  held->configuredAt = m_services.clock->now();
  held->state = "starting";
  Completer<Value> answer;
  // Queued before the engine starts, so a readiness or a failure that comes at once has an answer
  // to complete.
  held->configureResults.push_back(answer);
  startEngine(held, std::move(payload));
  return {.pending = answer.future()};
}

void TrevixRivuPreviewWindowService::startEngine(const std::shared_ptr<Record>& held,
                                                 std::string payload) {
  // Taken before the run and given back to the window after it, so the configured size stands
  // whatever the start does to the window. Without a window the size is empty and the resize is
  // skipped.
  const QSize contentSize = held->window ? held->window->size() : QSize();
  // The limit runs from the engine's start: its entry point starts the preview's own backend
  // before it returns, and that start must not wait without a bound either.
  armReadyTimeout(held);
  // The payload is the single entry argument.
  QCoro::Task<void> running = held->engine->run({std::move(payload)});
  launch(awaitEngineStart(std::move(running),
                          [service = weak_from_this(), record = std::weak_ptr<Record>(held),
                           contentSize](const std::exception_ptr& error) {
                            const auto self = service.lock();
                            const auto started = record.lock();
                            // The preview may have been disposed while its engine was starting.
                            // `isRegistered` has to be false for an expired record, because
                            // `isDisposing` is read straight after it.
                            if (!self || !self->isRegistered(started) || started->isDisposing)
                              return;
                            if (error) {
                              if (self->m_services.log) {
                                self->m_services.log->failure(
                                    "Trevix Rivu preview engine failed to start", error);
                              }
                              // Fails the waiting callers as well as the preview itself, so none
                              // of them is left until the timeout.
                              self->failPreview(started, "preview_engine_start_failed",
                                                kEngineStartFailed);
                              return;
                            }
                            if (started->window && !contentSize.isEmpty())
                              started->window->resize(contentSize);
                            self->engineStarted(started);
                          }),
         std::string("start a resident preview engine"));
}

void TrevixRivuPreviewWindowService::engineStarted(const std::shared_ptr<Record>& held) {
  // May be null; the engine then counts as started without being shown.
  TrevixRivuPreviewWindow* window = held->window.get();
  if (window) {
    held->engine->setWindow(window);
    if (QQuickItem* root = held->engine->rootItem()) {
      QQuickItem* content = window->contentItem();
      // Sets the visual parent only; in Qt this does not hand over ownership, so the root item
      // still belongs to its engine.
      root->setParentItem(content);
      root->setPosition(QPointF(0, 0));
      root->setSize(content->size());
      // The root item follows the window's size from here on. It is also the connection's context,
      // so Qt drops the connection when either item is destroyed and the lambda cannot touch a
      // dead one.
      QObject::connect(content, &QQuickItem::widthChanged, root,
                       [root, content] { root->setWidth(content->width()); });
      QObject::connect(content, &QQuickItem::heightChanged, root,
                       [root, content] { root->setHeight(content->height()); });
    }
    window->installResizeGrip();
  }
  if (held->startupView) held->startupView->showPhase("waitingForApp");
  if (window) {
    // The window opens before the preview is ready, while the startup view is still held;
    // `acknowledgeReady` lets go of that view later.
    if (held->wantsVisible) {
      window->show();
      window->raise();
      window->requestActivate();
    } else {
      window->hide();
    }
  }
  held->state = "waitingForReady";
}

void TrevixRivuPreviewWindowService::armReadyTimeout(const std::shared_ptr<Record>& held) {
  // The record holds the timer's handle, and `acknowledgeReady` resets it to cancel the wait. The
  // weak pointers keep a pending timer from prolonging the life of the service or the preview.
  held->readyTimeout = m_services.clock->singleShot(
      kReadyTimeout, [service = weak_from_this(), record = std::weak_ptr<Record>(held)] {
        const auto self = service.lock();
        const auto waiting = record.lock();
        if (!self || !self->isRegistered(waiting) || waiting->ready || waiting->isDisposing) return;
        // The count is in milliseconds and the division drops the remainder: a limit of 20000
        // would read as 20 seconds, one of 2500 as 2.
        self->failPreview(waiting, "preview_ready_timeout",
                          "The preview did not acknowledge readiness within " +
                              std::to_string(kReadyTimeout.count() / 1000) + " seconds.");
      });
}

QCoro::Task<Value> TrevixRivuPreviewWindowService::handleEngineCall(
    std::weak_ptr<TrevixRivuPreviewWindowService> service, std::weak_ptr<Record> record,
    std::string method, Value arguments) {
  // Locked for the whole call, so neither the service nor the record can vanish while the request
  // is handled.
  const auto self = service.lock();
  const auto held = record.lock();
  if (!self || !held) {
    throw ChannelError("preview_instance_unavailable",
                       "The resident preview instance is unavailable.");
  }
  // A record can outlive its registration for a while, so an engine that is being taken down gets
  // an error of its own and can no longer change the preview.
  if (!self->isRegistered(held) || held->isDisposing) {
    throw ChannelError("preview_instance_disposed",
                       "This preview instance has already been disposed.");
  }
  if (method == "ready") co_return self->acknowledgeReady(held, arguments);
  // The service does not act on these itself: it passes them to the library as events and answers
  // the engine with the preview's present description.
  if (method == "requestClose" || method == "requestFocusSource" || method == "requestRetry") {
    self->emitPreviewEvent(method, arguments.is_null() ? std::nullopt : std::optional(arguments),
                           *held);
    co_return held->describe();
  }
  throw MethodNotImplemented();
}

Value TrevixRivuPreviewWindowService::acknowledgeReady(const std::shared_ptr<Record>& held,
                                                       const Value& arguments) {
  // A malformed acknowledgement is only refused: the preview stays as it was and its timeout keeps
  // running.
  if (!arguments.is_object()) {
    throw ChannelError("invalid_preview_ready", "The preview ready acknowledgement must be a map.");
  }
  const auto integerAt = [&arguments](const char* name) -> std::optional<std::int64_t> {
    const Value* given = Args::member(arguments, name);
    return given ? integerValue(*given) : std::nullopt;
  };
  const Value* key = Args::member(arguments, "instanceKey");
  // All four must agree: with generation 3 configured, an acknowledgement for 2 is stale. A
  // missing or non-integer member gives an empty optional, which cannot match because `configure`
  // has filled the record's own optionals before the engine runs.
  const bool matches = key && key->is_string() && key->get<std::string>() == held->instanceKey &&
                       integerAt("revision") == held->revision &&
                       integerAt("sourceVersion") == held->sourceVersion &&
                       integerAt("sourceGeneration") == held->sourceGeneration;
  if (!matches) {
    // This comes before the check for an earlier acknowledgement, so a mismatch gives up even a
    // preview that is already ready.
    failPreview(held, "stale_preview_ready", kStaleReady);
    throw ChannelError("stale_preview_ready", kStaleReady);
  }
  // A repeated acknowledgement is answered without a second event and without moving `readyAt`.
  if (held->ready) return held->describe();

  // Cancelled first, so the timeout cannot fail a preview that has just become ready.
  held->readyTimeout.reset();
  held->ready = true;
  held->readyAt = m_services.clock->now();
  const auto textAt = [&arguments](const char* name) -> std::optional<std::string> {
    const Value* given = Args::member(arguments, name);
    if (!given || !given->is_string()) return std::nullopt;
    return given->get<std::string>();
  };
  held->boundaryKey = textAt("boundaryKey");
  held->isolateId = textAt("isolateId");
  held->state = "ready";
  // The engine's own view shows from here.
  held->startupView.reset();
  emitPreviewEvent("ready", std::nullopt, *held);
  const Value configured = held->describe();
  // The list is emptied before the first completion, so nothing that runs because of one can alter
  // the list being walked or be answered twice.
  for (const Completer<Value>& answer : std::exchange(held->configureResults, {})) {
    answer.tryComplete(configured);
  }
  // Show requests that came before readiness are answered here. The window is presented first, so
  // that their description is taken after it is shown.
  if (held->wantsVisible) {
    presentWindow(*held, false);
    const Value shown = held->describe();
    for (const Completer<Value>& answer : std::exchange(held->showResults, {})) {
      answer.tryComplete(shown);
    }
  }
  return held->describe();
}

void TrevixRivuPreviewWindowService::failPreview(const std::shared_ptr<Record>& held,
                                                 const std::string& code,
                                                 const std::string& message) {
  held->failure = message;
  // Built before disposal, so the description in the error is that of the preview as it failed.
  // All waiting callers share this one exception.
  const auto error = std::make_exception_ptr(ChannelError(code, message, held->describe()));
  for (const Completer<Value>& answer : std::exchange(held->configureResults, {})) {
    answer.tryCompleteError(error);
  }
  for (const Completer<Value>& answer : std::exchange(held->showResults, {})) {
    answer.tryCompleteError(error);
  }
  // Sent while the preview is still registered; disposal comes last because the steps above still
  // use the record.
  emitPreviewEvent("failure", std::nullopt, *held);
  disposeRecord(held, message);
}

void TrevixRivuPreviewWindowService::emitPreviewEvent(const std::string& event,
                                                      const std::optional<Value>& details,
                                                      const Record& held) {
  // Without the main engine's channels, or once the service is no longer registered, the event is
  // dropped without an error.
  const auto channels = m_primary.lock();
  if (!channels || !m_registered) return;
  // The payload is a full copy made now, so a disposal right after the call does not change what
  // the library is told. A preview that fails before it was configured reports 0 for version and
  // generation.
  Value payload{{"event", event},
                {"instanceKey", held.instanceKey},
                {"identity", held.identity.identityMap()},
                {"description", held.describe()},
                {"revision", held.revision},
                {"sourceVersion", held.sourceVersion.value_or(0)},
                {"sourceGeneration", held.sourceGeneration.value_or(0)}};
  if (held.failure) payload["failure"] = *held.failure;
  if (details) payload["details"] = *details;
  launch(
      sendPreviewEvent(MethodChannel(*channels, kChannel, ChannelEnd::library), std::move(payload)),
      std::string("tell the library of a preview event"));
}

// The engine must exist, and the caller's answer must be in `commandResults` under `commandId`, or
// the reply finds nobody to complete. `failure` is the text that the record takes on if the
// command succeeds.
void TrevixRivuPreviewWindowService::sendEngineCommand(const std::shared_ptr<Record>& held,
                                                       std::string commandId, std::string method,
                                                       Value arguments,
                                                       std::optional<std::string> failure) {
  const MethodChannel channel(held->engine->hub(), kChannel, ChannelEnd::library);
  launch(awaitEngineCommand(weak_from_this(),
                            channel.invokeMethod(std::move(method), std::move(arguments)),
                            [service = weak_from_this(), record = std::weak_ptr<Record>(held),
                             commandId = std::move(commandId),
                             failure = std::move(failure)](const std::exception_ptr& error) {
                              if (const auto self = service.lock()) {
                                self->completeEngineCommand(record, commandId, error, failure);
                              }
                            }),
         std::string("forward a command to a resident preview"));
}

void TrevixRivuPreviewWindowService::completeEngineCommand(
    const std::weak_ptr<Record>& record, const std::string& commandId,
    const std::exception_ptr& error, const std::optional<std::string>& failure) {
  const auto held = record.lock();
  if (!held) return;
  const auto found = held->commandResults.find(commandId);
  // No entry means that the command was answered already, so a late reply is ignored.
  if (found == held->commandResults.end()) return;
  // Copied out before the erase, which invalidates the iterator.
  const Completer<Value> answer = found->second;
  held->commandResults.erase(found);
  // Disposal outranks the reply: even a command that the engine carried out is reported as
  // `preview_disposed` once the preview is going away.
  if (!isRegistered(held) || held->isDisposing) {
    answer.tryCompleteError(std::make_exception_ptr(ChannelError(
        "preview_disposed", "The preview was disposed before acknowledging its command.")));
    return;
  }
  if (error) {
    // Rethrowing is the way to learn the type of a stored exception. The engine's own channel
    // error reaches the caller with its code intact.
    try {
      std::rethrow_exception(error);
    } catch (const ChannelError&) {
      answer.tryCompleteError(error);
    } catch (...) {
      // Not implemented, or no handler on the engine's side at all.
      answer.tryCompleteError(std::make_exception_ptr(ChannelError(
          "preview_command_unsupported", "The preview instance does not support this command.")));
    }
    return;
  }
  // Set before the description is taken. An empty `failure` clears an earlier one, so a successful
  // command can also lift a failure from the record.
  held->failure = failure;
  answer.tryComplete(held->describe());
}

}  // namespace trevix
