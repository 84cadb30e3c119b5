import QtQuick
import QtQuick.Shapes
import Quilm
import TrevixSignIn

// The first slide's artwork: a desktop window with a project list and a chat, and a phone over
// it; drawn in the 380 by 280 design box.
Item {
    width: SignInRules.artworkWidth
    height: SignInRules.artworkHeight

    Rectangle {
        id: desktop
        x: 0
        y: 18
        width: 328
        height: 205
        radius: 18
        color: AppTheme.palette.surface
        border.width: 1
        border.color: "#FF3D3D3D"

        Row {
            x: 12
            y: 8
            spacing: 6
            Repeater {
                model: 3
                Rectangle { width: 7; height: 7; radius: 3.5; color: "#FF646464" }
            }
        }

        Row {
            y: 24
            width: parent.width
            height: parent.height - 24

            // The project list.
            Item {
                width: 93.33
                height: parent.height
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 8
                    radius: 12
                    color: "#FF242424"
                    Column {
                        x: 6
                        y: 6
                        width: parent.width - 12
                        spacing: 2
                        Repeater {
                            model: [{ fill: 0.9, color: "#FFFFDC00" }, { fill: 0.65, color: "#FF646464" },
                                    { fill: 0.8, color: "#FF646464" }]
                            Item {
                                required property var modelData
                                required property int index
                                width: parent.width
                                height: 26
                                Item {
                                    id: iconCell
                                    x: 6
                                    width: 14
                                    height: 14
                                    anchors.verticalCenter: parent.verticalCenter
                                    Rectangle {
                                        visible: index !== 1
                                        anchors.centerIn: parent
                                        width: 12
                                        height: 12
                                        radius: index === 0 ? 6 : 2
                                        color: modelData.color
                                    }
                                    Shape {
                                        visible: index === 1
                                        anchors.fill: parent
                                        ShapePath {
                                            strokeWidth: -1
                                            fillColor: "#FF646464"
                                            startX: 7; startY: 0.84
                                            PathCubic { x: 12.46; y: 8.68; control1X: 8.54; control1Y: 0.84; control2X: 10.5; control2Y: 4.34 }
                                            PathCubic { x: 7; y: 13.16; control1X: 14.28; control1Y: 12.46; control2X: 11.9; control2Y: 13.16 }
                                            PathCubic { x: 1.54; y: 8.68; control1X: 2.1; control1Y: 13.16; control2X: -0.28; control2Y: 12.46 }
                                            PathCubic { x: 7; y: 0.84; control1X: 3.5; control1Y: 4.34; control2X: 5.46; control2Y: 0.84 }
                                        }
                                    }
                                }
                                Rectangle {
                                    readonly property real room: parent.width - 12 - 14 - 8
                                    x: 6 + 14 + 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: room * modelData.fill
                                    height: 4
                                    radius: 2
                                    color: modelData.color
                                }
                            }
                        }
                    }
                }
            }

            // The chat.
            Item {
                width: parent.width - 93.33
                height: parent.height
                Rectangle {
                    anchors.fill: parent
                    anchors.rightMargin: 8
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    radius: 12
                    color: "#FF242424"
                    Column {
                        x: 10
                        y: 10
                        width: parent.width - 20
                        spacing: 18
                        Rectangle {
                            x: parent.width - width
                            width: 96
                            height: 26
                            radius: 10
                            color: "#FFFFDC00"
                        }
                        Rectangle { width: 126; height: 40; radius: 10; color: "#FF2D2D2D" }
                    }
                }
            }
        }
    }

    // The phone over the window.
    Rectangle {
        x: parent.width - 8 - width
        y: 104
        width: 92
        height: 162
        radius: 18
        color: AppTheme.palette.surface
        border.width: 1
        border.color: "#FF3D3D3D"
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 6
            width: 20
            height: 4
            radius: 3
            color: AppTheme.palette.outline
        }
        AuthAgentMark {
            anchors.centerIn: parent
            agent: "trevix"
            size: 60
            color: "#FFFFDC00"
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: parent.height - 6 - height
            width: 24
            height: 3
            radius: 3
            color: AppTheme.palette.outline
        }
    }
}
