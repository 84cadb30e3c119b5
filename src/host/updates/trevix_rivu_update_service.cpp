/*
 * Turns channel commands into an intent and lets that intent answer the questions the update
 * engine raises through its user driver. A command first tries to resume a question the driver
 * holds; failing that it starts a check, or leaves the running session to meet the stored intent
 * later. Engine progress comes back through the driver's callbacks, which update the phase, the
 * offered item and the failure text, and send a fresh status map to the event listener. No engine
 * exists until "configure" has succeeded, so the other commands, apart from "status", are refused
 * before that.
 */
#include "updates/trevix_rivu_update_service.h"

#include "updates/app_info.h"
#include "updates/trevix_rivu_update_user_driver.h"

#include "base/channels/channel_error.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

#include <exception>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

// The two feed-policy refusals worded here, in one neutral sentence each.
constexpr const char* kSignedFeedsRequired = "Signed update feeds are required.";
// Used when the engine itself, once started, reports a feed other than the production URL, even
// though the build's own entries passed the policy.
constexpr const char* kFeedUrlNotResolved =
    "The update engine did not resolve the production update feed URL.";

[[noreturn]] void refuse(const char* code, const std::string& message) {
  throw ChannelError(code, message);
}

// Picks the channel used until "configure" names one. The comparison ignores case, so "Beta" gives
// "beta"; a missing entry, a non-string or any other text gives "stable".
const char* channelOfInfo(const Value& info) {
  const auto found = info.is_object() ? info.find(app_info_key::kUpdateChannel) : info.end();
  if (info.is_object() && found != info.end() && found->is_string() &&
      text::toLower(found->get<std::string>()) == "beta") {
    return "beta";
  }
  return "stable";
}

// A missing entry and one of the wrong type both read as empty text, so the status map always has
// a string to report.
std::string infoText(const Value& info, const char* key) {
  if (!info.is_object()) return {};
  const auto found = info.find(key);
  return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The constructor is private, which rules out std::make_shared here. The object must live in a
// shared_ptr because the handlers and driver callbacks are built from weak_from_this().
std::shared_ptr<TrevixRivuUpdateService> TrevixRivuUpdateService::create(
    std::shared_ptr<AppInfo> info, Clock& clock, UpdateEngineFactory makeEngine) {
  return std::shared_ptr<TrevixRivuUpdateService>(
      new TrevixRivuUpdateService(std::move(info), clock, std::move(makeEngine)));
}

// The channel is read through m_info, not the parameter, which has already been moved from by
// then. This relies on m_info being declared before m_channel in the class, as members are
// initialised in declaration order. The info pointer must not be null.
TrevixRivuUpdateService::TrevixRivuUpdateService(std::shared_ptr<AppInfo> info, Clock& clock,
                                                 UpdateEngineFactory makeEngine)
    : m_info(std::move(info)),
      m_clock(clock),
      m_makeEngine(std::move(makeEngine)),
      m_channel(channelOfInfo(m_info->info())) {}

void TrevixRivuUpdateService::registerOn(const std::shared_ptr<ChannelHub>& channels) {
  requireGuiThread("register");
  // A second registration is ignored, so the first hub stays in use until shutdown() lets go of
  // it.
  if (m_channels || !channels) return;
  m_channels = channels;
  const std::weak_ptr<TrevixRivuUpdateService> weak = weak_from_this();
  m_channels->setMethodHandler(
      kMethodChannel, [weak](std::string method, Value arguments) -> QCoro::Task<Value> {
        // The lock keeps the service alive for the length of the call, while the handler itself
        // does not prolong its life.
        const auto self = weak.lock();
        if (!self) {
          throw ChannelError("update_service_unavailable",
                             "The resident Mac update service is unavailable.");
        }
        co_return self->handle(method, arguments);
      });
  m_channels->setEventStreamHandler(kEventChannel,
                                    EventStreamHandler{.onListen =
                                                           [weak](Value, EventSink sink) {
                                                             const auto self = weak.lock();
                                                             if (!self) return;
                                                             // A new listener gets the whole current state at
                                                             // once, so changes made while nobody listened need
                                                             // no replay.
                                                             self->m_eventSink = sink;
                                                             sink.success(self->statusMap());
                                                           },
                                                       .onCancel =
                                                           [weak](Value) {
                                                             if (const auto self = weak.lock())
                                                               self->m_eventSink.reset();
                                                           }});
}

void TrevixRivuUpdateService::shutdown() {
  requireGuiThread("shutdown");
  // Makes a repeated shutdown harmless. The handlers are removed while the hub is still held; the
  // engine, the driver and the snapshot are left as they are.
  if (!m_channels) return;
  m_channels->setMethodHandler(kMethodChannel, nullptr);
  m_channels->setEventStreamHandler(kEventChannel, std::nullopt);
  m_eventSink.reset();
  m_channels.reset();
}

// Each command checks its preconditions before it touches any state, and ends by returning the
// status map, so the caller sees the phase the command set without waiting for an event. Replies
// to held questions are posted, so their effects come after this return.
Value TrevixRivuUpdateService::handle(const std::string& method, const Value& given) {
  requireGuiThread("handle");
  // Arguments that are not an object count as an empty one. Commands without arguments therefore
  // accept null, while "configure" refuses it for its missing entries.
  const Value arguments = given.is_object() ? given : Value::object();
  if (method == "status") return statusMap();
  if (method == "configure") return configure(arguments);
  if (method == "check") {
    requireUpdater();
    check();
  } else if (method == "download") {
    requireUpdater();
    download();
  } else if (method == "install" || method == "installOnQuit") {
    // Coordination is checked before the updater, so with both missing the caller gets
    // "update_coordination_disabled".
    requireCoordination();
    requireUpdater();
    install(method == "installOnQuit");
  } else if (method == "defer") {
    requireUpdater();
    deferUpdate();
  } else if (method == "discard") {
    requireUpdater();
    discard();
  } else {
    throw MethodNotImplemented();
  }
  return statusMap();
}

// Builds the complete snapshot on every call instead of a difference from the last one. It must
// also work without an engine: the engine's flags then read false and the feed address comes from
// the build's own entries.
Value TrevixRivuUpdateService::statusMap() const {
  const Value info = m_info->info();
  Value map = Value::object();
  map["supported"] = m_updater != nullptr;
  map["available"] = m_updateItem.has_value();
  map["phase"] = m_phase;
  map["channel"] = m_channel;
  map["canCheckForUpdates"] = m_updater && m_updater->canCheckForUpdates();
  map["sessionInProgress"] = m_updater && m_updater->sessionInProgress();
  map["automaticallyChecksForUpdates"] = m_updater && m_updater->automaticallyChecksForUpdates();
  map["automaticallyDownloadsUpdates"] = m_updater && m_updater->automaticallyDownloadsUpdates();
  map["installOnQuit"] = m_installOnQuit;
  map["currentVersion"] = infoText(info, app_info_key::kShortVersion);
  map["currentBuildNumber"] = infoText(info, app_info_key::kVersion);
  std::optional<std::string> feed = m_updater ? m_updater->feedUrl() : std::nullopt;
  map["feedUrl"] = feed ? *feed : infoText(info, app_info_key::kFeedUrl);
  // This is the time the map was built, not the time the phase last changed; two "status" calls in
  // the same phase can differ here.
  map["eventAtIso8601"] =
      Instant::fromMillisecondsSinceEpoch(m_clock.now().millisecondsSinceEpoch()).toIso8601();
  // These keys are present only while an item is known. The channel is normalised, so " Beta " is
  // reported as "beta" and a blank one as "stable".
  if (m_updateItem) {
    map["updateVersion"] = m_updateItem->displayVersion;
    map["updateBuildNumber"] = m_updateItem->version;
    const std::string channel = text::toLower(text::trim(m_updateItem->channel));
    map["updateChannel"] = channel.empty() ? std::string("stable") : channel;
  }
  if (m_failure) map["failure"] = *m_failure;
  return map;
}

// Checks run in a fixed order and the first violation is returned, so a build with several faults
// reports one at a time. A missing entry counts as a violation, never as a default.
std::optional<std::string> TrevixRivuUpdateService::checkFeedPolicy(
    const Value& info, const std::string& productionFeedUrl) {
  const Value dictionary = info.is_object() ? info : Value::object();
  const auto entry = [&dictionary](const char* key) -> const Value* {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &*found;
  };
  const Value* feed = entry(app_info_key::kFeedUrl);
  const std::string_view production = productionFeedUrl;
  if (!feed || !feed->is_string() || !production.starts_with("https://") ||
      !production.ends_with("/appcast.xml") || feed->get<std::string>() != productionFeedUrl) {
    return "The Mac update appcast must use the production HTTPS URL.";
  }
  const Value* key = entry(app_info_key::kPublicEdKey);
  bool keyConfigured = false;
  if (key && key->is_string() && !key->get<std::string>().empty() &&
      key->get<std::string>() != kUnconfiguredPublicEdKey) {
    // An Ed25519 public key is 32 raw bytes, which is 44 characters in padded base64. Text that
    // does not decode is treated like a key of the wrong length, so this function reports it as a
    // violation instead of throwing.
    try {
      keyConfigured = base64Decode(key->get<std::string>()).size() == 32;
    } catch (const Error&) {
      keyConfigured = false;
    }
  }
  if (!keyConfigured) return "The Mac update Ed25519 public key is not configured.";
  const Value* signedFeed = entry(app_info_key::kRequireSignedFeed);
  if (!signedFeed || *signedFeed != Value(true)) return kSignedFeedsRequired;
  const Value* verify = entry(app_info_key::kVerifyBeforeExtraction);
  if (!verify || *verify != Value(true)) return "Updates must be verified before extraction.";
  const Value* expiration = entry(app_info_key::kSignedFeedFailureExpiration);
  // The entry must be present and a number equal to zero; leaving it out is not the same as
  // setting it to 0.
  if (!expiration || !expiration->is_number() || expiration->get<double>() != 0.0) {
    return "Signed appcast failures must never expire.";
  }
  return std::nullopt;
}

// Validates everything before changing anything, so a refused call leaves the channel and
// coordination flag as they were. A failed activation does not throw: it shows in the returned map
// as phase "unavailable" with a failure text. Calling again while there is no engine tries the
// activation anew.
Value TrevixRivuUpdateService::configure(const Value& arguments) {
  const auto channel = arguments.find("channel");
  const auto coordination = arguments.find("coordinationEnabled");
  // The channel must match exactly here, so "Beta" is refused although the build's own entry would
  // accept it.
  if (arguments.empty() || channel == arguments.end() || !channel->is_string() ||
      (*channel != "stable" && *channel != "beta") || coordination == arguments.end() ||
      !coordination->is_boolean()) {
    refuse("invalid_update_configuration",
           "Update configuration requires a stable or beta channel.");
  }
  const std::string next = channel->get<std::string>();
  // A session already under way may have chosen its release by the old channel. Repeating the
  // current channel is allowed, so the coordination flag can still be changed during a session.
  if (m_updater && m_updater->sessionInProgress() && next != m_channel) {
    refuse("update_session_active", "The update channel cannot change during an active session.");
  }
  const bool changed = next != m_channel;
  m_channel = next;
  m_coordinationEnabled = coordination->get<bool>();
  if (!m_updater) {
    activateUpdater();
  } else if (changed) {
    m_updater->resetUpdateCycleAfterDelay();
  }
  return statusMap();
}

// Builds the driver, then the engine around it, and accepts the engine only if it resolves the
// production feed after starting. Every failure on the way is thrown and ends in the one catch
// block, which undoes whatever had been set up.
void TrevixRivuUpdateService::activateUpdater() {
  std::shared_ptr<TrevixRivuUpdateUserDriver> driver;
  try {
    if (const auto violation = checkFeedPolicy(m_info->info(), m_info->productionFeedUrl())) {
      throw Error("update_policy", *violation);
    }
    driver = TrevixRivuUpdateUserDriver::create();
    const std::weak_ptr<TrevixRivuUpdateService> weak = weak_from_this();
    // An empty answer tells the driver to hold the question for a later command. That is also the
    // answer when the service is already gone.
    driver->choiceForFoundUpdate = [weak](const UpdateItem& item, UpdateStage stage) {
      const auto self = weak.lock();
      return self ? self->choiceForFoundUpdate(item, stage) : std::nullopt;
    };
    driver->choiceForReadyUpdate = [weak]() -> std::optional<UpdateChoice> {
      const auto self = weak.lock();
      return self ? self->choiceForReadyUpdate() : std::nullopt;
    };
    driver->onPhase = [weak](const std::string& phase, const std::optional<std::string>& failure) {
      if (const auto self = weak.lock()) self->driverPhase(phase, failure);
    };
    driver->onDismiss = [weak] {
      if (const auto self = weak.lock()) self->sendStatus();
    };
    if (!m_makeEngine) throw Error("update_engine", "This program has no update engine.");
    // The channel is read each time the engine asks, so a later "configure" takes effect without a
    // new engine. The stable channel is expressed as an empty set.
    m_updater = m_makeEngine(driver, [weak]() -> std::set<std::string> {
      const auto self = weak.lock();
      if (self && self->m_channel == "beta") return {"beta"};
      return {};
    });
    m_userDriver = driver;
    m_updater->start();
    m_updater->clearStoredFeedUrl();
    const std::optional<std::string> feed = m_updater->feedUrl();
    if (!feed || *feed != m_info->productionFeedUrl()) {
      throw Error("update_feed", kFeedUrlNotResolved);
    }
  } catch (const std::exception& error) {
    // The engine is dropped before the driver is detached, and detaching settles held questions
    // and clears the callbacks. With m_updater empty, the commands that need it are refused with
    // the text kept in m_failure.
    m_updater.reset();
    if (driver) driver->detach();
    m_userDriver.reset();
    m_phase = "unavailable";
    m_failure = error.what();
    sendStatus();
    return;
  }
  m_intent = Intent::none;
  m_phase = "idle";
  m_failure.reset();
  sendStatus();
}

void TrevixRivuUpdateService::requireUpdater() const {
  // Before the first "configure" the text is the initial value of m_failure; after a failed
  // activation it is that failure's reason.
  if (!m_updater) refuse("update_service_not_configured", m_failure ? *m_failure : kNotConfigured);
}

void TrevixRivuUpdateService::requireCoordination() const {
  if (!m_coordinationEnabled) {
    refuse("update_coordination_disabled",
           "Host coordination must be enabled before installation.");
  }
}

void TrevixRivuUpdateService::check() {
  // A check during a session changes nothing, not even the intent, so it cannot undo an install or
  // download already asked for.
  if (m_updater->sessionInProgress()) return;
  // Intent and phase are set before the engine is called, because the driver can report back while
  // that call is still running.
  m_intent = Intent::check;
  m_installOnQuit = false;
  setPhase("checking");
  m_updater->checkForUpdates();
}

// Used by install(), which has already stored its intent. If a session is running, that intent
// answers the session's next question, so no second check is started.
void TrevixRivuUpdateService::checkOrWait() {
  if (m_updater->sessionInProgress()) {
    sendStatus();
    return;
  }
  setPhase("checking");
  m_updater->checkForUpdates();
}

// Tries three cases in order: a held offer is accepted; a running session or a held ready update
// is left alone; otherwise a check starts, and the stored intent accepts the offer in
// choiceForFoundUpdate() if it is not yet downloaded.
void TrevixRivuUpdateService::download() {
  m_intent = Intent::download;
  m_installOnQuit = false;
  m_failure.reset();
  if (m_userDriver->resumeFoundUpdate(UpdateChoice::install)) {
    setPhase("downloading");
  } else if (m_updater->sessionInProgress() || m_userDriver->holdsReadyUpdate()) {
    sendStatus();
  } else {
    setPhase("checking");
    m_updater->checkForUpdates();
  }
}

// The intent is stored first because one command may span several questions. From a held offer,
// "install" accepts the download now, and choiceForReadyUpdate() later answers the ready question
// from the same intent.
void TrevixRivuUpdateService::install(bool onQuit) {
  m_intent = onQuit ? Intent::installOnQuit : Intent::install;
  m_installOnQuit = onQuit;
  m_failure.reset();
  // On quit, the ready update is dismissed now and installed when the program quits.
  if (m_userDriver->resumeReadyUpdate(onQuit ? UpdateChoice::dismiss : UpdateChoice::install)) {
    setPhase(onQuit ? "readyToInstall" : "installing");
  } else if (m_userDriver->resumeFoundUpdate(UpdateChoice::install)) {
    setPhase("downloading");
  } else {
    checkOrWait();
  }
}

void TrevixRivuUpdateService::deferUpdate() {
  m_intent = Intent::deferUpdate;
  m_installOnQuit = false;
  m_userDriver->cancelActiveOperation();
  // The two questions get different answers: a ready update is skipped, a merely found one is
  // dismissed. The found question is tried only when no ready one was held.
  if (!m_userDriver->resumeReadyUpdate(UpdateChoice::skip)) {
    m_userDriver->resumeFoundUpdate(UpdateChoice::dismiss);
  }
  // Set after the cancellation, so a phase reported while the cancellation runs does not replace
  // "deferred".
  setPhase("deferred");
}

void TrevixRivuUpdateService::discard() {
  m_intent = Intent::discard;
  m_installOnQuit = false;
  m_userDriver->cancelActiveOperation();
  // Unlike deferring, this answers both kinds of question with a dismissal and forgets the item,
  // so the status map no longer reports an update as available.
  m_userDriver->resumeFoundUpdate(UpdateChoice::dismiss);
  m_userDriver->resumeReadyUpdate(UpdateChoice::dismiss);
  m_updateItem.reset();
  m_phase = "idle";
  m_failure.reset();
  m_updater->resetUpdateCycleAfterDelay();
  sendStatus();
}

// Records the offer and sends the status before answering, so the listener sees the item even when
// the intent answers at once. An empty result makes the driver keep the question until a command
// resumes it.
std::optional<UpdateChoice> TrevixRivuUpdateService::choiceForFoundUpdate(const UpdateItem& item,
                                                                          UpdateStage stage) {
  m_updateItem = item;
  m_failure.reset();
  m_phase = stage == UpdateStage::downloaded   ? "downloaded"
            : stage == UpdateStage::installing ? "readyToInstall"
                                               : "updateAvailable";
  // Such an item is refused whatever the intent. The item itself stays in the snapshot, so its
  // version is still reported beside the failure.
  if (item.informationOnly) {
    m_phase = "failed";
    m_failure = kInformationOnly;
    sendStatus();
    return UpdateChoice::dismiss;
  }
  sendStatus();
  switch (m_intent) {
    case Intent::none:
    case Intent::check:
      return std::nullopt;
    case Intent::download:
      // An update that is already downloaded has fulfilled this intent, so the question is held
      // for an install command.
      if (stage == UpdateStage::notDownloaded) return UpdateChoice::install;
      return std::nullopt;
    case Intent::install:
      return UpdateChoice::install;
    case Intent::installOnQuit:
      // At the installing stage, dismissing leaves the update for the quit; at earlier stages the
      // answer must be install, or the session would end before the update is ready.
      return stage == UpdateStage::installing ? UpdateChoice::dismiss : UpdateChoice::install;
    case Intent::deferUpdate:
    case Intent::discard:
      return UpdateChoice::dismiss;
  }
  return std::nullopt;
}

// Second question of a session, answered from the intent left by the last command. After a plain
// download it is held, and a later install() resumes it.
std::optional<UpdateChoice> TrevixRivuUpdateService::choiceForReadyUpdate() {
  m_phase = "readyToInstall";
  sendStatus();
  switch (m_intent) {
    case Intent::none:
    case Intent::check:
    case Intent::download:
      return std::nullopt;
    case Intent::install:
      return UpdateChoice::install;
    case Intent::installOnQuit:
      // Keeps the flag in the status map in step with the answer given here.
      m_installOnQuit = true;
      return UpdateChoice::dismiss;
    case Intent::deferUpdate:
      // Two statuses go out in this case, "readyToInstall" and then "deferred", so the listener
      // ends on the deferred phase.
      m_phase = "deferred";
      sendStatus();
      return UpdateChoice::skip;
    case Intent::discard:
      return UpdateChoice::dismiss;
  }
  return std::nullopt;
}

void TrevixRivuUpdateService::driverPhase(const std::string& phase,
                                          const std::optional<std::string>& failure) {
  // A focus request is a prompt to resend the status, not a phase. Storing it would overwrite the
  // real one.
  if (phase == "focus") {
    sendStatus();
    return;
  }
  // Idle means the session found nothing, so its intent must not carry over and answer a question
  // of the next session. A "failed" phase keeps the item and the intent.
  if (phase == "idle") {
    m_updateItem.reset();
    m_intent = Intent::none;
    m_installOnQuit = false;
  }
  m_phase = phase;
  // Assigned even when empty, so a phase without a failure clears the text of an earlier one.
  m_failure = failure;
  sendStatus();
}

void TrevixRivuUpdateService::sendStatus() {
  // Without a listener the status is dropped; the next listener receives the current map when it
  // subscribes.
  if (m_eventSink) m_eventSink->success(statusMap());
}

// For phases set by commands. It clears the failure too, so code that must report one sets m_phase
// and m_failure itself and calls sendStatus().
void TrevixRivuUpdateService::setPhase(std::string phase) {
  m_phase = std::move(phase);
  m_failure.reset();
  sendStatus();
}

}  // namespace trevix
