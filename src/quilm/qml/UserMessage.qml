import QtQuick
import Quilm

// The user's own message, at the end of its row: attachments, the bubble, and the delivery
// receipt beside them at the bottom.
Item {
    id: root

    property string content
    property var showMoreLabel: "Show more"
    property var showLessLabel: "Show less"
    property bool renderMarkdown: false
    property Component attachments
    property Component receipt
    property var onOpenLink: null
    property Component imageBuilder
    readonly property real bubbleWidth: MessageLayout.maximumBubbleWidth(width)
    readonly property bool hasText: content.trim() !== ""

    implicitHeight: Math.max(column.implicitHeight, receiptLoader.height)

    Loader {
        id: receiptLoader
        anchors.right: parent.right
        anchors.bottom: column.bottom
        sourceComponent: root.receipt
    }

    Column {
        id: column
        anchors.right: receiptLoader.left
        anchors.rightMargin: root.receipt ? 8 : 0
        spacing: 0

        Loader {
            anchors.right: parent.right
            sourceComponent: root.attachments
            active: root.attachments !== null
            width: item ? Math.min(item.implicitWidth, root.bubbleWidth) : 0
        }
        Item {
            width: 1
            height: 9
            visible: root.attachments !== null && root.hasText
        }
        UserMessageBubble {
            anchors.right: parent.right
            visible: root.hasText
            content: root.content
            bubbleWidth: Math.min(root.bubbleWidth, root.width - receiptLoader.width - 8)
            showMoreLabel: root.showMoreLabel
            showLessLabel: root.showLessLabel
            renderMarkdown: root.renderMarkdown
            onOpenLink: root.onOpenLink
            imageBuilder: root.imageBuilder
        }
    }
}
