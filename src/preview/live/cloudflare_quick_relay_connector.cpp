/*
 * Publishes a loopback web address through a cloudflared child process and follows that process by
 * its output. A start checks the address, makes sure a digest-checked tool is installed, launches
 * it, then waits in turn for the assigned address, the connection, the DNS entry and the gateway's
 * own answer. The shared state is m_relays: an entry appears at launch and goes when the process
 * ends, the start fails or the relay is stopped, and the later status calls go by it. Public calls
 * that wait hold a shared pointer to the connector, so it outlives them.
 */
#include "preview/live/cloudflare_quick_relay_connector.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/serial_queue.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/host/process_activity.h"
#include "platform/process/child_process.h"
#include "platform/process/line_splitter.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/web/web_runtime_process.h"

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace trevix {

namespace fs = std::filesystem;

// One tunnel process with its line readers and two one-shot results that start waits on. The map
// and the running coroutines own it, while the process callbacks hold it weakly and do nothing
// once it is gone.
struct CloudflareQuickRelayConnector::Relay {
  ChildProcessHandle process;
  std::unique_ptr<ProcessActivity> inhibitor;
  std::unique_ptr<LineSplitter> outputLines;
  std::unique_ptr<LineSplitter> errorLines;
  Completer<std::string> address;
  Completer<void> connected;
  // Set by the first complete exit, so that repeated state changes do not handle the exit twice.
  bool ended = false;
};

namespace {

constexpr std::size_t kRelayLineBytes = 64 * 1024;
// Matched as an exact, case-sensitive part of a line. If the tool's wording differs, `connected`
// stays open and the start ends in a timeout.
constexpr const char* kConnectedMarker = "Registered tunnel connection";

// Upper-case letters and dots end a label, so quickTunnelUrl reads exactly one lower-case label
// before the domain.
bool isHostLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// May be called twice for one relay, by stopProcess and again when the exit is seen: the reset
// leaves nothing for the second call to end.
void endSleepInhibitor(CloudflareQuickRelayConnector::Relay& relay) {
  if (relay.inhibitor) relay.inhibitor->end();
  relay.inhibitor.reset();
}

// Null stands for no factory, a factory that gave nothing, and a failure alike; endSleepInhibitor
// accepts it.
std::unique_ptr<ProcessActivity> beginSleepInhibitor(const QuickRelayServices& services) {
  if (!services.sleepInhibitor) return nullptr;
  try {
    std::unique_ptr<ProcessActivity> inhibitor = services.sleepInhibitor();
    if (inhibitor) inhibitor->begin("Trevix Rivu is sharing a live Preview.");
    return inhibitor;
  } catch (...) {
    // The relay still starts: staying awake is a courtesy, not a condition.
    std::cerr << "Trevix Rivu could not prevent idle sleep: "
              << DebugLog::errorText(std::current_exception()) << '\n';
    return nullptr;
  }
}

// Used by the DNS queries and the gateway probes. Their loops check the deadline between tries, so
// a try already under way can run past it by its own limits.
HttpLimits probeLimits() {
  HttpLimits limits;
  limits.openTimeout = CloudflareQuickRelayConnector::kProbeLimit;
  limits.responseTimeout = CloudflareQuickRelayConnector::kProbeLimit;
  limits.chunkTimeout = CloudflareQuickRelayConnector::kProbeLimit;
  return limits;
}

// Other 3xx answers, such as 304, are not followed and fail the download as a status other than
// 200.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Takes a file or a whole folder. A missing path is no error, so cleanup can run without checking
// first.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The archive's body into `file`; the stream's own limits bound each wait.
QCoro::Task<void> streamInto(std::shared_ptr<HttpClient> client, std::string uri,
                             std::string file) {
  std::string address = uri;
  // Redirects are followed by hand, to https only: the vendor's release location answers with
  // one to its storage host, and the archive is checked by digest, so no origin rule applies.
  for (int hop = 0;; ++hop) {
    HttpRequest request{.method = "GET", .url = address, .followRedirects = false};
    HttpResponseStream stream = co_await client->open(std::move(request));
    const std::optional<std::string> location = stream.header("location");
    // Hops 0 to 4 may redirect, so five redirects are followed; a sixth, or one without a
    // location, falls through to the status check and fails there.
    if (isRedirect(stream.status()) && location && hop < 5) {
      // A relative location is resolved against the current address: from path /a/b, "c" leads to
      // /a/c.
      const QUrl next = QUrl(QString::fromStdString(address))
                            .resolved(QUrl(QString::fromStdString(*location)));
      address = next.toString().toStdString();
      stream.abort();
      continue;
    }
    if (stream.status() != 200) {
      throw PreviewStateError("Cloudflare connector download failed with HTTP " +
                              std::to_string(stream.status()) + ".");
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw PreviewStateError("The Cloudflare connector could not be saved.");
    std::size_t written = 0;
    while (std::optional<std::string> piece = co_await stream.read()) {
      written += piece->size();
      // Counted before the write, so the file does not grow past the limit even when the last
      // piece is large. The partial file is left for install to remove.
      if (written > CloudflareQuickRelayConnector::kMaxDownloadBytes) {
        throw PreviewStateError("The Cloudflare connector download is larger than expected.");
      }
      out.write(piece->data(), static_cast<std::streamsize>(piece->size()));
    }
    // Buffered bytes may fail only when flushed, and an earlier failed write stays set in the
    // stream state, so this one check covers the whole file.
    out.flush();
    if (!out) throw PreviewStateError("The Cloudflare connector could not be saved.");
    co_return;
  }
}

}  // namespace

// The shared pointer is required: start, stop and the installation call shared_from_this, which
// throws on an object that no shared pointer owns.
std::shared_ptr<CloudflareQuickRelayConnector> CloudflareQuickRelayConnector::create(
    QuickRelayServices services) {
  return std::shared_ptr<CloudflareQuickRelayConnector>(
      new CloudflareQuickRelayConnector(std::move(services)));
}

CloudflareQuickRelayConnector::CloudflareQuickRelayConnector(QuickRelayServices services)
    : m_services(std::move(services)) {}

CloudflareQuickRelayConnector::~CloudflareQuickRelayConnector() = default;

void CloudflareQuickRelayConnector::requireLoopback(const std::string& uri) {
  const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  // The name "localhost" is accepted as text, without a lookup. Any other host must be a literal
  // loopback address, since QHostAddress does not resolve names.
  const bool loopbackHost = host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || !loopbackHost ||
      !url.userInfo().isEmpty() || url.hasFragment()) {
    throw PreviewArgumentError("localUri", "Quick Tunnel origins must be loopback HTTP addresses.");
  }
}

std::optional<std::string> CloudflareQuickRelayConnector::quickTunnelUrl(std::string_view line,
                                                                         std::string_view domain) {
  const std::string suffix = "." + std::string(domain);
  for (std::size_t at = line.find("https://"); at != std::string_view::npos;
       at = line.find("https://", at + 1)) {
    std::size_t end = at + 8;
    while (end < line.size() && isHostLabelCharacter(line[end])) ++end;
    // An empty label or another domain skips this match only; the search goes on one character
    // further, so a later address in the same line is still found.
    if (end == at + 8 || line.substr(end, suffix.size()) != suffix) continue;
    const std::size_t after = end + suffix.size();
    // A longer name that merely starts like the domain is someone else's.
    if (after < line.size() && (isHostLabelCharacter(line[after]) || line[after] == '.')) {
      continue;
    }
    return std::string(line.substr(at, after - at));
  }
  return std::nullopt;
}

// True once a record's data is a literal IP address. An alias record carries a host name there and
// does not count, nor does an empty answer list; malformed input is false rather than an error, so
// the caller can ask again.
bool CloudflareQuickRelayConnector::isPublishedAnswer(std::string_view body) {
  if (!text::isValidUtf8(body)) return false;
  Value answer;
  try {
    answer = parseJson(body);
  } catch (...) {
    return false;
  }
  if (!answer.is_object() || !answer.contains("Answer") || !answer["Answer"].is_array()) {
    return false;
  }
  for (const Value& record : answer["Answer"]) {
    if (!record.is_object() || !record.contains("data") || !record["data"].is_string()) continue;
    QHostAddress address;
    if (address.setAddress(QString::fromStdString(record["data"].get<std::string>()))) {
      return true;
    }
  }
  return false;
}

// The version is part of the path, so another release is installed in its own folder instead of
// over this one. Fails when the support directory is blank.
std::string CloudflareQuickRelayConnector::installDirectoryPath() const {
  const std::string support = text::trim(m_services.applicationSupportDirectory);
  if (support.empty()) throw PreviewStateError("Trevix Rivu cannot resolve Application Support.");
  return support + "/preview_relay/cloudflared/" + m_services.release.version;
}

std::string CloudflareQuickRelayConnector::binaryPath() const {
  return installDirectoryPath() + "/cloudflared";
}

// Ids grow strictly within this connector, even when the clock stands still or goes back: with the
// last at 1000 and the clock at 1000 or 990, the next is "relay-1001".
std::string CloudflareQuickRelayConnector::nextRelayId() {
  const std::int64_t now = m_services.clock->now().microsecondsSinceEpoch();
  m_lastRelayMicros = std::max(now, m_lastRelayMicros + 1);
  return "relay-" + std::to_string(m_lastRelayMicros);
}

// Returns a handle only after all four waits have passed. On failure the process is stopped before
// the error is raised, so the caller has nothing to clean up.
QCoro::Task<PreviewRelayHandle> CloudflareQuickRelayConnector::start(std::string localUri) {
  const auto self = shared_from_this();
  requireLoopback(localUri);
  co_await ensureInstalled();
  const std::string relayId = nextRelayId();
  const std::string directory = installDirectoryPath();
  const std::string config = directory + "/preview.yml";
  // Passing this file with --config keeps cloudflared from using a default configuration of the
  // user's. The --no-autoupdate flag below keeps the tool from replacing the binary whose digest
  // was checked.
  writeFileAtomically(config, "loglevel: info\n", ".pending");

  RivuParentWatchedProcess launcher(*m_services.clock, *m_services.processTable);
  ParentWatchedStartOptions options;
  options.workingDirectory = directory;
  auto relay = std::make_shared<Relay>();
  relay->process = co_await launcher.start(
      binaryPath(), {"tunnel", "--config", config, "--no-autoupdate", "--url", localUri}, options);
  // Must come before watch, which handles an already finished process at once and removes the
  // entry. Added afterwards, the entry of a dead process would stay and count as ready.
  m_relays[relayId] = relay;
  relay->inhibitor = beginSleepInhibitor(m_services);
  watch(relayId, relay);

  // Kept in a variable because C++ does not allow co_await inside a catch handler, and the process
  // has to be stopped before the error goes on.
  std::exception_ptr failure;
  try {
    const std::string address = co_await withTimeout(*m_services.clock, kAddressWait,
                                                     relay->address.future());
    co_await withTimeout(*m_services.clock, kConnectionWait, relay->connected.future());
    co_await waitUntilPublicOriginIsPublished(address);
    co_await waitUntilGatewayIsReachable(address, relayId);
    co_return PreviewRelayHandle{.relayId = relayId, .publicUrl = address};
  } catch (const TimedOut&) {
    failure = std::make_exception_ptr(
        PreviewStateError(relay->address.isCompleted()
                              ? "Cloudflare Quick Tunnel did not connect in time."
                              : "Cloudflare Quick Tunnel did not assign an address in time."));
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry may already be gone through the exit handler or stop; the pointer comparison makes
  // sure that only this relay is removed.
  const auto found = m_relays.find(relayId);
  if (found != m_relays.end() && found->second == relay) m_relays.erase(found);
  co_await stopProcess(relay);
  std::rethrow_exception(failure);
}

// Connects the process to the relay's results: output lines complete the address and the
// connection, and the process's end fails whichever is still open. Both streams feed the same
// handler, so it does not matter which one the tool logs to.
void CloudflareQuickRelayConnector::watch(const std::string& relayId,
                                          const std::shared_ptr<Relay>& relay) {
  const std::string domain = m_services.quickTunnelDomain;
  const std::weak_ptr<Relay> weakRelay = relay;
  auto onLine = [weakRelay, domain](std::string line) {
    const auto held = weakRelay.lock();
    if (!held || !text::isValidUtf8(line)) return;
    // The first matching address wins; later lines are not searched for one, but still for the
    // connection marker.
    if (!held->address.isCompleted()) {
      if (std::optional<std::string> url = quickTunnelUrl(line, domain)) {
        held->address.tryComplete(std::move(*url));
      }
    }
    if (line.find(kConnectedMarker) != std::string::npos) held->connected.tryComplete();
  };
  relay->outputLines = std::make_unique<LineSplitter>(onLine, kRelayLineBytes);
  relay->errorLines = std::make_unique<LineSplitter>(onLine, kRelayLineBytes);
  ChildProcess* process = relay->process.get();
  // The process is also the context object, so Qt drops the connection when it is destroyed, and
  // the raw pointer captured below is not used after that.
  QObject::connect(process, &ChildProcess::standardOutputRead, process,
                   [weakRelay](const QByteArray& bytes) {
                     if (const auto held = weakRelay.lock()) held->outputLines->append(bytes);
                   });
  QObject::connect(process, &ChildProcess::standardErrorRead, process,
                   [weakRelay](const QByteArray& bytes) {
                     if (const auto held = weakRelay.lock()) held->errorLines->append(bytes);
                   });
  const auto weakSelf = weak_from_this();
  // The exit counts once both streams have ended too, so that its last lines are read first.
  auto onState = [weakSelf, weakRelay, relayId, process] {
    const auto held = weakRelay.lock();
    if (!held || held->ended || !process->isComplete()) return;
    held->ended = true;
    // Finished before the errors below are set, so that a result read from the last lines takes
    // precedence over the exit.
    held->outputLines->finish();
    held->errorLines->finish();
    // Removing the entry makes status report stopped and ends a reachability wait at its next
    // round.
    if (const auto self = weakSelf.lock()) {
      const auto found = self->m_relays.find(relayId);
      if (found != self->m_relays.end() && found->second == held) self->m_relays.erase(found);
    }
    endSleepInhibitor(*held);
    const std::string code = std::to_string(process->exitCode().value_or(-1));
    // Has no effect on an address that already arrived. A process that dies between address and
    // connection therefore fails the second wait, with -1 in the message when there is no exit
    // code.
    held->address.tryCompleteError(std::make_exception_ptr(PreviewStateError(
        "Cloudflare Quick Tunnel exited before assigning an address (code " + code + ").")));
    held->connected.tryCompleteError(std::make_exception_ptr(
        PreviewStateError("Cloudflare Quick Tunnel exited before connecting (code " + code + ").")));
  };
  QObject::connect(process, &ChildProcess::stateChanged, process, onState);
  // Called once by hand, because a process that completed before the signal was connected might
  // send no further change, leaving start to wait for its timeout.
  onState();
}

// Asks the configured resolver over HTTP about the new name instead of looking it up on this
// machine, where a too early lookup could leave a cached negative answer. Returns on the first
// answer with an IP address.
QCoro::Task<void> CloudflareQuickRelayConnector::waitUntilPublicOriginIsPublished(
    std::string address) {
  Clock& clock = *m_services.clock;
  const Instant deadline = clock.now() + kDnsWait;
  const std::string host = QUrl(QString::fromStdString(address)).host().toStdString();
  const std::string query = m_services.dnsResolver + "/dns-query?name=" + host + "&type=A";
  std::string lastProblem = "no answer yet.";
  for (;;) {
    if (clock.now() >= deadline) {
      throw PreviewStateError("Cloudflare Quick Tunnel was not published in DNS: " + lastProblem);
    }
    HttpClient client(clock, probeLimits());
    try {
      HttpRequest request{.method = "GET",
                          .url = query,
                          .headers = {{"accept", "application/dns-json"}}};
      const HttpResponse response = co_await client.send(std::move(request));
      if (response.status == 200 && isPublishedAnswer(response.body)) {
        client.close();
        co_return;
      }
      lastProblem = "Cloudflare DNS returned HTTP " + std::to_string(response.status) + ".";
    } catch (...) {
      // A failed query does not end the wait; its text is kept for the message given at the
      // deadline.
      lastProblem = DebugLog::errorText(std::current_exception());
    }
    client.close();
    co_await clock.sleep(kPause);
  }
}

// One request that answers yes or no: a network error or timeout counts as unreachable and is not
// raised.
QCoro::Task<bool> CloudflareQuickRelayConnector::probe(std::string address) {
  HttpClient client(*m_services.clock, probeLimits());
  bool reachable = false;
  try {
    // Redirects stay off so that the status and header judged are those of this address, not of a
    // place it points to.
    HttpRequest request{.method = "HEAD", .url = address + "/", .followRedirects = false};
    const HttpResponse response = co_await client.send(std::move(request));
    // The gateway's answer to a browser without access proves the address leads to it.
    reachable =
        response.status == 401 && response.header("x-trevix-preview-access") == "required";
  } catch (...) {
    reachable = false;
  }
  client.close();
  co_return reachable;
}

QCoro::Task<void> CloudflareQuickRelayConnector::waitUntilGatewayIsReachable(std::string address,
                                                                            std::string relayId) {
  Clock& clock = *m_services.clock;
  const Instant deadline = clock.now() + kReachabilityWait;
  for (;;) {
    if (clock.now() >= deadline) {
      throw PreviewStateError("The Preview connection did not become reachable.");
    }
    // Checked in each round, so a process that exits or is stopped ends the wait early instead of
    // being probed until the deadline.
    if (!m_relays.contains(relayId)) {
      throw PreviewStateError("The Preview connection stopped while starting.");
    }
    if (co_await probe(address)) co_return;
    co_await clock.sleep(kPause);
  }
}

// Goes by the entry alone, without network traffic: ready means that the process is still
// registered, even if its address does not answer. isReachable is the call that probes.
QCoro::Task<RivuPreviewRelayState> CloudflareQuickRelayConnector::status(
    PreviewRelayHandle handle) {
  co_return m_relays.contains(handle.relayId) ? RivuPreviewRelayState::ready
                                              : RivuPreviewRelayState::stopped;
}

QCoro::Task<bool> CloudflareQuickRelayConnector::isReachable(PreviewRelayHandle handle) {
  const auto self = shared_from_this();
  // An ended or stopped relay answers without a request.
  if (!m_relays.contains(handle.relayId)) co_return false;
  co_return co_await probe(handle.publicUrl);
}

// An unknown or already stopped handle is no error.
QCoro::Task<void> CloudflareQuickRelayConnector::stop(PreviewRelayHandle handle) {
  const auto self = shared_from_this();
  const auto found = m_relays.find(handle.relayId);
  if (found == m_relays.end()) co_return;
  std::shared_ptr<Relay> relay = found->second;
  // Removed before the wait, so status reports stopped while the process is still ending, and a
  // second stop returns at once without waiting for that end.
  m_relays.erase(found);
  co_await stopProcess(std::move(relay));
}

// Takes the relay by value: its callers have already taken it out of the map, and this reference
// keeps the process alive until it has ended.
QCoro::Task<void> CloudflareQuickRelayConnector::stopProcess(std::shared_ptr<Relay> relay) {
  endSleepInhibitor(*relay);
  // TERM, then after 3 s KILL to the whole tree, then the output's end.
  co_await WebRuntimeProcess::end(*m_services.clock, *m_services.processTable,
                                  relay->process.get());
}

// Installation ------------------------------------------------------------------------------

QCoro::Task<void> CloudflareQuickRelayConnector::ensureInstalled() {
  const auto self = shared_from_this();
  // A host side that is still standing up has no processes to run the tool with.
  if (!m_services.clock || !m_services.processTable || !m_services.runner) {
    throw PreviewStateError("The Preview connection is unavailable on this Mac right now.");
  }
  // Without a shared queue the installation runs directly, with no ordering against other
  // connectors.
  if (!m_services.installations) {
    co_await install();
    co_return;
  }
  // One installation at a time across the engine's connectors: the files are shared.
  Future<void> turn = m_services.installations->enqueue(
      [weak = weak_from_this()]() -> QCoro::Task<void> {
        // The queued job holds the connector weakly, so waiting in the queue does not prolong its
        // life; install then takes its own shared pointer.
        if (const auto owner = weak.lock()) return owner->install();
        return endedTask();
      });
  co_await turn;
}

// Maps the machine name to the release's naming: "aarch64" becomes "arm64" and "x86_64" becomes
// "amd64". An unknown name is returned in lower case, so that releaseArtifact can name it in its
// error.
QCoro::Task<std::string> CloudflareQuickRelayConnector::resolveArchitecture() {
  const RivuPlatformCommand command("uname", m_services.unameExecutable, {"-m"},
                                    PlatformCommandSettings().withTimeout(std::chrono::seconds(10)));
  const RivuPlatformCommandResult result = co_await m_services.runner->run(command);
  if (!result.exitAccepted()) {
    throw PreviewStateError("Trevix Rivu could not determine host architecture.");
  }
  std::string machine = text::trim(result.standardOutput);
  // The unsigned parameter matters: std::tolower is undefined for negative char values.
  std::transform(machine.begin(), machine.end(), machine.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (machine == "arm64" || machine == "aarch64") co_return std::string("arm64");
  if (machine == "x86_64" || machine == "amd64") co_return std::string("amd64");
  co_return machine;
}

// Gives the artifact for this machine or fails with "unsupported_operation", both for an
// unsupported architecture and for a release without a digest or download location.
QCoro::Task<QuickTunnelArtifact> CloudflareQuickRelayConnector::releaseArtifact() {
  const std::string architecture = co_await resolveArchitecture();
  if (architecture != "amd64" && architecture != "arm64") {
    throw Error("unsupported_operation",
                "Cloudflare Quick Tunnel does not support " + architecture + " here.");
  }
  std::optional<QuickTunnelArtifact> artifact =
      m_services.release.verifiedArtifact(architecture);
  // Without digests nothing can be verified, so nothing is downloaded or run.
  if (!artifact || text::trim(m_services.release.downloadBase).empty()) {
    throw Error("unsupported_operation",
                "This build of Trevix Rivu carries no verified Cloudflare connector for " +
                    architecture + ", so live Preview cannot be shared from this machine.");
  }
  co_return std::move(*artifact);
}

// Checks in order: the file exists, its digest matches, and it runs and names the expected
// version. install uses it before downloading, after activation, and when cleaning up a failure.
QCoro::Task<bool> CloudflareQuickRelayConnector::isAvailable() {
  const std::string binary = binaryPath();
  if (!entryExists(binary)) co_return false;
  const std::string architecture = co_await resolveArchitecture();
  const std::optional<QuickTunnelArtifact> artifact =
      m_services.release.verifiedArtifact(architecture);
  // A tool that fails its digest is never run, not even to ask its version.
  if (!artifact || sha256FileHex(binary) != artifact->binarySha256) co_return false;
  const RivuPlatformCommand command("cloudflared version", binary, {"--version"},
                                    PlatformCommandSettings().withTimeout(std::chrono::seconds(15)));
  const RivuPlatformCommandResult result = co_await m_services.runner->run(command);
  co_return result.exitAccepted() &&
      result.standardOutput.find(m_services.release.version) != std::string::npos;
}

// Three bounds apply: one for connecting, one for each stall, and kDownloadLimit for the whole
// transfer, which a slow but steady stream would otherwise escape.
QCoro::Task<void> CloudflareQuickRelayConnector::download(std::string uri, std::string file) {
  HttpLimits limits;
  limits.openTimeout = kDownloadConnectLimit;
  limits.responseTimeout = kDownloadStallLimit;
  limits.chunkTimeout = kDownloadStallLimit;
  const auto client = std::make_shared<HttpClient>(*m_services.clock, limits);
  std::exception_ptr failure;
  try {
    // streamInto receives its own shared reference to the client, so the client exists as long as
    // that coroutine does, even after the timeout has returned here.
    co_await withTimeout(*m_services.clock, kDownloadLimit, streamInto(client, uri, file));
  } catch (const TimedOut&) {
    failure = std::make_exception_ptr(
        PreviewStateError("The Cloudflare connector download did not finish in time."));
  } catch (const HttpError& error) {
    failure = std::make_exception_ptr(
        error.kind() == HttpError::Kind::timedOut
            ? PreviewStateError("The Cloudflare connector download stalled.")
            : PreviewStateError("The Cloudflare connector could not be downloaded: " +
                                error.message()));
  } catch (...) {
    // Errors that streamInto raises itself, such as a bad status or an oversized file, pass
    // through unchanged.
    failure = std::current_exception();
  }
  // Closed on success and failure alike, before any error goes on.
  client->close();
  if (failure) std::rethrow_exception(failure);
}

// Puts the tool in its final place from an archive or from the download itself. Expects the folder
// `extracting` to exist, since tar does not create the target of -C.
QCoro::Task<void> CloudflareQuickRelayConnector::unpack(QuickTunnelArtifact artifact,
                                                        std::string download,
                                                        std::string extracting) {
  const std::string binary = binaryPath();
  std::string unpacked = download;
  if (artifact.isArchive) {
    const RivuPlatformCommand command(
        "tar", m_services.tarExecutable, {"-xzf", download, "-C", extracting},
        PlatformCommandSettings().withTimeout(std::chrono::seconds(120)));
    const RivuPlatformCommandResult result = co_await m_services.runner->run(command);
    if (!result.exitAccepted()) {
      throw PreviewStateError("The Cloudflare connector could not be unpacked.");
    }
    unpacked = extracting + "/cloudflared";
    if (entryKind(unpacked) != EntryKind::File) {
      throw PreviewStateError("The Cloudflare connector archive is incomplete.");
    }
  }
  // The digest checked in install covers the downloaded asset; this one covers the binary taken
  // out of it, and must match before the file reaches the path it is run from.
  if (sha256FileHex(unpacked) != artifact.binarySha256) {
    throw PreviewStateError("The downloaded Cloudflare connector failed verification.");
  }
  std::error_code error;
  // Both paths lie inside the installation folder, so this is a plain rename and no half-copied
  // binary appears at the final path.
  fs::rename(unpacked, binary, error);
  // Gives the owner read, write and execute and everyone else nothing. It is skipped after a
  // failed rename, so either error reaches the check below.
  if (!error) fs::permissions(binary, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) throw PreviewStateError("The Cloudflare connector could not be activated.");
}

// Returns early when a working tool is present, so repeated starts download nothing. Callers go
// through ensureInstalled, whose queue keeps two runs from sharing the same temporary paths.
QCoro::Task<void> CloudflareQuickRelayConnector::install() {
  const auto self = shared_from_this();
  if (co_await isAvailable()) co_return;
  // Comes before the folder is made, so an unsupported machine fails without leaving files.
  const QuickTunnelArtifact artifact = co_await releaseArtifact();
  const std::string directory = installDirectoryPath();
  const std::string downloadFile = directory + "/" + artifact.assetName + ".download";
  const std::string extracting = directory + "/extracting";
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw PreviewStateError("The Cloudflare connector folder could not be created.");
  // An interrupted earlier run may have left these behind; old contents must not mix with the new
  // archive.
  removeQuietly(downloadFile);
  removeQuietly(extracting);
  fs::create_directory(extracting, error);

  std::exception_ptr failure;
  try {
    co_await download(m_services.release.downloadBase + "/" + artifact.assetName, downloadFile);
    // Checked before tar reads the file, so an archive with the wrong digest is not unpacked.
    if (sha256FileHex(downloadFile) != artifact.sha256) {
      throw PreviewStateError("The downloaded Cloudflare connector failed verification.");
    }
    // The old binary goes only after the new download has passed its check.
    removeQuietly(binaryPath());
    co_await unpack(artifact, downloadFile, extracting);
    if (!co_await isAvailable()) {
      throw PreviewStateError("The Cloudflare connector could not be activated.");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing of a half-finished installation stays; a tool that failed its check goes too.
  removeQuietly(downloadFile);
  removeQuietly(extracting);
  if (failure) {
    // A binary that still passes the full check is kept despite the failure; one that does not is
    // removed, so the next start installs afresh.
    if (entryExists(binaryPath()) && !co_await isAvailable()) removeQuietly(binaryPath());
    std::rethrow_exception(failure);
  }
}

}  // namespace trevix
