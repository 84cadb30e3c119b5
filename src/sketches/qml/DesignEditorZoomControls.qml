import QtQuick
import QtQuick.Controls.Basic as C
import Quilm

// Zoom out, the zoom percentage (which resets the zoom and centres the canvas) and zoom in, always
// enabled: the editor keeps the scale within its limits.
DesignEditorPanel {
    id: root
    objectName: "trevix-code-design-zoom-controls"
    required property var editor
    readonly property var rules: editor.rules
    radius: rules.zoomRadius
    padding: 0
    elevation: rules.zoomElevation
    shadowOpacity: rules.zoomShadowOpacity

    Row {
        Pressable {
            objectName: "trevix-code-design-zoom-out"
            width: 40
            height: root.rules.zoomLabelHeight
            action: function() { root.editor.zoomOut() }
            Icon { anchors.centerIn: parent; glyph: root.editor.glyphs.zoomOut; size: 21 }
            HoverHandler { id: outHover }
            C.ToolTip.visible: outHover.hovered
            C.ToolTip.text: root.editor.texts.zoomOut
            C.ToolTip.delay: 500
        }
        Pressable {
            objectName: "trevix-code-design-zoom-reset"
            width: Math.max(root.rules.zoomLabelWidth, label.implicitWidth + 16)
            height: root.rules.zoomLabelHeight
            action: function() { root.editor.resetZoom() }
            Text {
                id: label
                objectName: "trevix-code-design-zoom-percentage"
                anchors.centerIn: parent
                value: root.editor.zoomLabel
                style: Quilm.textStyle(root.rules.zoomLabelSize, root.rules.zoomLabelWeight, AppTheme.palette.text)
            }
            HoverHandler { id: resetHover }
            C.ToolTip.visible: resetHover.hovered
            C.ToolTip.text: root.editor.texts.resetZoom
            C.ToolTip.delay: 500
        }
        Pressable {
            objectName: "trevix-code-design-zoom-in"
            width: 40
            height: root.rules.zoomLabelHeight
            action: function() { root.editor.zoomIn() }
            Icon { anchors.centerIn: parent; glyph: root.editor.glyphs.zoomIn; size: 21 }
            HoverHandler { id: inHover }
            C.ToolTip.visible: inHover.hovered
            C.ToolTip.text: root.editor.texts.zoomIn
            C.ToolTip.delay: 500
        }
    }
}
