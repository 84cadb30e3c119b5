/*
 * Decides pane docking, shown widths and overlay resets from the available width and one stored
 * record for each pane. A layout pass picks the docked panes, derives their widths and keeps the
 * docked flags, which toggles and drags read afterwards, so a pass has to come first. Drags and
 * close calls change only stored state, which the next pass turns into a layout. Shown widths are
 * not written back, so a pane squeezed by a narrow window regains its stored width when room
 * returns.
 */
#include "quilm/workspace/workspace_scaffold_model.h"

#include <algorithm>

namespace trevix {

namespace m = workspace_metrics;

namespace {

WorkspacePane other(WorkspacePane pane) {
  return pane == WorkspacePane::left ? WorkspacePane::right : WorkspacePane::left;
}

}  // namespace

// The initialisers are positional and follow the field order of Side, so a field added or moved
// there has to be matched here.
WorkspaceScaffoldModel::WorkspaceScaffoldModel(WorkspacePaneConfiguration left,
                                               WorkspacePaneConfiguration right)
    : m_left{left, false, false, std::nullopt, left.initialWidth},
      m_right{right, false, false, std::nullopt, right.initialWidth} {}

WorkspaceScaffoldModel::Side& WorkspaceScaffoldModel::side(WorkspacePane pane) {
  return pane == WorkspacePane::left ? m_left : m_right;
}

const WorkspaceScaffoldModel::Side& WorkspaceScaffoldModel::side(WorkspacePane pane) const {
  return pane == WorkspacePane::left ? m_left : m_right;
}

const WorkspacePaneConfiguration& WorkspaceScaffoldModel::configuration(WorkspacePane pane) const {
  return side(pane).configuration;
}
bool WorkspaceScaffoldModel::closed(WorkspacePane pane) const {
  return side(pane).closed;
}
bool WorkspaceScaffoldModel::resizing(WorkspacePane pane) const {
  return side(pane).resizing;
}
double WorkspaceScaffoldModel::storedWidth(WorkspacePane pane) const {
  return side(pane).width;
}
std::optional<double> WorkspaceScaffoldModel::dragWidth(WorkspacePane pane) const {
  return side(pane).dragWidth;
}

bool WorkspaceScaffoldModel::fitsAlone(WorkspacePane pane, double width) const {
  // The pane, the body's minimum, both outer gutters and the resizer.
  return width >= side(pane).configuration.minWidth + m::kMinimumBodyWidth + 2 * m::kGutter +
                      m::kResizerWidth;
}

DockedPanes WorkspaceScaffoldModel::dockedPanes(double width, bool leftClosed,
                                                bool rightClosed) const {
  if (width < m::kBreakpoint) return {};
  const bool leftWanted = !leftClosed;
  const bool rightWanted = !rightClosed;
  if (leftWanted && rightWanted) {
    if (width >= m::kBothPanesFit) return {true, true};
    // Only one fits: the right pane comes first.
    if (fitsAlone(WorkspacePane::right, width)) return {false, true};
    if (fitsAlone(WorkspacePane::left, width)) return {true, false};
    return {};
  }
  if (leftWanted) return {fitsAlone(WorkspacePane::left, width), false};
  if (rightWanted) return {false, fitsAlone(WorkspacePane::right, width)};
  return {};
}

bool WorkspaceScaffoldModel::canRestore(WorkspacePane pane, double width) const {
  if (width < m::kBreakpoint) return false;
  // With the other pane open and no room for both, the left pane is refused because the right has
  // precedence, while the right only has to fit alone.
  if (!side(other(pane)).closed) {
    if (width >= m::kBothPanesFit) return true;
    if (pane == WorkspacePane::left) return false;
  }
  return fitsAlone(pane, width);
}

ShownWidths WorkspaceScaffoldModel::shownWidths(DockedPanes docked, double width) const {
  double a = m_left.width;
  double b = m_right.width;
  double room = width - m::kMinimumBodyWidth - 2 * m::kGutter;
  if (docked.left != docked.right) {
    room -= m::kResizerWidth;
    // Clamped by hand: in a narrow window room may fall below the minimum, and the minimum wins.
    if (docked.left) a = std::max(m_left.configuration.minWidth, std::min(a, room));
    if (docked.right) b = std::max(m_right.configuration.minWidth, std::min(b, room));
  } else if (docked.left && docked.right) {
    // The amount by which the stored widths exceed the room left beside both resizers. The left
    // pane gives way first, down to its minimum, and the right takes the remainder. With an excess
    // of 100, a left pane of 300 with a minimum of 240 gives up 60 and the right is asked for 40.
    double excess = a + b - (room - 2 * m::kResizerWidth);
    if (excess > 0) {
      const double cut = std::clamp(excess, 0.0, std::max(0.0, a - m_left.configuration.minWidth));
      a -= cut;
      excess -= cut;
    }
    if (excess > 0) b -= std::clamp(excess, 0.0, std::max(0.0, b - m_right.configuration.minWidth));
  }
  return {.left = a, .right = b};
}

WorkspaceScaffoldModel::Pass WorkspaceScaffoldModel::layoutPass(double width) {
  Pass pass;
  // Compared before the new width is stored. The last width starts at 0, so a first pass at a real
  // width does not animate.
  pass.animation = width != m_lastWidth ? std::chrono::milliseconds(0) : m::kPaneAnimation;
  m_lastWidth = width;
  pass.docked = dockedPanes(width, m_left.closed, m_right.closed);
  m_docked = pass.docked;
  pass.shown = shownWidths(pass.docked, width);
  pass.layout = std::make_shared<const WorkspaceLayout>(WorkspaceLayout{
      .wide = width >= m::kBreakpoint,
      .leftDocked = pass.docked.left,
      .rightDocked = pass.docked.right,
      .resizingLeft = m_left.resizing,
      .resizingRight = m_right.resizing,
      .resizingEnabled = true,
      .leftOpensAsOverlay = !pass.docked.left && !canRestore(WorkspacePane::left, width),
      .activeOverlay = m_activeOverlay,
  });
  // Requested only until the reset is marked as scheduled, so passes that run before it happens do
  // not ask again.
  pass.resetNeeded = m_activeOverlay && pass.docked.of(*m_activeOverlay) && !m_resetScheduled;
  return pass;
}

bool WorkspaceScaffoldModel::toggleCloses(WorkspacePane pane) const {
  return m_docked.of(pane) || m_activeOverlay == pane;
}

// The stored width stays, so a reopened pane starts from its former size.
void WorkspaceScaffoldModel::markClosed(WorkspacePane pane) {
  side(pane).closed = true;
  side(pane).dragWidth.reset();
}

void WorkspaceScaffoldModel::clearClosed(WorkspacePane pane) {
  side(pane).closed = false;
}

bool WorkspaceScaffoldModel::setActiveOverlay(std::optional<WorkspacePane> pane) {
  if (m_activeOverlay == pane) return false;
  m_activeOverlay = pane;
  return true;
}

void WorkspaceScaffoldModel::beginResize(WorkspacePane pane) {
  Side& s = side(pane);
  s.resizing = true;
  s.dragWidth = s.width;
}

void WorkspaceScaffoldModel::updateResize(WorkspacePane pane, double dx, double passWidth) {
  Side& s = side(pane);
  const Side& o = side(other(pane));
  const double besideOther = m_docked.of(other(pane)) ? o.width + 4 * m::kGutter : 2 * m::kGutter;
  const double ceiling = std::clamp(passWidth - besideOther - m::kMinimumBodyWidth,
                                    s.configuration.minWidth, s.configuration.maxWidth);
  // Dragging towards the body widens the right pane.
  const double delta = pane == WorkspacePane::left ? dx : -dx;
  // The drag width is not clamped, so after overshooting a limit the pointer has to travel back
  // before the pane moves again. A movement of -50 takes a left pane from 300 to 250 and a right
  // pane from 300 to 350.
  s.dragWidth = s.dragWidth.value_or(s.width) + delta;
  // Set anew on each movement, so dragging back past the threshold reopens the pane. While closed,
  // the stored width keeps its last open value.
  s.closed = *s.dragWidth <= s.configuration.collapseThreshold();
  if (!s.closed) s.width = std::clamp(*s.dragWidth, s.configuration.minWidth, ceiling);
}

void WorkspaceScaffoldModel::endResize(WorkspacePane pane) {
  side(pane).resizing = false;
  side(pane).dragWidth.reset();
}

}  // namespace trevix
