#pragma once

// The Work tab's view and the chat pane, which features bring through the composition (the shell
// includes no feature): a QML component that the right pane loads in the tab, and the object it
// shows, made for each graph of feature bindings (an account's in the main window, the preview's
// own in an app preview).

#include "shell/launch/work_defaults_guard.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class AgentSettingsSection;
class AppFeatureBindings;
class PreviewLaunchService;
class ProjectExecutionAccess;
class ProjectSetupProvider;
struct AccountImageCaches;

// What a pane is made over.
struct PaneInputs {
  std::shared_ptr<AppFeatureBindings> features;
  // The account's image caches; a preview has none, and its panes show no cached images.
  std::shared_ptr<AccountImageCaches> imageCaches{};
  // The theme toggle of the view that shows the pane (the window's, or the app preview's own).
  std::function<void()> toggleTheme{};
  // Where the account's work runs; none in a preview.
  std::shared_ptr<ProjectExecutionAccess> projectExecution{};
  // The shell's selection of a project from the project list.
  std::function<void(std::string projectId)> openProject{};
  // Opens the new-project sheet of the projects pane, when one is shown.
  std::function<void()> openNewProject{};
  // Opens the selected project's settings in the projects pane, when one is shown.
  std::function<void()> openProjectSettings{};
  // Whether the selected project has its code folder at the end, asking the user for one through
  // the projects pane when it has none or `chooseFolder` says so; none where no pane is shown.
  std::function<QCoro::Task<bool>(bool chooseFolder)> ensureProjectSource{};
  // Whether the view that shows the pane is dark now.
  std::function<bool()> darkTheme{};
  // What the panes await before they send work; none in a preview, which goes straight on.
  WorkDefaultsGuard workDefaultsGuard{};
  // The account's Preview launching and project setup (the selected project's repository);
  // none in a preview.
  std::shared_ptr<PreviewLaunchService> previewLaunch{};
  std::shared_ptr<ProjectSetupProvider> projectSetup{};
};

// The right panel's Preview tab, the Work tab's neighbour: a component with a required `scope`
// property and `shown` and `interactive` properties, and the object made for each graph (with a
// `projectId` property, the selected project's, and a fullscreen preview that `openFullscreen()`
// shows).
struct PreviewPane {
  QUrl view;
  std::function<QObject*(const PaneInputs& inputs, QObject* parent)> makeScope;
};

struct WorkPane {
  // A component with a required `scope` property and a `shown` property (the tab shows).
  QUrl view;
  // The object for one graph, a child of `parent`, which goes with the graph's views.
  std::function<QObject*(const PaneInputs& inputs, QObject* parent)> makeScope;
  // The Work tab's activity signature over one graph; none counts nothing as activity.
  std::function<std::function<std::string()>(const std::shared_ptr<AppFeatureBindings>& features)>
      activity;
  // The Preview tab's, its neighbour in the right panel, brought the same way.
  std::function<std::function<std::string()>(const std::shared_ptr<AppFeatureBindings>& features)>
      previewActivity;
  // The Preview tab itself; none keeps its placeholder.
  PreviewPane preview{};
};

// The left pane's project list and the workspace's data notice, brought the same way: a
// component with a required `scope` property that the left pane loads, the object made for each
// graph, and a component with a `text` property shown above the panels while the workspace's
// data is unavailable.
struct ProjectsPane {
  QUrl view;
  QUrl dataNotice;
  std::function<QObject*(const PaneInputs& inputs, QObject* parent)> makeScope;
  // Opens the new-project sheet of a scope it made.
  std::function<void(QObject* scope)> openNewProject;
  // Opens the selected project's settings sheet of a scope it made.
  std::function<void(QObject* scope)> openProjectSettings{};
  // The selected project's source check of a scope it made (see PaneInputs).
  std::function<QCoro::Task<bool>(QObject* scope, bool chooseFolder)> ensureProjectSource{};
};

// The left pane's usage section, brought the same way: a component with a required `scope`
// property (and a `manageProviders` function that opens the settings) that the left pane loads at
// its bottom, and the object made for each graph.
struct UsagePane {
  QUrl view;
  std::function<QObject*(const PaneInputs& inputs, QObject* parent)> makeScope;
};

// The global settings sheet's agent section, brought the same way: a component with `section`,
// `hostSettings` (the sheet's host settings, a component shown at the section's top) and
// `showsBackends` properties that the sheet loads, and the section made for each opening of the
// sheet over the account's feature bindings, a child of `parent`; none without the feature.
struct AgentSettingsPane {
  QUrl view;
  // The row that opens the ticket work profile sheet: a component with a `section` property.
  QUrl ticketWorkProfileRow;
  std::function<AgentSettingsSection*(const std::shared_ptr<AppFeatureBindings>& features,
                                      QObject* parent)>
      makeSection;
};

// The chat pane's view, brought the same way: a component with a required `page` property that
// the workspace loads as its body, and the page object made for each graph.
struct ChatPane {
  QUrl view;
  std::function<QObject*(const PaneInputs& inputs, QObject* parent)> makePage;
};

}  // namespace trevix
