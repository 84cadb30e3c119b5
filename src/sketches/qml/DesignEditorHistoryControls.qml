import QtQuick
import QtQuick.Controls.Basic as C
import Quilm

// Undo and redo, each enabled exactly while its stack holds a version.
Row {
    id: root
    objectName: "trevix-code-design-history-controls"
    required property var editor
    readonly property var rules: editor.rules

    Repeater {
        model: [
            { key: "trevix-code-design-undo", glyph: root.editor.glyphs.undo, tip: root.editor.texts.undo, undo: true },
            { key: "trevix-code-design-redo", glyph: root.editor.glyphs.redo, tip: root.editor.texts.redo, undo: false }
        ]
        delegate: Pressable {
            id: button
            required property var modelData
            readonly property bool offered: modelData.undo ? root.editor.canUndo : root.editor.canRedo
            objectName: modelData.key
            width: 40
            height: 40
            enabled: offered
            action: function() { if (button.modelData.undo) root.editor.undo(); else root.editor.redo() }
            Icon {
                anchors.centerIn: parent
                glyph: button.modelData.glyph
                size: root.rules.historyIconSize
                color: button.offered ? AppTheme.palette.text
                                      : Qt.alpha(AppTheme.palette.secondaryText, root.rules.disabledOpacity)
            }
            HoverHandler { id: hover }
            C.ToolTip.visible: hover.hovered
            C.ToolTip.text: button.modelData.tip
            C.ToolTip.delay: 500
        }
    }
}
