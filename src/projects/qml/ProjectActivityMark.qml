import QtQuick
import Quilm
import TrevixProjects

// A row's activity mark: the working spinner, the queued clock, an unseen completion, blocked or
// failed, in that precedence (decided in C++: `kind`), else an empty space. The spinner turns only
// while the project works.
Item {
    id: root
    required property string kind
    required property string markKey
    property color projectColor: ProjectLook.placeholderColor

    objectName: markKey !== "" ? markKey : "trevix-code-project-activity-mark"
    implicitWidth: kind === "none" ? 0 : (kind === "working" ? ProjectLook.spinnerSize
                                                            : ProjectLook.queuedIconSize)
    implicitHeight: kind === "working" ? ProjectLook.spinnerSize : ProjectLook.stateIconSize

    Item {
        id: spinner
        objectName: "trevix-code-project-working-spinner"
        visible: root.kind === "working"
        anchors.centerIn: parent
        width: ProjectLook.spinnerSize
        height: ProjectLook.spinnerSize
        RotationAnimator on rotation {
            running: root.kind === "working" && root.visible && !Quilm.animationsDisabled
            from: 0
            to: 360
            duration: ProjectLook.spinnerPeriod
            loops: Animation.Infinite
        }
        Repeater {
            // Top centre, bottom left, bottom right.
            model: [{ x: 0.5, y: 0, alpha: 1 }, { x: 0, y: 1, alpha: 200 / 255 },
                    { x: 1, y: 1, alpha: 145 / 255 }]
            Rectangle {
                required property var modelData
                x: modelData.x * (spinner.width - width)
                y: modelData.y * (spinner.height - height)
                width: ProjectLook.spinnerDot
                height: ProjectLook.spinnerDot
                radius: width / 2
                color: Qt.rgba(root.projectColor.r, root.projectColor.g, root.projectColor.b,
                               modelData.alpha)
            }
        }
        Accessible.name: "Work running"
    }
    Icon {
        anchors.centerIn: parent
        visible: root.kind === "queued"
        glyph: ProjectLook.queuedGlyph
        size: ProjectLook.queuedIconSize
        color: root.projectColor
    }
    Icon {
        anchors.centerIn: parent
        visible: root.kind === "complete"
        glyph: ProjectLook.completeGlyph
        size: ProjectLook.completeIconSize
        color: ProjectLook.completeColor
    }
    Icon {
        anchors.centerIn: parent
        visible: root.kind === "blocked"
        glyph: ProjectLook.blockedGlyph
        size: ProjectLook.stateIconSize
        color: AppTheme.palette.secondaryText
    }
    Icon {
        anchors.centerIn: parent
        visible: root.kind === "failed"
        glyph: ProjectLook.failedGlyph
        size: ProjectLook.stateIconSize
        color: ProjectLook.failedColor
    }
}
