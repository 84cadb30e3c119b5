import QtQuick
import Quilm

// A stepped slider from 0 to `maximum`: a filled track, tick marks at each step and a knob. It
// keeps no value of its own: drags report through `onChangedAction` and `onChangeEndAction`, and
// the caller sets `value`. Inactive (disabled, or nothing to choose) it reports nothing.
Item {
    id: root

    property real value: 0
    property real maximum: 1
    property int divisions: 0
    property var onChangedAction: null
    property var onChangeEndAction: null
    property var semanticFormatter: null
    readonly property var palette: AppTheme.palette
    readonly property var geometry: ChoiceRules.sliderGeometry(value, maximum, enabled, width)
    readonly property bool active: geometry.active
    // The ticks fade between the inactive and the active colour as the slider turns on or off.
    property real enableProgress: active ? 1 : 0
    Behavior on enableProgress { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 75 } }

    implicitWidth: 300
    implicitHeight: ChoiceRules.sliderHeight

    Rectangle {
        objectName: "quilm-slider-track"
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: ChoiceRules.sliderTrackHeight
        radius: height / 2
        color: root.palette.fill
        border.width: 1
        border.color: root.palette.outline
    }

    Rectangle {
        objectName: "quilm-slider-fill"
        anchors.verticalCenter: parent.verticalCenter
        width: root.geometry.fillWidth
        height: ChoiceRules.sliderTrackHeight
        radius: height / 2
        color: root.active ? root.palette.accent : Qt.alpha(root.palette.text, 0.12)
        Behavior on width { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 120; easing.type: Easing.OutQuad } }
    }

    Repeater {
        model: ChoiceRules.sliderTickPositions(root.width, root.divisions)
        delegate: Item {
            required property real modelData
            readonly property bool activeTick: modelData <= thumb.x + thumb.width / 2
            readonly property color tickColor: ChoiceRules.sliderTickColor(root.enableProgress)
            x: modelData - 2.5
            y: root.height / 2 - 2.5
            width: 5
            height: 5
            Rectangle {
                y: 0.5
                width: 5; height: 5; radius: 2.5
                color: Qt.rgba(0, 0, 0, (0x24 / 255) * parent.tickColor.a)
            }
            Rectangle {
                width: 5; height: 5; radius: 2.5
                color: parent.tickColor
                border.width: 0.75
                border.color: Qt.rgba(0xE0 / 255, 0xE0 / 255, 0xE0 / 255, parent.tickColor.a)
            }
        }
    }

    // The input spans the slider less its ends; the thumb above it takes no pointer.
    SliderInput {
        x: ChoiceRules.sliderInputInset
        width: parent.width - 2 * ChoiceRules.sliderInputInset
        height: parent.height
        enabled: root.active
        value: root.geometry.shownValue
        maximum: root.maximum
        divisions: root.divisions
        onChangedAction: root.onChangedAction
        onChangeEndAction: root.onChangeEndAction
        semanticFormatter: root.semanticFormatter
    }

    SliderThumb {
        id: thumb
        objectName: "quilm-slider-thumb"
        enabled: root.active
        x: root.geometry.thumbLeft
        y: ChoiceRules.sliderThumbTop
        Behavior on x { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 120; easing.type: Easing.OutQuad } }
    }
}
