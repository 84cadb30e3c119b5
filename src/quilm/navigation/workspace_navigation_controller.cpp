/*
 * Keeps a stack of keyed pages in a vector whose back is the top. Each operation edits the vector
 * first and then notifies once, so listeners see the finished stack; calls that return early
 * without a change stay silent. Keys need not be unique, since push() compares with the top page
 * only.
 */
#include "quilm/navigation/workspace_navigation_controller.h"

#include <algorithm>
#include <utility>

namespace trevix {

std::vector<WorkspacePage>::iterator WorkspaceNavigationController::lowest(const std::string& key) {
  return std::find_if(m_pages.begin(), m_pages.end(),
                      [&key](const WorkspacePage& page) { return page.key == key; });
}

void WorkspaceNavigationController::push(WorkspacePage page) {
  if (!m_pages.empty() && m_pages.back().key == page.key) {
    m_pages.back() = std::move(page);
  } else {
    m_pages.push_back(std::move(page));
  }
  notifyListeners();
}

void WorkspaceNavigationController::setActive(WorkspacePage page) {
  const auto found = lowest(page.key);
  if (found == m_pages.end()) {
    // push() does the notifying here, hence the return.
    push(std::move(page));
    return;
  }
  *found = std::move(page);
  // With pages a, b, c, activating b leaves a and the new b. If the page found is already the top,
  // the range is empty and nothing is erased.
  m_pages.erase(found + 1, m_pages.end());
  notifyListeners();
}

void WorkspaceNavigationController::setRoot(WorkspacePage page) {
  if (m_pages.size() == 1 && m_pages.front().key == page.key) {
    m_pages.front() = std::move(page);
  } else {
    m_pages.clear();
    m_pages.push_back(std::move(page));
  }
  notifyListeners();
}

bool WorkspaceNavigationController::pop() {
  // The last page stays here, but clear() and removePage() can empty the stack.
  if (m_pages.size() < 2) return false;
  m_pages.pop_back();
  notifyListeners();
  return true;
}

void WorkspaceNavigationController::clear() {
  if (m_pages.empty()) return;
  m_pages.clear();
  notifyListeners();
}

void WorkspaceNavigationController::removePage(const std::string& key) {
  const auto found = lowest(key);
  if (found == m_pages.end()) return;
  m_pages.erase(found);
  notifyListeners();
}

}  // namespace trevix
