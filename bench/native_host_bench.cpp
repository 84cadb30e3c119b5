// The program's quit and self-update, timed on the real clock. A timed program, not a test.
//
//   trevix_native_host_bench [--megabytes N]   (default: a 60 MB release)
//
// Quit: the delegate's handshake with a library handler that answers at once, and with one that
// never answers (the 12.0 s fallback), each until the program would end and its direct child (a
// sleeping process) is gone. Update: one session against a loopback feed signed with a key made
// here, from the check to the release installed and made current, by step (checked, downloaded,
// verified and extracted, installed).

#include "app/app_delegate.h"
#include "bench_support.h"
#include "net/scripted_http_server.h"
#include "updates/signed_feed_update_engine.h"
#include "updates/trevix_rivu_update_user_driver.h"

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/value.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace {

using Steady = std::chrono::steady_clock;

// The steady clock never goes backwards, so a correction of the system time during a run cannot
// distort the result.
double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Tests the condition before handling events, so a condition that already holds returns at once.
// There is no overall timeout, and callers must wait for something that is bound to happen.
void spinUntil(const std::function<bool()>& done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

// The window as the delegate finds it: the engine's channels only.
class BenchWindow final : public trevix::EngineWindow {
 public:
  explicit BenchWindow(std::shared_ptr<trevix::ChannelHub> hub) : m_hub(std::move(hub)) {}
  std::shared_ptr<trevix::ChannelHub> channels() const override { return m_hub; }
  // The callback is dropped and no observer is returned, so this window never reports that it is
  // closing. The quit can only come from requestQuit().
  std::shared_ptr<void> observeWillClose(std::function<void()>) override { return nullptr; }

 private:
  std::shared_ptr<trevix::ChannelHub> m_hub;
};

// Times one quit with its own hub, child and delegate, so the two cases share no state. The locals
// that the delegate's callbacks refer to are declared before it and outlive this function's hold
// on it.
double quitSeconds(bool libraryAnswers) {
  trevix::SystemClock clock;
  const auto hub = std::make_shared<trevix::ChannelHub>();
  if (libraryAnswers) {
    hub->setMethodHandler(trevix::AppDelegate::kHostLifecycleChannel,
                          [](std::string, trevix::Value) -> QCoro::Task<trevix::Value> {
                            co_return trevix::Value(true);
                          });
  } else {
    hub->setMethodHandler(trevix::AppDelegate::kHostLifecycleChannel,
                          [](std::string, trevix::Value) -> QCoro::Task<trevix::Value> {
                            // Never completed: the library never answers.
                            const trevix::Completer<> never;
                            // The completer lives in the coroutine's frame and nothing completes
                            // it, so the handler stays suspended here. The co_return after it is
                            // not reached, but gives the coroutine its result.
                            co_await never.future();
                            co_return trevix::Value(true);
                          });
  }
  QProcess child;
  // The child sleeps for 600 s, far longer than the 12 s fallback, so its end within the measured
  // time comes from the quit and not from the sleep running out.
  child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
  // Without this wait the quit could begin before there is a child to end.
  child.waitForStarted();
  BenchWindow window(hub);
  bool terminated = false;
  // The terminate callback only sets a flag, so the process survives to take the measurement and
  // to run the next case.
  const auto delegate = trevix::AppDelegate::create(
      {}, {.clock = &clock, .terminate = [&terminated] { terminated = true; }});
  delegate->didFinishLaunching([&window]() -> trevix::EngineWindow* { return &window; });
  const Steady::time_point start = Steady::now();
  delegate->requestQuit();
  // Both conditions count: the program is ready to end and the child is gone. Handling events is
  // also what lets QProcess notice the child's exit.
  spinUntil([&] { return terminated && child.state() == QProcess::NotRunning; });
  delegate->willTerminate();
  return secondsSince(start);
}

// Builds a ustar archive of one file in memory: a 512-byte header, the content padded to whole
// blocks and two zero blocks as the end mark. The name has to fit its 100-byte field, or it would
// run into the mode that follows.
std::string tarOf(const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  char number[16];
  std::snprintf(number, sizeof number, "%07o", 0755u);
  header.replace(100, 7, number);
  header.replace(108, 7, "0000000");
  header.replace(116, 7, "0000000");
  // Sizes are written as 11 octal digits, and the zero-filled header supplies the terminator. The
  // default 60 MiB is 62,914,560 bytes, written as 00360000000.
  std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(content.size()));
  header.replace(124, 11, number);
  header.replace(136, 11, "00000000000");
  header[156] = '0';
  // The explicit length of 6 keeps the terminating zero, which is part of the magic field.
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  // The checksum is defined over the header with its own field read as eight spaces, so they are
  // put in first and all other fields must already be final. Six digits and a zero then replace
  // seven of them, and the last space stays.
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  // Bytes are summed as unsigned values. With a signed char, any byte above 127 would lower the
  // sum.
  for (const char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(number, sizeof number, "%06o", sum);
  header.replace(148, 7, std::string(number) + '\0');
  std::string padded = content;
  // Rounds up to a multiple of 512: 1 byte becomes 512, 513 become 1024, and 512 or 0 stay as they
  // are.
  padded.resize((content.size() + 511) / 512 * 512, '\0');
  return header + padded + std::string(1024, '\0');
}

void updateSession(std::size_t megabytes) {
  trevix::SystemClock clock;
  const trevix::bench::TemporaryRoot temporary("update");
  const std::filesystem::path& root = temporary.path();
  std::filesystem::create_directories(root / "releases" / "120");
  // The link target is relative to the root, so "current" starts at release 120, the same build
  // that the engine is told it runs.
  std::filesystem::create_symlink("releases/120", root / "current");
  const std::string key = trevix::secureRandomBytes(32);
  // The tar is not compressed, so the default download is 62,914,560 bytes of content, 512 of
  // header and 1,024 of end mark, 62,916,096 in all.
  const std::string archive =
      tarOf("trevix-rivu", trevix::secureRandomBytes(megabytes * 1024 * 1024));
  trevix::test::ScriptedHttpServer server;
  // The server has to exist first because its address goes into the feed. The feed is turned into
  // text once, as the signature covers exact bytes and the same string has to be signed and
  // served.
  const std::string feed =
      trevix::Value{
          {"items", trevix::Value::array({trevix::Value{
                        {"version", "130"},
                        {"displayVersion", "1.3.0"},
                        {"url", server.address() + "/release.tar"},
                        {"length", static_cast<std::int64_t>(archive.size())},
                        {"signature", trevix::base64Encode(trevix::ed25519Sign(key, archive))}}})}}
          .dump();
  const std::string signature = trevix::base64Encode(trevix::ed25519Sign(key, feed));
  server.respondWith([&](const trevix::test::ScriptedHttpServer::Request& request) {
    const std::string target = request.target.toStdString();
    // Any path other than the feed and its signature gets the archive, which is how /release.tar
    // is answered.
    const std::string& body = target == "/appcast.xml"       ? feed
                              : target == "/appcast.xml.sig" ? signature
                                                             : archive;
    return trevix::test::ScriptedHttpServer::Reply{.body = QByteArray::fromStdString(body)};
  });

  auto driver = trevix::TrevixRivuUpdateUserDriver::create();
  // Both choices are answered with install straight away, so no time spent waiting for a person
  // enters the figures.
  driver->choiceForFoundUpdate = [](const trevix::UpdateItem&, trevix::UpdateStage) {
    return std::optional<trevix::UpdateChoice>(trevix::UpdateChoice::install);
  };
  driver->choiceForReadyUpdate = [] {
    return std::optional<trevix::UpdateChoice>(trevix::UpdateChoice::install);
  };
  const Steady::time_point start = Steady::now();
  driver->onPhase = [start](const std::string& phase, const std::optional<std::string>& failure) {
    std::printf("  %-15s at %7.3f s%s%s\n", phase.c_str(), secondsSince(start), failure ? ": " : "",
                failure ? failure->c_str() : "");
  };
  bool relaunched = false;
  trevix::SignedFeedUpdateEngine engine(
      {.clock = &clock,
       .feedUrl = server.address() + "/appcast.xml",
       .publicKey = trevix::ed25519PublicKey(key),
       .currentBuild = 120,
       .installRoot = root,
       .relaunch = [&relaunched](std::filesystem::path) { relaunched = true; }},
      driver, [] { return std::set<std::string>{}; });
  engine.start();
  std::printf("update of a %zu MB release on loopback:\n", megabytes);
  engine.checkForUpdates();
  // The session also ends when it fails. Success is therefore read from the relaunch callback,
  // which only sets the flag and starts nothing.
  spinUntil([&] { return !engine.sessionInProgress(); });
  std::printf("  installed and made current: %s, in %.3f s\n", relaunched ? "yes" : "no",
              secondsSince(start));
  driver->detach();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::size_t megabytes = 60;
  // The bound leaves room for a value, so a trailing "--megabytes" is ignored and 60 stays. If the
  // option is repeated, the last one counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--megabytes") megabytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::printf("quit, the library answering at once: %.3f s (goal 1 s)\n", quitSeconds(true));
  std::printf("quit, the library never answering: %.3f s (goal 13 s)\n", quitSeconds(false));
  updateSession(megabytes);
  return 0;
}
