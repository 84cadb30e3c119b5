#pragma once

// What a modal sheet's drag controller needs of its route and of its view. Kept apart from the
// controller so that QObject classes can implement them without the controller's headers.

#include <optional>

namespace trevix {

// The enclosing route, as the drag sees it.
class ModalSheetDragRoute {
 public:
  virtual ~ModalSheetDragRoute() = default;
  // The route's barrier may dismiss it.
  virtual bool isBarrierDismissible() const = 0;
  virtual void beginDragDismissal() = 0;
  virtual void cancelDragDismissal(double displacement, double screenHeight) = 0;
  virtual void updateDragDisplacement(double displacement, double screenHeight) = 0;
  // Asks the route to pop as a back action does; false when it refuses.
  virtual bool maybePop() = 0;
};

class ModalSheetDragHost {
 public:
  virtual ~ModalSheetDragHost() = default;
  virtual double screenHeight() const = 0;
  // The bottom inset of the view (the keyboard); above 0 while the keyboard shows.
  virtual double keyboardInset() const = 0;
  virtual bool hasPrimaryFocus() const = 0;
  // Removes the focus, which closes the keyboard.
  virtual void removePrimaryFocus() = 0;
  // The distance from the bottom of the view's top inset down to the sheet's resting top; none
  // before layout.
  virtual std::optional<double> roomAbove() const = 0;
  // The enclosing route, or none.
  virtual ModalSheetDragRoute* route() const = 0;
  virtual bool animationsDisabled() const = 0;
  // The displacement (or the dismissing flag) changed: lay out again.
  virtual void displacementChanged() = 0;
};

}  // namespace trevix
