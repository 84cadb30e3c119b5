import QtQuick
import Quilm

// A reply of the agent (or a system message, `boxed`): attachments, then the markdown text
// revealed as it streams (or a replacement card), then the thinking indicator; at most 680 wide.
Item {
    id: root

    property string content
    property bool boxed: false
    property bool reveal: false
    property var revealStep: null
    property bool thinking: false
    property Component attachments
    property Component replacement
    property var onOpenLink: null
    property Component imageBuilder
    readonly property bool hasText: content.trim() !== ""
    readonly property real inset: boxed ? 12 : MessageLayout.agentInset(Screen.width > 0 ? Screen.width : width)
    readonly property real maxWidth: Math.min(MessageLayout.agentMaxWidth, width)

    implicitWidth: card.width
    implicitHeight: card.height

    Rectangle {
        id: card
        width: Math.min(root.maxWidth, column.implicitWidth + 2 * root.inset)
        height: column.implicitHeight + (root.boxed ? 24 : 0)
        color: root.boxed ? AppTheme.palette.fill : "transparent"
        radius: root.boxed ? 16 : 0

        Column {
            id: column
            x: root.inset
            y: root.boxed ? 12 : 0
            width: root.maxWidth - 2 * root.inset
            spacing: 0

            Loader {
                sourceComponent: root.attachments
                active: root.attachments !== null
            }
            Item {
                width: 1
                height: 9
                visible: root.attachments !== null && (root.hasText || root.replacement !== null)
            }
            Loader {
                sourceComponent: root.replacement
                active: root.replacement !== null
            }
            TextReveal {
                visible: root.replacement === null && root.hasText
                width: column.width
                text: root.hasText ? root.content : ""
                reveal: root.reveal
                revealStep: root.revealStep
                MessageMarkdown {
                    width: column.width
                    markdown: parent.shown !== undefined ? parent.shown : root.content
                    onOpenLink: root.onOpenLink
                    imageBuilder: root.imageBuilder
                }
            }
            ThinkingIndicator {
                visible: root.thinking
                color: AppTheme.palette.accent
                dotSize: 6
            }
        }
    }
}
