/*
 * Holds at most one fullscreen preview at a time, built either by a zero-delay timer ahead of use
 * or by the first show; both paths meet in build(), and after that the entry is only toggled.
 */
#include "preview/views/project_preview_scope.h"

#include "base/clock.h"
#include "preview/views/fullscreen_project_preview.h"

#include <utility>

namespace trevix {

ProjectPreviewScope::ProjectPreviewScope(Clock* clock, MakeEntry makeEntry, QObject* parent)
    : QObject(parent), m_clock(clock), m_makeEntry(std::move(makeEntry)) {}

// The entry is made as a child, but it is deleted here, while the members its close callback uses
// still exist.
ProjectPreviewScope::~ProjectPreviewScope() {
  m_preparation.reset();
  delete m_entry.data();
}

void ProjectPreviewScope::setAheadOfTime(PrepareLink prepareLink) {
  m_aheadOfTime = std::move(prepareLink);
  schedulePreparation();
}

void ProjectPreviewScope::schedulePreparation() {
  if (m_entry || (m_preparation && m_preparation->isActive()) || m_forgotten || !m_aheadOfTime ||
      !m_clock) {
    return;
  }
  const QPointer<ProjectPreviewScope> self(this);
  // The conditions are checked again on firing, since a show, a forget or an empty link may have
  // come meanwhile; the link used is the one set last.
  m_preparation = m_clock->singleShot(Duration::zero(), [self] {
    if (!self) return;
    if (self->m_entry || self->m_forgotten || !self->m_aheadOfTime) return;
    self->build(self->m_aheadOfTime);
  });
}

void ProjectPreviewScope::build(PrepareLink prepare) {
  if (m_entry || !m_makeEntry) return;
  const QPointer<ProjectPreviewScope> self(this);
  m_entry = m_makeEntry(std::move(prepare), [self] { if (self) self->close(); }, this);
  if (m_entry) m_entry->setShown(m_visible);
  Q_EMIT changed();
}

void ProjectPreviewScope::show(PrepareLink prepare) {
  if (m_visible) return;
  m_forgotten = false;
  m_visible = true;
  build(std::move(prepare));
  if (m_entry) m_entry->setShown(true);
  Q_EMIT changed();
}

void ProjectPreviewScope::close() {
  if (!m_visible) return;
  m_visible = false;
  // The entry, and with it the loaded page, stays.
  if (m_entry) m_entry->setShown(false);
  Q_EMIT changed();
}

void ProjectPreviewScope::forget() {
  // Blocks further ahead-of-time builds, even when a listener of changed() below sets the link
  // again.
  m_forgotten = true;
  close();
  m_preparation.reset();
  if (FullscreenProjectPreview* entry = m_entry.data()) {
    m_entry = nullptr;
    // Its own callbacks may be on the stack.
    entry->deleteLater();
    Q_EMIT changed();
  }
}

}  // namespace trevix
