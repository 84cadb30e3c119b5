#pragma once

// The workspace's keyboard viewport: it records the keyboard and padding insets only while the
// workspace is the current route, so a keyboard raised by a sheet over the workspace does not
// squeeze the workspace beneath it. Also the chrome insets' edge form.

#include <optional>

namespace trevix {

// The bottom insets the workspace lays out with (logical pixels); `keyboardShown` is always
// false in this system.
struct WorkspaceKeyboardGeometry {
  double bottomInset = 0.0;
  double bottomPadding = 0.0;
  bool keyboardShown = false;
  friend bool operator==(const WorkspaceKeyboardGeometry&,
                         const WorkspaceKeyboardGeometry&) = default;
};

class WorkspaceKeyboardViewportState {
 public:
  // The environment's current bottom insets; `covered` while another route (a sheet) is current.
  // Returns the geometry the workspace lays out with.
  WorkspaceKeyboardGeometry update(double keyboardInset, double padding, bool covered);

 private:
  struct Recorded {
    double inset = 0.0;
    double padding = 0.0;
  };
  std::optional<Recorded> m_recorded;
};

// The space the workspace chrome (header, composer) takes over the body.
struct WorkspaceChromeEdges {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  friend bool operator==(const WorkspaceChromeEdges&, const WorkspaceChromeEdges&) = default;
};

struct WorkspaceChromeInsetsValue {
  double top = 0.0;
  double bottom = 0.0;
};

// The edge insets of the nearest chrome insets: all zero without any.
WorkspaceChromeEdges workspaceChromeEdgesOf(std::optional<WorkspaceChromeInsetsValue> nearest);

}  // namespace trevix
