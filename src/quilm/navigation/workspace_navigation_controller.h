#pragma once

// The stack of pages that a region of the workspace runs on its own, bottom first. Pages are
// identified by key: showing a page whose key is already where it would go replaces it instead
// of stacking a duplicate. Listeners are told after every change that says it notifies.

#include "base/async/listenable.h"

#include <QtCore/QVariant>

#include <string>
#include <vector>

namespace trevix {

struct WorkspacePage {
  std::string key;
  // What builds the page's view (a QML component); the newer page's builder wins.
  QVariant builder;
};

class WorkspaceNavigationController : public Listenable {
 public:
  std::vector<WorkspacePage> pages() const { return m_pages; }
  bool isEmpty() const { return m_pages.empty(); }

  // Replaces the top page when it has the same key, else appends. Always notifies.
  void push(WorkspacePage page);
  // Replaces the lowest page with the key and removes every page above it; without one, push.
  void setActive(WorkspacePage page);
  // The page alone on the stack (replacing a lone page with the same key). Always notifies.
  void setRoot(WorkspacePage page);
  // Removes the top page unless it is the last; says whether it did.
  bool pop();
  // Empties the stack; notifies only when it held pages.
  void clear();
  // Removes the lowest page with the key, if any.
  void removePage(const std::string& key);

 private:
  std::vector<WorkspacePage>::iterator lowest(const std::string& key);

  std::vector<WorkspacePage> m_pages;
};

}  // namespace trevix
