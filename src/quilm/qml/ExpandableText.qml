import QtQuick
import QtQuick as QQ
import Quilm

// A long plain message cut to 15 lines, with a toggle below it to show the rest (only when the
// text needs it at the offered width). A new text collapses it again.
Column {
    id: root

    property string text
    property var style: Quilm.textStyle(0, 0)
    property var showMoreLabel: "Show more"
    property var showLessLabel: "Show less"
    property int collapsedMaxLines: Quilm.collapsedMaxLines
    property bool expanded: false
    readonly property var effectiveStyle: DefaultTextStyle.style.merge(style)
    readonly property bool overflows: Quilm.textOverflows(text, effectiveStyle.fontSize,
                                                          effectiveStyle.fontWeight, width,
                                                          collapsedMaxLines)

    function toggle() { expanded = !expanded }

    onTextChanged: expanded = false

    Text {
        width: root.width
        value: root.text
        style: root.style
        maxLines: root.expanded ? 0 : root.collapsedMaxLines
        elide: root.expanded ? QQ.Text.ElideNone : QQ.Text.ElideRight
    }

    Button {
        objectName: "quilm-expandable-text-toggle"
        visible: root.overflows
        textOnly: true
        variant: ButtonVariant.Outlined
        size: ButtonSize.Small
        heightMax: 24
        action: root.toggle
        Accessible.name: Quilm.textOf(root.expanded ? root.showLessLabel : root.showMoreLabel, root)
        Accessible.checked: root.expanded

        Icon {
            glyph: 0xe5cf  // expand_more
            size: 18
            color: AppTheme.palette.secondaryText
            rotation: root.expanded ? 180 : 0
        }
    }
}
