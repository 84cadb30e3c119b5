import QtQuick
import QtQuick as QQ
import Quilm

// What a reply shows when no agent backend could take the work: the literal request, then Codex
// and Claude Rivu with their state, usage and a switch. `card` is a BackendUnavailableCard.
Column {
    id: root
    objectName: "trevix-code-backend-unavailable-card"
    required property var card
    spacing: 10
    width: 420

    QQ.Text {
        width: root.width
        text: root.card.message
        wrapMode: QQ.Text.Wrap
        font.pixelSize: 15
        color: AppTheme.palette.text
    }

    Repeater {
        model: root.card.rows
        delegate: Column {
            id: row
            required property var modelData
            required property int index
            width: root.width
            spacing: 8

            Divider { width: row.width; visible: row.index > 0 }
            Item {
                objectName: "trevix-code-backend-unavailable-row-" + row.modelData.backend
                width: row.width
                height: Math.max(details.implicitHeight, toggle.height)
                Column {
                    id: details
                    width: row.width - toggle.width - 12
                    spacing: 2
                    QQ.Text {
                        text: row.modelData.name
                        elide: QQ.Text.ElideRight
                        width: details.width
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: AppTheme.palette.text
                    }
                    Row {
                        spacing: 6
                        QQ.Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 3.5
                            color: row.modelData.ready ? AppTheme.palette.accent : "#E05B57"
                        }
                        QQ.Text {
                            text: row.modelData.status
                            font.pixelSize: 11
                            color: AppTheme.palette.secondaryText
                        }
                    }
                    Repeater {
                        model: row.modelData.usage
                        QQ.Text {
                            required property string modelData
                            width: details.width
                            text: modelData
                            elide: QQ.Text.ElideRight
                            font.pixelSize: 11
                            color: row.modelData.usageLimited ? "#E05B57" : AppTheme.palette.secondaryText
                        }
                    }
                }
                Toggle {
                    id: toggle
                    objectName: "trevix-code-backend-unavailable-enabled-" + row.modelData.backend
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    value: row.modelData.enabled
                    onChangedAction: function(on) { root.card.setEnabled(row.modelData.backend, on) }
                }
            }
        }
    }
}
