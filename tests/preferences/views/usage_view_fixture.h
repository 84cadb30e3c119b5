/*
 * Feeds scripted hosts, backends and weeks into a UsageScope and loads QML that reads it as the
 * context property "testScope". SetUp has to run before a scene is shown, because it creates the
 * scope and registers both context properties. After that a test changes the fakes or clicks, lets
 * settle() carry the change through the event queue and the clock, and reads the result from named
 * items. The scope, the meter and the test share one clock, so time moves only when a test
 * advances it.
 */
#pragma once

// The usage section of the left panel, its weekly usage dialog and the small usage views, shown
// in a window on a ManualClock over a scripted availability provider and a usage meter whose
// backend the test scripts. The dialog opens on the window's root navigator.

#include "agents/support/fake_usage_gateway.h"
#include "agents/support/recording_agent_availability_provider.h"
#include "agents/usage/usage_provider_impl.h"
#include "preferences/views/usage_scope.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlPropertyMap>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix::test {

using namespace std::chrono_literals;

class UsageViewTest : public QuickFixture {
 protected:
  UsageViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  // The meter holds a pointer to the base class's clock, so it is disposed and the queued events
  // are run while the fixture's members still exist.
  ~UsageViewTest() override {
    meter->dispose();
    flushEvents();
  }

  void SetUp() override {
    services->setAnimationsDisabled(true);
    agents->meter = meter;
    // The engine is the parent and owns the scope; the member is a borrowed pointer.
    scope = new UsageScope({.agents = agents, .capacitySource = changes, .clock = &clock},
                           engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testScope"), scope);
    // Inserted before QML sees the map: without a starting value, opened + 1 would be NaN instead
    // of a count.
    manage.insert(QStringLiteral("opened"), 0);
    engine->rootContext()->setContextProperty(QStringLiteral("testManage"), &manage);
  }

  // A connected host whose Codex is ready with a weekly window, and Claude Rivu as given.
  void hostWithCodex(double weeklyLeft, bool claudeEnabled = false) {
    agents->availableHosts = std::vector<RivuHostIdentity>{RivuHostIdentity{.id = "mac-1"}};
    agents->statuses = std::vector{AgentBackendStatus::ready("codex"),
                                   AgentBackendStatus::ready("claude")};
    agents->usage["codex"] = AgentBackendUsage{
        .windows = {AgentBackendUsageWindow{"weekly", weeklyLeft, false,
                                            (clock.now() + 26h).toIso8601()}},
        .accountCount = std::nullopt};
    // Claude's usage is filled in even when it is disabled, so the workspace setting alone decides
    // whether it counts. The fixed 80 gives tests a known second value.
    agents->usage["claude"] = AgentBackendUsage{
        .windows = {AgentBackendUsageWindow{"five_hour", 80, false, std::nullopt}},
        .accountCount = std::nullopt};
    agents->workspaceSettings = RivuWorkspaceSettings::fromMap(
        Value{{"claudeBackendEnabled", claudeEnabled}, {"codexBackendEnabled", true}});
    // Setting the fields tells nobody. The one notification comes after all of them, so listeners
    // don't see a half-changed host.
    agents->notifyListeners();
    settle();
  }

  // The section sits at the bottom of the window, 16 pixels from the edges. The manageProviders
  // callback opens nothing and only counts its calls in testManage.
  QQuickItem* showSection(bool dark = false, int width = 300, int height = 720,
                          bool exposed = false) {
    const QString qml = QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixPreferences
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.surface }
        // The application frame's resolver, which resolves nested texts.
        StringResolverScope {
          anchors.fill: parent
          C.StackView {
            anchors.fill: parent
            initialItem: Item {
              UsageSection {
                x: 16; y: parent.height - height - 16
                width: parent.width - 32
                scope: testScope
                manageProviders: function() { testManage.opened = testManage.opened + 1 }
              }
            }
          }
        }
      })")
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QQuickItem* root = exposed ? showExposed(qml, width, height) : show(qml, width, height);
    settle();
    return root;
  }
  // The first flush delivers pending changes, the 50ms let short timers on the clock run out, and
  // the second flush delivers what those caused. Each call really moves the clock, so expected
  // times have to allow for it.
  void settle() {
    flushEvents();
    advance(50ms);
    flushEvents();
  }
  QQuickItem* item(const QString& name) { return namedItem(name); }
  bool shows(const QString& name) { return showsNamed(name); }
  // A missing item gives an empty string, so a comparison with real text fails instead of
  // crashing.
  QString textOf(const QString& name) {
    QQuickItem* found = namedItem(name);
    return found ? found->property("text").toString() : QString();
  }
  void click(const QString& name) {
    clickNamed(name);
    settle();
  }

  std::shared_ptr<FakeUsageGateway> gateway = std::make_shared<FakeUsageGateway>();
  // Declared after the gateway, which its initializer copies. The callback gives unknown
  // attribution whatever it is asked about.
  std::shared_ptr<UsageProviderImpl> meter = UsageProviderImpl::create(
      {.gateway = gateway, .clock = &clock}, [](std::string) { return UsageAttribution::unknown(); });
  std::shared_ptr<RecordingAgentAvailabilityProvider> agents =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::shared_ptr<Listenable> changes = std::make_shared<Listenable>();
  // How often the dialog's capacity section opened the provider settings ("opened").
  QQmlPropertyMap manage;
  UsageScope* scope = nullptr;
};

}  // namespace trevix::test
