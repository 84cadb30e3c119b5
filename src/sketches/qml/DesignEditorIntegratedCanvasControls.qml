import QtQuick
import Quilm
import TrevixSketches

// The rail over the canvas's bottom-right corner: history and zoom on the left, the tools on the
// right, aligned at the bottom.
Row {
    id: root
    objectName: "trevix-code-sketch-tools-rail"
    required property var editor
    readonly property var rules: editor ? editor.rules : ({})
    spacing: rules.railGap

    Column {
        id: side
        y: root.height - height
        spacing: root.rules.railGap
        DesignEditorPanel {
            objectName: "trevix-code-design-history-surface"
            anchors.right: parent.right
            radius: root.rules.historyRadius
            padding: root.rules.panelPadding
            elevation: root.rules.panelElevation
            shadowOpacity: root.rules.panelShadowOpacity
            DesignEditorHistoryControls { editor: root.editor }
        }
        DesignEditorZoomControls {
            anchors.right: parent.right
            editor: root.editor
        }
    }

    DesignEditorPanel {
        objectName: "trevix-code-sketch-canvas-tools"
        y: root.height - height
        radius: root.rules.toolsRadius
        padding: root.rules.panelPadding
        elevation: root.rules.panelElevation
        shadowOpacity: root.rules.panelShadowOpacity
        Column {
            spacing: root.rules.toolSpacing
            Repeater {
                model: root.editor ? root.editor.tools : []
                delegate: DesignEditorToolControl {
                    required property var modelData
                    editor: root.editor
                    keyText: modelData.key
                    tool: modelData.tool
                    label: modelData.label
                    glyph: modelData.glyph
                    iconSize: modelData.iconSize
                }
            }
            DesignEditorSelectControl { editor: root.editor }
        }
    }
}
