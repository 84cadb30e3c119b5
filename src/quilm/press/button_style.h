#pragma once

// The look of a button from its variant, size and flags: the height (limited by heightMax), the
// font, the corners, the border and the three colours under a palette.

#include "quilm/theme/app_theme_data.h"

#include <QtGui/QColor>

#include <optional>

namespace trevix {

enum class ButtonVariant { filled, outlined };
enum class ButtonSize { small, medium, large };

struct ButtonStyleFlags {
  bool roundEdges = false;
  bool textOnly = false;
  bool onPrimaryOutlined = false;
  bool onPrimaryFilled = false;
};

struct ButtonLook {
  double height = 0;
  double fontSize = 0;
  int fontWeight = 0;
  double cornerRadius = 0;
  double borderWidth = 0;
  double horizontalPadding = 0;
  QColor background;
  QColor foreground;
  QColor border;
};

// The size's height, clamped to [0, heightMax] when a maximum is given.
double buttonHeight(ButtonSize size, std::optional<double> heightMax);
double buttonCornerRadius(ButtonSize size, const ButtonStyleFlags& flags);

ButtonLook buttonLook(const AppThemeData& palette, ButtonVariant variant, ButtonSize size,
                      const ButtonStyleFlags& flags, std::optional<double> heightMax);

}  // namespace trevix
