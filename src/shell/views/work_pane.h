#pragma once

// The Work tab's view and the chat pane, which features bring through the composition (the shell
// includes no feature): a QML component that the right pane loads in the tab, and the object it
// shows, made for each account's graph.

#include <QtCore/QObject>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class AppAccountBindings;

struct WorkPane {
  // A component with a required `scope` property and a `shown` property (the tab shows).
  QUrl view;
  // The object for one account's graph, a child of `parent`, which goes with the account's views.
  std::function<QObject*(const std::shared_ptr<AppAccountBindings>& bindings, QObject* parent)>
      makeScope;
  // The Work tab's activity signature over one account's graph; none counts nothing as activity.
  std::function<std::function<std::string()>(const std::shared_ptr<AppAccountBindings>& bindings)>
      activity;
};

// The chat pane's view, brought the same way: a component with a required `page` property that
// the workspace loads as its body, and the page object made for each account's graph.
struct ChatPane {
  QUrl view;
  std::function<QObject*(const std::shared_ptr<AppAccountBindings>& bindings, QObject* parent)>
      makePage;
};

}  // namespace trevix
