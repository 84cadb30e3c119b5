import QtQuick
import Quilm

// The delete control in its fixed 86-by-40 place: closed, the delete button, a gap of 6 and the
// companion; open, the inline confirmation pill in its stead.
Item {
    id: root
    required property var board
    required property string rowKey
    required property var action
    width: 86
    height: 40

    Row {
        visible: !root.action.open
        spacing: 6
        CircleIconButton {
            objectName: "trevix-code-card-delete-" + root.rowKey
            glyph: 0xe872
            iconSize: 18
            enabled: root.action.enabled
            tooltip: root.board.texts.deleteTicket
            action: () => root.board.askDelete(root.rowKey)
        }
        Loader {
            width: 40
            height: 40
            active: root.action.companion !== null && root.action.companion !== undefined
            sourceComponent: TicketControl {
                board: root.board
                rowKey: root.rowKey
                control: root.action.companion
            }
        }
    }

    // The pill is made only while the confirmation is open.
    Loader {
        active: root.action.open
        sourceComponent: Rectangle {
            objectName: "trevix-code-inline-delete-confirmation"
            width: 80
            height: 40
            radius: 20
            color: AppTheme.palette.fill
            border.color: AppTheme.palette.outline
            Row {
                TicketDeleteSegment {
                    objectName: "trevix-code-inline-delete-confirm"
                    label: root.board.texts.deleteTicket
                    glyph: 0xe872
                    disc: root.board.texts.errorRed
                    iconColor: "white"
                    enabled: root.action.enabled
                    onPressed: root.board.confirmDelete(root.rowKey)
                }
                TicketDeleteSegment {
                    objectName: "trevix-code-inline-delete-cancel"
                    label: root.board.texts.cancel
                    glyph: 0xe5cd
                    enabled: root.action.enabled
                    onPressed: root.board.cancelDelete(root.rowKey)
                }
            }
        }
    }
}
