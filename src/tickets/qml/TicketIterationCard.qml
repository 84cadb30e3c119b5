import QtQuick
import QtQuick.Layouts
import Quilm

// One finished work iteration of a ticket's conversation: as a card (its header toggles the
// session lines), or in full (the publication outcome, then the session lines or the preview).
// The conversation that shows it may give the iteration's messages and the view that draws one;
// the card shows them while expanded.
Column {
    id: root
    required property var iteration
    property var transcriptMessages: []
    // Draws the `message` property of the item it is loaded into.
    property Component messageRenderer: null
    spacing: 8

    Component {
        id: previewRow
        Item {
            objectName: "trevix-code-ticket-iteration-preview"
            implicitWidth: previewLine.implicitWidth
            implicitHeight: previewLine.implicitHeight
            Row {
                id: previewLine
                spacing: 6
                Icon { glyph: 0xe3f4; size: 16; color: AppTheme.palette.accent }
                Text {
                    style: Quilm.textStyle(13, 0, AppTheme.palette.accent)
                    value: root.iteration.preview.text ?? ""
                }
            }
            Pressable {
                anchors.fill: parent
                enabled: root.iteration.preview.pressable === true
                action: () => root.iteration.openPreview()
            }
        }
    }

    // Full form: the publication outcome first.
    Column {
        visible: !root.iteration.collapsed
        width: root.width
        spacing: 6
        Row {
            visible: root.iteration.failureText !== ""
            spacing: 6
            Icon { glyph: 0xe002; size: 16; color: AppTheme.palette.accent }
            Text {
                // The notice wraps within the row beside its icon.
                width: root.width - 22
                style: Quilm.textStyle(13, 0, AppTheme.palette.accent)
                value: root.iteration.failureText
            }
        }
        Text {
            visible: root.iteration.failureText === "" && root.iteration.showsSummary
            width: parent.width
            style: Quilm.bodyStyle(AppTheme.palette)
            value: root.iteration.summary
        }
        Text {
            objectName: "trevix-code-ticket-iteration-delivery"
            visible: root.iteration.failureText === ""
            width: parent.width
            style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
            value: root.iteration.deliveryText
        }
    }

    Rectangle {
        objectName: "trevix-code-ticket-iteration-card"
        visible: root.iteration.collapsed || root.iteration.sessionLines.length > 0
        width: root.width
        height: card.implicitHeight + 24
        radius: 14
        color: AppTheme.palette.surface
        border.color: AppTheme.palette.outline
        Column {
            id: card
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 6
            Pressable {
                objectName: "trevix-code-ticket-iteration-toggle"
                width: parent.width
                height: header.implicitHeight
                Accessible.role: Accessible.Button
                Accessible.name: root.iteration.toggleLabel
                action: () => root.iteration.toggle()
                RowLayout {
                    id: header
                    width: parent.width
                    Text {
                        style: Quilm.textStyle(14, Font.DemiBold, AppTheme.palette.text)
                        value: root.iteration.iterationLabel
                    }
                    Text {
                        Layout.fillWidth: true
                        style: Quilm.textStyle(13, 0, AppTheme.palette.accent)
                        value: root.iteration.statusText
                    }
                    Icon {
                        objectName: "trevix-code-ticket-iteration-chevron"
                        glyph: 0xe5cf
                        size: 20
                        color: AppTheme.palette.secondaryText
                        rotation: root.iteration.expanded ? 180 : 0
                        Behavior on rotation {
                            enabled: !Quilm.animationsDisabled
                            NumberAnimation { duration: 180 }
                        }
                    }
                }
            }
            Row {
                visible: root.iteration.collapsed && root.iteration.failureText !== ""
                spacing: 6
                Icon { glyph: 0xe002; size: 16; color: AppTheme.palette.accent }
                Text {
                    width: card.width - 22
                    style: Quilm.textStyle(13, 0, AppTheme.palette.accent)
                    value: root.iteration.failureText
                }
            }
            Text {
                visible: root.iteration.collapsed && root.iteration.failureText === ""
                         && root.iteration.summary !== ""
                width: parent.width
                style: Quilm.bodyStyle(AppTheme.palette)
                value: root.iteration.summary
            }
            Repeater {
                model: root.iteration.collapsed && root.iteration.expanded && root.messageRenderer
                       ? root.transcriptMessages : []
                delegate: Loader {
                    required property var modelData
                    readonly property var message: modelData
                    objectName: "trevix-code-ticket-iteration-message"
                    width: card.width
                    sourceComponent: root.messageRenderer
                }
            }
            Repeater {
                model: root.iteration.expanded ? root.iteration.sessionLines : []
                delegate: Text {
                    required property string modelData
                    objectName: "trevix-code-ticket-iteration-session-line"
                    width: card.width
                    style: Quilm.bodyStyle(AppTheme.palette)
                    value: modelData
                }
            }
            Loader {
                active: root.iteration.collapsed && root.iteration.preview.text !== undefined
                sourceComponent: previewRow
            }
            // The usage feature's footer of the iteration's run.
            Loader {
                id: usageFooter
                objectName: "trevix-code-ticket-iteration-usage"
                width: card.width
                active: root.iteration.collapsed
                        && root.iteration.usageFooterView.toString() !== ""
                        && Object.keys(root.iteration.usageFooter).length > 0
                source: active ? root.iteration.usageFooterView : ""
                onLoaded: item.footer = root.iteration.usageFooter
            }
        }
    }
    Loader {
        active: !root.iteration.collapsed && root.iteration.sessionLines.length === 0
                && root.iteration.preview.text !== undefined
        sourceComponent: previewRow
    }
}
