import QtQuick
import Quilm
import TrevixSketches

// The open sketch's page. Least form until the design editor lands: the sketch shown read-only,
// fitted into the page over the canvas colour; the composer's attach works from it.
Item {
    id: root
    objectName: scope.editorKey
    property var scope

    Rectangle {
        anchors.fill: parent
        color: AppTheme.palette.background
    }

    SketchPreview {
        objectName: "trevix-code-sketch-editor-canvas"
        anchors.centerIn: parent
        width: Math.max(0, Math.min(root.width, root.height) - 32)
        height: width
        sketch: root.scope.editorSketch
        dark: root.scope.darkSurface(AppTheme.palette.surface)
        canvasColor: AppTheme.palette.background
        foregroundColor: AppTheme.palette.text
        secondaryColor: AppTheme.palette.secondaryText
        accentColor: AppTheme.palette.accent
    }
}
