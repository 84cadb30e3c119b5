import QtQuick
import Quilm
import TrevixSketches

// The rail's select control: the hand while the navigate tool is active, the arrow otherwise; a
// tap asks the select sheet for navigate or select.
SketchToolButton {
    id: root
    required property var editor
    objectName: "trevix-code-design-tool-select"
    rules: editor.rules
    label: editor.texts.select
    selected: editor.tool === "navigate" || editor.tool === "select"
    action: function() {
        ModalSheet.open(root, selectSheet,
                        { useRootNavigator: true, barrierColor: Qt.rgba(0, 0, 0, 0.6),
                          properties: { editor: root.editor, current: root.editor.tool } },
                        function(tool) { if (tool !== undefined && root.editor) root.editor.selectTool(tool) })
    }

    Icon {
        objectName: "trevix-code-design-tool-select-icon"
        anchors.centerIn: parent
        glyph: root.editor.selectGlyph
        size: 23
        color: root.foreground
    }

    Component {
        id: selectSheet
        DesignEditorSelectSheet {}
    }
}
