import QtQuick
import QtQuick as QQ
import Quilm

// The design system's icon: a glyph of the icon font, or an image asset tinted with the colour
// (fitted inside a square of `size`). Without a colour it takes the palette's icon colour.
Item {
    id: root

    property int glyph: 0
    property url asset
    property color color: AppTheme.palette.icon
    property real size: 24
    readonly property bool isAsset: asset.toString() !== ""

    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        visible: !root.isAsset && root.glyph > 0
        value: root.glyph > 0 ? String.fromCodePoint(root.glyph) : ""
        style: Quilm.textStyle(root.size, 0, root.color)
        font.family: Quilm.iconFontFamily
        wrapMode: QQ.Text.NoWrap
    }

    Image {
        anchors.fill: parent
        visible: root.isAsset
        source: root.isAsset ? Quilm.tintedImage(root.asset, root.color) : ""
        fillMode: Image.PreserveAspectFit
        sourceSize: Qt.size(root.size * 2, root.size * 2)
    }
}
