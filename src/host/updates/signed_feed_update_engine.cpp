/*
 * Runs an update session from a signed feed to a switched release. checkForUpdates launches
 * runCheck, which fetches and verifies the feed and offers the newest release; accepting it
 * launches downloadAndStage, which downloads, verifies and unpacks the archive; the last answer
 * switches the "current" link at once, at quit or not at all. The engine owns the shared State,
 * while coroutines and driver callbacks hold it weakly and stop once it is gone. One session runs
 * at a time, and each path that finishes it while the State lives goes through endSession.
 */
#include "updates/signed_feed_update_engine.h"

#include "updates/release_archive.h"
#include "updates/trevix_rivu_update_user_driver.h"
#include "updates/update_item.h"

#include "base/async/launch.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "net/http_client.h"

#include <QtCore/QCoreApplication>

#include <charconv>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

// One mebibyte, given to the HTTP client as its body limit.
constexpr std::size_t kFeedLimit = 1'048'576;

[[noreturn]] void updateFails(const std::string& message) {
  throw Error("update_failed", message);
}

// Accepts only text that is a whole non-negative number: "42" gives 42, while "", "42b" and "-1"
// give none.
std::optional<std::int64_t> buildNumber(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A missing key and a value that is not a string both read as empty text.
std::string textOf(const Value& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

struct SignedFeedUpdateEngine::State {
  Settings settings;
  std::shared_ptr<TrevixRivuUpdateUserDriver> driver;
  AllowedChannels allowedChannels;
  std::shared_ptr<HttpClient> http;
  // True from checkForUpdates until endSession, including while the driver waits for an answer; it
  // blocks a second check.
  bool session = false;
  // Set by the driver's cancel callbacks. The coroutines look at it after they resume, so
  // cancelling takes effect at the next such point, not at once.
  bool cancelled = false;
  // A release extracted and left to be made current when the program quits.
  std::optional<std::string> pendingOnQuit;
  QMetaObject::Connection quitConnection;

  // Leaves pendingOnQuit alone, so a dismissed release still becomes current at quit after its
  // session is over.
  void endSession() {
    session = false;
    cancelled = false;
  }
};

namespace {

using EngineState = SignedFeedUpdateEngine::State;

// Parameters are taken by value because the coroutine's frame must own them while it is suspended.
QCoro::Task<std::string> fetch(std::shared_ptr<HttpClient> http, std::string url) {
  const HttpResponse response = co_await http->send(HttpRequest{.url = std::move(url)});
  if (response.status != 200) {
    updateFails("The update feed could not be read (HTTP " + std::to_string(response.status) +
                ").");
  }
  co_return response.body;
}

// The newest installable release of an allowed channel above this build, or none.
std::optional<UpdateItem> newestRelease(const std::string& feed, std::int64_t currentBuild,
                                        const std::set<std::string>& allowed) {
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the object check
  // below like any other malformed feed.
  const Value document = Value::parse(feed, nullptr, false);
  if (!document.is_object() || !document.contains("items") || !document["items"].is_array()) {
    updateFails("The update feed is malformed.");
  }
  std::optional<UpdateItem> newest;
  std::int64_t newestBuild = currentBuild;
  for (const Value& entry : document["items"]) {
    if (!entry.is_object()) continue;
    UpdateItem item{.version = textOf(entry, "version"),
                    .displayVersion = textOf(entry, "displayVersion"),
                    .channel = textOf(entry, "channel"),
                    .informationOnly = entry.value("informationOnly", false) == true,
                    .url = textOf(entry, "url"),
                    .length = entry.contains("length") && entry["length"].is_number_integer()
                                  ? entry["length"].get<std::int64_t>()
                                  : -1,
                    .signature = textOf(entry, "signature")};
    const std::optional<std::int64_t> build = buildNumber(item.version);
    const std::string channel = text::toLower(text::trim(item.channel));
    // Only a strictly higher build replaces the best so far. With build 40 running, entries 41, 43
    // and 42 yield 43; of two equal builds the first stays.
    if (!build || *build <= newestBuild) continue;
    // Tested before newestBuild is raised, so a high build on a channel that is not allowed does
    // not hide a lower one that is. The name is lowercased first, so the allowed set must hold
    // lowercase names.
    if (!channel.empty() && channel != "stable" && allowed.count(channel) == 0) continue;
    newestBuild = *build;
    newest = std::move(item);
  }
  return newest;
}

QCoro::Task<std::string> downloadArchive(std::weak_ptr<EngineState> weak, UpdateItem item) {
  // Only the client is kept across the waits; holding the state would keep it alive after the
  // engine is destroyed.
  std::shared_ptr<HttpClient> http;
  {
    const auto state = weak.lock();
    if (!state) co_return std::string();
    http = state->http;
  }
  if (!std::string_view(item.url).starts_with("https://") &&
      !HttpClient::isPermittedAddress(item.url)) {
    updateFails("The update archive's address is not https.");
  }
  HttpResponseStream stream = co_await http->open(HttpRequest{.url = item.url});
  if (stream.status() != 200) {
    updateFails("The update archive could not be downloaded (HTTP " +
                std::to_string(stream.status()) + ").");
  }
  std::string bytes;
  while (std::optional<std::string> piece = co_await stream.read()) {
    // Looked at again for each piece. The empty result returned here is no archive: the caller
    // must check the state and its cancelled flag before using it.
    const auto state = weak.lock();
    if (!state || state->cancelled) {
      stream.abort();
      co_return std::string();
    }
    bytes += *piece;
    // Stops as soon as the promised length is passed, so a longer body is never gathered in full.
    // The check after the loop catches a shorter one.
    if (static_cast<std::int64_t>(bytes.size()) > item.length) {
      stream.abort();
      updateFails("The update archive is longer than its feed entry says.");
    }
  }
  if (static_cast<std::int64_t>(bytes.size()) != item.length) {
    updateFails("The update archive's length does not match its feed entry.");
  }
  co_return bytes;
}

// Checks and extracts the archive into "releases/<version>" (kept when already there).
void stageRelease(const EngineState& state, const UpdateItem& item, const std::string& archive) {
  std::string signature;
  try {
    signature = base64Decode(text::trim(item.signature));
  } catch (const Error&) {
    // Undecodable text becomes an empty signature, leaving the verdict and its message to the
    // verification below.
    signature.clear();
  }
  // Covers the archive's exact bytes and comes before anything is written to disk.
  if (!ed25519Verify(state.settings.publicKey, archive, signature)) {
    updateFails("The update archive's signature is invalid.");
  }
  const std::filesystem::path root = *state.settings.installRoot;
  const std::filesystem::path staging = root / "staging";
  std::filesystem::create_directories(staging);
  // The version passed buildNumber, so it is a plain number and forms a single path step here and
  // below.
  writeFileAtomically(staging / (item.version + ".tar"), archive, ".writing");
  const std::filesystem::path release = root / "releases" / item.version;
  std::error_code error;
  if (std::filesystem::is_directory(release, error)) return;
  // Unpacking under a temporary name and renaming afterwards means that a folder with the final
  // name was unpacked completely. The random suffix avoids a folder left by an interrupted run,
  // since extraction refuses an existing destination.
  const std::filesystem::path partial =
      root / "releases" / (item.version + ".partial-" + toHex(secureRandomBytes(4)));
  extractReleaseArchive(archive, partial);
  std::filesystem::rename(partial, release);
  std::filesystem::remove(staging / (item.version + ".tar"), error);
}

// The session stays open until the driver calls back from the error, so no new check starts while
// it is showing.
void failSession(const std::weak_ptr<EngineState>& weak, const std::string& message) {
  const auto state = weak.lock();
  if (!state) return;
  state->driver->showUpdaterError(message, [weak] {
    if (const auto alive = weak.lock()) alive->endSession();
  });
}

void installNow(const std::shared_ptr<EngineState>& state, const std::string& version) {
  state->driver->showInstallingUpdate(false, [] {});
  switchCurrentRelease(*state->settings.installRoot, version);
  // Points into the release's own folder rather than through "current": version "43" gives
  // "releases/43/" plus the program name under the root.
  const std::filesystem::path program = std::filesystem::absolute(
      *state->settings.installRoot / "releases" / version / state->settings.programName);
  const std::weak_ptr<EngineState> weak = state;
  state->driver->showUpdateInstalledAndRelaunched(true, [weak, program] {
    const auto alive = weak.lock();
    if (!alive) return;
    // The session ends before the relaunch, which is optional; when it is not set, the switched
    // release is used at the next start.
    alive->endSession();
    if (alive->settings.relaunch) alive->settings.relaunch(program);
  });
}

void askToInstall(const std::shared_ptr<EngineState>& state, const std::string& version) {
  const std::weak_ptr<EngineState> weak = state;
  state->driver->showReadyToInstallAndRelaunch([weak, version](UpdateChoice choice) {
    const auto alive = weak.lock();
    if (!alive) return;
    // The answer may come after downloadAndStage has returned, when its catch no longer applies,
    // so a failed switch has to be reported from here.
    try {
      if (choice == UpdateChoice::install) {
        installNow(alive, version);
        return;
      }
      // Dismissed: made current as the program quits. Skipped: left where it is.
      if (choice == UpdateChoice::dismiss) alive->pendingOnQuit = version;
      alive->endSession();
    } catch (const std::exception& error) {
      failSession(weak, error.what());
    }
  });
}

QCoro::Task<void> downloadAndStage(std::weak_ptr<EngineState> weak, UpdateItem item) {
  try {
    {
      // The inner block releases the state before the download suspends, so a wait does not
      // prolong its life.
      const auto state = weak.lock();
      if (!state) co_return;
      state->driver->showDownloadInitiated([weak] {
        if (const auto alive = weak.lock()) alive->cancelled = true;
      });
    }
    const std::string archive = co_await downloadArchive(weak, item);
    const auto state = weak.lock();
    if (!state) co_return;
    // The last look at the cancel flag: staging follows without a wait, and afterwards the user
    // decides through the install question.
    if (state->cancelled) {
      state->endSession();
      co_return;
    }
    state->driver->showDownloadDidStartExtractingUpdate();
    stageRelease(*state, item, archive);
    askToInstall(state, item.version);
  } catch (const std::exception& error) {
    failSession(weak, error.what());
  }
}

QCoro::Task<void> runCheck(std::weak_ptr<EngineState> weak) {
  try {
    std::shared_ptr<HttpClient> http;
    std::string url;
    {
      const auto state = weak.lock();
      if (!state) co_return;
      state->driver->showUserInitiatedUpdateCheck([weak] {
        if (const auto alive = weak.lock()) alive->cancelled = true;
      });
      http = state->http;
      url = state->settings.feedUrl;
    }
    const std::string feed = co_await fetch(http, url);
    // The signature is detached and sits beside the feed: "feed.json" is paired with
    // "feed.json.sig".
    const std::string signatureText = co_await fetch(http, url + ".sig");
    const auto state = weak.lock();
    if (!state) co_return;
    if (state->cancelled) {
      state->endSession();
      co_return;
    }
    std::string signature;
    try {
      signature = base64Decode(text::trim(signatureText));
    } catch (const Error&) {
      signature.clear();
    }
    // Verified over the raw bytes before parsing, so no field of an unverified feed is read.
    if (!ed25519Verify(state->settings.publicKey, feed, signature)) {
      updateFails("The update feed's signature is invalid.");
    }
    // The allowed channels are asked for at each check, so a changed choice applies to the next
    // one. With no callback set, only stable entries and those without a channel remain.
    std::optional<UpdateItem> newest =
        newestRelease(feed, state->settings.currentBuild,
                      state->allowedChannels ? state->allowedChannels() : std::set<std::string>{});
    if (!newest) {
      state->driver->showUpdateNotFound("No newer release is in the update feed.", [weak] {
        if (const auto alive = weak.lock()) alive->endSession();
      });
      co_return;
    }
    const UpdateItem item = *newest;
    state->driver->showUpdateFound(item, UpdateStage::notDownloaded,
                                   [weak, item](UpdateChoice choice) {
                                     const auto alive = weak.lock();
                                     if (!alive) return;
                                     // An information-only release has nothing to install, so even
                                     // an install answer falls through to dismissal and the end of
                                     // the session.
                                     if (choice == UpdateChoice::install && !item.informationOnly) {
                                       // The session stays open here; the launched download now
                                       // has to end it.
                                       launch(downloadAndStage(weak, item), "download an update");
                                       return;
                                     }
                                     alive->driver->dismissUpdateInstallation();
                                     alive->endSession();
                                   });
  } catch (const std::exception& error) {
    failSession(weak, error.what());
  }
}

}  // namespace

std::optional<std::string> installPendingRelease(SignedFeedUpdateEngine::State& state) {
  // Taken and cleared in one step, so when installOnQuitNow has already run, the later aboutToQuit
  // call finds nothing to do.
  std::optional<std::string> version = std::exchange(state.pendingOnQuit, std::nullopt);
  if (!version) return std::nullopt;
  try {
    switchCurrentRelease(*state.settings.installRoot, *version);
  } catch (const std::exception&) {
    // The release stays in its folder; the next session offers it again.
    return std::nullopt;
  }
  return version;
}

// Builds the new link under another name and renames it over "current". POSIX rename replaces the
// old link atomically, so "current" leads to either the old or the new release and is never absent
// in between.
void switchCurrentRelease(const std::filesystem::path& root, const std::string& version) {
  const std::filesystem::path next = root / "current.next";
  std::error_code error;
  // A "current.next" left by an interrupted switch would make create_symlink fail.
  std::filesystem::remove(next, error);
  // The target is relative, such as "releases/43", so the link still works if the whole root is
  // moved.
  std::filesystem::create_symlink(std::filesystem::path("releases") / version, next);
  std::filesystem::rename(next, root / "current");
}

SignedFeedUpdateEngine::SignedFeedUpdateEngine(Settings settings,
                                               std::shared_ptr<TrevixRivuUpdateUserDriver> driver,
                                               AllowedChannels allowedChannels)
    : m_state(std::make_shared<State>()) {
  // Must come before settings is moved from, because the client takes its clock from there.
  m_state->http =
      std::make_shared<HttpClient>(*settings.clock, HttpClient::Limits{.maxBodyBytes = kFeedLimit});
  m_state->settings = std::move(settings);
  m_state->driver = std::move(driver);
  m_state->allowedChannels = std::move(allowedChannels);
}

SignedFeedUpdateEngine::~SignedFeedUpdateEngine() {
  // The connection's context is the application, not this object, so it has to be cut by hand.
  // Destruction does not install a pending release; installOnQuitNow must be called before it if
  // that is wanted.
  QObject::disconnect(m_state->quitConnection);
  m_state->http->close();
}

void SignedFeedUpdateEngine::start() {
  // Later steps dereference installRoot without checking it, so start must succeed before any
  // check is made.
  if (!m_state->settings.installRoot) {
    throw Error("update_engine", "This program does not run from an installed release.");
  }
  // An Ed25519 public key is exactly 32 bytes; any other size counts as not configured.
  if (m_state->settings.publicKey.size() != 32) {
    throw Error("update_engine", "The Mac update Ed25519 public key is not configured.");
  }
  if (QCoreApplication* application = QCoreApplication::instance()) {
    // A weak capture, so the connection does not keep the state alive. Without an application
    // object there is no hook, and only installOnQuitNow applies a pending release.
    const std::weak_ptr<State> weak = m_state;
    m_state->quitConnection =
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, [weak] {
          if (const auto state = weak.lock()) installPendingRelease(*state);
        });
  }
}

std::optional<std::string> SignedFeedUpdateEngine::installOnQuitNow() {
  return installPendingRelease(*m_state);
}

std::optional<std::string> SignedFeedUpdateEngine::feedUrl() const {
  return m_state->settings.feedUrl;
}

bool SignedFeedUpdateEngine::canCheckForUpdates() const {
  return !m_state->session;
}

bool SignedFeedUpdateEngine::sessionInProgress() const {
  return m_state->session;
}

void SignedFeedUpdateEngine::checkForUpdates() {
  if (m_state->session) return;
  // Set before the launch, so a repeated call returns early even while the first check is still
  // waiting on the network.
  m_state->session = true;
  m_state->cancelled = false;
  launch(runCheck(m_state), "check for updates");
}

}  // namespace trevix
