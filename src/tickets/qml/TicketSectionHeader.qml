import QtQuick
import QtQuick.Layouts
import Quilm

// The head of a presented section, a row of the board's list: the gap before it, the title with
// the trailing bulk control (or its inline confirmation), the error line of that control and the
// gap before the cards. `section` is its header map (TicketBoardView::sectionHeader); it bears the
// section's key.
Column {
    id: root
    required property var board
    required property var section
    objectName: section.key
    spacing: 0

    Item { width: 1; height: root.section.gapBefore ? 18 : 0 }

    RowLayout {
        width: parent.width
        height: Math.max(40, title.implicitHeight)
        Text {
            id: title
            objectName: "trevix-code-work-stage-" + root.section.name + "-title"
            Layout.fillWidth: true
            style: Quilm.titleStyle(AppTheme.palette)
            value: root.section.title
        }
        Loader {
            active: root.section.bulk !== undefined
            visible: active
            sourceComponent: root.section.bulk && root.section.bulk.open ? confirmation : bulkButton
        }
    }

    Component {
        id: bulkButton
        CircleIconButton {
            objectName: root.section.bulk.key
            glyph: root.section.bulk.kind === "queueAll" ? 0xe03b : 0xe16c
            iconSize: 18
            enabled: root.section.bulk.enabled
            tooltip: root.section.bulk.kind === "queueAll" ? root.board.texts.queueAllPlanned
                                                           : root.board.texts.deleteSelected
            action: () => root.board.requestBulk(root.section.name)
        }
    }
    Component {
        id: confirmation
        Rectangle {
            objectName: root.section.bulk.confirmationKey
            width: 80
            height: 40
            radius: 20
            color: AppTheme.palette.fill
            border.color: AppTheme.palette.outline
            Row {
                TicketDeleteSegment {
                    objectName: root.section.bulk.confirmationKey + "-confirm"
                    label: root.section.bulk.kind === "queueAll" ? root.board.texts.queueAllPlanned
                                                                 : root.board.texts.deleteSelected
                    glyph: root.section.bulk.kind === "queueAll" ? 0xe03b : 0xe872
                    disc: root.section.bulk.kind === "queueAll" ? AppTheme.palette.strongOutline
                                                                : root.board.texts.errorRed
                    iconColor: root.section.bulk.kind === "queueAll" ? AppTheme.palette.icon : "white"
                    enabled: root.section.bulk.enabled
                    onPressed: root.board.confirmBulk(root.section.name)
                }
                TicketDeleteSegment {
                    objectName: root.section.bulk.confirmationKey + "-cancel"
                    label: root.board.texts.cancel
                    glyph: 0xe5cd
                    enabled: root.section.bulk.enabled
                    onPressed: root.board.cancelBulk(root.section.name)
                }
            }
        }
    }

    Text {
        objectName: root.section.errorKey ?? ""
        visible: root.section.errorLine !== undefined
        width: parent.width
        style: Quilm.bodyStyle(AppTheme.palette, root.board.texts.errorRed)
        value: root.section.errorLine ?? ""
    }

    Item { width: 1; height: 8 }
}
