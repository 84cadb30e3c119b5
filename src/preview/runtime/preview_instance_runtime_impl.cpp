/*
 * Runs one preview inside its own engine: start reads the configuration, brings up the backend and
 * gateway, connects the channel and inspection hook, mounts the content and view, and then
 * launches the ready report. Afterwards native commands and inspection calls change or read the
 * same configuration, revision and failure, and listeners are told of the changes. Most failures
 * do not stop the preview but become its one failure text, which describe returns. Coroutines may
 * outlive the runtime, so they take a weak guard before their first wait and lock it again before
 * touching members.
 */
#include "preview/runtime/preview_instance_runtime_impl.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/timeout.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/core/gateway.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_gateway.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/runtime/preview_engine_frames.h"
#include "shell/inspection/inspection_extensions.h"

#include <QtCore/QObject>

#include <algorithm>
#include <optional>
#include <utility>

namespace trevix {

namespace {

// The error's own sentence, as the runtime's failure texts quote it.
std::string runtimeErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Something thrown that is not a std::exception carries no text that can be read here.
    return "Unknown failure.";
  }
}

// Wraps the future in a task that holds its own copy, so the wait does not depend on the runtime's
// barrier member.
QCoro::Task<void> awaitBarrier(Future<void> barrier) {
  co_await barrier;
}

// Time left until `deadline`, never below zero.
Duration remainingUntil(Clock& clock, Instant deadline) {
  // With 2 seconds left this gives 2 seconds; 3 seconds past the deadline it gives zero, so
  // callers can pass the result on as a limit.
  const Duration left = deadline - clock.now();
  return left > Duration::zero() ? left : Duration::zero();
}

}  // namespace

// The runtime must be owned by a shared pointer, because start hands out weak_from_this and
// shared_from_this.
std::shared_ptr<PreviewInstanceRuntimeImpl> PreviewInstanceRuntimeImpl::create(Services services) {
  return std::shared_ptr<PreviewInstanceRuntimeImpl>(
      new PreviewInstanceRuntimeImpl(std::move(services)));
}

PreviewInstanceRuntimeImpl::PreviewInstanceRuntimeImpl(Services services)
    : m_services(std::move(services)) {}

// The view and the content borrow the runtime and read its gateway: they go first.
PreviewInstanceRuntimeImpl::~PreviewInstanceRuntimeImpl() {
  // Native calls are cut off before anything is torn down. The gateway is then let go before the
  // scope it was taken from.
  if (m_services.settings.channel) m_services.settings.channel->setMethodCallHandler(nullptr);
  m_view.reset();
  m_content.reset();
  m_gateway.reset();
  m_gateways.reset();
}

// Parsing comes before everything that reads the configuration. If it throws, start fails and no
// ready report is launched, which readyArguments relies on when it uses the configuration
// unchecked.
QCoro::Task<void> PreviewInstanceRuntimeImpl::start(std::vector<std::string> arguments) {
  const auto guard = weakGuard(this);
  // The native side's readiness limit runs from here.
  const Instant deadline = clock().now() + kReadyReportLimit;
  m_failures.install();
  const PreviewEntryArguments parsed = PreviewEntryArguments::parse(arguments);
  m_configuration = PreviewInstanceConfiguration::fromMap(parsed.configuration);
  m_revision = parsed.revision;
  // A backend failure is recorded inside and not thrown, so the view is still mounted and the
  // report still sent.
  co_await startBackend();
  // The members are used again only through a runtime known to be alive; self then holds it to the
  // end of start, which has no further wait.
  const auto self = guard.lock();
  if (!self) co_return;
  if (const auto& channel = m_services.settings.channel) {
    channel->setMethodCallHandler(
        [weak = weak_from_this()](std::string method, Value arguments) -> QCoro::Task<Value> {
          // The native side awaits its command; the command guards the runtime itself.
          std::optional<QCoro::Task<Value>> answering;
          // The strong pointer lasts only for this block. Once the command is waiting, the handler
          // no longer keeps the runtime alive.
          if (const auto runtime = weak.lock()) {
            answering.emplace(runtime->handleNativeCall(std::move(method), std::move(arguments)));
          }
          if (!answering) co_return Value();
          co_return co_await std::move(*answering);
        });
  }
  registerHook();
  // The content is made before the view is mounted on the runtime; the destructor drops them in
  // the opposite order.
  m_content = m_services.settings.appAdapter->projectContent(shared_from_this());
  if (m_services.mountView) m_view = m_services.mountView(*this);
  // Launched and not awaited, so start returns without waiting for the report. It gets the guard,
  // so a pending report does not hold the runtime.
  launch(reportReady(guard, deadline), std::string("report the preview ready"));
}

QCoro::Task<void> PreviewInstanceRuntimeImpl::startBackend() {
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    // This throw is caught below, so a missing service ends up as a recorded failure like any
    // other.
    if (!m_services.backendApp || !m_services.preferences) {
      throw PreviewStateError("This preview engine has no backend.");
    }
    // The main engine keeps the client cache: this engine's client keeps none.
    QCoro::Task<std::shared_ptr<Backend>> starting = Gateway::initialize(
        *m_services.backendApp, *m_services.preferences, {.firestorePersistenceEnabled = false});
    // The result stays in a local until the guard is locked, because the runtime may have gone
    // during the wait.
    std::shared_ptr<Backend> backend = co_await std::move(starting);
    const auto self = guard.lock();
    if (!self) co_return;
    self->m_backend = std::move(backend);
  } catch (...) {
    // Kept until after the block, so that one guard check serves both success and failure.
    failure = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  if (failure) {
    self->recordFailure("Project data initialization failed: " + runtimeErrorText(failure));
    co_return;
  }
  // The result can be ignored: a failure to make the gateway has been recorded by the call itself.
  self->ensureTrevixRivuGateway();
}

// Makes the gateway on first need and keeps it. After a failure it returns null and leaves
// m_gateway empty, so a later call tries again.
std::shared_ptr<RivuGateway> PreviewInstanceRuntimeImpl::ensureTrevixRivuGateway() {
  if (m_gateway) return m_gateway;
  // Without a backend there is nothing to make gateways over; the start recorded why.
  if (!m_backend) return nullptr;
  try {
    // If the scope was made but get threw, the next try uses that same scope.
    if (!m_gateways) {
      m_gateways = std::make_unique<GatewayScope>(
          GatewayScopeServices{.backend = m_backend,
                               .telemetry = std::make_shared<RivuReadTelemetry>(
                                   clock(),
                                   [log = m_services.log](const std::string& line) {
                                     if (log) log->write(line);
                                   }),
                               .preferences = m_services.preferences,
                               .log = m_services.log},
          clock());
    }
    m_gateway = m_gateways->get<RivuGateway>();
  } catch (...) {
    // Replaces any earlier failure and tells the listeners, so a caller that gets null need not
    // report it again.
    recordFailure("Project data gateway initialization failed: " +
                  runtimeErrorText(std::current_exception()));
    return nullptr;
  }
  return m_gateway;
}

// Adds a future that the ready report must wait for. With A, B and C added in turn, the barrier
// becomes A, then both A and B, then that pair and C. The report takes the barrier once, when it
// begins, so a future added later does not delay it.
void PreviewInstanceRuntimeImpl::deferReadyUntil(Future<void> future) {
  if (!m_barrier) {
    m_barrier = std::move(future);
    return;
  }
  m_barrier = toFuture(whenAll(std::vector<Future<void>>{*m_barrier, std::move(future)}));
}

Future<void> PreviewInstanceRuntimeImpl::readyBarrier() const {
  return m_barrier ? *m_barrier : Future<void>::ready();
}

// The latest text wins, and an empty value clears the failure. Listeners are told even when
// nothing changed.
void PreviewInstanceRuntimeImpl::recordFailure(std::optional<std::string> failure) {
  m_failure = std::move(failure);
  notifyListeners();
}

// Once, after the first frame. Policy: every step goes on after a failure, which becomes the
// preview's failure; the report itself is sent within the deadline whatever the preparation does.
QCoro::Task<void> PreviewInstanceRuntimeImpl::reportReady(
    WeakGuard<PreviewInstanceRuntimeImpl> guard, Instant deadline) {
  std::shared_ptr<PreviewEngineFrames> frames;
  Clock* clock = nullptr;
  Future<void> barrier;
  {
    // What the waits need is copied out and the strong pointer released, so that preparation does
    // not keep the runtime alive. The clock is a plain pointer and must outlive the report.
    const auto self = guard.lock();
    if (!self) co_return;
    frames = self->m_services.frames;
    clock = self->m_services.clock;
    barrier = self->readyBarrier();
  }
  // Worked out anew at each use, so time spent on the first frame shortens what the barrier gets.
  // The reserve is held back for the frame drawn before the report.
  const auto preparationLimit = [&] {
    const Duration left = remainingUntil(*clock, deadline);
    return left > kLastFrameReserve ? left - kLastFrameReserve : Duration::zero();
  };
  if (frames) co_await frames->endOfFrame(std::min(kFrameLimit, preparationLimit()));
  std::exception_ptr preparation;
  try {
    const Duration limit = preparationLimit();
    co_await withTimeout<void>(*clock, limit, toFuture(awaitBarrier(barrier)));
  } catch (const TimedOut& timedOut) {
    // Rounded up to whole seconds for the reader: a limit of 2500 milliseconds is reported as 3
    // seconds.
    preparation = std::make_exception_ptr(TimedOut(
        timedOut.duration(),
        "It did not finish within " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(timedOut.duration()).count()) +
            " seconds."));
  } catch (...) {
    preparation = std::current_exception();
  }
  if (preparation) {
    const auto self = guard.lock();
    if (!self) co_return;
    // Recorded before the next frame wait, so the views hear of the failure before the report goes
    // out.
    self->recordFailure("Preview preparation failed: " + runtimeErrorText(preparation));
  }
  // Here the whole remaining time may be used, the reserve included.
  if (frames) co_await frames->endOfFrame(remainingUntil(*clock, deadline));
  std::shared_ptr<MethodChannel> channel;
  Value arguments;
  {
    // The arguments are read only now, so a configure command that arrived during preparation is
    // reflected in the revision and source generation sent.
    const auto self = guard.lock();
    if (!self) co_return;
    channel = self->m_services.settings.channel;
    arguments = self->readyArguments();
  }
  std::exception_ptr refused;
  try {
    // Thrown inside the try so that a missing channel is handled like a refused report.
    if (!channel) throw PreviewStateError("The preview has no window channel.");
    co_await channel->invokeMethod("ready", std::move(arguments));
  } catch (...) {
    refused = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // Done before the listeners hear of it, so that they see the report as run.
  self->m_reported.tryComplete();
  // A refusal replaces any preparation failure and leaves m_ready false. An accepted report sets
  // m_ready even when preparation failed, so ready and failure can appear together in describe.
  if (refused) {
    self->recordFailure(runtimeErrorText(refused));
  } else {
    self->m_ready = true;
    self->notifyListeners();
  }
}

Value PreviewInstanceRuntimeImpl::readyArguments() const {
  const PreviewInstanceIdentity& identity = m_configuration->identity();
  Value arguments = Value::object();
  arguments["identity"] = identity.toMap();
  arguments["instanceKey"] = identity.key();
  arguments["revision"] = m_revision;
  arguments["sourceVersion"] = PreviewInstanceConfiguration::kSourceVersion;
  arguments["sourceGeneration"] = m_configuration->sourceGeneration();
  arguments["boundaryKey"] = kBoundaryKey;
  // Left out when there is none, so the receiver sees no key and not an empty value.
  if (m_services.isolateId) arguments["isolateId"] = *m_services.isolateId;
  return arguments;
}

int PreviewInstanceRuntimeImpl::viewportWidth() const {
  // Without a configuration the phone size is used, so the size can be asked for before start has
  // parsed its arguments.
  return m_configuration && m_configuration->isDesktop() ? kDesktopWidth : kPhoneWidth;
}

int PreviewInstanceRuntimeImpl::viewportHeight() const {
  return m_configuration && m_configuration->isDesktop() ? kDesktopHeight : kPhoneHeight;
}

// Needs a configuration and throws without one, which is why configured below can be a constant
// true.
Value PreviewInstanceRuntimeImpl::describe() const {
  if (!m_configuration) throw PreviewStateError(kConfigurationUnavailable);
  const PreviewInstanceIdentity& identity = m_configuration->identity();
  Value description = Value::object();
  description["identity"] = identity.toMap();
  description["identityKey"] = identity.key();
  description["projectId"] = identity.project();
  description["ticketLabel"] = identity.ticket();
  description["owner"] = identity.owner();
  description["session"] = identity.session();
  description["revision"] = m_revision;
  description["configured"] = true;
  description["ready"] = m_ready;
  description["sourceRevision"] = m_configuration->sourceRevision();
  description["sourceVersion"] = PreviewInstanceConfiguration::kSourceVersion;
  description["sourceGeneration"] = m_configuration->sourceGeneration();
  description["surfaceKind"] = kSurfaceKind;
  description["presentation"] = m_configuration->presentation();
  description["widgetKey"] = kBoundaryKey;
  description["viewportWidth"] = viewportWidth();
  description["viewportHeight"] = viewportHeight();
  // The key is present only while there is a failure.
  if (m_failure) description["failure"] = *m_failure;
  return description;
}

// Keeps the first failure: a render error that repeats, or follows another failure, changes
// nothing until the failure is cleared. recordFailure, by contrast, overwrites.
void PreviewInstanceRuntimeImpl::reportRenderError(const std::string& text) {
  if (m_failure) return;
  // Set at once, so describe already shows it before the posted notice runs.
  m_failure = "Integrated project render failed: " + text;
  // Views are told after the task that failed, never from inside a build.
  post([guard = weakGuard(this)] {
    if (const auto self = guard.lock()) self->notifyListeners();
  });
}

// Applies a native command and answers with the resulting description. Methods other than the
// three handled here get an empty answer and change nothing.
QCoro::Task<Value> PreviewInstanceRuntimeImpl::handleNativeCall(std::string method,
                                                                Value arguments) {
  const auto guard = weakGuard(this);
  if (method == "configure") {
    if (!arguments.is_object()) throw PreviewRecordFormatError(kConfigurationInvalid);
    const auto found = arguments.find("configuration");
    // Takes either a map with a nested configuration or the configuration itself as the whole
    // argument. If fromMap throws, the old configuration, revision and failure all stay.
    m_configuration = PreviewInstanceConfiguration::fromMap(
        found != arguments.end() && found->is_object() ? *found : arguments);
    // A revision that is missing or not an integer keeps the old one: 4 is taken, the string "4"
    // is not.
    if (const auto revision = arguments.find("revision");
        revision != arguments.end() && revision->is_number_integer()) {
      m_revision = revision->get<std::int64_t>();
    }
    // A new configuration clears the old failure and tells the listeners; m_ready is left as it
    // was.
    recordFailure(std::nullopt);
    co_return describe();
  }
  if (method != "setFailure" && method != "clearFailure") co_return Value();
  std::optional<std::string> failure;
  // Text is taken from the map's failure key or from a plain string; another value, such as 42,
  // becomes its JSON text. Null, or a map without a string under that key, leaves the value empty,
  // which clears the failure.
  if (method == "setFailure") {
    if (arguments.is_object()) {
      if (const auto given = arguments.find("failure");
          given != arguments.end() && given->is_string()) {
        failure = given->get<std::string>();
      }
    } else if (arguments.is_string()) {
      failure = arguments.get<std::string>();
    } else if (!arguments.is_null()) {
      failure = arguments.dump();
    }
  }
  recordFailure(std::move(failure));
  // The local copy keeps the frames alive through the wait, even if the runtime goes. The
  // description is made after it, so it also shows changes that came meanwhile.
  const std::shared_ptr<PreviewEngineFrames> frames = m_services.frames;
  if (frames) co_await frames->endOfFrame(kFrameLimit);
  co_return guard.check()->describe();
}

void PreviewInstanceRuntimeImpl::registerHook() {
  // Registers at most once per runtime, and does nothing in an engine without extensions.
  if (m_hookRegistered || !m_services.extensions) return;
  m_services.extensions->registerExtension(
      kHookName,
      [weak = weak_from_this()](std::string,
                                InspectionParameters parameters) -> QCoro::Task<Value> {
        std::optional<QCoro::Task<Value>> inspecting;
        if (const auto runtime = weak.lock()) {
          inspecting.emplace(runtime->inspect(std::move(parameters)));
        }
        // A runtime that has gone is an error here, while the channel handler answers the same
        // case with an empty value.
        if (!inspecting) throw PreviewStateError(kConfigurationUnavailable);
        co_return co_await std::move(*inspecting);
      });
  m_hookRegistered = true;
}

// Runs one inspection command, describe when none is given, and answers with the description
// afterwards.
QCoro::Task<Value> PreviewInstanceRuntimeImpl::inspect(InspectionParameters parameters) {
  const auto guard = weakGuard(this);
  const auto given = parameters.find("command");
  const std::string command = given == parameters.end() ? "describe" : given->second;
  std::exception_ptr failure;
  try {
    if (command == "set-failure") {
      const auto text = parameters.find("failure");
      recordFailure(text == parameters.end() ? std::string(kDefaultInspectionFailure)
                                             : text->second);
    } else if (command == "clear-failure") {
      recordFailure(std::nullopt);
    } else if (command == "await-visible-frame") {
      const std::shared_ptr<PreviewEngineFrames> frames = m_services.frames;
      // Without frames nothing could ever be drawn, so the command fails at once and does not wait
      // out the limit.
      if (!frames) throw TimedOut(kFrameLimit);
      // Each wait has its own limit, so the two together can take up to twice kFrameLimit.
      co_await frames->rasterizedFrame(kFrameLimit);
      co_await frames->rasterizedFrame(kFrameLimit);
    } else if (command != "describe") {
      throw PreviewArgumentError("command", kUnknownCommand);
    }
    // Inside the try, so a missing configuration is also reported under the code below.
    co_return guard.check()->describe();
  } catch (...) {
    failure = std::current_exception();
  }
  // Every failure leaves with the same code; only the text tells an unknown command from a
  // time-out.
  throw Error("extension_failed", runtimeErrorText(failure));
}

}  // namespace trevix
