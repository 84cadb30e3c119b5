#pragma once

// The relay connector over a quick tunnel: installs the pinned tunnel tool under the application's
// data folder (verified by digest and version, never one found elsewhere), runs one tunnel
// process per relay as a parent-watched child, reads the public address from its output, waits
// until that address resolves in public DNS and reaches this machine's gateway, and keeps the
// machine from idle sleep while the tunnel runs.
//
// Lifetime: held by std::shared_ptr (create) by one live preview host session. Its operations are
// tasks their callers await and keep the connector until they end; a tunnel's output and exit
// callbacks hold only a weak guard. Destroying it never kills a tunnel: stop() does, and the
// parent-watching wrapper ends every tunnel when the application ends. Installations of all
// connectors of an engine run one at a time on the shared queue. Runs on the engine's event loop.

#include "net/http_client.h"
#include "preview/live/preview_relay_connector.h"
#include "preview/live/quick_tunnel_release.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace trevix {

class Clock;
class ProcessActivity;
class ProcessTable;
class RivuPlatformCommandRunner;
class SerialQueue;

struct QuickRelayServices {
  // Must outlive the connector.
  Clock* clock = nullptr;
  std::shared_ptr<ProcessTable> processTable;
  std::shared_ptr<RivuPlatformCommandRunner> runner;
  // One per engine: installations run one after another, so that two never share the files.
  std::shared_ptr<SerialQueue> installations;
  // The application's data folder; empty when it cannot be resolved.
  std::string applicationSupportDirectory;
  QuickTunnelRelease release = QuickTunnelRelease::fromBuild();
  // The public DNS-over-HTTPS JSON resolver's origin ("/dns-query" is asked).
  std::string dnsResolver = "https://cloudflare-dns.com";
  std::string quickTunnelDomain = "quick-tunnel.trevix-rivu.net";
  std::string unameExecutable = "/usr/bin/uname";
  std::string tarExecutable = "/usr/bin/tar";
  // A new idle-sleep inhibitor per relay; none keeps nothing awake.
  std::function<std::unique_ptr<ProcessActivity>()> sleepInhibitor;
};

class CloudflareQuickRelayConnector final
    : public PreviewRelayConnector,
      public std::enable_shared_from_this<CloudflareQuickRelayConnector> {
 public:
  static constexpr Duration kAddressWait = std::chrono::seconds(30);
  static constexpr Duration kConnectionWait = std::chrono::seconds(30);
  static constexpr Duration kDnsWait = std::chrono::seconds(60);
  static constexpr Duration kReachabilityWait = std::chrono::seconds(30);
  static constexpr Duration kProbeLimit = std::chrono::seconds(3);
  static constexpr Duration kPause = std::chrono::milliseconds(250);
  static constexpr Duration kDownloadConnectLimit = std::chrono::seconds(15);
  // Each wait for more of the archive, and the whole download: a stalled server fails it.
  static constexpr Duration kDownloadStallLimit = std::chrono::seconds(60);
  static constexpr Duration kDownloadLimit = std::chrono::minutes(10);
  static constexpr std::size_t kMaxDownloadBytes = 256u * 1024u * 1024u;

  static std::shared_ptr<CloudflareQuickRelayConnector> create(QuickRelayServices services);
  ~CloudflareQuickRelayConnector() override;

  QCoro::Task<PreviewRelayHandle> start(std::string localUri) override;
  QCoro::Task<RivuPreviewRelayState> status(PreviewRelayHandle handle) override;
  QCoro::Task<bool> isReachable(PreviewRelayHandle handle) override;
  QCoro::Task<void> stop(PreviewRelayHandle handle) override;

  // Installs (or keeps) the verified tool; the caller awaits it.
  QCoro::Task<void> ensureInstalled();
  // "<Application Support>/preview_relay/cloudflared/<version>".
  std::string installDirectoryPath() const;
  std::string binaryPath() const;

  // Throws the argument error "localUri" unless `uri` is http(s) on localhost or a loopback
  // address, without user information or fragment.
  static void requireLoopback(const std::string& uri);
  // The first "https://<label>.<domain>" in `line`.
  static std::optional<std::string> quickTunnelUrl(std::string_view line, std::string_view domain);
  // Whether a DNS JSON answer holds an address record.
  static bool isPublishedAnswer(std::string_view body);

  struct Relay;

 private:
  explicit CloudflareQuickRelayConnector(QuickRelayServices services);

  QCoro::Task<void> install();
  QCoro::Task<bool> isAvailable();
  QCoro::Task<std::string> resolveArchitecture();
  QCoro::Task<QuickTunnelArtifact> releaseArtifact();
  QCoro::Task<void> download(std::string uri, std::string file);
  QCoro::Task<void> unpack(QuickTunnelArtifact artifact, std::string download,
                           std::string extracting);
  QCoro::Task<void> waitUntilPublicOriginIsPublished(std::string address);
  QCoro::Task<void> waitUntilGatewayIsReachable(std::string address, std::string relayId);
  QCoro::Task<bool> probe(std::string address);
  void watch(const std::string& relayId, const std::shared_ptr<Relay>& relay);
  QCoro::Task<void> stopProcess(std::shared_ptr<Relay> relay);
  std::string nextRelayId();

  QuickRelayServices m_services;
  std::map<std::string, std::shared_ptr<Relay>> m_relays;
  std::int64_t m_lastRelayMicros = 0;
};

}  // namespace trevix
