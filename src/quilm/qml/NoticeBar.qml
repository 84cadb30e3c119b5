import QtQuick
import Quilm

// Shows the current notice of the nearest NoticeMessengerScope at the bottom of its parent: the
// text and, when the notice has one, its action. It fades in and out with the notice's entry and
// exit; a sideways swipe of a third of its width dismisses it.
Item {
    id: root

    readonly property NoticeMessengerScope messenger: NoticeMessengerScope.messenger
    readonly property bool showing: messenger !== null && messenger.hasNotice
                                    && messenger.phase !== 2

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 16
    height: bar.height
    visible: messenger !== null && messenger.hasNotice

    Rectangle {
        id: bar
        objectName: "quilm-notice-bar"
        x: (root.width - width) / 2
        width: Math.min(parent.width, 560)
        height: Math.max(48, row.implicitHeight + 24)
        radius: 12
        color: AppTheme.palette.surface
        border.color: AppTheme.palette.outline
        border.width: 1
        opacity: root.showing ? 1 : 0
        // A new notice enters from nothing, also right after another one left.
        Behavior on opacity {
            NumberAnimation {
                duration: root.showing ? root.messenger.enterDuration
                                       : (root.messenger ? root.messenger.exitDuration : 0)
            }
        }

        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 32
            spacing: 8

            Text {
                objectName: "quilm-notice-text"
                width: row.width - (action.visible ? action.width + row.spacing : 0)
                anchors.verticalCenter: parent.verticalCenter
                value: root.messenger ? root.messenger.text : ""
                style: Quilm.textStyle(0, 0, AppTheme.palette.text)
            }

            Button {
                id: action
                objectName: "quilm-notice-action"
                visible: root.messenger !== null && root.messenger.actionLabel !== ""
                anchors.verticalCenter: parent.verticalCenter
                variant: ButtonVariant.Outlined
                size: ButtonSize.Small
                textOnly: true
                action: function() { root.messenger.pressAction() }
                ButtonLabel { value: root.messenger ? root.messenger.actionLabel : "" }
            }
        }

        // Below the row, so the action keeps its presses.
        MouseArea {
            anchors.fill: parent
            z: -1
            drag.target: bar
            drag.axis: Drag.XAxis
            onReleased: {
                if (Math.abs(bar.x - (root.width - bar.width) / 2) > bar.width / 3) {
                    root.messenger.swipe()
                }
                bar.x = Qt.binding(() => (root.width - bar.width) / 2)
            }
        }
    }
}
