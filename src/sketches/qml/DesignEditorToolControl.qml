import QtQuick
import Quilm
import TrevixSketches

// The rail's button of one tool; the brush's long press opens its thickness sheet.
SketchToolButton {
    id: root
    required property var editor
    property string keyText
    property string tool
    property int glyph: 0
    property real iconSize: 23
    objectName: keyText
    rules: editor.rules
    selected: editor.tool === tool
    action: function() { root.editor.selectTool(root.tool) }
    longPressAction: tool === "brush" ? function() { root.editor.showBrushThickness() } : null

    Icon {
        anchors.centerIn: parent
        visible: root.glyph > 0
        glyph: root.glyph
        size: root.iconSize
        color: root.foreground
    }
    Text {
        anchors.centerIn: parent
        visible: root.glyph === 0
        value: "T"
        style: Quilm.textStyle(root.iconSize, 700, root.foreground)
    }
}
