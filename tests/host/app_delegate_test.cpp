// The program's delegate on virtual time: the five services bound and shut down in their order,
// the main window's close, and the quit handshake with the library's handler on the engine's
// channel hub; and the ending of this process's direct children with real processes.

#include "app/app_delegate.h"
#include "app/native_services.h"
#include "support/engine_window_stand_in.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "platform/host/process_activity.h"
#include "platform/process/direct_children.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace trevix::test {
namespace app_delegate_test {

using ::testing::ElementsAre;
using Log = std::shared_ptr<std::vector<std::string>>;

// Each service writes what the delegate asked of it, with its name, to one log.
template <typename Interface>
class Recorded : public Interface {
 public:
  Recorded(std::string name, Log log) : m_name(std::move(name)), m_log(std::move(log)) {}
  void registerOn(const std::shared_ptr<ChannelHub>&) override { say("register"); }
  void shutdown() override { say("shutdown"); }

 protected:
  void say(const std::string& what) { m_log->push_back(what + " " + m_name); }

 private:
  std::string m_name;
  Log m_log;
};

class RecordedResident final : public Recorded<ResidentPreviewWindowService> {
 public:
  using Recorded::Recorded;
  void disposeAll(const std::string& reason) override { say("disposeAll(" + reason + ")"); }
};
class RecordedWeb final : public Recorded<WebPreviewWindowService> {
 public:
  using Recorded::Recorded;
  void closeAllRecords(const std::string& reason) override {
    say("closeAllRecords(" + reason + ")");
  }
};
class RecordedStartup final : public Recorded<PreviewStartupWindowService> {
 public:
  using Recorded::Recorded;
  void closeAll(const std::string& reason) override { say("closeAll(" + reason + ")"); }
};

class RecordedActivity final : public ProcessActivity {
 public:
  explicit RecordedActivity(Log log) : m_log(std::move(log)) {}
  void begin(std::string reason) override { m_log->push_back("begin activity: " + reason); }
  void end() override { m_log->push_back("end activity"); }

 private:
  Log m_log;
};

class AppDelegateTest : public ManualClockTest {
 protected:
  std::shared_ptr<AppDelegate> makeDelegate() {
    return AppDelegate::create(
        {.previewWindowService = std::make_shared<RecordedResident>("resident", log),
         .webPreviewWindowService = std::make_shared<RecordedWeb>("web", log),
         .previewStartupWindowService = std::make_shared<RecordedStartup>("startup", log),
         .updateService = std::make_shared<Recorded<NativeChannelService>>("updates", log),
         .hostKeychainService = std::make_shared<Recorded<NativeChannelService>>("keychain", log)},
        {.clock = &clock,
         .activity = std::make_shared<RecordedActivity>(log),
         .terminateChildProcesses = [this] { log->push_back("end children"); },
         .terminate = [this] { log->push_back("terminate"); }});
  }
  // The library's handler: its answer to "prepareForTermination" waits for `answer` when given.
  enum class Answer { value, error, notImplemented, held };
  void serve(Answer kind) {
    channels->setMethodHandler(
        AppDelegate::kHostLifecycleChannel,
        [this, kind](std::string method, Value) -> QCoro::Task<Value> {
          ++calls;
          if (method != AppDelegate::kPrepareForTermination || kind == Answer::notImplemented) {
            throw MethodNotImplemented();
          }
          if (kind == Answer::error) throw ChannelError("internal", "The agents would not stop.");
          if (kind == Answer::held) {
            Future<> opened = held.future();
            co_await opened;
          }
          co_return Value(true);
        });
  }
  std::shared_ptr<AppDelegate> attached() {
    auto delegate = makeDelegate();
    delegate->didFinishLaunching([this]() -> EngineWindow* { return &window; });
    log->clear();
    return delegate;
  }
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(log->begin(), log->end(), entry));
  }

  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  EngineWindowStandIn window{channels};
  Log log = std::make_shared<std::vector<std::string>>();
  Completer<> held;
  int calls = 0;
};

TEST_F(AppDelegateTest, LaunchingBeginsTheActivityAndRegistersTheServicesInTheirOrder) {
  const auto delegate = makeDelegate();
  delegate->didFinishLaunching([this]() -> EngineWindow* { return &window; });
  EXPECT_TRUE(delegate->servicesAttached());
  EXPECT_THAT(*log, ElementsAre("begin activity: Trevix Rivu is hosting active Codex work",
                                "register resident", "register web", "register startup",
                                "register updates", "register keychain"));
}

TEST_F(AppDelegateTest, AWindowMadeOnTheLaunchTurnIsFoundOnTheNextAndNoLaterOne) {
  for (const int madeAfter : {1, 2}) {
    SCOPED_TRACE(madeAfter);
    const auto delegate = makeDelegate();
    int lookups = 0;
    delegate->didFinishLaunching([this, &lookups, madeAfter]() -> EngineWindow* {
      return ++lookups > madeAfter ? &window : nullptr;
    });
    EXPECT_FALSE(delegate->servicesAttached());
    flushEvents();
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(delegate->servicesAttached(), madeAfter == 1);
    log->clear();
  }
}

TEST_F(AppDelegateTest, EveryAnswerOfTheLibraryEndsTheProgramOnceAndTheFallbackDoesNothing) {
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: no handler on the channel
    Duration after;
  };
  for (const Case& c : {Case{"answers at once", Answer::value, {}},
                        Case{"answers with an error", Answer::error, {}},
                        Case{"answers not implemented", Answer::notImplemented, {}},
                        Case{"serves nothing", std::nullopt, {}},
                        Case{"answers after 3 s", Answer::held, std::chrono::seconds(3)}}) {
    SCOPED_TRACE(c.name);
    channels->setMethodHandler(AppDelegate::kHostLifecycleChannel, nullptr);
    held = Completer<>();
    if (c.answer) serve(*c.answer);
    const auto delegate = attached();
    EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::later);
    EXPECT_TRUE(delegate->terminationReplyPending());
    flushEvents();
    if (c.answer == Answer::held) {
      EXPECT_EQ(count("terminate"), 0u);
      advance(c.after);
      held.complete();
      flushEvents();
    }
    EXPECT_THAT(*log, ElementsAre("shutdown startup", "shutdown web", "shutdown resident",
                                  "end children", "terminate"));
    EXPECT_TRUE(delegate->terminationReplySent());
    advance(AppDelegate::kTerminationFallback);
    flushEvents();
    EXPECT_EQ(count("terminate"), 1u);
  }
}

TEST_F(AppDelegateTest, ALibraryThatNeverAnswersGetsTwelveSecondsAndOneRequestOnly) {
  serve(Answer::held);
  const auto delegate = attached();
  EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::later);
  flushEvents();
  advance(std::chrono::milliseconds(11'999));
  flushEvents();
  // A second quit while waiting is told to wait again and sends nothing.
  EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::later);
  flushEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("terminate"), 0u);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(count("end children"), 1u);
  EXPECT_EQ(count("terminate"), 1u);
  held.complete();  // the late answer is ignored
  flushEvents();
  EXPECT_EQ(count("terminate"), 1u);
  // A quit after the final answer ends the children and answers at once.
  EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::now);
  EXPECT_EQ(calls, 1);
}

TEST_F(AppDelegateTest, AQuitBeforeTheServicesAreAttachedCallsNothingAndEndsAtOnce) {
  serve(Answer::value);
  const auto delegate = makeDelegate();
  EXPECT_EQ(delegate->requestQuit(), AppDelegate::TerminateReply::now);
  flushEvents();
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(*log, ElementsAre("shutdown startup", "shutdown web", "shutdown resident",
                                "end children", "terminate"));
  EXPECT_FALSE(delegate->terminationReplyPending());
}

TEST_F(AppDelegateTest, ClosingTheMainWindowClosesEveryPreviewWindowThenQuitsThroughTheHandshake) {
  serve(Answer::value);
  const auto delegate = attached();
  window.close();
  const std::string reason = AppDelegate::kPrimaryWindowClosing;
  EXPECT_THAT(
      *log, ElementsAre("disposeAll(" + reason + ") resident",
                        "closeAllRecords(" + reason + ") web", "closeAll(" + reason + ") startup"));
  flushEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("terminate"), 1u);
  // The toolkit's own last-window report then sends nothing more.
  delegate->lastWindowClosed();
  flushEvents();
  EXPECT_EQ(calls, 1);
  // The observer went with the quit request.
  log->clear();
  window.close();
  EXPECT_TRUE(log->empty());
}

TEST_F(AppDelegateTest, TeardownEndsTheChildrenAgainAndShutsTheServicesDownInItsOrder) {
  serve(Answer::value);
  const auto delegate = attached();
  delegate->requestQuit();
  flushEvents();
  log->clear();
  delegate->willTerminate();
  EXPECT_THAT(
      *log, ElementsAre("end children", "shutdown keychain", "shutdown updates", "shutdown startup",
                        "shutdown web", "shutdown resident", "end activity"));
  window.close();
  EXPECT_EQ(log->size(), 7u);
}

TEST(AppDelegateProcessTest, OnlyTheDirectChildrenOfThisProcessAreTerminated) {
  // A shell that starts a grandchild, says its id and waits for it.
  QProcess child;
  child.start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $!; wait")});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(child.waitForReadyRead(10'000));
  const pid_t grandchild = static_cast<pid_t>(child.readLine().trimmed().toLongLong());
  ASSERT_GT(grandchild, 0);
  const std::vector<pid_t> children = directChildProcesses(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<pid_t>(child.processId())),
            children.end());
  EXPECT_EQ(std::find(children.begin(), children.end(), grandchild), children.end());

  terminateDirectChildProcesses();
  ASSERT_TRUE(child.waitForFinished(10'000));
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was signalled too";
  ::kill(grandchild, SIGKILL);
}

TEST(AppDelegateProcessTest, AProcessThatCannotBeReadDuringTheScanIsSkipped) {
  // A table of our own: an entry whose stat cannot be read, as when its process ends between the
  // open and the read, must neither end the scan nor throw out of it.
  TempDir table;
  const auto entry = [&table](const std::string& pid, const std::string& stat) {
    std::filesystem::create_directories(table.path() / pid);
    writeFile(table.path() / pid / "stat", stat);
  };
  entry("41", "41 (sh) S 7 41 41 0");
  std::filesystem::create_directories(table.path() / "42" / "stat");  // reads fail: EISDIR
  entry("43", "43 (odd) name) S 7 43 43 0");
  entry("44", "44 (other) S 8 44 44 0");
  entry("self", "45 (self) S 7 45 45 0");
  std::vector<pid_t> children = directChildProcessesIn(table.path(), 7);
  std::sort(children.begin(), children.end());
  EXPECT_THAT(children, ElementsAre(41, 43));
}

}  // namespace app_delegate_test
}  // namespace trevix::test
