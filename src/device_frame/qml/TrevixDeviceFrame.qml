import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm
import TrevixDeviceFrame

// A phone around its content, at the profile's true proportions: the body, the screen with the
// content laid out at the phone's logical size (and the phone's screen environment, read through
// `DeviceScreen`), and the drawn system chrome over it.
Item {
    id: frame
    objectName: "trevix-device-frame"

    property string profileId: "iphone-17"
    readonly property var profile: DeviceFrames.profile(profileId)
    property color bodyColor: "#111113"
    property color screenColor: "black"
    property color chromeColor: "white"
    // Called on a click on the dynamic island; null: the island is not a button.
    property var islandAction: null
    default property alias content: environment.data
    readonly property alias screen: environment
    // The shadow is a shader effect: the software renderer draws none.
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software

    width: profile.bodySize.width
    height: profile.bodySize.height

    Rectangle {
        anchors.fill: parent
        radius: frame.profile.bodyRadius
        color: frame.bodyColor
        layer.enabled: frame.effects
        layer.effect: DropShadow {
            verticalOffset: 10
            radius: 22
            samples: 45
            color: "#40000000"
        }
    }

    Item {
        objectName: "trevix-device-screen"
        x: frame.profile.screenRect.x
        y: frame.profile.screenRect.y
        width: frame.profile.screenRect.width
        height: frame.profile.screenRect.height
        clip: true
        layer.enabled: true
        layer.textureMirroring: ShaderEffectSource.NoMirroring
        layer.effect: RoundedClip { radius: frame.profile.cornerRadius }

        Rectangle { anchors.fill: parent; color: frame.screenColor }
        DeviceScreen {
            id: environment
            anchors.fill: parent
            profileId: frame.profileId
        }
    }

    Item {
        id: chrome
        x: frame.profile.screenRect.x
        y: frame.profile.screenRect.y
        width: frame.profile.screenRect.width
        height: frame.profile.screenRect.height

        Text {
            objectName: "trevix-device-status-time"
            x: 32
            y: 18
            width: 64
            text: DeviceFrames.statusTime
            color: frame.chromeColor
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 15
            font.weight: 600
            lineHeight: 1
        }

        Rectangle {
            x: frame.profile.islandRect.x
            y: frame.profile.islandRect.y
            width: frame.profile.islandRect.width
            height: frame.profile.islandRect.height
            radius: 24
            color: "black"
        }

        Row {
            anchors.right: parent.right
            anchors.rightMargin: 31
            y: 17
            height: 17
            spacing: 7
            DeviceStatusGlyph {
                objectName: "trevix-device-status-cellular"
                anchors.verticalCenter: parent.verticalCenter
                width: 18; height: 12
                kind: DeviceStatusGlyph.Cellular
                color: frame.chromeColor
            }
            DeviceStatusGlyph {
                objectName: "trevix-device-status-wifi"
                anchors.verticalCenter: parent.verticalCenter
                width: 17; height: 13
                kind: DeviceStatusGlyph.Wifi
                color: frame.chromeColor
            }
            DeviceStatusGlyph {
                objectName: "trevix-device-status-battery"
                anchors.verticalCenter: parent.verticalCenter
                width: 27; height: 13
                kind: DeviceStatusGlyph.Battery
                color: frame.chromeColor
            }
        }

        Rectangle {
            objectName: "trevix-device-home-indicator"
            x: frame.profile.homeIndicatorRect.x
            y: frame.profile.homeIndicatorRect.y
            width: frame.profile.homeIndicatorRect.width
            height: frame.profile.homeIndicatorRect.height
            radius: 3
            color: frame.chromeColor
        }

        // The only part of the chrome that takes pointers.
        MouseArea {
            objectName: "trevix-device-dynamic-island"
            x: frame.profile.islandRect.x
            y: frame.profile.islandRect.y
            width: frame.profile.islandRect.width
            height: frame.profile.islandRect.height
            cursorShape: frame.islandAction ? Qt.PointingHandCursor : Qt.ArrowCursor
            Accessible.name: DeviceFrames.islandLabel
            Accessible.role: frame.islandAction ? Accessible.Button : Accessible.StaticText
            Accessible.onPressAction: if (frame.islandAction) frame.islandAction()
            onClicked: if (frame.islandAction) frame.islandAction()
        }
    }
}
