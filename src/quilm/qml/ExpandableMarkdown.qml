import QtQuick
import QtQuick as QQ
import Quilm

// A markdown message cut to 15 lines of its plain form while collapsed, with a toggle below it,
// when it needs more at the offered width; else the full markdown alone. A new text collapses it.
Column {
    id: root

    property string content
    property var showMoreLabel: "Show more"
    property var showLessLabel: "Show less"
    property int collapsedMaxLines: Quilm.collapsedMaxLines
    property var onOpenLink: null
    property Component imageBuilder
    property bool expanded: false
    readonly property var body: DefaultTextStyle.style.merge(Quilm.bodyStyle(AppTheme.palette))
    readonly property string plain: MessageLayout.plainText(content, 15, body.fontWeight)
    readonly property bool overflows: MessageLayout.overflows(plain, 15, body.fontWeight, width,
                                                              collapsedMaxLines)

    function toggle() { expanded = !expanded }

    onContentChanged: expanded = false

    QQ.Text {
        objectName: "quilm-expandable-markdown-plain"
        visible: root.overflows && !root.expanded
        width: root.width
        text: root.plain
        textFormat: QQ.Text.PlainText
        wrapMode: QQ.Text.Wrap
        maximumLineCount: root.collapsedMaxLines
        elide: QQ.Text.ElideRight
        color: root.body.color.valid ? root.body.color : AppTheme.palette.text
        font.pixelSize: 15
        lineHeight: 1.38
    }

    Loader {
        objectName: "quilm-expandable-markdown-full"
        active: !root.overflows || root.expanded
        visible: active
        width: root.width
        sourceComponent: MessageMarkdown {
            width: root.width
            markdown: root.content
            onOpenLink: root.onOpenLink
            imageBuilder: root.imageBuilder
        }
    }

    Pressable {
        objectName: "quilm-expandable-markdown-toggle"
        visible: root.overflows
        action: root.toggle
        animation: PressableAnimation.Fade
        implicitWidth: toggleLabel.implicitWidth
        implicitHeight: toggleLabel.implicitHeight + 8
        Accessible.role: Accessible.Button
        Accessible.name: toggleLabel.text
        Accessible.checkable: true
        Accessible.checked: root.expanded

        QQ.Text {
            id: toggleLabel
            y: 4
            text: Quilm.textOf(root.expanded ? root.showLessLabel : root.showMoreLabel, root)
            color: AppTheme.palette.accent
            font.pixelSize: 15
            lineHeight: 1.38
        }
    }
}
