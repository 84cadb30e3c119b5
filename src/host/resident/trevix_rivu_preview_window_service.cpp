/*
 * Serves the preview commands of a method channel and keeps the table of records, one per instance
 * key. dispatch() passes a call to handle(), which picks the command; the answer is either a value
 * returned at once or a future that is awaited. Commands on an existing preview first find its
 * record and check the revision. disposeRecord() is the way out for single, collective and
 * shutdown disposal: it fails the waiting answers, empties the record and removes it from the
 * table. Work on the table belongs to the GUI thread.
 */
#include "resident/trevix_rivu_preview_window_service.h"

#include "host/startup_view/trevix_rivu_preview_startup_view.h"
#include "resident/resident_preview_arguments.h"
#include "resident/resident_preview_engine_host.h"
#include "resident/resident_preview_error.h"
#include "resident/trevix_rivu_preview_window.h"
#include "resident/trevix_rivu_preview_window_record.h"

#include "base/async/post.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QObject>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <utility>
#include <vector>

namespace trevix {

namespace {

using Args = ResidentPreviewArguments;
using Record = TrevixRivuPreviewWindowRecord;

constexpr const char* kDisposed = "The resident preview instance was disposed.";
constexpr const char* kAllDisposed = "All resident preview instances were disposed.";
constexpr const char* kShuttingDown = "The resident preview service is shutting down.";
constexpr const char* kWindowUnavailable = "The preview window is unavailable.";
// Above the preview's own view, below the phone's grip.
constexpr double kStartupViewZ = 500;

ChannelError invalidArguments() {
  return ChannelError("invalid_preview_arguments", "Preview service arguments must be a map.");
}

// Runs a command, turning what it throws into its channel error.
template <typename Command>
TrevixRivuPreviewWindowService::Answer guarded(const char* fallbackCode, Command command) {
  // Catches only what is thrown while the command runs. An error that completes a pending answer
  // later reaches the caller without passing here.
  try {
    return command();
  } catch (...) {
    throw residentChannelError(std::current_exception(), fallbackCode);
  }
}

TrevixRivuPreviewWindowService::Answer now(Value value) {
  return {.value = std::move(value)};
}

// Leaves a completer in the list and hands out its future. Whoever empties the list has to
// complete the entries, as close() and disposeRecord() do, or the callers keep waiting.
TrevixRivuPreviewWindowService::Answer later(std::vector<Completer<Value>>& waiting) {
  Completer<Value> answer;
  waiting.push_back(answer);
  return {.pending = answer.future()};
}

}  // namespace

// Services are made as shared pointers because registerOn() needs weak_from_this(), which gives an
// empty pointer for an object no shared_ptr owns.
std::shared_ptr<TrevixRivuPreviewWindowService> TrevixRivuPreviewWindowService::create(
    Services services) {
  return std::shared_ptr<TrevixRivuPreviewWindowService>(
      new TrevixRivuPreviewWindowService(std::move(services)));
}

TrevixRivuPreviewWindowService::TrevixRivuPreviewWindowService(Services services)
    : m_services(std::move(services)) {}

TrevixRivuPreviewWindowService::~TrevixRivuPreviewWindowService() {
  // The records' views go before the engine that made them.
  m_records.clear();
  m_chrome.reset();
}

void TrevixRivuPreviewWindowService::registerOn(const std::shared_ptr<ChannelHub>& channels) {
  requireGuiThread("register");
  if (m_registered || !channels) return;
  channels->setMethodHandler(kChannel,
                             [weak = weak_from_this()](std::string method, Value arguments) {
                               return dispatch(weak, std::move(method), std::move(arguments));
                             });
  m_primary = channels;
  m_registered = true;
}

void TrevixRivuPreviewWindowService::shutdown() {
  requireGuiThread("shutdown");
  // Disposes before the handler is removed, so callers still waiting get the shutdown reason.
  // Afterwards the service can be registered again.
  disposeAllRecords(kShuttingDown);
  if (const auto channels = m_primary.lock(); channels && m_registered) {
    channels->setMethodHandler(kChannel, nullptr);
  }
  m_primary.reset();
  m_registered = false;
}

void TrevixRivuPreviewWindowService::disposeAll(const std::string& reason) {
  disposeAllRecords(reason);
}

std::size_t TrevixRivuPreviewWindowService::disposeAllRecords(const std::string& reason) {
  requireGuiThread("disposeAll");
  // The table is ordered by instance key.
  std::vector<std::shared_ptr<Record>> records;
  // Works on a copy, since disposeRecord() erases from m_records and would invalidate the iterator
  // of a loop over it. The copy also keeps each record alive until its disposal has returned.
  for (const auto& [key, record] : m_records) records.push_back(record);
  for (const auto& record : records) disposeRecord(record, reason);
  return records.size();
}

QCoro::Task<Value> TrevixRivuPreviewWindowService::dispatch(
    std::weak_ptr<TrevixRivuPreviewWindowService> service, std::string method, Value arguments) {
  std::optional<Future<Value>> pending;
  {
    // The strong reference ends with this block, before the await below, so a command that waits
    // long does not keep the service alive.
    const auto self = service.lock();
    if (!self) {
      throw ChannelError("preview_service_unavailable",
                         "The resident preview window service is unavailable.");
    }
    Answer answer = self->handle(method, arguments);
    if (answer.value) co_return std::move(*answer.value);
    // An answer without a value must carry a future, because it is dereferenced below without a
    // check.
    pending = std::move(answer.pending);
  }
  co_return co_await *pending;
}

std::shared_ptr<Record> TrevixRivuPreviewWindowService::record(
    const std::string& instanceKey) const {
  const auto found = m_records.find(instanceKey);
  return found == m_records.end() ? nullptr : found->second;
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::handle(
    const std::string& method, const Value& arguments) {
  const bool listing = method == "describeAll" || method == "disposeAll";
  // Null arguments pass only for the two commands that address no single preview: `describeAll`
  // with null goes on, `show` with null is refused, and a list is refused for both.
  if (arguments.is_null() ? !listing : !arguments.is_object()) throw invalidArguments();
  const Value map = arguments.is_null() ? Value::object() : arguments;
  if (method == "create") return createPreview(map);
  if (method == "configure") return configure(map);
  if (method == "show") return show(map);
  if (method == "showStartup") return showStartup(map);
  if (method == "focus") return focus(map);
  if (method == "close") return close(map);
  if (method == "describe") return describe(map);
  if (method == "describeAll") return describeAll();
  if (method == "setFailure") return forwardFailure(map, false);
  if (method == "clearFailure") return forwardFailure(map, true);
  if (method == "dispose") return dispose(map);
  if (method == "disposeAll") {
    const std::size_t count = disposeAllRecords(kAllDisposed);
    return now(Value{{"disposed", true}, {"count", count}});
  }
  throw MethodNotImplemented();
}

// Repeating a create with the same revision and presentation answers the existing record and does
// not look at the width or height. Any other revision or presentation for that identity is a
// conflict until the old preview is disposed.
TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::createPreview(
    const Value& arguments) {
  return guarded("invalid_preview_identity", [&] {
    auto identity = TrevixRivuPreviewWindowIdentity::parse(arguments);
    Args::verifyInstanceKey(arguments, identity);
    const std::int64_t revision = Args::revision(arguments);
    std::string presentation = Args::presentation(Args::member(arguments, "presentation"));
    if (const auto existing = record(identity.instanceKey())) {
      if (existing->revision == revision && existing->presentation == presentation) {
        return now(existing->describe());
      }
      throw ResidentPreviewError("Dispose the existing preview revision before creating a new one.",
                                 "preview_revision_conflict");
    }
    // The defaults are the phone's content size whatever the presentation; the window then applies
    // the presentation's own size rule.
    const double width = Args::number(Args::member(arguments, "width")).value_or(433);
    const double height = Args::number(Args::member(arguments, "height")).value_or(904);
    if (width <= 0 || height <= 0) {
      throw ResidentPreviewError("Preview window dimensions must be positive.",
                                 "invalid_preview_window_size");
    }
    // Takes a copy of the presentation, which is moved into the record just below. The table
    // changes only after window and record exist, so a throw here leaves it as it was.
    auto window = std::make_unique<TrevixRivuPreviewWindow>(presentation, width, height);
    const auto made =
        std::make_shared<Record>(std::move(identity), revision, std::move(presentation),
                                 std::move(window), m_services.clock->now());
    m_records[made->instanceKey] = made;
    return now(made->describe());
  });
}

// For commands that need an existing preview. describe() and dispose() look the record up
// themselves, because an unknown identity is no error for them.
std::shared_ptr<Record> TrevixRivuPreviewWindowService::lookupRecord(const Value& arguments) const {
  const auto identity = TrevixRivuPreviewWindowIdentity::parse(arguments);
  Args::verifyInstanceKey(arguments, identity);
  if (auto found = record(identity.instanceKey())) return found;
  throw ResidentPreviewError("No resident preview instance exists for this identity.",
                             "preview_instance_not_found");
}

void TrevixRivuPreviewWindowService::verifyRevision(const Value& arguments, const Record& record) {
  // The revision is optional: a command without one applies to whichever revision is active.
  if (!Args::member(arguments, "revision")) return;
  if (Args::revision(arguments) != record.revision) {
    // The error carries the record's description, so the caller can see which revision is active.
    throw ResidentPreviewError("The preview command does not match the active revision.",
                               "stale_preview_revision", record.describe());
  }
}

bool TrevixRivuPreviewWindowService::isRegistered(const std::shared_ptr<Record>& held) const {
  // Compares the record itself, not just its key: after a dispose and a new create the same key
  // leads to a different record, and the old one must not pass for it.
  return held && record(held->instanceKey) == held;
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::show(
    const Value& arguments) {
  return guarded("preview_show_failed", [&] {
    const auto held = lookupRecord(arguments);
    verifyRevision(arguments, *held);
    if (!held->engine) {
      throw ResidentPreviewError("Configure the preview before showing it.",
                                 "preview_not_configured");
    }
    // Noted before the readiness check, so the wish to be visible is kept while the preview is
    // still starting.
    held->wantsVisible = true;
    if (!held->ready) return later(held->showResults);
    // Shown without activation, so it does not ask for the keyboard focus; focus() does.
    presentWindow(*held, false);
    return now(held->describe());
  });
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::showStartup(
    const Value& arguments) {
  return guarded("preview_startup_show_failed", [&] {
    const auto held = lookupRecord(arguments);
    verifyRevision(arguments, *held);
    if (!held->identity.isUserOwned()) {
      throw ResidentPreviewError("Only a user-opened preview can be shown before readiness.",
                                 "preview_startup_visibility_denied");
    }
    held->wantsVisible = true;
    if (held->ready) {
      presentWindow(*held, true);
      return now(held->describe());
    }
    if (!held->window) throw ResidentPreviewError(kWindowUnavailable);
    // The phase tells what is still awaited: without an engine the runtime, with one the app
    // running in it.
    ensureStartupView(*held).showPhase(held->engine ? "waitingForApp" : "preparingRuntime");
    // Done here because presentWindow() refuses a preview that is not ready. shownAt stays
    // untouched, so the ready-to-show time does not count the startup view.
    held->window->show();
    held->window->raise();
    held->window->requestActivate();
    held->state = "preparing";
    return now(held->describe());
  });
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::focus(
    const Value& arguments) {
  return guarded("preview_focus_failed", [&] {
    const auto held = lookupRecord(arguments);
    verifyRevision(arguments, *held);
    if (!held->ready) {
      throw ResidentPreviewError("The preview cannot be focused before its ready acknowledgement.",
                                 "preview_not_ready");
    }
    held->wantsVisible = true;
    presentWindow(*held, true);
    return now(held->describe());
  });
}

// Only hides the window; record and engine stay, so a later show can bring it back without a new
// create.
TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::close(
    const Value& arguments) {
  return guarded("preview_close_failed", [&] {
    const auto held = lookupRecord(arguments);
    verifyRevision(arguments, *held);
    held->wantsVisible = false;
    if (held->window) held->window->hide();
    // Emptied before any answer is completed, so a show that arrives as a result joins a fresh
    // list and not the one being walked.
    const std::vector<Completer<Value>> waiting = std::exchange(held->showResults, {});
    const auto cancelled = std::make_exception_ptr(ChannelError(
        "preview_show_cancelled", "The preview was closed before its ready acknowledgement."));
    for (const Completer<Value>& answer : waiting) answer.tryCompleteError(cancelled);
    // A preview that is not ready keeps its state, for instance "preparing" after showStartup.
    if (held->ready) held->state = "ready";
    return now(held->describe());
  });
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::describe(
    const Value& arguments) {
  return guarded("preview_describe_failed", [&] {
    const auto identity = TrevixRivuPreviewWindowIdentity::parse(arguments);
    Args::verifyInstanceKey(arguments, identity);
    const auto held = record(identity.instanceKey());
    // Answers null for an unknown identity, which lets a caller test for a preview without
    // handling an error.
    return now(held ? held->describe() : Value(nullptr));
  });
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::describeAll() {
  Value list = Value::array();
  for (const auto& [key, held] : m_records) list.push_back(held->describe());
  return now(std::move(list));
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::forwardFailure(
    const Value& arguments, bool clear) {
  return guarded(clear ? "preview_clear_failure_failed" : "preview_set_failure_failed", [&] {
    const auto held = lookupRecord(arguments);
    verifyRevision(arguments, *held);
    std::optional<std::string> failure;
    if (!clear) {
      const Value* given = Args::member(arguments, "failure");
      // Trimming serves only the test for blankness; the text is passed on as it was given.
      if (!given || !given->is_string() || text::trim(given->get<std::string>()).empty()) {
        throw ResidentPreviewError("A readable preview failure is required.",
                                   "invalid_preview_failure");
      }
      failure = given->get<std::string>();
    }
    if (!held->ready || !held->engine) {
      throw ResidentPreviewError("The preview cannot receive this command before it is ready.",
                                 "preview_not_ready");
    }
    const std::string commandId = uuidV4();
    Completer<Value> answer;
    // Stored before the command is sent, so that a reply arriving during the send already finds
    // its entry. disposeRecord() fails those still open.
    held->commandResults.emplace(commandId, answer);
    Value sent = clear ? Value(nullptr) : Value{{"failure", *failure}};
    sendEngineCommand(held, commandId, clear ? "clearFailure" : "setFailure", std::move(sent),
                      failure);
    return Answer{.pending = answer.future()};
  });
}

TrevixRivuPreviewWindowService::Answer TrevixRivuPreviewWindowService::dispose(
    const Value& arguments) {
  return guarded("preview_dispose_failed", [&] {
    const auto identity = TrevixRivuPreviewWindowIdentity::parse(arguments);
    Args::verifyInstanceKey(arguments, identity);
    if (const auto held = record(identity.instanceKey()))
      return now(disposeRecord(held, kDisposed));
    return now(Record::absentDisposalMap(identity));
  });
}

void TrevixRivuPreviewWindowService::presentWindow(Record& held, bool activate) {
  // Returns silently, leaving shownAt and the state as they were, when the preview is not ready or
  // its window is gone.
  if (!held.ready || !held.window) return;
  held.window->show();
  held.window->raise();
  if (activate) held.window->requestActivate();
  held.shownAt = m_services.clock->now();
  held.state = "visible";
}

QQmlEngine& TrevixRivuPreviewWindowService::chromeEngine() {
  // Created at the first startup view and then shared by those of all records, which is why the
  // destructor clears the records before it.
  if (!m_chrome) {
    m_chrome = std::make_unique<QQmlEngine>();
    QuilmServices::Options options = QuilmServices::optionsFromEnvironment();
    options.clock = m_services.clock;
    options.resolver = std::make_shared<AppStringResolver>();
    QuilmServices::install(*m_chrome, std::move(options));
  }
  return *m_chrome;
}

// Creates the view at the first call and returns the same one afterwards; its opening phase is
// only a start value, as showStartup() sets the phase straight after.
TrevixRivuPreviewStartupView& TrevixRivuPreviewWindowService::ensureStartupView(Record& held) {
  if (!held.startupView) {
    held.startupView = std::make_unique<TrevixRivuPreviewStartupView>(
        TrevixRivuPreviewStartupView::Options{
            .projectName = held.identity.project,
            .surfaceName = held.presentation == "desktop" ? "Desktop" : "Phone",
            .presentation = held.presentation,
            .phase = "preparingRuntime",
            .includesWindowChrome = false},
        *m_services.clock, m_services.log);
    if (held.window) {
      // Placed in the window's content item, above the preview's view. If no item results, the
      // view object is still kept and returned.
      if (QQuickItem* item =
              held.startupView->createItem(chromeEngine(), held.window->contentItem())) {
        item->setZ(kStartupViewZ);
      }
    }
  }
  return *held.startupView;
}

Value TrevixRivuPreviewWindowService::disposeRecord(const std::shared_ptr<Record>& held,
                                                    const std::string& reason) {
  const Instant at = m_services.clock->now();
  // Completing answers or hiding the window can lead back here. The flag is set before either
  // happens, so a nested call changes nothing and reports `alreadyDisposed` as true.
  if (held->isDisposing) return held->disposalMap(true, at);
  held->isDisposing = true;
  held->state = "disposing";
  held->readyTimeout.reset();

  const auto disposed = std::make_exception_ptr(ChannelError("preview_disposed", reason));
  // The exchanged list lives until the loop ends, while the record's own is already empty; the two
  // loops below work the same way.
  for (const Completer<Value>& answer : std::exchange(held->configureResults, {})) {
    answer.tryCompleteError(disposed);
  }
  for (const Completer<Value>& answer : std::exchange(held->showResults, {})) {
    answer.tryCompleteError(disposed);
  }
  for (const auto& [id, answer] : std::exchange(held->commandResults, {})) {
    answer.tryCompleteError(disposed);
  }

  std::unique_ptr<ResidentPreviewEngineInstance> engine = std::move(held->engine);
  // The engine lives on until the posted call runs, so its handler is removed now to keep its
  // messages from reaching a disposed record.
  if (engine) engine->hub().setMethodHandler(kChannel, nullptr);
  if (held->window) held->window->hide();
  if (engine) {
    // The engine's view has to leave the window before either is destroyed, since they go
    // separately and later.
    if (QQuickItem* root = engine->rootItem()) root->setParentItem(nullptr);
    engine->setWindow(nullptr);
  }
  held->startupView.reset();
  std::unique_ptr<TrevixRivuPreviewWindow> window = std::move(held->window);
  // The engine and the window go after the current event: a call of that engine or an event of
  // that window may still be on the stack.
  if (engine) {
    auto doomed =
        std::make_shared<std::unique_ptr<ResidentPreviewEngineInstance>>(std::move(engine));
    post([doomed] { doomed->reset(); });
  }
  // release() gives up ownership first, so that only Qt deletes the window, once control is back
  // in the event loop.
  if (window) window.release()->deleteLater();

  held->ready = false;
  held->wantsVisible = false;
  held->state = "disposed";
  // Erasing drops the table's reference, so the caller must pass a shared_ptr of its own and not
  // the one inside m_records; otherwise `held` would dangle in the return below. The check spares
  // a newer record under the same key.
  if (isRegistered(held)) m_records.erase(held->instanceKey);
  return held->disposalMap(false, at);
}

}  // namespace trevix
