import QtQuick as QQ
import Quilm

// A text view: shows `value` resolved where it stands, in `style` merged over the default text
// style of that place; `align`, `maxLines` and `elide` take the toolkit's defaults when not set.
QQ.Text {
    id: root

    property var value
    property var style: Quilm.textStyle(0, 0)
    property int align: QQ.Text.AlignLeft
    property int maxLines: 0

    readonly property var effectiveStyle: DefaultTextStyle.style.merge(style)

    text: Quilm.textOf(value, root)
    color: effectiveStyle.color.valid ? effectiveStyle.color : "black"
    font.pixelSize: effectiveStyle.fontSize > 0 ? effectiveStyle.fontSize : 14
    font.weight: effectiveStyle.fontWeight > 0 ? effectiveStyle.fontWeight : QQ.Font.Normal
    horizontalAlignment: align
    maximumLineCount: maxLines > 0 ? maxLines : 2147483647
    wrapMode: QQ.Text.Wrap
}
