/*
 * Keeps the reader's place in a list whose latest end lies at minExtent while rows, heights and
 * keyboard insets change. The list either follows the latest end or holds an anchor: a row
 * identity, its top in the viewport and, in m_anchorPixels, the scroll offset at which that top
 * was measured. Layout preparation takes the anchor before new geometry applies and queues a
 * correction after the frame, which jumps to the latest end or to the offset that puts the anchor
 * back. Drags decide which of the two modes applies; scrolls under a composer hold do not.
 */
#include "chat/timeline/conversation_viewport_coordinator.h"

#include "chat/timeline/conversation_timeline_entry.h"

#include <algorithm>
#include <cmath>

namespace trevix {

ConversationViewportCoordinator::ConversationViewportCoordinator(ConversationViewportHost& host)
    : m_host(host) {}

// Queued frame and hold callbacks test this flag before they touch the coordinator.
ConversationViewportCoordinator::~ConversationViewportCoordinator() {
  *m_alive = false;
}

double ConversationViewportCoordinator::distanceFromLatest(
    const ConversationScrollMetrics& metrics) {
  return metrics.offset - metrics.minExtent;
}

bool ConversationViewportCoordinator::pinnedToLatest(const ConversationScrollMetrics& metrics) {
  return distanceFromLatest(metrics) <= pinnedDistance;
}

std::optional<ConversationScrollMetrics> ConversationViewportCoordinator::measurablePosition()
    const {
  return m_host.position();
}

bool ConversationViewportCoordinator::offsetDriven() const {
  return measurablePosition().has_value() && m_host.isScrolling();
}

void ConversationViewportCoordinator::jumpIfNeeded(const ConversationScrollMetrics& metrics,
                                                   double target) {
  if (std::abs(metrics.offset - target) <= jumpTolerance) return;
  // Our own jump must not read as a user movement.
  m_jumping = true;
  // The flag must fall on a throw too, or handleScrollNotification would ignore all later
  // scrolling.
  try {
    m_host.jumpTo(target);
  } catch (...) {
    m_jumping = false;
    throw;
  }
  m_jumping = false;
}

void ConversationViewportCoordinator::publishAwayFromLatest(
    const ConversationScrollMetrics& metrics) {
  if (m_disposed) return;
  if (m_host.inLayoutOrPaint()) {
    // Listeners may rebuild, which layout must not start: publish after the frame.
    scheduleCorrection();
    return;
  }
  const bool away = distanceFromLatest(metrics) > awayDistance;
  if (away == m_awayFromLatest) return;
  m_awayFromLatest = away;
  notifyListeners();
}

// Requests made before the callback runs share it. The flag is cleared before applyCorrection, so
// a request made during the correction can queue another one.
void ConversationViewportCoordinator::scheduleCorrection() {
  if (m_disposed || m_correctionScheduled) return;
  m_correctionScheduled = true;
  m_host.scheduleAfterFrame([this, alive = std::weak_ptr<bool>(m_alive)] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    m_correctionScheduled = false;
    applyCorrection();
  });
}

void ConversationViewportCoordinator::discardRetiredRowKeys() {
  std::erase_if(m_rowKeys,
                [this](const auto& row) { return !m_rowIdentities.contains(row.first); });
  std::erase_if(m_rowHeights,
                [this](const auto& row) { return !m_rowIdentities.contains(row.first); });
}

std::string ConversationViewportCoordinator::rowKey(const std::string& identity) {
  const auto [it, inserted] = m_rowKeys.try_emplace(identity, "conversation-row-" + identity);
  return it->second;
}

void ConversationViewportCoordinator::recordRowHeight(const std::string& identity, double height) {
  m_rowHeights[identity] = height;
}

// Prefers the topmost row that shows at least partly, else the closest one above the viewport. In
// a viewport 600 high, rows with tops at -20 (height 50) and 30 give the first, since its bottom
// at 30 is still visible.
std::optional<ConversationViewportAnchor> ConversationViewportCoordinator::visibleAnchor() const {
  const auto viewportHeight = m_host.viewportHeight();
  if (!viewportHeight) return std::nullopt;
  std::optional<ConversationViewportAnchor> visible;
  std::optional<ConversationViewportAnchor> above;
  for (const std::string& identity : m_anchorableIdentities) {
    const auto box = m_host.rowBox(identity);
    if (!box) continue;
    if (box->top >= *viewportHeight) continue;
    if (box->top + box->height > 0) {
      if (!visible || box->top < visible->offset) visible = {identity, box->top};
    } else if (!above || box->top > above->offset) {
      above = {identity, box->top};
    }
  }
  return visible ? visible : above;
}

std::optional<ConversationViewportAnchor> ConversationViewportCoordinator::anchorForIdentity(
    const std::string& identity) const {
  if (!m_host.viewportHeight()) return std::nullopt;
  const auto box = m_host.rowBox(identity);
  if (!box) return std::nullopt;
  return ConversationViewportAnchor{identity, box->top};
}

// Works out the row's top from layout data, with offsets growing upward from the latest end. With
// viewport 600, offset 100, no padding, layout offset 300 and height 50, the top is 600 + 100 -
// 300 - 50 = 350. Without a height from recordRowHeight there is no result.
std::optional<double> ConversationViewportCoordinator::measuredAnchor(
    const std::string& identity, const ConversationScrollMetrics& metrics) const {
  const auto height = m_rowHeights.find(identity);
  if (height == m_rowHeights.end()) return std::nullopt;
  const auto layoutOffset = m_host.rowLayoutOffset(identity);
  if (!layoutOffset) return std::nullopt;
  return metrics.viewportDimension + metrics.offset - m_listBottomPadding.value_or(0) -
         *layoutOffset - height->second;
}

// An anchor already held is kept, so several preparations before one correction hold the same
// reading position.
void ConversationViewportCoordinator::retainCurrentAnchor() {
  if (m_followsLatest || m_anchor) return;
  m_anchor = visibleAnchor();
  const auto position = measurablePosition();
  m_anchorPixels = position ? std::optional<double>(position->offset) : std::nullopt;
}

// Call before the new rows are laid out: the anchor is taken while m_anchorableIdentities still
// lists the previous rows.
void ConversationViewportCoordinator::prepareLayout(
    const std::vector<ConversationTimelineEntry>& rows) {
  retainCurrentAnchor();
  std::set<std::string> identities;
  std::vector<std::string> anchorable;
  for (const ConversationTimelineEntry& row : rows) {
    identities.insert(row.id);
    // Paging rows and plain activity rows never anchor: they come and go with loading.
    if (row.iteration || row.type == ConversationTimelineEntryType::message ||
        row.type == ConversationTimelineEntryType::proposal) {
      anchorable.push_back(row.id);
    }
  }
  // Compares sets, so a mere change of order does not mark the layout as changed.
  if (identities != m_rowIdentities) {
    m_layoutChanged = true;
    m_rowIdentities = std::move(identities);
  }
  m_anchorableIdentities = std::move(anchorable);
  scheduleCorrection();
}

// Call before the resize, while the row boxes still show the position to keep.
void ConversationViewportCoordinator::prepareContentResize() {
  retainCurrentAnchor();
  m_layoutChanged = true;
  scheduleCorrection();
}

// Takes no anchor, since one measured after the resize would record the shifted position.
void ConversationViewportCoordinator::handleContentResized() {
  m_layoutChanged = true;
  scheduleCorrection();
}

// Rebinding the same conversation changes nothing, so rebuilds keep the reader's place. Another
// one starts at its latest end, without the previous anchor, gesture or keyboard state.
void ConversationViewportCoordinator::bindConversation(const std::string& conversationId) {
  if (m_boundConversationId == conversationId) return;
  m_boundConversationId = conversationId;
  m_anchorableIdentities.clear();
  m_rowIdentities.clear();
  m_anchor.reset();
  m_anchorPixels.reset();
  m_followsLatest = true;
  m_layoutChanged = true;
  m_gestureStartDistance.reset();
  m_userMoved = false;
  m_lastKeyboardInset.reset();
  m_lastBottomPadding.reset();
  m_tracksKeyboard.reset();
  m_keyboardGestureSeen = false;
  m_composerHoldActive = false;
  m_holdDrivenScroll = false;
  m_rowKeys.clear();
  m_rowHeights.clear();
  scheduleCorrection();
}

void ConversationViewportCoordinator::applyCorrection() {
  if (m_disposed) return;
  const auto position = measurablePosition();
  if (!position) return;
  publishAwayFromLatest(*position);
  const bool outOfRange =
      position->offset < position->minExtent || position->offset > position->maxExtent;
  // A moving or overscrolled list is not jumped, as that would fight the movement. The anchor is
  // refreshed instead, and the end of a scroll queues another correction.
  if (m_host.isScrolling() || outOfRange) {
    m_anchor = visibleAnchor();
    m_anchorPixels = position->offset;
    discardRetiredRowKeys();
    return;
  }
  reconcileKeyboardGeometry();
  if (m_followsLatest) {
    m_anchor.reset();
    if (m_layoutChanged || !pinnedToLatest(*position)) {
      m_layoutChanged = false;
      jumpIfNeeded(*position, position->minExtent);
    }
  } else {
    if (!m_anchor || !anchorForIdentity(m_anchor->identity)) {
      // The anchored row left the built range: hold whatever is on screen now.
      m_anchor = visibleAnchor();
      m_anchorPixels = position->offset;
    }
    jumpIfNeeded(*position, correctedLayoutOffset(*position, position->offset));
  }
  discardRetiredRowKeys();
  if (const auto after = measurablePosition()) publishAwayFromLatest(*after);
}

// Returns the offset that puts the anchor back, allowing for scrolling since m_anchorPixels. Take
// an anchor top of 200 at offset 100: if 40 of new content below moves the measured top to 160,
// the target is 100 + 200 - 160 = 140. The proposed offset comes back unchanged when there is no
// anchor or it cannot be measured.
double ConversationViewportCoordinator::correctedLayoutOffset(
    const ConversationScrollMetrics& metrics, double proposed) {
  if (m_disposed) return proposed;
  reconcileKeyboardGeometry();
  const bool outOfRange = metrics.offset < metrics.minExtent || metrics.offset > metrics.maxExtent;
  if (m_followsLatest && !offsetDriven() && !outOfRange) {
    if (!m_layoutChanged && pinnedToLatest(metrics)) return proposed;
    return metrics.minExtent;
  }
  if (!m_anchor) return proposed;
  const auto measured = measuredAnchor(m_anchor->identity, metrics);
  if (!measured) return proposed;
  const double current = metrics.offset;
  const double taken = m_anchorPixels.value_or(current);
  const double expected = m_anchor->offset + (current - taken);
  const double target = current + expected - *measured;
  // Never push beyond the extents unless the list already stands beyond them.
  const double clamped = std::clamp(target, std::min(metrics.minExtent, current),
                                    std::max(metrics.maxExtent, current));
  // Stores the top the row will really have. If the extent in that example ended at 120, the
  // anchor becomes 160 + 120 - 100 = 180, so the next pass does not chase the missing 20.
  m_anchor = ConversationViewportAnchor{m_anchor->identity, *measured + clamped - current};
  m_anchorPixels = clamped;
  return clamped;
}

// From a start distance of 0 or more, moving past start + movedAwayStep gives false, even within
// pinnedDistance; only a gesture begun beyond the latest end, at a negative distance, can still
// pass that test. Otherwise, or with no recorded start, pinnedDistance decides.
bool ConversationViewportCoordinator::followsLatestAfterMovement(
    const ConversationScrollMetrics& metrics) {
  const double distance = distanceFromLatest(metrics);
  const double start = m_gestureStartDistance.value_or(distance);
  if (distance > start + movedAwayStep) return distance <= movedAwayStep;
  return distance <= pinnedDistance;
}

bool ConversationViewportCoordinator::handleScrollNotification(
    const ConversationScrollNotification& notification) {
  if (m_disposed || m_jumping || notification.fromNestedScrollable || !notification.vertical) {
    return false;
  }
  if (m_composerHoldActive || m_holdDrivenScroll) {
    // Scrolls under the composer hold are not the reader's: only their end counts.
    if (notification.event == ConversationScrollEvent::end) {
      m_holdDrivenScroll = false;
      m_gestureStartDistance.reset();
      m_userMoved = false;
      scheduleCorrection();
    }
    return false;
  }
  const auto metrics = measurablePosition();
  if (!metrics) return false;
  const double distance = distanceFromLatest(*metrics);
  if (notification.event == ConversationScrollEvent::end) {
    // Only a scroll with a user drag in it may change the mode; the end of an animation leaves it
    // alone.
    if (m_userMoved) m_followsLatest = followsLatestAfterMovement(*metrics);
    m_gestureStartDistance.reset();
    m_userMoved = false;
    scheduleCorrection();
  } else if (notification.userDrag) {
    m_userMoved = true;
    if (notification.event == ConversationScrollEvent::start) m_gestureStartDistance = distance;
    m_followsLatest = followsLatestAfterMovement(*metrics);
    m_tracksKeyboard = distance <= awayDistance;
    if (!m_anchor) {
      m_anchor = visibleAnchor();
      // On an update the offset has already moved while the boxes still show the earlier layout,
      // so the step is taken off: offset 130 with delta 30 pairs the anchor with 100.
      const double delta =
          notification.event == ConversationScrollEvent::update ? notification.scrollDelta : 0;
      m_anchorPixels = metrics->offset - delta;
    }
  }
  publishAwayFromLatest(*metrics);
  return false;
}

void ConversationViewportCoordinator::scrollToLatest(bool animate) {
  const auto position = measurablePosition();
  if (!position) return;
  m_followsLatest = true;
  // Makes the next correction go to the exact end even if the list is already within
  // pinnedDistance.
  m_layoutChanged = true;
  m_tracksKeyboard = true;
  m_userMoved = false;
  m_gestureStartDistance.reset();
  m_anchor.reset();
  if (animate && std::abs(position->offset - position->minExtent) <= animatedReturnLimit) {
    // The animation's own scroll notifications publish awayFromLatest.
    m_host.animateTo(position->minExtent, animatedReturnMs);
    return;
  }
  jumpIfNeeded(*position, position->minExtent);
  // Notifications during jumpIfNeeded are ignored, so the new state is published here.
  if (const auto after = measurablePosition()) publishAwayFromLatest(*after);
}

std::optional<ConversationKeyboardMetrics> ConversationViewportCoordinator::keyboardMetrics()
    const {
  if (!m_keyboardView) return std::nullopt;
  const ConversationKeyboardMetrics view = m_keyboardView();
  return ConversationKeyboardMetrics{m_keyboardInsetOverride.value_or(view.keyboardInset),
                                     m_bottomPaddingOverride.value_or(view.bottomPadding)};
}

void ConversationViewportCoordinator::bindKeyboardView(
    std::function<ConversationKeyboardMetrics()> view, bool composerHold,
    std::optional<double> keyboardInsetOverride, bool routeIsCurrent,
    std::optional<double> bottomPaddingOverride) {
  m_keyboardView = std::move(view);
  m_routeIsCurrent = routeIsCurrent;
  m_keyboardInsetOverride = keyboardInsetOverride;
  m_bottomPaddingOverride = bottomPaddingOverride;
  const bool hold = routeIsCurrent && composerHold;
  if (!routeIsCurrent) {
    m_keyboardGestureSeen = false;
  } else if (composerHold) {
    m_keyboardGestureSeen = true;
  }
  const bool scrolling = offsetDriven();
  // A scroll running under the hold stays marked after the hold is released, until it ends, so
  // handleScrollNotification does not take it for the reader's.
  if (hold && scrolling) m_holdDrivenScroll = true;
  m_composerHoldActive = hold;
  if (!hold && !scrolling) m_holdDrivenScroll = false;
  if (hold != m_composerScrollHold) scheduleComposerScrollHold();
  if (!routeIsCurrent) return;
  const auto metrics = keyboardMetrics();
  if (!metrics) return;
  // Only a missing baseline is filled in; overwriting it on each binding would hide the change
  // from reconcileKeyboardGeometry.
  if (!m_lastKeyboardInset) m_lastKeyboardInset = metrics->keyboardInset;
  if (!m_lastBottomPadding) m_lastBottomPadding = metrics->bottomPadding;
  if (!m_tracksKeyboard) m_tracksKeyboard = !m_awayFromLatest;
}

// Updates the baseline as it goes, so a second call with the same metrics, as when applyCorrection
// goes on to correctedLayoutOffset, shifts nothing.
void ConversationViewportCoordinator::reconcileKeyboardGeometry() {
  if (!m_routeIsCurrent) return;
  const auto metrics = keyboardMetrics();
  if (!metrics) return;
  const double inset = metrics->keyboardInset;
  const double padding = metrics->bottomPadding;
  const double lastInset = m_lastKeyboardInset.value_or(inset);
  const double lastPadding = m_lastBottomPadding.value_or(padding);
  if (inset == lastInset && padding == lastPadding) {
    if (!m_composerHoldActive) m_keyboardGestureSeen = false;
    return;
  }
  // When the inset opens from 0, nearness to the latest end decides tracking, replacing what an
  // earlier drag left.
  if (lastInset == 0 && inset > 0) m_tracksKeyboard = !m_awayFromLatest;
  m_layoutChanged = true;
  m_lastKeyboardInset = inset;
  m_lastBottomPadding = padding;
  const bool tracking = m_keyboardGestureSeen || m_tracksKeyboard.value_or(false);
  // A growing inset moves the anchor up: inset 0 to 300 with padding 34 to 0 gives -300 + 34 =
  // -266. A padding change with no inset before or after moves nothing, and a following list needs
  // no shift because it returns to minExtent.
  if ((inset > 0 || lastInset > 0) && tracking && !m_followsLatest && m_anchor) {
    // The anchored row keeps its distance to the visible bottom edge.
    m_anchor->offset += (lastInset - inset) + (lastPadding - padding);
  }
  if (inset == 0) m_tracksKeyboard.reset();
  if (!m_composerHoldActive) m_keyboardGestureSeen = false;
}

void ConversationViewportCoordinator::scheduleComposerScrollHold() {
  if (m_disposed || m_composerScrollHoldScheduled) return;
  m_composerScrollHoldScheduled = true;
  // The callback goes by the hold state at the time it runs, so a hold switched on and off before
  // then takes nothing.
  m_host.scheduleAfterFrame([this, alive = std::weak_ptr<bool>(m_alive)] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    m_composerScrollHoldScheduled = false;
    if (m_disposed) return;
    if (!m_composerHoldActive) {
      releaseComposerScrollHold();
    } else if (!m_composerScrollHold && measurablePosition()) {
      // Set before the host call, so a cancellation from inside it is not overwritten.
      m_composerScrollHold = true;
      m_host.holdPosition([this, alive = std::weak_ptr<bool>(m_alive)] {
        const auto stillLive = alive.lock();
        if (stillLive && *stillLive) handleComposerScrollHoldCancelled();
      });
    }
  });
}

void ConversationViewportCoordinator::releaseComposerScrollHold() {
  if (!m_composerScrollHold) return;
  m_composerScrollHold = false;
  m_host.releasePositionHold();
}

// While the composer still holds, a cancelled hold is tried again after a frame.
void ConversationViewportCoordinator::handleComposerScrollHoldCancelled() {
  m_composerScrollHold = false;
  if (m_composerHoldActive) scheduleComposerScrollHold();
}

// A second call does nothing. The position hold is given back here, and callbacks still queued
// stop when they find m_disposed set.
void ConversationViewportCoordinator::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_composerHoldActive = false;
  releaseComposerScrollHold();
  Listenable::dispose();
}

}  // namespace trevix
