/*
 * Works out the slider's thumb position, the stop labels and the glow around the knob as plain
 * values, with no state between calls. The halo takes two steps: haloStrength turns the distance
 * from the centre stop into a strength, and balancedKnobShadows turns a strength and a phase into
 * a ring of shadows.
 */
#include "preferences/ai_mode/performance_control_style.h"

#include "gateway/workspace/rivu_release_gateway.h"
#include "shell/texts/user_texts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

namespace trevix {

namespace {

// Colours without alpha, which balancedKnobShadows shifts in above them. Both palettes need the
// same length, since one reference is bound to either.
constexpr std::array<std::uint32_t, 6> kLightHalo{0xAB84FF, 0xF97FE3, 0xFF8CA1,
                                                  0xFFC45C, 0x5FD6F5, 0x88A2FF};
constexpr std::array<std::uint32_t, 6> kDarkHalo{0x6231C7, 0x9C23BA, 0xBA2660,
                                                 0xB37317, 0x1D7F9C, 0x32449E};

}  // namespace

double PerformanceControlStyle::thumbLeft(double width, double position, int count) {
  // Fewer than two stops leave no interval to divide by, so the thumb is centred.
  if (count < 2) return width / 2 - kThumbSize / 2;
  // On a control 340 wide with five stops, position 2 gives 300 * 2 / 4 + 20 - 22 = 148, which
  // puts the thumb's centre at 170, the middle.
  return (width - 2 * kInputInset) * position / (count - 1) + kInputInset - kThumbSize / 2;
}

StringValue PerformanceControlStyle::labelReference(std::string_view key) {
  if (key == "simple") return localized(ChatString::simple);
  if (key == "normal") return localized(ChatString::normal);
  if (key == "complex") return localized(ChatString::complex);
  if (key == "fastest") return localized(ModalString::fastest);
  if (key == "faster") return localized(ModalString::faster);
  if (key == "balanced") return localized(ModalString::balanced);
  if (key == "smarter") return localized(ModalString::smarter);
  if (key == "smartest") return localized(ModalString::smartest);
  // Callers with a key from outside must narrow it first, as AiModeButtonLayout::label does
  // through performanceKey.
  throw RivuArgumentError("key", std::string(key), "Unknown performance stop.");
}

PerformanceHighlight PerformanceControlStyle::highlightOf(int selectedIndex, int centreIndex) {
  if (selectedIndex < centreIndex) return PerformanceHighlight::beforeCentre;
  if (selectedIndex > centreIndex) return PerformanceHighlight::afterCentre;
  return PerformanceHighlight::centre;
}

double PerformanceControlStyle::haloStrength(double position, double centreIndex) {
  // Position 2.25 with centre 2 gives 0.75; from one stop away onwards the clamp holds it at 0.
  return std::clamp(1.0 - std::abs(position - centreIndex), 0.0, 1.0);
}

std::vector<PerformanceKnobShadow> PerformanceControlStyle::balancedKnobShadows(bool isLight,
                                                                                double phase,
                                                                                double strength) {
  if (strength <= 0) return {};
  const auto& palette = isLight ? kLightHalo : kDarkHalo;
  const double radius = isLight ? kLightRadius : kDarkRadius;
  // Strength is capped at 1 so the alpha stays within its byte. At full strength the light halo
  // gets 0.75 * 255, rounded to 191.
  const double opacity = (isLight ? kLightOpacity : kDarkOpacity) * std::min(strength, 1.0);
  const auto alpha = static_cast<std::uint32_t>(std::lround(opacity * 255));
  std::vector<PerformanceKnobShadow> shadows;
  // Six colours lie 60 degrees apart. The phase adds a whole turn from 0 to 1, so the ring looks
  // the same at both ends and can loop without a jump.
  const double step = 2 * std::numbers::pi / static_cast<double>(palette.size());
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const double angle = phase * 2 * std::numbers::pi + static_cast<double>(i) * step;
    shadows.push_back({.argb = (alpha << 24) | palette[i],
                       .dx = std::cos(angle) * radius,
                       .dy = std::sin(angle) * radius,
                       .blur = kShadowBlur,
                       .spread = kShadowSpread});
  }
  return shadows;
}

}  // namespace trevix
