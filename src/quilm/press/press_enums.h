#pragma once

// The enumerations of pressables and buttons, as C++ enums and as QML enums
// (PressableAnimation.Fade, ButtonVariant.Filled, ButtonSize.Large).

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>

namespace trevix {

namespace PressableAnimations {
Q_NAMESPACE
QML_NAMED_ELEMENT(PressableAnimation)
enum Animation { Fade = 0, None = 1, PopOut = 2, PushIn = 3 };
Q_ENUM_NS(Animation)
}  // namespace PressableAnimations

namespace ButtonVariants {
Q_NAMESPACE
QML_NAMED_ELEMENT(ButtonVariant)
enum Variant { Filled = 0, Outlined = 1 };
Q_ENUM_NS(Variant)
}  // namespace ButtonVariants

namespace ButtonSizes {
Q_NAMESPACE
QML_NAMED_ELEMENT(ButtonSize)
enum Size { Small = 0, Medium = 1, Large = 2 };
Q_ENUM_NS(Size)
}  // namespace ButtonSizes

}  // namespace trevix
