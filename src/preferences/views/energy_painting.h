#pragma once

// Draws a frame of the performance control's energy with QPainter. QPainter has no blur: a
// blurred circle is a radial gradient of the blur's falloff, and a blurred stroke three wider
// strokes whose summed cover follows the blurred line's profile.

#include "preferences/ai_mode/performance_energy.h"

class QPainter;

namespace trevix {

struct EnergyPainting {
  static void draw(QPainter& painter, const EnergyFrame& frame);
  static void drawGlow(QPainter& painter, const EnergyGlow& glow);
  static void drawStroke(QPainter& painter, const EnergyStroke& stroke);
};

}  // namespace trevix
