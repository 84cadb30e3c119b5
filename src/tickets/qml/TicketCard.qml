import QtQuick
import QtQuick.Layouts
import Quilm
import TrevixShell

// One card of the board from its map (TicketBoardView::cardMap): header line, title,
// description, request evidence, detail, subjective calls, work profile, priority, the controls
// right-aligned and wrapping, and the footer under a divider.
Item {
    id: root
    required property var board
    required property var card
    objectName: card.key ?? ""
    implicitHeight: panel.height + 8
    height: implicitHeight

    Rectangle {
        id: panel
        objectName: root.card.cardKey !== root.card.key ? (root.card.cardKey ?? "") : ""
        width: parent.width
        height: content.implicitHeight + 24
        radius: 14
        color: AppTheme.palette.surface
        border.color: AppTheme.palette.outline

        Column {
            id: content
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 6

            Pressable {
                objectName: (root.card.key ?? "") + "-body"
                width: parent.width
                height: body.implicitHeight
                enabled: root.card.tappable === true
                action: () => root.board.tap(root.card.key)
                Column {
                    id: body
                    width: parent.width
                    spacing: 4
                    RowLayout {
                        visible: root.card.showsHeader === true
                        width: parent.width
                        Text {
                            Layout.fillWidth: true
                            style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                            value: root.card.label ?? ""
                        }
                        Rectangle {
                            objectName: root.card.chip ? root.card.chip.key : ""
                            visible: root.card.chip !== undefined
                            radius: height / 2
                            implicitWidth: chipText.implicitWidth + 16
                            implicitHeight: chipText.implicitHeight + 6
                            color: root.card.chip ? Qt.alpha(root.card.chip.color, root.board.chipBackgroundOpacity)
                                                  : "transparent"
                            Text {
                                id: chipText
                                anchors.centerIn: parent
                                style: Quilm.textStyle(11, Font.DemiBold,
                                                       root.card.chip ? root.card.chip.color
                                                                      : AppTheme.palette.text)
                                value: root.card.chip ? root.card.chip.text : ""
                            }
                        }
                        Text {
                            objectName: (root.card.key ?? "") + "-status"
                            visible: root.card.chip === undefined
                            style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                            value: root.card.status ?? ""
                        }
                    }
                    Text {
                        width: parent.width
                        style: Quilm.textStyle(15, Font.DemiBold, AppTheme.palette.text)
                        value: root.card.title ?? ""
                    }
                    Text {
                        visible: (root.card.description ?? "") !== ""
                        width: parent.width
                        maxLines: 2
                        style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                        value: root.card.description ?? ""
                    }
                    // Made only for a card that has evidence.
                    Loader {
                        active: root.card.evidence !== undefined
                        visible: active
                        width: parent.width
                        sourceComponent: TicketRequestEvidence {
                            objectName: (root.card.key ?? "") + "-evidence"
                            images: root.card.evidence ? root.card.evidence.images : []
                            excerpt: root.card.evidence ? root.card.evidence.excerpt : ""
                            imageSource: root.board.evidenceImages
                            inspectLabel: root.board.texts.inspectImage
                        }
                    }
                    Text {
                        visible: root.card.detail !== undefined
                        width: parent.width
                        maxLines: 3
                        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                        value: root.card.detail ?? ""
                    }
                    Text {
                        visible: root.card.subjectiveCalls !== undefined
                        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                        value: root.card.subjectiveCalls ?? ""
                    }
                    Text {
                        visible: root.card.workProfile !== undefined
                        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                        value: root.card.workProfile ?? ""
                    }
                    Text {
                        visible: root.card.priority !== undefined
                        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                        value: root.card.priority ?? ""
                    }
                }
            }

            Flow {
                id: actions
                visible: root.card.deleteAction !== undefined || (root.card.controls ?? []).length > 0
                width: parent.width
                spacing: 3
                layoutDirection: Qt.RightToLeft
                // Laid out right to left: the last control first.
                Repeater {
                    model: (root.card.controls ?? []).slice().reverse()
                    delegate: TicketControl {
                        required property var modelData
                        board: root.board
                        rowKey: root.card.key
                        control: modelData
                    }
                }
                Loader {
                    active: root.card.deleteAction !== undefined
                    visible: active
                    sourceComponent: TicketDeleteAction {
                        board: root.board
                        rowKey: root.card.key
                        action: root.card.deleteAction
                    }
                }
            }

            Column {
                visible: root.card.footer !== undefined
                width: parent.width
                spacing: 6
                Divider { width: parent.width }
                Row {
                    visible: root.card.footer !== undefined && root.card.footer.failureNotice !== undefined
                    spacing: 6
                    Icon { glyph: 0xe002; size: 16; color: AppTheme.palette.accent }
                    Text {
                        width: content.width - 22
                        style: Quilm.textStyle(12, 0, AppTheme.palette.accent)
                        value: root.card.footer ? (root.card.footer.failureNotice ?? "") : ""
                    }
                }
                Text {
                    objectName: root.card.footer ? (root.card.footer.lineKey ?? "") : ""
                    visible: root.card.footer !== undefined && root.card.footer.line !== undefined
                    width: parent.width
                    style: Quilm.textStyle(12, 0, root.card.footer && root.card.footer.lineIsError
                                                  ? root.board.texts.errorRed : AppTheme.palette.text)
                    value: root.card.footer ? (root.card.footer.line ?? "") : ""
                }
                // The usage feature's footer: the backend's mark, tokens, share and working time.
                Loader {
                    id: usageFooter
                    objectName: (root.card.key ?? "") + "-usage"
                    readonly property var usage: root.card.footer ? root.card.footer.usage : undefined
                    active: usage !== undefined && root.board.usageFooterView.toString() !== ""
                    visible: active
                    width: parent.width
                    source: active ? root.board.usageFooterView : ""
                    onLoaded: item.footer = Qt.binding(function() { return usageFooter.usage ?? ({}) })
                }
            }
        }
    }
}
