import QtQuick
import QtQuick as QQ
import Quilm

// The user's text in a rounded bubble at most `bubbleWidth` wide: markdown (ticket briefs) or
// plain text, each cut to 15 lines with a toggle when longer.
Rectangle {
    id: root

    property string content
    property real bubbleWidth: MessageLayout.agentMaxWidth
    property var showMoreLabel: "Show more"
    property var showLessLabel: "Show less"
    property bool renderMarkdown: false
    property var onOpenLink: null
    property Component imageBuilder
    // The widest the text may be inside the bubble, and what it takes.
    readonly property real innerMax: Math.max(0, bubbleWidth - 24)
    readonly property real measured: Math.min(innerMax, Math.ceil(probe.implicitWidth) + 1)

    width: Math.max(Math.min(50, bubbleWidth), Math.min(bubbleWidth, measured + 24))
    implicitHeight: (renderMarkdown ? markdownBody.implicitHeight : textBody.implicitHeight) + 24
    height: implicitHeight
    color: AppTheme.palette.surface
    border.width: 1
    border.color: AppTheme.palette.outline
    radius: 24

    QQ.Text {
        id: probe
        visible: false
        text: root.renderMarkdown ? MessageLayout.plainText(root.content, 15, 0) : root.content
        font.pixelSize: 15
        wrapMode: QQ.Text.NoWrap
    }

    ExpandableMarkdown {
        id: markdownBody
        visible: root.renderMarkdown
        x: 12; y: 12
        width: root.width - 24
        content: root.renderMarkdown ? root.content : ""
        showMoreLabel: root.showMoreLabel
        showLessLabel: root.showLessLabel
        onOpenLink: root.onOpenLink
        imageBuilder: root.imageBuilder
    }

    ExpandableText {
        id: textBody
        visible: !root.renderMarkdown
        x: 12; y: 12
        width: root.width - 24
        text: root.renderMarkdown ? "" : root.content
        style: Quilm.textStyle(15, 0, AppTheme.palette.text)
        showMoreLabel: root.showMoreLabel
        showLessLabel: root.showLessLabel
    }
}
