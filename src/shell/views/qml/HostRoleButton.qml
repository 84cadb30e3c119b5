import QtQuick
import QtQuick as QQ
import Quilm

// One of the two square role buttons of the host entry page: a computer icon (host) or the client
// mark of 80, and 20 below it the label; the icon takes the text colour when enabled and the
// secondary text colour when not. The agent mark artwork is not in the program yet: the client
// role shows a devices glyph in its place.
Button {
    id: root
    property bool hostRole: true
    property string label
    onPrimaryFilled: true
    height: width
    readonly property color tint: enabled ? AppTheme.palette.text : AppTheme.palette.secondaryText

    Column {
        id: column
        spacing: 20
        Icon {
            x: (column.width - width) / 2
            size: 80
            color: root.tint
            glyph: root.hostRole ? 0xe30a : 0xe1b1  // computer, devices
        }
        ButtonLabel {
            x: (column.width - width) / 2
            value: root.label
        }
    }
}
