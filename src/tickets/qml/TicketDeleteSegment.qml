import QtQuick
import Quilm

// Half of an inline confirmation: a 40-pixel press target with its icon centred on an optional
// disc; one accessible button with its label.
Item {
    id: root
    property string label: ""
    property int glyph: 0
    property color disc: "transparent"
    property color iconColor: AppTheme.palette.icon
    signal pressed()
    width: 40
    height: 40
    Accessible.role: Accessible.Button
    Accessible.name: label
    Pressable {
        anchors.fill: parent
        enabled: root.enabled
        action: () => root.pressed()
        Rectangle {
            x: 4
            y: 4
            width: 32
            height: 32
            radius: 16
            color: root.disc
            Icon {
                anchors.centerIn: parent
                glyph: root.glyph
                size: 18
                color: root.enabled ? root.iconColor : AppTheme.palette.secondaryText
            }
        }
    }
}
