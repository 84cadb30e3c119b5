#include "shell/views/application_state_source.h"

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <vector>

namespace trevix {
namespace {

TEST(ApplicationStateSource, TellsTheGatewaysOfEachChangeOfTheApplicationsState) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  ASSERT_NE(application, nullptr);
  std::vector<Qt::ApplicationState> seen;
  StreamSubscription subscription;
  {
    ApplicationStateSource source(application);
    subscription = source.states().listen(
        [&seen](const Qt::ApplicationState& state) { seen.push_back(state); });
    // As the platform reports them (the offscreen platform never changes on its own).
    Q_EMIT application->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT application->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(seen, (std::vector{Qt::ApplicationInactive, Qt::ApplicationActive}));
  }
  // Gone with its source: later changes reach nobody.
  Q_EMIT application->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(seen.size(), 2U);
}

}  // namespace
}  // namespace trevix
