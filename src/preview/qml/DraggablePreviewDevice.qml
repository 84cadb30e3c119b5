import QtQuick
import Quilm
import TrevixDeviceFrame

// The phone on the preview stage, placed, sized and scaled by its model (a PreviewStageModel),
// dragged by four handles on its bezel while the screen between them keeps its input; a tap on
// the island switches the phone model.
Item {
    id: root
    required property var stage
    default property alias content: theme.data
    readonly property var palette: root.stage.dark ? Quilm.darkPalette : Quilm.lightPalette

    objectName: "trevix-code-preview-rendered-device-" + root.stage.identity
    visible: root.stage.deviceShown
    x: root.stage.deviceX
    y: root.stage.deviceY
    width: root.stage.deviceWidth
    height: root.stage.deviceHeight

    Item {
        id: body
        objectName: "trevix-code-preview-draggable-device"
        width: root.stage.bodyWidth
        height: root.stage.bodyHeight
        scale: root.stage.deviceScale
        transformOrigin: Item.TopLeft

        Item {
            anchors.fill: parent
            Accessible.role: Accessible.Grouping
            Accessible.name: root.stage.label

            TrevixDeviceFrame {
                objectName: "trevix-code-preview-device"
                anchors.fill: parent
                profileId: root.stage.profileId
                bodyColor: root.stage.bezelColor
                screenColor: root.palette.background
                chromeColor: root.palette.text
                islandAction: function() { root.stage.toggleProfile() }

                AppTheme {
                    id: theme
                    anchors.fill: parent
                    palette: root.palette
                }
            }
        }

        Repeater {
            model: root.stage.handles
            delegate: MouseArea {
                required property var modelData
                objectName: modelData.key
                x: modelData.x
                y: modelData.y
                width: modelData.width
                height: modelData.height
                cursorShape: Qt.SizeAllCursor
                preventStealing: true
                property point last
                // In the window, so that the moving phone does not move the measure; the model
                // takes the drag in the unscaled body.
                onPressed: function(mouse) { last = mapToItem(null, mouse.x, mouse.y) }
                onPositionChanged: function(mouse) {
                    const at = mapToItem(null, mouse.x, mouse.y)
                    const factor = root.stage.deviceScale
                    if (factor > 0)
                        root.stage.drag((at.x - last.x) / factor, (at.y - last.y) / factor)
                    last = at
                }
            }
        }
    }
}
