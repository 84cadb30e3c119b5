#pragma once

// The accent of the preview loading views below one place in the view tree (the project's
// colour around the workspace and its fullscreen preview); views without one use the loader's
// own. Dependants are told only when the accent differs from the one before.
//
// Lifetime: owned by the view that places it; listeners are removed with it. Runs on the UI
// event loop.

#include "base/async/listenable.h"

#include <QtGui/QColor>

#include <optional>

namespace trevix {

class PreviewLoadingPaletteScope final : public Listenable {
 public:
  void setAccent(std::optional<QColor> accent);

  // For views that follow it (they add a listener); readAccent for one-off reads in callbacks,
  // such as the themed link a copy puts on the clipboard.
  const std::optional<QColor>& maybeAccentOf() const { return m_accent; }
  std::optional<QColor> readAccent() const { return m_accent; }

 private:
  std::optional<QColor> m_accent;
};

}  // namespace trevix
