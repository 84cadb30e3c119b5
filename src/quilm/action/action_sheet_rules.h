#pragma once

// The numbers of the action sheet: its option rows, the destructive colour, and the stretch that
// keeps a pulled-up sheet free of gaps. Logical pixels.

#include <QtGui/QColor>

#include <optional>

namespace trevix {

inline constexpr double kActionSheetRowHeight = 56;
inline constexpr double kActionSheetIconSlot = 44;
inline constexpr double kActionSheetRowEnd = 20;
// The fade strip over a scrolling body's cut-off edge, reaching 1 below it.
inline constexpr double kActionSheetDropoffHeight = 33;
inline constexpr double kActionSheetDropoffOpaqueStop = 32.0 / 33.0;

QColor actionSheetDestructiveColor(bool dark);
// Where an option row's content starts: nearer the edge when rows carry an icon slot.
double actionSheetRowStart(bool leadingIcons);

// How far the sheet's content stretches below its box: only a scrolling body stretches, by as
// much as the sheet is pulled up.
double actionSheetStretchExtra(bool scrollable, double displacement);

// The scrollability that a region applies after a frame, from the one it shows and the last
// report; none when nothing changes. A pulled-up scrolling region ignores a report that it no
// longer scrolls (the stretch itself can make its content fit).
std::optional<bool> actionSheetScrollabilityToApply(bool applied, std::optional<bool> pending,
                                                    bool pulledUp);

struct ActionSheetStretchSize {
  // The child's height as laid out, and the box's own.
  double childHeight = 0;
  double boxHeight = 0;
};

// The stretch layout: the child gets its natural height plus `extra` (at least the minimum), the
// box keeps the natural height, within its constraints.
ActionSheetStretchSize actionSheetStretch(double naturalHeight, double extra, double minHeight,
                                          double maxHeight);

}  // namespace trevix
