import QtQuick
import QtQuick.Controls.Basic as C
import Quilm
import TrevixSketches

// The design editor page of the open sketch: the canvas filling the page and the floating rail
// of controls over its bottom-right corner, with the sheets the editor opens. The editor (its
// engine and state) is made by the area's scope for this page and goes with it.
FocusScope {
    id: root
    objectName: editor ? editor.editorKey : "trevix-code-sketch-editor"
    property var scope
    property var editor: null
    // The workspace chrome's bottom inset over the page, when it floats over it.
    property real chromeBottomInset: 0

    Component.onCompleted: {
        editor = scope.openEditor(root)
        if (!editor) return
        editor.setSheets(textSheet, iconSheet, brushSheet)
        editor.start()
    }

    // Made once the editor is there, so that every binding sees it.
    Loader {
        id: content
        anchors.fill: parent
        focus: true
        active: root.editor !== null
        sourceComponent: Item {
            anchors.fill: parent
            DesignEditorSketchpad {
                id: pad
                objectName: "trevix-code-design-viewport"
                anchors.fill: parent
                focus: true
                editor: root.editor
                foregroundColor: AppTheme.palette.text
                secondaryColor: AppTheme.palette.secondaryText
                accentColor: AppTheme.palette.accent
                onAccentColor: AppTheme.palette.onAccent
                fillColor: AppTheme.palette.fill
                backgroundColor: AppTheme.palette.background
            }

            DesignEditorIntegratedCanvasControls {
                visible: root.editor !== null
                editor: root.editor
                anchors.right: parent.right
                anchors.rightMargin: editor ? editor.rules.railMargin : 0
                anchors.bottom: parent.bottom
                anchors.bottomMargin: root.chromeBottomInset
                                      + (editor && root.width >= editor.rules.wideScreen ? editor.rules.railMargin : 0)
            }

            C.ToolTip {
                objectName: "trevix-code-design-tooltip"
                parent: root
                visible: pad.tooltip !== ""
                text: pad.tooltip
                x: root.mapFromItem(null, pad.tooltipRect.x, pad.tooltipRect.y).x
                y: root.mapFromItem(null, pad.tooltipRect.x, pad.tooltipRect.y).y - height - 6
            }

        }
    }

    Component {
        id: textSheet
        SketchTextEditorSheet {}
    }
    Component {
        id: iconSheet
        SketchIconChooserSheet {}
    }
    Component {
        id: brushSheet
        SketchBrushThicknessSheet {}
    }
}
