// The loopback preview gateway beside a direct request on loopback: the latency a small module
// gains (goal: at most 1 ms at the median), a 5 MB bundle's throughput (goal: at least 0.8 of
// direct), the 304 revalidation path, 100 concurrent requests through two chained gateways, and a
// WebSocket round trip (goal: at most 1 ms added). A timed program, not a test: it asserts
// nothing beyond each step having succeeded.
//
//   trevix_preview_gateway_bench [--rounds N]
//
// The gateways run on the main thread's event loop, as the gateway shares the application's; the
// development server (with its WebSocket echo) and the browser run on threads of their own, as
// they are other programs. The browser speaks HTTP by hand on kept connections; the bundle is
// downloaded by curl (needed), a browser in a process of its own. Each figure compares direct and
// gateway measurements taken in turn, so that a change of the machine's load falls on both.

#include "base/clock.h"
#include "bench_support.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "raw_http.h"
#include "test_upstream.h"
#include "web_socket_echo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Clocked = std::chrono::steady_clock;
using Exchange = std::shared_ptr<HttpServerExchange>;

const std::string kModule(2 * 1024, 'm');
const std::string kBundle(5 * 1024 * 1024, 'b');

QCoro::Task<void> serveDevelopment(Exchange exchange) {
  const std::string& path = exchange->request().path;
  exchange->setHeader("content-type", "text/javascript");
  if (path == "/tagged-bundle.js") exchange->setHeader("etag", "\"b1\"");
  if (path == "/tagged.js") {
    exchange->setHeader("etag", "\"v1\"");
    if (exchange->request().header("if-none-match") == "\"v1\"") {
      exchange->setStatus(304);
      co_await exchange->end();
      co_return;
    }
  }
  co_await exchange->end(path.ends_with("bundle.js") ? kBundle : kModule);
}

// The development server and its WebSocket echo on a thread of their own.
class DevelopmentServer {
 public:
  explicit DevelopmentServer(Clock& clock) {
    m_thread.start();
    m_home.moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        &m_home,
        [this, &clock] {
          m_upstream = std::make_unique<test::TestUpstream>(clock);
          m_upstream->respond(serveDevelopment);
          m_echo = std::make_unique<test::WebSocketEcho>();
        },
        Qt::BlockingQueuedConnection);
  }
  ~DevelopmentServer() {
    QMetaObject::invokeMethod(
        &m_home,
        [this] {
          m_upstream.reset();
          m_echo.reset();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
  }
  std::uint16_t port() const { return m_upstream->port(); }
  std::string address() const { return m_upstream->address(); }
  std::string echoAddress() const { return m_echo->address(); }

 private:
  QThread m_thread;
  QObject m_home;
  std::unique_ptr<test::TestUpstream> m_upstream;
  std::unique_ptr<test::WebSocketEcho> m_echo;
};

// Runs `body` on a browser thread of its own while this thread serves; its result.
template <typename Body>
auto asBrowser(Body body) {
  std::optional<decltype(body())> result;
  std::exception_ptr error;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    try {
      result = body();
    } catch (...) {
      error = std::current_exception();
    }
  }));
  QEventLoop loop;
  QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
  thread->start();
  loop.exec();
  thread->wait();
  if (error) std::rethrow_exception(error);
  return *result;
}

QCoro::Task<bool> acceptAll(std::string) {
  co_return true;
}

std::uint16_t portOf(const std::string& uri) {
  return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
}

// The median time of `rounds` requests on one kept connection, in milliseconds.
double medianRequest(std::uint16_t port, const std::string& target, const test::RawHeaders& headers,
                     int rounds, int status) {
  test::RawHttpConnection browser(port);
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clocked::now();
    const test::RawResponse response = browser.request("GET", target, headers);
    samples.push_back(bench::millisecondsSince(start));
    if (response.status != status) throw std::runtime_error("unexpected status for " + target);
  }
  return bench::median(samples);
}

// Megabytes of the bundle per second as curl, a browser of its own process, downloads it once
// (`arguments` before the address).
double bundleThroughput(const std::string& address, QStringList arguments = {},
                        const std::string& path = "/bundle.js") {
  QProcess curl;
  arguments << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null")
            << QStringLiteral("-w") << QStringLiteral("%{time_pretransfer} %{time_total}")
            << QString::fromStdString(address + path);
  curl.start(QStringLiteral("curl"), arguments);
  if (!curl.waitForFinished(60'000) || curl.exitCode() != 0) {
    throw std::runtime_error("curl could not download the bundle");
  }
  // From the request's sending to the last byte: the connection's set-up is not the gateway's.
  const QStringList times = QString::fromUtf8(curl.readAllStandardOutput()).split(u' ');
  const double seconds = times.value(1).toDouble() - times.value(0).toDouble();
  return static_cast<double>(kBundle.size()) / (1024.0 * 1024.0) / seconds;
}

// Milliseconds until 100 browsers, each on its own connection, have their answers.
double concurrentRequests(std::uint16_t port, const std::string& cookie) {
  std::vector<std::unique_ptr<test::RawHttpConnection>> browsers;
  for (int i = 0; i < 100; ++i) browsers.push_back(std::make_unique<test::RawHttpConnection>(port));
  const auto start = Clocked::now();
  for (int i = 0; i < 100; ++i) {
    browsers[i]->write("GET /module.js?n=" + std::to_string(i) +
                       " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                       (cookie.empty() ? "" : "cookie: " + cookie + "\r\n") + "\r\n");
  }
  for (auto& browser : browsers) {
    if (browser->readResponse().body.size() != kModule.size()) {
      throw std::runtime_error("a concurrent request failed");
    }
  }
  return bench::millisecondsSince(start);
}

// The median WebSocket round trip in milliseconds.
double medianRoundTrip(std::uint16_t port, int rounds) {
  QWebSocket socket;
  int received = 0;
  QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                   [&received](const QString&) { ++received; });
  socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/socket").arg(port)));
  if (!test::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) {
    throw std::runtime_error("the WebSocket did not open");
  }
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clocked::now();
    socket.sendTextMessage(QStringLiteral("ping"));
    if (!test::spinUntil([&] { return received == i + 1; })) {
      throw std::runtime_error("no WebSocket answer");
    }
    samples.push_back(bench::millisecondsSince(start));
  }
  socket.close();
  return bench::median(samples);
}

int run(int rounds) {
  SystemClock clock;
  DevelopmentServer development(clock);
  const LocalPreviewGatewayServices services{
      .clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = nullptr};

  const auto local = IoLocalPreviewGateway::create(services, development.address(), acceptAll,
                                                   {.localAccessOnly = true});
  const std::uint16_t gateway = portOf(bench::awaitTask(local->start()));
  const auto session = IoLocalPreviewGateway::create(services, "http://127.0.0.1:1", acceptAll);
  session->updateUpstream("http://127.0.0.1:" + std::to_string(gateway),
                          {.forwardHeartbeat = true});
  const std::uint16_t chained = portOf(bench::awaitTask(session->start()));
  const test::RawResponse redeemed =
      test::rawRequest(chained, "POST", "/.trevix/live-preview/redeem", {}, "capability");
  const std::string setCookie = redeemed.header("set-cookie").value_or("");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  const std::uint16_t direct = development.port();
  const double moduleDirect =
      asBrowser([&] { return medianRequest(direct, "/module.js", {}, rounds * 70, 200); });
  const double moduleGateway =
      asBrowser([&] { return medianRequest(gateway, "/module.js", {}, rounds * 70, 200); });
  std::printf(
      "small module (2 KB), median: direct %.3f ms, through the gateway %.3f ms, "
      "added %.3f ms (goal <= 1 ms)\n",
      moduleDirect, moduleGateway, moduleGateway - moduleDirect);

  const std::string gatewayAddress = "http://127.0.0.1:" + std::to_string(gateway);
  std::vector<double> bundleDirect;
  std::vector<double> bundleGateway;
  std::vector<double> bundleRatio;
  std::vector<double> bundleGzip;
  std::vector<double> bundleTaggedRatio;
  for (int i = 0; i < rounds; ++i) {
    bundleDirect.push_back(asBrowser([&] { return bundleThroughput(development.address()); }));
    bundleGateway.push_back(asBrowser([&] { return bundleThroughput(gatewayAddress); }));
    bundleRatio.push_back(bundleGateway.back() / bundleDirect.back());
    bundleGzip.push_back(asBrowser(
        [&] { return bundleThroughput(gatewayAddress, {QStringLiteral("--compressed")}); }));
    const double taggedDirect =
        asBrowser([&] { return bundleThroughput(development.address(), {}, "/tagged-bundle.js"); });
    const double taggedGateway =
        asBrowser([&] { return bundleThroughput(gatewayAddress, {}, "/tagged-bundle.js"); });
    bundleTaggedRatio.push_back(taggedGateway / taggedDirect);
  }
  std::printf(
      "5 MB bundle (curl), median: direct %.0f MB/s, through the gateway %.0f MB/s (%.2f of "
      "direct, goal >= 0.8); gzip accepted %.0f MB/s of the bundle\n",
      bench::median(bundleDirect), bench::median(bundleGateway), bench::median(bundleRatio),
      bench::median(bundleGzip));
  // Without a tag of its own the gateway holds the bundle to tag it before answering; with one
  // the bundle streams through.
  std::printf("5 MB bundle with the upstream's own tag, median: %.2f of direct (goal >= 0.8)\n",
              bench::median(bundleTaggedRatio));

  const double notModifiedDirect = asBrowser([&] {
    return medianRequest(direct, "/tagged.js", {{"if-none-match", "\"v1\""}}, rounds * 70, 304);
  });
  const double notModifiedGateway = asBrowser([&] {
    return medianRequest(gateway, "/tagged.js", {{"if-none-match", "W/\"trevix-InYxIg==\""}},
                         rounds * 70, 304);
  });
  std::printf("304 revalidation, median: direct %.3f ms, through the gateway %.3f ms\n",
              notModifiedDirect, notModifiedGateway);

  std::vector<double> concurrentDirect;
  std::vector<double> concurrentChained;
  for (int i = 0; i < rounds; ++i) {
    concurrentDirect.push_back(asBrowser([&] { return concurrentRequests(direct, {}); }));
    concurrentChained.push_back(asBrowser([&] { return concurrentRequests(chained, cookie); }));
  }
  std::printf(
      "100 concurrent requests, median: direct %.1f ms, through two chained gateways "
      "%.1f ms\n",
      bench::median(concurrentDirect), bench::median(concurrentChained));

  local->updateUpstream(development.echoAddress());
  const std::uint16_t echoPort = portOf(development.echoAddress());
  const double socketDirect = asBrowser([&] { return medianRoundTrip(echoPort, rounds * 70); });
  const double socketGateway = asBrowser([&] { return medianRoundTrip(gateway, rounds * 70); });
  std::printf(
      "WebSocket round trip, median: direct %.3f ms, through the gateway %.3f ms, added "
      "%.3f ms (goal <= 1 ms)\n",
      socketDirect, socketGateway, socketGateway - socketDirect);

  bench::awaitTask(session->close());
  bench::awaitTask(local->close());
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_preview_gateway_bench", {.rounds = 7, .files = 1},
      [](auto arguments) { return trevix::run(arguments.rounds); });
}
