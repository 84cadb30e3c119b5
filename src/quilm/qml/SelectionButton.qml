import QtQuick
import Quilm
import Qt5Compat.GraphicalEffects

// A card among mutually exclusive options: title, subtitle and a radio mark; `onPressed` runs on
// a tap. Disabled, it shows at a quarter opacity (its own half, halved again by the press target).
Pressable {
    id: root

    property var title
    property var subtitle
    property bool selected: false
    property var onPressed: null
    readonly property var palette: AppTheme.palette

    implicitWidth: 320
    implicitHeight: card.implicitHeight
    minimumPressedDuration: 100
    pressDuration: 100
    releaseDuration: 100
    action: function () { if (root.onPressed) root.onPressed() }

    Accessible.role: Accessible.Button
    Accessible.name: Quilm.textOf(root.title, root)
    Accessible.selected: root.selected

    Rectangle {
        id: card
        width: root.width
        implicitHeight: Math.max(texts.implicitHeight, 22) + 28
        height: implicitHeight
        radius: 12
        color: root.palette.fill
        border.width: 1
        border.color: "transparent"
        opacity: root.enabled ? 1 : 0.5
        Behavior on opacity { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 180 } }
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: DropShadow { verticalOffset: 2; radius: 10; samples: 21; color: Qt.rgba(0, 0, 0, 31 / 255) }

        Column {
            id: texts
            x: 18
            y: 14
            width: card.width - 36 - 16 - 22
            spacing: 4
            Text {
                width: parent.width
                value: root.title
                style: Quilm.textStyle(0, 600)
                color: root.palette.text
            }
            Text {
                width: parent.width
                value: root.subtitle
                maxLines: 3
                elide: Text.ElideRight
                color: root.palette.secondaryText
                font.pixelSize: 14
            }
        }

        Rectangle {
            objectName: "quilm-selection-mark"
            anchors.right: parent.right
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 22
            radius: 11
            color: root.selected ? root.palette.accent : "transparent"
            border.width: 1
            border.color: root.selected ? root.palette.accent : root.palette.secondaryText
            Behavior on color { ColorAnimation { duration: Quilm.animationsDisabled ? 0 : 180 } }
            Rectangle {
                anchors.centerIn: parent
                visible: root.selected
                width: 8
                height: 8
                radius: 4
                color: root.palette.onAccent
            }
        }
    }
}
