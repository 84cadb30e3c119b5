/*
 * Gives the view tests one shared state and a few ways to open a view on it. A test first changes
 * the agents recorder or the gateway's stored settings, then calls an opening method, which builds
 * the view object, hands it to QML as a context property and loads the QML text. From there the
 * test acts through mouse events or the view object and moves the manual clock itself, since
 * nothing due later happens until it is advanced. Results are read from the items on screen and
 * from the logs of the gateway, the recorder and the composer's callbacks. The two sheet fixtures
 * build on the base fixture and keep its defaults and its teardown.
 */
#pragma once

// The agent preferences views in a window on a ManualClock: the settings sheet's agent section of
// one opening (an AgentPreferencesView over a scripted availability provider and the shell's real
// preferences provider, whose backend answers every write at once), the composer's AI mode sheet
// over recording callbacks, the ticket work profile sheet as its row opens it, and the small views
// shown from QML text with the agent preferences'
// rules.

#include "agents/support/recording_agent_availability_provider.h"
#include "base/error.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "preferences/backends/agent_preferences_provider_impl.h"
#include "preferences/views/agent_preferences_view.h"
#include "preferences/views/composer_settings_sheet_view.h"
#include "preferences/views/ticket_work_profile_sheet_view.h"
#include "quilm/engine/quilm_services.h"
#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/preferences/preferences_gateway.h"
#include "shell/preferences/preferences_provider_impl.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

using namespace std::chrono_literals;

// The account's settings as the backend keeps them: a write is applied and answered at once.
class EchoingSettingsGateway final : public PreferencesGateway {
 public:
  // The stream emits when a test calls deliver, not after a write: the writer learns the new
  // settings from the returned value alone.
  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override { return m_stream.stream(); }
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) override {
    // Logged before it is applied, so updates has what was asked for, in call order, whatever
    // becomes of it.
    updates.push_back(update);
    // The conditions ask whether the update carries the field, not whether it is true: a carried
    // false turns the backend off, and an absent field leaves the stored one alone.
    if (update.codexBackendEnabled) stored.codexBackendEnabled = update.codexBackendEnabled;
    if (update.claudeBackendEnabled) stored.claudeBackendEnabled = update.claudeBackendEnabled;
    // Clearing is tested first and wins when an update also carries a percentage.
    if (update.clearAgentBackendReservePercent) {
      stored.agentBackendReservePercent.reset();
    } else if (update.agentBackendReservePercent) {
      stored.agentBackendReservePercent = update.agentBackendReservePercent;
    }
    co_return stored;
  }
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend,
      std::string tier) override {
    // One line per call, such as "codex/complex=gpt-5.6-terra/xhigh", or "codex/complex=default"
    // when no assignment is given. It is written before the refusal below, so a refused write is
    // in the log too.
    tierWrites.push_back(backend + "/" + tier + "=" +
                         (assignment ? assignment->model + "/" + assignment->reasoning
                                     : std::string("default")));
    // Thrown inside the coroutine, so the caller meets the error when it awaits the task; stored
    // keeps its old profile.
    if (refusesTierWrites) throw Error("unavailable", "The backend is offline.");
    stored.ticketWorkProfile = stored.ticketWorkProfile.withAssignment(assignment, backend, tier);
    co_return stored;
  }
  // The stored settings arrive as the account's settings stream delivers them.
  void deliver() { m_stream.add(stored); }
  RivuWorkspaceSettings stored;
  std::vector<RivuWorkspaceSettingsUpdate> updates;
  std::vector<std::string> tierWrites;
  bool refusesTierWrites = false;

 private:
  StreamController<RivuWorkspaceSettings> m_stream;
};

class AgentPreferencesViewTest : public QuickFixture {
 protected:
  AgentPreferencesViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  // The order matters: the view closes while its provider's sources still work, then the
  // preferences stop, and the last flush runs what both have posted while the members are still
  // alive.
  ~AgentPreferencesViewTest() override {
    if (section) section->close();
    preferences->dispose();
    flushEvents();
  }

  // These are defaults. gtest runs SetUp before the test body, so a test overrides them by
  // assigning again before it opens a view.
  void SetUp() override {
    services->setAnimationsDisabled(true);
    agents->worksLocally = true;
    agents->manageable = {"codex", "claude"};
    agents->statuses =
        std::vector{AgentBackendStatus::ready("codex"), AgentBackendStatus::ready("claude")};
    gateway->stored.updatedAtIso8601 = clock.now().toIso8601();
  }

  // One opening's section in the sheet's place, with a host settings stand-in above it.
  QQuickItem* showSection(bool showsBackends = true, bool dark = false, int width = 420,
                          int height = 760, bool exposed = false) {
    // Delivered and flushed before the view exists, so that its first state is built on what the
    // test has stored.
    gateway->deliver();
    flushEvents();
    section = new AgentPreferencesView({.agents = agents, .adapter = adapter}, engine.get());
    // Has to be set before the QML is loaded, whose binding to testSection is evaluated during
    // loading.
    engine->rootContext()->setContextProperty(QStringLiteral("testSection"), section);
    const QString qml = QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.surface }
        StringResolverScope {
          anchors.fill: parent
          AgentPreferencesSection {
            x: 16; y: 16
            width: parent.width - 32
            section: testSection
            showsBackends: %2
            hostSettings: Component {
              Rectangle { objectName: "host-settings"; height: 40; color: "transparent" }
            }
          }
        }
      })")
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                 showsBackends ? QStringLiteral("true") : QStringLiteral("false"));
    QQuickItem* root = exposed ? showExposed(qml, width, height) : show(qml, width, height);
    settle();
    return root;
  }
  // Valid only once showSection or openProfile has set section.
  AgentPreferencesProviderImpl& provider() const { return *section->provider(); }
  // The first flush handles what is pending and may start timers, the 50 ms let short ones fire,
  // and the second flush handles what those have posted. One flush alone would leave the later
  // effects unseen.
  void settle() {
    flushEvents();
    advance(50ms);
    flushEvents();
  }
  QQuickItem* item(const QString& name) { return namedItem(name); }
  bool shows(const QString& name) { return showsNamed(name); }
  // The text of the item named `part` under the item named `name`.
  QString textUnder(const QString& name, const QString& part) {
    // The search starts at the named item because part names repeat from row to row. A missing
    // item or part gives an empty string, so a comparison with a real text fails instead of
    // crashing.
    QQuickItem* found = namedItem(name);
    QObject* text = found ? findNamed(found, part) : nullptr;
    return text ? text->property("text").toString() : QString();
  }
  bool showsUnder(const QString& name, const QString& part) {
    QQuickItem* found = namedItem(name);
    // A part that is missing or is no visual item counts as not shown. isVisible also takes hidden
    // ancestors into account.
    auto* shown = found ? qobject_cast<QQuickItem*>(findNamed(found, part)) : nullptr;
    return shown && shown->isVisible();
  }
  void click(const QString& name) {
    clickNamed(name);
    settle();
  }

  std::shared_ptr<RecordingAgentAvailabilityProvider> agents =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::shared_ptr<EchoingSettingsGateway> gateway = std::make_shared<EchoingSettingsGateway>();
  // Members are initialized in the order they are declared: the gateway has to stand above the
  // preferences built on it, and those above the adapter.
  std::shared_ptr<PreferencesProviderImpl> preferences =
      PreferencesProviderImpl::create(gateway, clock, true);
  std::shared_ptr<AgentPreferencesAdapter> adapter =
      std::make_shared<AgentPreferencesAdapter>(preferences);
  // The section opened last, null before that. Code that opens a second one closes the first
  // itself, as the destructor knows only this pointer.
  AgentPreferencesView* section = nullptr;
};

// The composer's AI mode sheet as the chat opens it: a modal sheet over the page.
class ComposerSettingsSheetTest : public AgentPreferencesViewTest {
 protected:
  // Stops run from 0, the fastest, to 4; the default 2 is the centre. The callbacks only write to
  // calls, for example "model(best,standard,max)", so a test can check both what was applied and
  // when.
  QQuickItem* openSheet(int presetIndex = 2, bool dark = false, bool exposed = false) {
    auto provider = std::make_shared<AiModeProviderImpl>(AiModeProviderImpl::Inputs{
        .presetIndex = presetIndex,
        .backend = "codex",
        .onModel =
            [this](std::string model, bool fast, std::string reasoning) {
              calls.push_back("model(" + model + "," + (fast ? "fast" : "standard") + "," +
                              reasoning + ")");
            },
        .onFast = [this](bool on) { calls.push_back(on ? "fast(on)" : "fast(off)"); },
        .onBackend = [this](std::string backend) { calls.push_back("backend(" + backend + ")"); }});
    sheet = new ComposerSettingsSheetView(
        provider, agents, {.conversation = RivuConversation{.id = "c1"}, .showsBackendChoice = true},
        engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testSheet"), sheet);
    const QString qml = QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixPreferences
      AppTheme {
        palette: Quilm.%1Palette
        StringResolverScope {
          anchors.fill: parent
          C.StackView {
            anchors.fill: parent
            initialItem: Item {
              id: host
              objectName: "host"
              function openSheet() {
                return ModalSheet.open(host, sheetComponent,
                                       { useRootNavigator: true, barrierColor: "#99000000",
                                         maximumHeightFraction: 0.72,
                                         properties: { sheet: testSheet } }, function() {})
              }
              Component { id: sheetComponent; ComposerSettingsSheet {} }
            }
          }
        }
      })")
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QQuickItem* root = exposed ? showExposed(qml, 420, 640) : show(qml, 420, 800);
    // The sheet is opened by a QML function of the host item, which C++ can reach only by name.
    // The 500 ms after it give the opening its time before settle.
    QMetaObject::invokeMethod(findNamed(root, QStringLiteral("host")), "openSheet");
    advance(500ms);
    settle();
    return root;
  }
  // The centre of stop `index` of the control's input, in the window.
  QPoint stopPoint(int index) {
    QQuickItem* input = item(QStringLiteral("trevix-code-performance-control-input"));
    // Five stops lie a quarter of the width apart. With a width of 200, stop 2 is at 100, while
    // stops 0 and 4 would fall on the edges and are clamped to 1 and 199 to stay inside the input.
    const double x = input->width() * index / 4.0;
    return input->mapToScene(QPointF(std::clamp(x, 1.0, input->width() - 1), input->height() / 2))
        .toPoint();
  }

  ComposerSettingsSheetView* sheet = nullptr;
  std::vector<std::string> calls;
};

// The ticket work profile sheet as the global settings' row opens it, over the section's provider.
class TicketWorkProfileSheetTest : public AgentPreferencesViewTest {
 protected:
  QQuickItem* openProfile(bool exposed = false) {
    gateway->deliver();
    flushEvents();
    section = new AgentPreferencesView({.agents = agents, .adapter = adapter}, engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testSection"), section);
    const QString qml = QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixPreferences
      AppTheme {
        palette: Quilm.lightPalette
        StringResolverScope {
          anchors.fill: parent
          C.StackView {
            anchors.fill: parent
            initialItem: Item {
              TicketWorkProfileRow { width: parent.width; section: testSection }
            }
          }
        }
      })");
    QQuickItem* root = exposed ? showExposed(qml, 420, 900) : show(qml, 420, 1600);
    settle();
    click(QStringLiteral("trevix-code-global-settings-ticket-work"));
    advance(500ms);
    settle();
    // The row creates the sheet's view object itself, so it is fetched back from the QML item. The
    // cast gives null for any other type, hence the check of sheet at the start of the tests.
    sheet = qobject_cast<TicketWorkProfileSheetView*>(
        item(QStringLiteral("trevix-code-ticket-work-profile-sheet"))->property("sheet").value<QObject*>());
    return root;
  }
  // Returns the card's whole summary, good for comparing before and after. Needs an open sheet and
  // an index within the stops; 0 is the fastest.
  QString stopReasoning(int index) const {
    return sheet->stopCards().at(index).toMap().value(QStringLiteral("summary")).toString();
  }

  TicketWorkProfileSheetView* sheet = nullptr;
};

}  // namespace trevix::test
