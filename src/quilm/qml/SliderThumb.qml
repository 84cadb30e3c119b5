import QtQuick
import Quilm
import Qt5Compat.GraphicalEffects

// The stepped slider's knob: it takes no pointer, the slider below it takes the drag.
Rectangle {
    width: ChoiceRules.sliderThumbDiameter
    height: width
    radius: width / 2
    color: "white"
    border.width: 1
    border.color: "#FFE0E0E0"
    opacity: enabled ? 1 : 0.55
    Behavior on opacity { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 120; easing.type: Easing.OutQuad } }
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
    layer.effect: DropShadow { verticalOffset: 1; radius: 6; samples: 13; color: "#1E000000" }
}
