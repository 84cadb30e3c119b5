#pragma once

// Keeps the reversed conversation list where the reader expects it while rows arrive, grow or
// shrink and while the keyboard moves: it follows the latest row (offset 0) or holds one anchored
// row at a fixed distance from the viewport's top edge.
//
// Owns: the follow and anchor state of one conversation list. Runs on the UI loop; it reaches the
// list only through its ConversationViewportHost, which schedules the after-frame callbacks.
// Lifetime: held by the list's view; dispose() makes callbacks that run later do nothing. The
// host must outlive the coordinator.

#include "base/async/listenable.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace trevix {

struct ConversationTimelineEntry;

// A row kept in place while the user reads older rows: the distance from the viewport's top edge
// to the row's top edge, positive downward.
struct ConversationViewportAnchor {
  std::string identity;
  double offset = 0;
  friend bool operator==(const ConversationViewportAnchor&,
                         const ConversationViewportAnchor&) = default;
};

// The list's scroll position. Offsets follow the reversed list: the minimum extent is the latest
// end and offsets grow toward older rows.
struct ConversationScrollMetrics {
  double offset = 0;
  double minExtent = 0;
  double maxExtent = 0;
  double viewportDimension = 0;
  friend bool operator==(const ConversationScrollMetrics&,
                         const ConversationScrollMetrics&) = default;
};

// A built row's box in the viewport's coordinates.
struct ConversationRowBox {
  double top = 0;
  double height = 0;
};

// Keyboard inset and bottom padding in logical pixels (already divided by the pixel ratio).
struct ConversationKeyboardMetrics {
  double keyboardInset = 0;
  double bottomPadding = 0;
};

enum class ConversationScrollEvent { start, update, overscroll, end };

struct ConversationScrollNotification {
  ConversationScrollEvent event = ConversationScrollEvent::update;
  // Only notifications caused by a user drag carry drag details.
  bool userDrag = false;
  double scrollDelta = 0;
  bool fromNestedScrollable = false;
  bool vertical = true;
};

// What the coordinator needs of the list view. The view implements it over its item geometry.
class ConversationViewportHost {
 public:
  virtual ~ConversationViewportHost() = default;
  // None while the list has no laid-out position.
  virtual std::optional<ConversationScrollMetrics> position() const = 0;
  // A drag, fling or animation is moving the list right now.
  virtual bool isScrolling() const = 0;
  virtual void jumpTo(double offset) = 0;
  virtual void animateTo(double offset, int durationMs) = 0;
  // None while the viewport is not laid out.
  virtual std::optional<double> viewportHeight() const = 0;
  // None while the row is not built and laid out.
  virtual std::optional<ConversationRowBox> rowBox(const std::string& identity) const = 0;
  // Distance of the row's leading edge from the list's start (its bottom edge), from layout data.
  virtual std::optional<double> rowLayoutOffset(const std::string& identity) const = 0;
  virtual void scheduleAfterFrame(std::function<void()> callback) = 0;
  // True while the frame lays out and paints: notifications then wait for the frame's end.
  virtual bool inLayoutOrPaint() const = 0;
  // Stops any motion and keeps the list still until released; the cancel callback runs when
  // something else ends the hold.
  virtual void holdPosition(std::function<void()> cancelled) = 0;
  virtual void releasePositionHold() = 0;
};

class ConversationViewportCoordinator : public Listenable {
 public:
  static constexpr double pinnedDistance = 48;
  static constexpr double awayDistance = 240;
  static constexpr double movedAwayStep = 1;
  static constexpr double jumpTolerance = 1e-10;
  static constexpr double animatedReturnLimit = 2400;
  static constexpr int animatedReturnMs = 260;

  explicit ConversationViewportCoordinator(ConversationViewportHost& host);
  ~ConversationViewportCoordinator() override;

  void bindConversation(const std::string& conversationId);
  // The reader gives the keyboard metrics of the view; the overrides come from the workspace.
  void bindKeyboardView(std::function<ConversationKeyboardMetrics()> view, bool composerHold,
                        std::optional<double> keyboardInsetOverride, bool routeIsCurrent,
                        std::optional<double> bottomPaddingOverride);
  void setListBottomPadding(std::optional<double> padding) { m_listBottomPadding = padding; }
  void prepareLayout(const std::vector<ConversationTimelineEntry>& rows);
  void prepareContentResize();
  void handleContentResized();
  bool handleScrollNotification(const ConversationScrollNotification& notification);
  void scrollToLatest(bool animate);
  double correctedLayoutOffset(const ConversationScrollMetrics& metrics, double proposed);
  void recordRowHeight(const std::string& identity, double height);
  // The row's key for the item builder; kept while the row stays in the conversation.
  std::string rowKey(const std::string& identity);
  void dispose();

  // Notifies its listeners when it changes.
  bool awayFromLatest() const { return m_awayFromLatest; }
  bool followsLatest() const { return m_followsLatest; }
  const std::optional<ConversationViewportAnchor>& anchor() const { return m_anchor; }
  bool hasRowKey(const std::string& identity) const { return m_rowKeys.contains(identity); }
  // The composer holds the list still, or a scroll that began under its hold still runs: the
  // reader's drags move nothing and older history is not asked for.
  bool holdsList() const { return m_composerHoldActive || m_holdDrivenScroll; }

  static double distanceFromLatest(const ConversationScrollMetrics& metrics);
  static bool pinnedToLatest(const ConversationScrollMetrics& metrics);

 private:
  void scheduleCorrection();
  void applyCorrection();
  std::optional<ConversationScrollMetrics> measurablePosition() const;
  bool offsetDriven() const;
  bool followsLatestAfterMovement(const ConversationScrollMetrics& metrics);
  void publishAwayFromLatest(const ConversationScrollMetrics& metrics);
  void retainCurrentAnchor();
  std::optional<ConversationViewportAnchor> visibleAnchor() const;
  std::optional<ConversationViewportAnchor> anchorForIdentity(const std::string& identity) const;
  std::optional<double> measuredAnchor(const std::string& identity,
                                       const ConversationScrollMetrics& metrics) const;
  void jumpIfNeeded(const ConversationScrollMetrics& metrics, double target);
  void reconcileKeyboardGeometry();
  std::optional<ConversationKeyboardMetrics> keyboardMetrics() const;
  void discardRetiredRowKeys();
  void scheduleComposerScrollHold();
  void releaseComposerScrollHold();
  void handleComposerScrollHoldCancelled();

  ConversationViewportHost& m_host;
  std::optional<std::string> m_boundConversationId;
  std::vector<std::string> m_anchorableIdentities;
  std::set<std::string> m_rowIdentities;
  std::optional<ConversationViewportAnchor> m_anchor;
  std::optional<double> m_anchorPixels;
  bool m_jumping = false;
  std::unordered_map<std::string, std::string> m_rowKeys;
  std::unordered_map<std::string, double> m_rowHeights;
  std::optional<double> m_listBottomPadding;
  std::function<ConversationKeyboardMetrics()> m_keyboardView;
  bool m_routeIsCurrent = false;
  std::optional<double> m_keyboardInsetOverride;
  std::optional<double> m_bottomPaddingOverride;
  std::optional<double> m_lastKeyboardInset;
  std::optional<double> m_lastBottomPadding;
  std::optional<bool> m_tracksKeyboard;
  bool m_keyboardGestureSeen = false;
  bool m_composerHoldActive = false;
  bool m_holdDrivenScroll = false;
  bool m_composerScrollHold = false;
  bool m_composerScrollHoldScheduled = false;
  bool m_followsLatest = true;
  bool m_userMoved = false;
  bool m_correctionScheduled = false;
  bool m_disposed = false;
  bool m_layoutChanged = true;
  std::optional<double> m_gestureStartDistance;
  bool m_awayFromLatest = false;
  // Scheduled callbacks check it: the coordinator may be gone when they run.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace trevix
