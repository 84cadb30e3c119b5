import QtQuick
import Quilm

// The preview stage: a draggable phone around the previewed content, on the theme's surface,
// padded as the stage's model says. The content sees the stage's theme mode as its own theme
// (the phone's colours come from that mode's palette, not the ambient one). `stage` is a
// PreviewStageModel.
Rectangle {
    id: root
    objectName: "trevix-code-preview-stage"
    required property var stage
    default property alias content: device.content
    color: AppTheme.palette.surface

    Item {
        id: canvas
        objectName: "trevix-code-preview-stage-canvas"
        anchors {
            fill: parent
            leftMargin: root.stage.sidePadding; rightMargin: root.stage.sidePadding
            bottomMargin: root.stage.sidePadding; topMargin: root.stage.topPadding
        }
        Binding { target: root.stage; property: "canvasWidth"; value: canvas.width }
        Binding { target: root.stage; property: "canvasHeight"; value: canvas.height }

        DraggablePreviewDevice {
            id: device
            stage: root.stage
        }
    }
}
