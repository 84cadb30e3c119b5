/*
 * Works out a button's measurements and colours from its variant, size and flags. A row of values
 * per size gives the base metrics, which the flags then override. Colours are picked in a fixed
 * order of precedence: on-primary filled, on-primary outlined, outlined or text-only, and last the
 * plain filled form. The text-only step comes at the end so that it removes the box from whichever
 * form was picked.
 */
#include "quilm/press/button_style.h"

#include <algorithm>

namespace trevix {

namespace {

struct SizeValues {
  double height;
  double fontSize;
  int fontWeight;
  double squareRadius;
  // Half of the size's full height (45 gives 22.5), which makes the ends semicircles; a heightMax
  // does not reduce it.
  double roundRadius;
  double borderWidth;
};

SizeValues valuesOf(ButtonSize size) {
  switch (size) {
    case ButtonSize::small:
      return {45, 17, 500, 10, 22.5, 2};
    case ButtonSize::medium:
      return {47, 18, 600, 12, 23.5, 3};
    case ButtonSize::large:
      // Large uses the return after the switch, so every path yields a value.
      break;
  }
  return {58, 20, 700, 12, 29, 3};
}

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

double buttonHeight(ButtonSize size, std::optional<double> heightMax) {
  const double height = valuesOf(size).height;
  if (!heightMax) return height;
  // std::clamp needs its upper bound to be no less than its lower one, hence the inner max: for
  // the medium 47, a maximum of 30 gives 30, 100 gives 47 and -5 gives 0.
  return std::clamp(height, 0.0, std::max(0.0, *heightMax));
}

double buttonCornerRadius(ButtonSize size, const ButtonStyleFlags& flags) {
  if (flags.onPrimaryOutlined) return 20;
  const SizeValues values = valuesOf(size);
  return flags.roundEdges ? values.roundRadius : values.squareRadius;
}

ButtonLook buttonLook(const AppThemeData& p, ButtonVariant variant, ButtonSize size,
                      const ButtonStyleFlags& flags, std::optional<double> heightMax) {
  const SizeValues values = valuesOf(size);
  ButtonLook look;
  look.height = buttonHeight(size, heightMax);
  look.fontSize = flags.onPrimaryOutlined ? 18 : values.fontSize;
  look.fontWeight = flags.onPrimaryOutlined ? 500 : values.fontWeight;
  look.cornerRadius = buttonCornerRadius(size, flags);
  look.borderWidth = flags.onPrimaryOutlined || flags.onPrimaryFilled ? 1 : values.borderWidth;
  look.horizontalPadding = flags.textOnly ? 4 : 15;
  if (flags.onPrimaryFilled) {
    look.background = withAlpha(p.mode == Brightness::light ? p.background : p.surface, 0.56);
    look.foreground = p.text;
    look.border = p.outline;
  } else if (flags.onPrimaryOutlined) {
    look.background = p.surface;
    look.foreground = p.text;
    look.border = p.outline;
  } else if (variant == ButtonVariant::outlined || flags.textOnly) {
    // The text form is outlined: a filled one would draw the label in the colour meant for an
    // accent box, on the page's own background.
    look.background = Qt::transparent;
    look.foreground = p.accent;
    look.border = p.accent;
  } else {
    look.background = p.accent;
    look.foreground = p.onAccent;
    look.border = p.accent;
  }
  if (flags.textOnly) {
    // A text button has no box: no background, border or corners.
    look.background = Qt::transparent;
    look.borderWidth = 0;
    look.cornerRadius = 0;
  }
  return look;
}

}  // namespace trevix
