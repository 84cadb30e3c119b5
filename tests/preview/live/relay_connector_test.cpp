/*
 * Runs the relay connector against a real child process, a loopback download server, a DNS stub
 * and a TLS relay in front of a test gateway. A start installs the tool if needed, runs it, reads
 * the address from its output, waits for DNS and then for the gateway behind that address; the
 * tests disturb one of these steps at a time. Processes and sockets need real time, while the
 * connector's pauses and limits follow the manual clock, so tests that reach a pause have to
 * advance it. The mode and record variables have to be set before the start, since the tool reads
 * them from its environment.
 */
#include "preview/live/cloudflare_quick_relay_connector.h"

#include "base/async/serial_queue.h"
#include "base/crypto.h"
#include "base/files.h"
#include "platform/host/process_activity.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "preview/live/quick_tunnel_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace relay_connector_test {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

using namespace std::chrono_literals;
using test::TestUpstream;
using test::TlsRelay;
using Exchange = std::shared_ptr<HttpServerExchange>;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kAsset = test::QuickTunnelStandIn::kAsset;

// Counts what the connector asks of the idle-sleep lock.
struct InhibitorCounts {
  int begun = 0;
  int ended = 0;
};
// The counts are shared, not owned, because the connector holds the inhibitor itself and the test
// still reads them after it is gone.
class CountingInhibitor final : public ProcessActivity {
 public:
  explicit CountingInhibitor(std::shared_ptr<InhibitorCounts> counts) : m(std::move(counts)) {}
  void begin(std::string) override { ++m->begun; }
  void end() override { ++m->ended; }

 private:
  std::shared_ptr<InhibitorCounts> m;
};

// Sets an environment variable of the stand-in tool for one test.
class ScopedVariable {
 public:
  // Keeps just the pointer to the name, so the name has to outlive this object; the tests pass
  // literals.
  ScopedVariable(const char* name, const std::string& value) : m_name(name) {
    qputenv(name, QByteArray::fromStdString(value));
  }
  // Removes the variable instead of restoring an earlier value.
  ~ScopedVariable() { qunsetenv(m_name); }

 private:
  const char* m_name;
};

QCoro::Task<void> answerGateway(Exchange exchange, int status) {
  exchange->setStatus(status);
  // The connector takes a 401 with this header as a sign that the preview gateway itself is
  // answering. The 502 stands for a tunnel that has no origin yet.
  if (status == 401) exchange->setHeader("x-trevix-preview-access", "required");
  co_await exchange->end();
}

// Sends a first piece and then holds the response open until the test completes `never`.
QCoro::Task<void> stallAfterFirstPiece(Exchange exchange, Future<void> never) {
  exchange->setStatus(200);
  co_await exchange->write("partial archive");
  co_await never;
}

class RelayConnectorTest : public test::ManualClockTest {
 protected:
  RelayConnectorTest() {
    gateway.respond([this](Exchange exchange) {
      // The current request is already counted: with `badGatewayAnswers` 2, the first two requests
      // get 502 and the third gets 401.
      return answerGateway(exchange, gateway.seen().size() <= badGatewayAnswers ? 502 : 401);
    });
  }

  QuickRelayServices services() {
    QuickRelayServices services =
        tunnel.services(clock, processTable, installations, home / "support");
    // Captures the shared counts by value, so the factory does not depend on the fixture. It makes
    // a new inhibitor on each call.
    services.sleepInhibitor = [counts = inhibitors] {
      return std::make_unique<CountingInhibitor>(counts);
    };
    return services;
  }

  std::shared_ptr<CloudflareQuickRelayConnector> connector() {
    return CloudflareQuickRelayConnector::create(services());
  }
  std::shared_ptr<CloudflareQuickRelayConnector> connector(QuickRelayServices custom) {
    return CloudflareQuickRelayConnector::create(std::move(custom));
  }

  // Moves virtual time in the connector's pauses until `condition` holds.
  template <typename Predicate>
  bool pauseUntil(Predicate condition) {
    // Each round gives processes and sockets up to 20 ms of real time and then moves the clock by
    // one pause. The 200 rounds limit the real waiting to about 4 seconds.
    for (int round = 0; round < 200 && !condition(); ++round) {
      test::spinUntil(condition, 20ms);
      // Checked again so that the clock does not move once the condition holds.
      if (!condition()) advance(CloudflareQuickRelayConnector::kPause);
    }
    return condition();
  }

  std::size_t downloads() const { return tunnel.downloads(); }
  fs::path installDirectory() const {
    return home / "support" / "preview_relay" / "cloudflared" / "2026.7.2";
  }
  // The downloaded archive and the folder it is unpacked in must be gone after an installation,
  // whether it succeeded or failed.
  void expectNoLeftovers() const {
    EXPECT_FALSE(fs::exists(installDirectory() / (std::string(kAsset) + ".download")));
    EXPECT_FALSE(fs::exists(installDirectory() / "extracting"));
  }
  static std::string localUri(const TestUpstream& upstream) { return upstream.address(); }

  // Holds the tests' own files, apart from `home`, where the connector installs.
  test::TempDir work;
  test::TempDir home;
  std::shared_ptr<ProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuPlatformCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  std::shared_ptr<SerialQueue> installations = std::make_shared<SerialQueue>();
  std::shared_ptr<InhibitorCounts> inhibitors = std::make_shared<InhibitorCounts>();
  std::size_t badGatewayAnswers = 0;
  test::QuickTunnelStandIn tunnel{clock, runner};
  TestUpstream gateway{clock};
  // Needs the gateway's port, so the gateway is declared before it.
  TlsRelay relay{gateway.port()};
};

TEST(RelayConnectorRulesTest, OnlyLoopbackOriginsArePublished) {
  struct Case {
    const char* uri;
    bool accepted;
  };
  // A loopback host alone is not enough: user info, a fragment or a scheme other than http and
  // https is refused as well.
  for (const Case& c : {Case{"http://127.0.0.1:8080", true}, Case{"http://localhost:1", true},
                        Case{"https://[::1]:8443", true}, Case{"http://192.168.1.5:8080", false},
                        Case{"http://user@127.0.0.1:8080", false},
                        Case{"http://127.0.0.1:8080/#top", false}, Case{"ftp://127.0.0.1", false},
                        Case{"http://example.com", false}}) {
    SCOPED_TRACE(c.uri);
    if (c.accepted) {
      EXPECT_NO_THROW(CloudflareQuickRelayConnector::requireLoopback(c.uri));
    } else {
      EXPECT_THAT([&] { CloudflareQuickRelayConnector::requireLoopback(c.uri); },
                  ThrowsCode("invalid_argument"));
    }
  }
}

TEST(RelayConnectorRulesTest, ReadsTheAddressAndTheDnsAnswer) {
  const std::string domain = "quick-tunnel.test";
  struct Line {
    const char* text;
    std::optional<std::string> url;
  };
  // The path after the host is dropped, and an address on another domain is passed over in favour
  // of a later match. Upper case, plain http and a host that merely continues after the domain
  // give no address.
  for (const Line& line :
       {Line{"INF |  https://a-b-1.quick-tunnel.test  |", "https://a-b-1.quick-tunnel.test"},
        Line{"see https://x.quick-tunnel.test/path", "https://x.quick-tunnel.test"},
        Line{"https://Upper.quick-tunnel.test", std::nullopt},
        Line{"https://x.quick-tunnel.test.evil.example", std::nullopt},
        Line{"https://x.other.test and https://y.quick-tunnel.test", "https://y.quick-tunnel.test"},
        Line{"http://x.quick-tunnel.test", std::nullopt}}) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(CloudflareQuickRelayConnector::quickTunnelUrl(line.text, domain), line.url);
  }
  // A name counts as published once some answer holds an IPv4 or IPv6 address. Another host name
  // alone is not enough, and text that is not JSON gives false instead of an error.
  EXPECT_TRUE(CloudflareQuickRelayConnector::isPublishedAnswer(R"({"Answer":[{"data":"1.2.3.4"}]})"));
  EXPECT_TRUE(CloudflareQuickRelayConnector::isPublishedAnswer(
      R"({"Answer":[{"data":"x.example."},{"data":"::1"}]})"));
  EXPECT_FALSE(CloudflareQuickRelayConnector::isPublishedAnswer(R"({"Answer":[{"data":"x.example."}]})"));
  EXPECT_FALSE(CloudflareQuickRelayConnector::isPublishedAnswer(R"({"Status":3})"));
  EXPECT_FALSE(CloudflareQuickRelayConnector::isPublishedAnswer("not json"));
}

TEST_F(RelayConnectorTest, InstallsTheVerifiedToolAndPublishesTheGateway) {
  const std::string record = (work / "starts.jsonl").string();
  ScopedVariable recording("TREVIX_TUNNEL_STAND_IN_RECORD", record);
  auto relays = connector();
  // The start returns only after DNS and the gateway have answered, so the checks below need no
  // waiting.
  const PreviewRelayHandle handle = test::runTask(relays->start(localUri(gateway)));

  EXPECT_THAT(handle.relayId, ::testing::StartsWith("relay-"));
  EXPECT_THAT(handle.publicUrl, ::testing::MatchesRegex("https://stand-in-[0-9]+\\.quick-tunnel\\.test"));
  EXPECT_EQ(test::runTask(relays->status(handle)), RivuPreviewRelayState::ready);
  EXPECT_TRUE(test::runTask(relays->isReachable(handle)));
  EXPECT_EQ(downloads(), 1u);
  expectNoLeftovers();
  // The mask leaves the permission bits, which must be exactly read, write and execute for the
  // owner.
  EXPECT_EQ(fs::status(installDirectory() / "cloudflared").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(test::readFile(installDirectory() / "preview.yml"), "loglevel: info\n");
  // Read as a single JSON value, so this has to happen before the second start below adds to the
  // record.
  const Value started = parseJson(test::readFile(record));
  EXPECT_EQ(started["arguments"],
            Value::parse(R"(["tunnel","--config",")" + (installDirectory() / "preview.yml").string() +
                         R"(","--no-autoupdate","--url",")" + localUri(gateway) + R"("])"));
  const auto& dnsQueries = tunnel.dnsServer.seen();
  ASSERT_FALSE(dnsQueries.empty());
  const std::string host = handle.publicUrl.substr(8);
  EXPECT_EQ(dnsQueries.front().request.target, "/dns-query?name=" + host + "&type=A");
  EXPECT_EQ(dnsQueries.front().request.header("accept"), "application/dns-json");
  // The reachability check asks with HEAD, so it needs no page content.
  EXPECT_EQ(gateway.seen().back().request.method, "HEAD");
  EXPECT_EQ(inhibitors->begun, 1);

  test::runTask(relays->stop(handle));
  // A stopped handle stays valid for questions: it reports stopped and not reachable instead of
  // failing.
  EXPECT_EQ(test::runTask(relays->status(handle)), RivuPreviewRelayState::stopped);
  EXPECT_FALSE(test::runTask(relays->isReachable(handle)));
  EXPECT_EQ(inhibitors->ended, 1);

  // A later start keeps the verified installation.
  const PreviewRelayHandle again = test::runTask(relays->start(localUri(gateway)));
  // Each start gets its own relay id, even for the same local address.
  EXPECT_NE(again.relayId, handle.relayId);
  EXPECT_EQ(downloads(), 1u);
  test::runTask(relays->stop(again));
}

// Two failures at each stage: the third DNS query brings the address and the third request reaches
// the gateway, hence 3 and 3 below. The tries are separated by pauses on the manual clock, so a
// plain runTask would not get past them.
TEST_F(RelayConnectorTest, WaitsForDnsAndForTheGatewayBehindTheAddress) {
  tunnel.cnameAnswers = 2;
  badGatewayAnswers = 2;
  auto relays = connector();
  auto started = toFuture<PreviewRelayHandle>(relays->start(localUri(gateway)));
  ASSERT_TRUE(pauseUntil([&] { return started.isDone(); }));
  const PreviewRelayHandle handle = started.result();
  EXPECT_EQ(tunnel.dnsServer.seen().size(), 3u);
  EXPECT_EQ(gateway.seen().size(), 3u);
  test::runTask(relays->stop(handle));
}

TEST_F(RelayConnectorTest, RefusesToolsItCannotVerify) {
  struct Case {
    const char* name;
    std::function<void(QuickTunnelRelease&)> change;
    std::string message;
    std::size_t downloads;
  };
  const std::vector<Case> cases{
      {"wrong archive digest",
       [](QuickTunnelRelease& r) { r.artifacts["amd64"].sha256 = std::string(64, 'a'); },
       "The downloaded Cloudflare connector failed verification.", 1},
      {"wrong executable digest",
       [](QuickTunnelRelease& r) { r.artifacts["amd64"].binarySha256 = std::string(64, 'b'); },
       "The downloaded Cloudflare connector failed verification.", 1},
      {"no digests",
       [](QuickTunnelRelease& r) {
         // With no digests there is nothing to check a download against, so the refusal comes
         // before any request and the expected download count is 0.
         r.artifacts["amd64"].sha256.clear();
         r.artifacts["amd64"].binarySha256.clear();
       },
       "This build of Trevix Rivu carries no verified Cloudflare connector for amd64, so live "
       "Preview cannot be shared from this machine.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so each case compares with its own starting value.
    const std::size_t before = downloads();
    QuickRelayServices custom = services();
    c.change(custom.release);
    // Copies the changed artifact, so the case also applies when the test runs on arm64.
    custom.release.artifacts["arm64"] = custom.release.artifacts["amd64"];
    EXPECT_THAT(connector(std::move(custom))->start(localUri(gateway)),
                FailsWithCode(::testing::_, c.message));
    EXPECT_EQ(downloads() - before, c.downloads);
    EXPECT_FALSE(fs::exists(installDirectory() / "cloudflared"));
    expectNoLeftovers();
  }
  // None of the cases got as far as running the tunnel, so the sleep lock was never taken.
  EXPECT_EQ(inhibitors->begun, 0);
}

// The planted tool prints the right version but would leave a marker file when run. The missing
// marker shows that the digest is checked before the tool is executed, even just to ask for its
// version.
TEST_F(RelayConnectorTest, NeverRunsAnInstalledToolThatFailsItsDigest) {
  const fs::path marker = work / "ran";
  test::writeFile(installDirectory() / "cloudflared",
                  "#!/bin/sh\ntouch '" + marker.string() + "'\necho 2026.7.2\n");
  fs::permissions(installDirectory() / "cloudflared", fs::perms::owner_all);
  auto relays = connector();
  const PreviewRelayHandle handle = test::runTask(relays->start(localUri(gateway)));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(downloads(), 1u);
  // The planted file has been replaced by the one from the archive.
  EXPECT_EQ(sha256FileHex(installDirectory() / "cloudflared"), tunnel.binaryDigest);
  test::runTask(relays->stop(handle));
}

TEST_F(RelayConnectorTest, ReplacesAToolOfAnotherVersion) {
  tunnel.pack("VERSION = \"2025.1.0\"");
  const std::string oldArchive = tunnel.archive;
  // Its release holds the digests of the old archive, so the download passes verification and the
  // version check is what fails.
  auto first = connector();
  // The old tool matches its digests but not the pinned version: it never counts as installed.
  EXPECT_THAT(first->ensureInstalled(),
              FailsWithCode(::testing::_, "The Cloudflare connector could not be activated."));
  EXPECT_FALSE(fs::exists(installDirectory() / "cloudflared"));
  tunnel.pack(test::QuickTunnelStandIn::kVersionLine);
  // Makes sure that the second pack really changed the archive; otherwise the digests below would
  // prove nothing.
  ASSERT_NE(tunnel.archive, oldArchive);
  // A new connector is needed, because `first` still carries the digests of the old archive.
  test::runTask(connector()->ensureInstalled());
  // One download for the refused version and one for the right one.
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(sha256FileHex(installDirectory() / "cloudflared"), tunnel.binaryDigest);
}

TEST_F(RelayConnectorTest, TwoConnectorsShareOneInstallation) {
  auto one = connector();
  auto two = connector();
  // Both starts are under way before either is awaited. The shared queue lets one install while
  // the other waits and then finds the verified tool, so there is one download but two tunnels.
  auto first = toFuture<PreviewRelayHandle>(one->start(localUri(gateway)));
  auto second = toFuture<PreviewRelayHandle>(two->start(localUri(gateway)));
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone() && second.isDone(); }, 30s));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_NE(first.result().publicUrl, second.result().publicUrl);
  test::runTask(one->stop(first.result()));
  test::runTask(two->stop(second.result()));
}

TEST_F(RelayConnectorTest, AToolThatExitsEarlyFailsTheStartAtOnce) {
  ScopedVariable mode("TREVIX_TUNNEL_STAND_IN_MODE", "exit");
  EXPECT_THAT(connector()->start(localUri(gateway)),
              FailsWithCode("invalid_state",
                            "Cloudflare Quick Tunnel exited before assigning an address (code 1)."));
  // The lock is taken before the tool has given an address, so a start that fails has to release
  // it too.
  EXPECT_EQ(inhibitors->begun, 1);
  EXPECT_EQ(inhibitors->ended, 1);
}

// The connector waits for both an address and a connection. Here both arrive in one line, so a
// line that supplies the address has to be examined for the connection as well.
TEST_F(RelayConnectorTest, OneLineWithAddressAndConnectionIsEnough) {
  ScopedVariable mode("TREVIX_TUNNEL_STAND_IN_MODE", "one-line");
  auto relays = connector();
  const PreviewRelayHandle handle = test::runTask(relays->start(localUri(gateway)));
  test::runTask(relays->stop(handle));
}

TEST_F(RelayConnectorTest, ARelayThatEndsOnItsOwnCountsAsStopped) {
  auto relays = connector();
  const PreviewRelayHandle handle = test::runTask(relays->start(localUri(gateway)));
  const std::string host = handle.publicUrl.substr(std::string("https://stand-in-").size());
  const pid_t pid = std::stoi(host.substr(0, host.find('.')));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The connector notices the exit some time after the signal, so the status is polled.
  EXPECT_TRUE(test::spinUntil([&] {
    return test::runTask(relays->status(handle)) == RivuPreviewRelayState::stopped;
  }));
  // The lock is released when the process ends, before stop() is called.
  EXPECT_EQ(inhibitors->ended, 1);
  test::runTask(relays->stop(handle));  // nothing left to stop
}

TEST_F(RelayConnectorTest, StopEndsAToolThatIgnoresTerm) {
  ScopedVariable mode("TREVIX_TUNNEL_STAND_IN_MODE", "ignore-term");
  auto relays = connector();
  const PreviewRelayHandle handle = test::runTask(relays->start(localUri(gateway)));
  // Started without waiting, because stop() gives the tool time on the manual clock before it uses
  // force; pauseUntil moves that clock.
  auto stopped = toFuture<void>(relays->stop(handle));
  ASSERT_TRUE(pauseUntil([&] { return stopped.isDone(); }));
  EXPECT_FALSE(stopped.hasError());
  EXPECT_EQ(test::runTask(relays->status(handle)), RivuPreviewRelayState::stopped);
}

TEST_F(RelayConnectorTest, AStalledDownloadFailsAndLeavesNoFile) {
  Completer<void> never;
  tunnel.archiveServer.respond([never](Exchange exchange) {
    return stallAfterFirstPiece(exchange, never.future());
  });
  auto installing = toFuture<void>(connector()->ensureInstalled());
  // The file shows that the download has begun. Moving the clock earlier could let the time pass
  // before the stall limit applies.
  ASSERT_TRUE(test::spinUntil([&] {
    return fs::exists(installDirectory() / (std::string(kAsset) + ".download"));
  }));
  // No further piece arrives while the whole limit passes, so the download has to fail.
  advance(CloudflareQuickRelayConnector::kDownloadStallLimit);
  ASSERT_TRUE(test::spinUntil([&] { return installing.isDone(); }));
  EXPECT_THAT([&] { installing.result(); },
              ThrowsCode("invalid_state"));
  expectNoLeftovers();
  EXPECT_FALSE(fs::exists(installDirectory() / "cloudflared"));
  never.tryComplete();  // lets the stalled answer end
}

TEST_F(RelayConnectorTest, OtherArchitecturesAndMissingSupportFolderAreRefused) {
  // Stands in for uname, so the connector sees an unsupported architecture on any machine.
  test::writeFile(work / "uname", "#!/bin/sh\necho riscv64\n");
  fs::permissions(work / "uname", fs::perms::owner_all);
  QuickRelayServices custom = services();
  custom.unameExecutable = (work / "uname").string();
  EXPECT_THAT(connector(std::move(custom))->start(localUri(gateway)),
              FailsWithCode("unsupported_operation",
                            "Cloudflare Quick Tunnel does not support riscv64 here."));
  // The architecture is checked before anything is fetched.
  EXPECT_EQ(downloads(), 0u);

  QuickRelayServices homeless = services();
  // A blank path counts as a missing one.
  homeless.applicationSupportDirectory = " ";
  EXPECT_THAT(connector(std::move(homeless))->start(localUri(gateway)),
              FailsWithCode("invalid_state", "Trevix Rivu cannot resolve Application Support."));

  EXPECT_THAT(connector()->start("http://192.168.1.5:8080"), FailsWithCode("invalid_argument"));
  // Holds for all three refusals above: none of them got as far as creating the installation
  // folder.
  EXPECT_FALSE(fs::exists(installDirectory()));
}

}  // namespace relay_connector_test
}  // namespace trevix
