// The usage feature, timed:
//  - 10,000 token-usage events over 50 agent threads through the usage meter (turn starts, token
//    updates and completions, records built and published to a backend that answers at once);
//  - the usage button's rebuild after a change of its sources (the meter's memoised overview, the
//    capacities of two backends, their texts);
//  - the weekly usage dialog opened until the first frame that shows the week's data, read from
//    the embedded backend by a new meter;
//  - the global settings sheet's agent section of a new opening until the first frame that shows
//    both backends' rows, their statuses taken from the availability provider's cache;
//  - one frame of the performance control with fast mode on (the track's bolts, sparks and glows
//    and the fast mode button's halo) painted on the GUI thread at scale 1 and 2;
//  - the composer's settings sheet of a new opening until its first frame with the control.
// A timed program on the offscreen platform unless another is set.
//
//   trevix_usage_bench [--rounds N]     (default: 7 rounds)

#include "bench_quick.h"
#include "bench_support.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_gateway.h"
#include "agents/usage/usage_provider_impl.h"
#include "agents/usage/usage_time.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "preferences/ai_mode/performance_control_style.h"
#include "preferences/ai_mode/performance_energy.h"
#include "preferences/views/agent_preferences_view.h"
#include "preferences/views/composer_settings_sheet_view.h"
#include "preferences/views/performance_track_item.h"
#include "preferences/views/usage_modal_view.h"
#include "preferences/views/usage_scope.h"
#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/preferences/preferences_provider_impl.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Runs six independent measurements in a fixed order, each printing a median beside its goal. Each
// one builds its own collaborators, repeats a measured step and collects the times in a vector.
// The three that open a view share one pattern: publish the view object to QML, create the root
// item in a window that is already shown, wait for a frame in which a predicate holds, then delete
// the root item before the view object it reads. The plugin imports make the statically linked QML
// modules available to the inline documents.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)

namespace trevix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The meter's backend: writes answer at once; weeks come from the embedded backend when given.
class BenchUsageGateway final : public UsageGateway {
 public:
  // Only the dialog benchmark passes periods, and observeWeek relies on them; without them
  // cachedWeek answers that nothing is cached.
  explicit BenchUsageGateway(std::shared_ptr<RivuUsagePeriodGatewayImpl> periods = nullptr)
      : m_periods(std::move(periods)) {}
  QCoro::Task<void> upsertUsageRecord(RivuUsageRecord) override {
    ++writes;
    co_return;
  }
  QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot) override { co_return; }
  // Nothing is ever added to this controller, so rate limit snapshots put no load on the meter
  // during a measurement.
  Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() override {
    return m_rateLimits.stream();
  }
  Stream<Week> observeWeek(LocalDateTime date) override { return m_periods->observeWeek(date); }
  Week cachedWeek(LocalDateTime date) override {
    return m_periods ? m_periods->cachedWeek(date) : std::nullopt;
  }
  int writes = 0;

 private:
  std::shared_ptr<RivuUsagePeriodGatewayImpl> m_periods;
  StreamController<std::vector<RivuUsageRateLimitSnapshot>> m_rateLimits{StreamKind::Broadcast};
};

AgentEvent benchEvent(const char* method, Value params) {
  return AgentEvent{method, std::move(params)};
}

// ---- 10,000 events over 50 threads

void benchEvents(int rounds) {
  // 50 threads of 200 steps make the 10,000 events. At ten steps a turn, each thread runs 20
  // turns.
  constexpr int kThreads = 50;
  constexpr int kEventsPerThread = 200;
  SystemClock clock;
  std::vector<double> rates;
  for (int round = 0; round < rounds; ++round) {
    const auto gateway = std::make_shared<BenchUsageGateway>();
    // The attribution callback ignores the thread id, so all threads share one project, role and
    // backend.
    const auto meter = UsageProviderImpl::create(
        {.gateway = gateway, .clock = &clock}, [](std::string) {
          return UsageAttribution{.projectId = "p", .role = "worker", .backend = "codex"};
        });
    // Each turn: its start, eight token updates and its completion; threads interleaved.
    std::vector<AgentEvent> events;
    // Steps are the outer loop, so neighbouring events belong to different threads: turn 0 has
    // started on all 50 threads before the first token update arrives, and the meter has to keep
    // 50 turns open at once.
    for (int step = 0; step < kEventsPerThread; ++step) {
      for (int thread = 0; thread < kThreads; ++thread) {
        const std::string threadId = "thread-" + std::to_string(thread);
        // Step 37 belongs to turn-3 in phase 7, a token update of 700 input, 70 output and 770
        // total tokens. Turn ids repeat across threads, so a turn is identified only by its thread
        // id and turn id together.
        const std::string turnId = "turn-" + std::to_string(step / 10);
        const int phase = step % 10;
        if (phase == 0) {
          events.push_back(benchEvent(agent_event::kTurnStarted,
                                      {{"threadId", threadId}, {"turn", {{"id", turnId}}}}));
        } else if (phase == 9) {
          events.push_back(benchEvent(agent_event::kTurnCompleted,
                                      {{"threadId", threadId}, {"turn", {{"id", turnId}}}}));
        } else {
          events.push_back(benchEvent(
              agent_event::kTokenUsageUpdated,
              {{"threadId", threadId},
               {"turnId", turnId},
               {"tokenUsage", {{"last", {{"inputTokens", 100 * phase}, {"outputTokens", 10 * phase},
                                         {"totalTokens", 110 * phase}}}}}}));
        }
      }
    }
    // The clock starts after the events are built, so making their values is not counted.
    const auto start = SteadyClock::now();
    // Each event is awaited before the next is sent, so this is a sequential rate that includes
    // the cost of waiting on each task.
    for (const AgentEvent& event : events) bench::awaitTask(meter->processCodexEvent(event));
    const double elapsed = bench::millisecondsSince(start);
    // Milliseconds become seconds first: 10,000 events in 400 ms are 25,000 events a second.
    rates.push_back(static_cast<double>(events.size()) / (elapsed / 1000.0));
    meter->dispose();
    bench::settle();
  }
  std::printf("%d events over %d threads:           median %.0f events/s (goal 20000)\n",
              kThreads * kEventsPerThread, kThreads, bench::median(rates));
}

// ---- The usage button's rebuild

void benchButtonRebuild(int rounds) {
  SystemClock clock;
  const auto gateway = std::make_shared<BenchUsageGateway>();
  const auto meter = UsageProviderImpl::create({.gateway = gateway, .clock = &clock},
                                               [](std::string) { return UsageAttribution::unknown(); });
  const auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  agents->meter = meter;
  agents->availableHosts = std::vector<RivuHostIdentity>{RivuHostIdentity{.id = "mac-1"}};
  agents->statuses =
      std::vector{AgentBackendStatus::ready("codex"), AgentBackendStatus::ready("claude")};
  // The two backends differ in shape: codex has two windows and no account count, claude has one
  // window and a count of 2. Both shapes are therefore present in each rebuild.
  agents->usage["codex"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"weekly", 62, false, "2030-01-01T00:00:00Z"},
                  AgentBackendUsageWindow{"five_hour", 80, false, "2029-12-31T20:00:00Z"}},
      .accountCount = std::nullopt};
  agents->usage["claude"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"five_hour", 40, false, "2029-12-31T21:00:00Z"}},
      .accountCount = 2};
  // The loop never calls the scope itself. What is measured of it is the work that a notification
  // from the agents provider sets off, so it must stay alive until the loop has ended.
  UsageScope scope({.agents = agents, .capacitySource = nullptr, .clock = &clock});
  // One rebuild is too short to time alone against a goal of 0.1 ms, so 2,000 are timed together
  // and the time is divided: a round of 100 ms means 0.05 ms each.
  constexpr int kRebuilds = 2000;
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    for (int i = 0; i < kRebuilds; ++i) {
      // The meter's overview is a memo lookup while nothing it is made from changed.
      (void)meter->overview();
      // Nothing in the statuses or windows has changed since the last pass; the time is that of
      // reacting to the notification itself.
      agents->notifyListeners();
    }
    times.push_back(bench::millisecondsSince(start) / kRebuilds);
  }
  std::printf("usage button rebuild (two backends):    median %.4f ms (goal 0.1 ms)\n",
              bench::median(times));
  meter->dispose();
}

// The design system's services with the application's texts, animations off, no portal.
void installAppServices(QQmlEngine& engine) {
  bench::installQuickServices(engine, nullptr, std::make_shared<AppStringResolver>());
}

// Called once per benchmark before its rounds, which keeps the cost of showing the window out of
// the measured times. The rounds then reuse the same window.
void showWindow(QQuickWindow& window, int width, int height) {
  window.resize(width, height);
  window.show();
  bench::settle();
}

// ---- The weekly usage dialog's first frame with the week

void benchDialogFirstFrame(int rounds) {
  SystemClock clock;
  const std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  const std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  // Signs in as the account whose documents are seeded below. The id here and the one in the
  // account path have to be changed together.
  QCoro::waitFor(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken("bench")));
  // The seeded week is derived from the current time, so that a dialog opened now finds it. The
  // date string made from it names the week's document and also fills its startDate.
  const Instant weekStart = UsageAggregation::weekStart(clock.now());
  const std::string monday = UsageTime::calendarDate(weekStart);
  Value days = Value::object();
  for (int offset = 0; offset < 7; ++offset) {
    // Each key is taken at midday: offset 2 is 60 hours after the week's start, noon of the third
    // day. The twelve hours on either side keep a clock change of an hour from moving a key to a
    // neighbouring day.
    days[UsageTime::calendarDate(UsageAggregation::weeksAfter(weekStart, 0) +
                                 std::chrono::hours(24 * offset + 12))] =
        Value{{"totals", {{"tokens", 10'000 * (offset + 1)}, {"workingMillis", 60'000}}},
              {"byBackend", {{"codex", {{"tokens", 10'000 * (offset + 1)}}}}}};
  }
  const std::string account = "ostrel/v2/accounts/bench";
  // Seeds through the server's document store directly, not through the signed-in client.
  // Overwrite replaces a document as a whole, so each write has to carry all of its fields.
  const auto write = [&server](const std::string& path, const Value& data) {
    server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                      DocumentReference(path),
                                                      SetMode::Overwrite,
                                                      documentDataFromValue(data),
                                                      {}}},
                                       {});
  };
  write(account, Value{{"usageSummaryVersion", 1},
                       {"usageSummaryReady", true},
                       {"usageReportingTimeZone", "UTC"}});
  // The totals agree with the seven days above: 10,000 times the sum of 1 to 7 is 280,000 tokens,
  // and seven times 60,000 is 420,000 milliseconds. The predicate below waits for the text of
  // these 280,000 tokens, so a change here needs a change there.
  write(account + "/usagePeriods/week_" + monday,
        Value{{"version", 1},
              {"period", "week"},
              {"startDate", monday},
              {"timeZone", "UTC"},
              {"totals", {{"tokens", 280'000}, {"workingMillis", 420'000}, {"messages", 9}}},
              {"byBackend", Value::object()},
              {"days", days}});
  // The callback drops what it is given, so telemetry prints nothing between the results.
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});

  // Engine and window outlive the rounds. QML types loaded in the first round can be reused by
  // later ones, so the median describes mostly warm openings.
  QQmlEngine engine;
  installAppServices(engine);
  QQuickWindow window;
  showWindow(window, 480, 900);

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    // A new meter each time: the week is read from the backend, not from a cache of the meter.
    const auto gateway =
        std::make_shared<BenchUsageGateway>(RivuUsagePeriodGatewayImpl::create(*backend, telemetry, clock));
    const auto meter = UsageProviderImpl::create(
        {.gateway = gateway, .clock = &clock}, [](std::string) { return UsageAttribution::unknown(); });
    // Gateway and meter are made before the clock starts; the view object, the QML document and
    // the read of the week fall inside it.
    const auto start = SteadyClock::now();
    auto* modal = new UsageModalView({.usage = meter, .clock = &clock});
    // Must be set before the component is created, because the bindings on benchModal are
    // evaluated during creation. The context does not take ownership, so the loop deletes the view
    // object itself.
    engine.rootContext()->setContextProperty(QStringLiteral("benchModal"), modal);
    QQmlComponent component(&engine);
    // The document is compiled from memory. Its URL names no real file; it serves as the base for
    // relative names and appears in error messages.
    component.setData(QByteArrayLiteral(R"(
      import QtQuick
      import Quilm
      import TrevixPreferences
      AppTheme {
        StringResolverScope { anchors.fill: parent; UsageModalSheet { anchors.fill: parent; modal: benchModal } }
      })"),
                      QUrl(QStringLiteral("qrc:/bench/Dialog.qml")));
    // The caller owns what create returns. The cast gives null when creation failed and also when
    // the root is not an item.
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) throw std::runtime_error(component.errorString().toStdString());
    // This sets only the visual parent, which puts the item into the window's scene but does not
    // make the window its owner; hence the explicit delete below.
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(480, 900));
    // Each step of this lookup yields an empty value when its key or index is absent, so before
    // the week has arrived the comparison is just false. The text must match the seeded total
    // exactly.
    const auto shows = [modal] {
      return modal->content().value(QStringLiteral("tabs")).toList().value(0).toMap().value(
                 QStringLiteral("value")) == QStringLiteral("280.0K");
    };
    bool drawn = false;
    // The predicate is asked when a frame has been swapped, not when data arrives, so the measured
    // time includes drawing. Once true, the flag stays true.
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &window,
                                             [&drawn, &shows] { drawn = drawn || shows(); });
    QDeadlineTimer deadline(std::chrono::seconds(30));
    QEventLoop loop;
    // A scene in which nothing changes draws no frames, so each pass requests one. The limit of 5
    // ms brings control back to check the flag and the deadline.
    while (!drawn && !deadline.hasExpired()) {
      window.update();
      loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    times.push_back(bench::millisecondsSince(start));
    QObject::disconnect(connection);
    // A round that ran into the deadline is an error and not a slow sample: the exception leaves
    // before a median is printed.
    if (!drawn) throw std::runtime_error("the dialog never showed its week");
    // The items go first because their bindings read the view object. The view is then closed and
    // deleted before the meter it was given is disposed.
    delete root;
    modal->close();
    delete modal;
    meter->dispose();
    bench::settle();
  }
  std::printf("weekly dialog to its week drawn:        median %.2f ms (goal 150 ms)\n",
              bench::median(times));
}

// ---- The agent section of a new opening of the global settings sheet

void benchAgentSectionFirstFrame(int rounds) {
  SystemClock clock;
  const auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  agents->worksLocally = true;
  agents->manageable = {"codex", "claude"};
  // One backend is ready and the other unavailable, and only codex has usage. The predicate below
  // still expects a row for each of them.
  agents->statuses =
      std::vector{AgentBackendStatus::ready("codex"), AgentBackendStatus::unavailable("claude")};
  agents->usage["codex"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"weekly", 62, false, "2030-01-01T00:00:00Z"},
                  AgentBackendUsageWindow{"five_hour", 80, false, "2029-12-31T20:00:00Z"}},
      .accountCount = std::nullopt};
  const auto preferences = PreferencesProviderImpl::create(nullptr, clock, false);

  QQmlEngine engine;
  installAppServices(engine);
  QQuickWindow window;
  showWindow(window, 460, 760);

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    // As the composition makes it for each opening: a new adapter and provider.
    auto* section = new AgentPreferencesView(
        {.agents = agents, .adapter = std::make_shared<AgentPreferencesAdapter>(preferences)});
    engine.rootContext()->setContextProperty(QStringLiteral("benchSection"), section);
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral(R"(
      import QtQuick
      import Quilm
      import TrevixPreferences
      AppTheme {
        StringResolverScope {
          anchors.fill: parent
          AgentPreferencesSection {
            x: 20; y: 16; width: parent.width - 40
            section: benchSection
            showsBackends: true
          }
        }
      })"),
                      QUrl(QStringLiteral("qrc:/bench/AgentSection.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) throw std::runtime_error(component.errorString().toStdString());
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(460, 760));
    // Counts rows in the drawn item tree by the prefix of their object names, instead of asking
    // the view object. A row that exists but is hidden or has no width yet does not count, so the
    // clock runs until layout has reached both.
    const auto shows = [root] {
      int rows = 0;
      // A std::function gives the lambda a name by which it can call itself for the child items;
      // it captures itself by reference and is used only within this call.
      const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        if (item->objectName().startsWith(QLatin1String("trevix-code-agent-backend-row-")) &&
            item->isVisible() && item->width() > 0)
          ++rows;
        for (QQuickItem* child : item->childItems()) visit(child);
      };
      visit(root);
      // Exactly two, one for codex and one for claude. If a further backend in the setup gets a
      // row, this number has to follow, or the wait ends in its timeout.
      return rows == 2;
    };
    if (!bench::waitForFrame(window, shows, std::chrono::seconds(30)))
      throw std::runtime_error("the agent section never showed its rows");
    times.push_back(bench::millisecondsSince(start));
    delete root;
    section->close();
    delete section;
    bench::settle();
  }
  std::printf("agent section to its rows drawn:        median %.2f ms (goal 150 ms)\n",
              bench::median(times));
  // Each round's adapter is built on this one provider, so it is disposed only after the last
  // round.
  preferences->dispose();
}

// ---- One frame of the performance control with fast mode on

double percentileOf(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  // Rounds down to an existing sample without interpolating: with 630 values and a fraction of
  // 0.95, 597.55 becomes index 597. The fraction must lie between 0 and 1. The vector is a copy,
  // so sorting leaves the caller's order alone.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// Calls the items' paint methods directly on images, with no window, QML engine or scene graph, so
// the times cover the drawing alone and not the upload or display of a frame.
void benchPerformanceFrame(int rounds) {
  const double width = 400;
  const double room = PerformanceTrackLayout::kGlowRoom;
  const double fastSide = 3 * PerformanceControlStyle::kFastModeButtonSize;
  for (const double scale : {1.0, 2.0}) {
    PerformanceTrackItem track;
    // The glow room is added on both sides in each direction, so the painted area is larger than
    // the control itself.
    track.setSize(QSizeF(width + 2 * room, PerformanceControlStyle::kControlHeight + 2 * room));
    // Properties are set by name. A misspelt name would not stop the program: QObject would add a
    // dynamic property and the track would keep its default.
    track.setProperty("count", 5);
    track.setProperty("centreIndex", 2);
    track.setProperty("position", 4.0);
    track.setProperty("energy", 1.0);
    track.setProperty("fast", true);
    track.setProperty("trackColor", QColor(0xFFEFEFF4));
    track.setProperty("outlineColor", QColor(0x1F000000));
    track.setProperty("markFill", QColor(0xFFFFFFFF));
    track.setProperty("markRing", QColor(0x33000000));
    FastModeEnergyItem halo;
    halo.setSize(QSizeF(fastSide, fastSide));
    // The images are sized in device pixels while the items paint in logical units, which the
    // painter's scale converts. Scale 2 therefore fills four times as many pixels as scale 1.
    // Premultiplied ARGB is a format that Qt's raster painter handles efficiently.
    QImage trackImage((track.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    QImage haloImage((halo.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    // A second and a half of frames per round, the energy drifting as it does on screen.
    const int frames = 90 * rounds;
    for (int frame = 0; frame < frames; ++frame) {
      // Drift grows by 1 every 60 frames without wrapping, while the halo's value returns to 0
      // every 144 frames: frame 180 gives a drift of 3 and a value of 0.25. Both change on each
      // frame, so successive samples paint different states.
      track.setProperty("drift", frame / 60.0);
      halo.setProperty("value", std::fmod(frame / 144.0, 1.0));
      // Clearing keeps the translucent glows of earlier frames from building up in the image. It
      // is done before the clock starts and is not counted.
      trackImage.fill(Qt::transparent);
      haloImage.fill(Qt::transparent);
      const auto start = SteadyClock::now();
      {
        // The block ends the painter before the clock is read, so finishing the drawing counts.
        // Track and halo together make one sample.
        QPainter painter(&trackImage);
        painter.scale(scale, scale);
        track.paint(&painter);
      }
      {
        QPainter painter(&haloImage);
        painter.scale(scale, scale);
        halo.paint(&painter);
      }
      times.push_back(bench::millisecondsSince(start));
    }
    std::printf("performance control frame, fast mode, scale %.0f: median %.3f ms, 95th percentile "
                "%.3f ms (goal 4 ms)\n",
                scale, bench::median(times), percentileOf(times, 0.95));
  }
}

// ---- The composer's settings sheet of a new opening to its first frame

void benchSettingsSheetFirstFrame(int rounds) {
  const auto agents = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  agents->worksLocally = true;
  agents->statuses =
      std::vector{AgentBackendStatus::ready("codex"), AgentBackendStatus::ready("claude")};

  QQmlEngine engine;
  installAppServices(engine);
  QQuickWindow window;
  showWindow(window, 460, 760);

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    // As the chat page makes it for each opening.
    auto provider = std::make_shared<AiModeProviderImpl>(
        AiModeProviderImpl::Inputs{.presetIndex = 2, .fast = true, .backend = "codex"});
    // The provider is moved into the sheet, so each round starts from the same preset and fast
    // mode. The agents provider is shared by all rounds.
    auto* sheet = new ComposerSettingsSheetView(std::move(provider), agents,
                                                {.showsBackendChoice = true});
    engine.rootContext()->setContextProperty(QStringLiteral("benchSheet"), sheet);
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral(R"(
      import QtQuick
      import Quilm
      import TrevixPreferences
      AppTheme {
        StringResolverScope { anchors.fill: parent; ComposerSettingsSheet { anchors.fill: parent; sheet: benchSheet } }
      })"),
                      QUrl(QStringLiteral("qrc:/bench/ComposerSettings.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) throw std::runtime_error(component.errorString().toStdString());
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(460, 760));
    // The search goes by object name through the QObject children. It gives null while no such
    // object exists, which counts as not yet shown; a track without width does not count either.
    const auto shows = [root] {
      const auto* track =
          root->findChild<QQuickItem*>(QStringLiteral("trevix-code-performance-track"));
      return track && track->isVisible() && track->width() > 0;
    };
    if (!bench::waitForFrame(window, shows, std::chrono::seconds(30)))
      throw std::runtime_error("the settings sheet never showed its control");
    times.push_back(bench::millisecondsSince(start));
    // The provider went into the sheet, so deleting these two is all the teardown a round needs.
    delete root;
    delete sheet;
    bench::settle();
  }
  std::printf("composer settings sheet to its first frame: median %.2f ms (goal 150 ms)\n",
              bench::median(times));
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // Has to happen before the application object exists, because Qt chooses its platform plugin
  // when that is constructed. A variable that is set but empty counts as unset; any other value is
  // kept, so the program can be run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return trevix::bench::benchMain<QGuiApplication>(argc, argv, "trevix_usage_bench", {},
                                                   [](auto settings) {
    // The functions run one after another on the same thread. An exception from one of them leaves
    // this callback, so the measurements after it do not run, while results already printed
    // remain.
    trevix::benchEvents(settings.rounds);
    trevix::benchButtonRebuild(settings.rounds);
    trevix::benchDialogFirstFrame(settings.rounds);
    trevix::benchAgentSectionFirstFrame(settings.rounds);
    trevix::benchPerformanceFrame(settings.rounds);
    trevix::benchSettingsSheetFirstFrame(settings.rounds);
    return 0;
  });
}
