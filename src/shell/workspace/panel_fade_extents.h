#pragma once

// How far a side pane's content fades under the pane's top and bottom edges, from the scroll
// metrics of the nearest vertical scrollable: the top fade starts after 8 pixels of scroll and
// reaches full strength 24 pixels later; the bottom fade covers what remains below, up to 88;
// neither grows past half the viewport. Content shorter than its viewport never fades.

namespace trevix {

struct PanelScrollMetrics {
  double pixels = 0;
  double minExtent = 0;
  double maxExtent = 0;
  double viewport = 0;
};

struct PanelFadeExtents {
  static constexpr double kTopMax = 24;
  static constexpr double kTopDelay = 8;
  static constexpr double kBottomMax = 88;

  double top = 0;
  double bottom = 0;

  // The top band's opacity (top ÷ 24).
  double topOpacity() const { return top / kTopMax; }
  friend bool operator==(const PanelFadeExtents&, const PanelFadeExtents&) = default;
};

PanelFadeExtents panelFadeExtents(const PanelScrollMetrics& metrics);

}  // namespace trevix
