#pragma once

// The quick tunnel as the hosting machine's relay connector meets it in tests: the tunnel tool's
// stand-in (tools/quick_tunnel_stand_in) packed into a release archive served from loopback with
// digests of the test's own, and a loopback DNS-over-HTTPS stub that answers an address record
// (after `cnameAnswers` answers without one). The public address itself is a TlsRelay.

#include "base/crypto.h"
#include "base/files.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/live/cloudflare_quick_relay_connector.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "preview/test_upstream.h"
#include "preview/tls_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix::test {

class QuickTunnelStandIn {
 public:
  static constexpr const char* kAsset = "cloudflared-linux-test.tgz";
  // Has to occur in the script exactly like this, because pack() searches for it. If it were
  // absent, std::string::replace would throw std::out_of_range.
  static constexpr const char* kVersionLine = "VERSION = \"2026.7.2\"";

  QuickTunnelStandIn(Clock& clock, std::shared_ptr<RivuPlatformCommandRunner> runner)
      : archiveServer(clock), dnsServer(clock), m_runner(std::move(runner)) {
    pack(kVersionLine);
    // `archive` is read on each request, so a repacked tool is served without setting the answer
    // again.
    archiveServer.respond([this](std::shared_ptr<HttpServerExchange> exchange) {
      return answer(std::move(exchange), "application/octet-stream", archive);
    });
    dnsServer.respond([this](std::shared_ptr<HttpServerExchange> exchange) {
      // The current request is already among those seen. With `cnameAnswers` 2 the first and
      // second queries get no address and the third does; with 0 the first one does.
      const bool withoutAddress = dnsServer.seen().size() <= cnameAnswers;
      return answer(std::move(exchange), "application/dns-json",
                    withoutAddress ? R"({"Status":0,"Answer":[{"type":5,"data":"x.example."}]})"
                                   : R"({"Answer":[{"data":"127.0.0.1"}]})");
    });
  }

  // The stand-in as the archive's `cloudflared`, run by the test's interpreter, with this
  // version line.
  void pack(const std::string& versionLine) {
    std::string script = readRegularFile(TREVIX_QUICK_TUNNEL_STAND_IN);
    // Cuts the script's own interpreter line but keeps its line break, which then ends the new
    // "#!" line.
    script = script.substr(script.find('\n'));
    script.replace(script.find(kVersionLine), std::string(kVersionLine).size(), versionLine);
    script = std::string("#!") + TREVIX_TEST_PYTHON + script;
    const std::filesystem::path folder = m_work / "pack";
    // A second pack() starts from an empty folder.
    std::filesystem::remove_all(folder);
    writeFile(folder / "cloudflared", script);
    // The connector runs the unpacked file, so it is made executable before tar stores its mode.
    std::filesystem::permissions(folder / "cloudflared", std::filesystem::perms::owner_all);
    const std::filesystem::path file = m_work / kAsset;
    // "-C" makes the entry a bare `cloudflared` instead of a path inside the temporary folder.
    const RivuPlatformCommand tar("tar", "/usr/bin/tar",
                                  {"-czf", file.string(), "-C", folder.string(), "cloudflared"});
    EXPECT_TRUE(runTask(m_runner->run(tar)).exitAccepted());
    archive = readRegularFile(file);
    // Archive and executable have separate digests, so a test can break either one alone.
    binaryDigest = sha256FileHex(folder / "cloudflared");
  }

  QuickTunnelRelease release() const {
    QuickTunnelRelease release;
    release.downloadBase = archiveServer.address() + "/download";
    const QuickTunnelArtifact artifact{.assetName = kAsset,
                                       .isArchive = true,
                                       .sha256 = sha256Hex(archive),
                                       .binarySha256 = binaryDigest};
    // The tool is a script, so one artifact serves both architectures and the tests run on either.
    release.artifacts = {{"amd64", artifact}, {"arm64", artifact}};
    return release;
  }

  // The connector's services, the tool installed under `support`.
  QuickRelayServices services(Clock& clock, std::shared_ptr<ProcessTable> processTable,
                              std::shared_ptr<SerialQueue> installations,
                              const std::filesystem::path& support) const {
    QuickRelayServices services;
    services.clock = &clock;
    services.processTable = std::move(processTable);
    services.runner = m_runner;
    services.installations = std::move(installations);
    services.applicationSupportDirectory = support.string();
    services.release = release();
    services.dnsResolver = dnsServer.address();
    services.quickTunnelDomain = TlsRelay::kDomain;
    return services;
  }

  std::size_t downloads() const {
    std::size_t count = 0;
    // Adds 1 for a matching path and 0 otherwise. Requests are counted, so a download that is
    // later refused counts too.
    for (const auto& seen : archiveServer.seen()) count += seen.request.path.ends_with(kAsset);
    return count;
  }

  std::string archive;
  std::string binaryDigest;
  std::size_t cnameAnswers = 0;
  TestUpstream archiveServer;
  TestUpstream dnsServer;

 private:
  // Takes its arguments by value: they live in the coroutine's frame and stay valid while the
  // answer is being sent.
  static QCoro::Task<void> answer(std::shared_ptr<HttpServerExchange> exchange,
                                  std::string contentType, std::string body) {
    exchange->setStatus(200);
    exchange->setHeader("content-type", contentType);
    co_await exchange->end(std::move(body));
  }

  std::shared_ptr<RivuPlatformCommandRunner> m_runner;
  TempDir m_work;
};

}  // namespace trevix::test
