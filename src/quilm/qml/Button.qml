import QtQuick
import Quilm

// A button: its content (a ButtonLabel, or a row of icon and label) in the button's text style and
// colour, in a box whose height, corners, border and colours follow the variant, size and flags.
// It presses (fading to 0.6 for at least 100 ms) when enabled and given an action.
Item {
    id: root

    default property alias content: inner.data
    property var action: null
    property int variant: ButtonVariant.Filled
    property int size: ButtonSize.Large
    property bool roundEdges: false
    property real heightMax: -1
    property bool textOnly: false
    property bool onPrimaryOutlined: false
    property bool onPrimaryFilled: false
    readonly property bool pressable: enabled && action !== null
    readonly property var look: Quilm.buttonLook(AppTheme.palette, variant, size, roundEdges,
                                                 textOnly, onPrimaryOutlined, onPrimaryFilled,
                                                 heightMax)

    implicitHeight: look.height
    implicitWidth: inner.childrenRect.width + 2 * look.horizontalPadding

    Accessible.role: Accessible.Button
    Accessible.onPressAction: if (pressable) action()

    Pressable {
        anchors.fill: parent
        enabled: root.pressable
        action: root.action
        animation: PressableAnimation.Fade
        minimumPressedDuration: 100
        pressDuration: 100
        releaseDuration: 100

        Rectangle {
            anchors.fill: parent
            color: root.look.background
            radius: root.look.cornerRadius
            border.width: root.look.borderWidth
            border.color: root.look.border

            DefaultTextStyle {
                id: inner
                anchors.centerIn: parent
                width: childrenRect.width
                height: childrenRect.height
                style: Quilm.bodyStyle(AppTheme.palette, root.look.foreground)
                        .merge(Quilm.textStyle(root.look.fontSize, root.look.fontWeight))
            }
        }
    }
}
