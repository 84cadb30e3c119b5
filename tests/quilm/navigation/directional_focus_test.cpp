/*
 * Checks which rectangle takes the focus when it moves in a direction from a given one. The
 * function gets the starting rectangle, the candidates and the direction, and returns an index
 * into the candidates or nothing.
 */
#include "quilm/navigation/directional_focus.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trevix {
namespace {

TEST(DirectionalFocus, MovesToTheNearestInItsBandAndStopsAtTheEdges) {
  // Three buttons in a row and one below the first.
  const QRectF a(0, 0, 10, 10), b(20, 0, 10, 10), c(40, 0, 10, 10), d(0, 20, 10, 10);
  // The row includes the starting rectangle itself, which must not be chosen as its own target.
  const std::vector<QRectF> row{a, b, c, d};
  struct Case {
    const char* name;
    QRectF from;
    std::vector<QRectF> candidates;
    FocusDirection direction;
    std::optional<std::size_t> expected;
  };
  // For the band case, the first candidate is 5 away but at y 30..40, outside 0..10, so the one 50
  // away wins. With equal gaps, centres 5 and 1 off the line give the second. A centre at x 9 is
  // not past the right edge at 10.
  const Case cases[] = {
      {"right to the next in the row", a, row, FocusDirection::right, 1},
      {"left back along the row", c, row, FocusDirection::left, 1},
      {"down below", a, row, FocusDirection::down, 3},
      {"up from below", d, row, FocusDirection::up, 0},
      {"the right edge stops", c, row, FocusDirection::right, std::nullopt},
      {"the left edge stops", a, row, FocusDirection::left, std::nullopt},
      {"the top edge stops", b, row, FocusDirection::up, std::nullopt},
      {"in the band before a nearer one outside it",
       a,
       {QRectF(15, 30, 10, 10), QRectF(60, 0, 10, 10)},
       FocusDirection::right,
       1},
      {"outside the band, the nearest centre",
       a,
       {QRectF(20, 40, 10, 10), QRectF(20, 15, 10, 10)},
       FocusDirection::right,
       1},
      {"equal gaps: the one more in line",
       a,
       {QRectF(20, 5, 10, 10), QRectF(20, -1, 10, 10)},
       FocusDirection::right,
       1},
      {"a centre not past the edge does not count",
       a,
       {QRectF(4, 0, 10, 10)},
       FocusDirection::right,
       std::nullopt},
      {"nothing to move to", a, {}, FocusDirection::down, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directionalFocusTarget(c.from, c.candidates, c.direction), c.expected);
  }
}

}  // namespace
}  // namespace trevix
