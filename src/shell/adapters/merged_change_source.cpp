/*
 * Folds the notifications of several members into one posted notification. The posted callback
 * shares a small state block with the source instead of capturing it, so it can run after the
 * source is gone.
 */
#include "shell/adapters/merged_change_source.h"

#include "base/async/post.h"

namespace trevix {

struct MergedChangeSource::Pending {
  MergedChangeSource* source = nullptr;  // cleared when the source goes
  bool scheduled = false;
};

MergedChangeSource::MergedChangeSource(std::vector<std::shared_ptr<Listenable>> members)
    : m_members(std::move(members)), m_pending(std::make_shared<Pending>()) {
  m_pending->source = this;
  m_memberListeners.reserve(m_members.size());
  for (const auto& member : m_members) {
    m_memberListeners.push_back(member->addListener([this] { memberChanged(); }));
  }
}

MergedChangeSource::~MergedChangeSource() {
  disposeSource();
}

void MergedChangeSource::disposeSource() {
  m_pending->source = nullptr;
  // Listener ids sit at the same index as their members; clearing them afterwards makes a repeated
  // call, such as the destructor's, remove nothing twice.
  for (std::size_t index = 0; index < m_memberListeners.size(); ++index) {
    m_members[index]->removeListener(m_memberListeners[index]);
  }
  m_memberListeners.clear();
  dispose();
}

void MergedChangeSource::memberChanged() {
  if (m_pending->scheduled || isDisposed()) return;
  m_pending->scheduled = true;
  post([pending = m_pending] {
    // Reset before notifying, so a member change caused by a listener posts a new round instead of
    // being lost.
    pending->scheduled = false;
    if (pending->source) pending->source->notifyListeners();
  });
}

}  // namespace trevix
