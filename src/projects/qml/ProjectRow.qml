import QtQuick
import QtQuick as QQ
import Quilm
import TrevixProjects

// One row of the project list (a project switch row): the project's mark, its name (medium weight
// when selected) followed by its Main Chat activity while an agent thinks or types, its path line
// when folders are shown, and the activity mark at the end. A selected row has a 2-point border
// in the project's colour on the selected surface. A long press opens the project's settings
// without selecting it. A pending project's row shows a progress indicator, is never selected and
// takes no pointer.
Item {
    id: root
    required property string projectId
    required property string name
    required property string path
    required property bool pending
    required property bool selected
    required property string activity
    required property string conversationActivity
    required property bool conversationActive
    required property color markColor
    required property int markGlyph
    required property string markImage
    required property string activityMark
    required property string activityMarkKey
    required property string indicatorKey
    property var openAction: null
    property var settingsAction: null

    objectName: "trevix-code-project-row-" + projectId
    implicitHeight: 58
    enabled: !pending

    Pressable {
        anchors.fill: parent
        animation: PressableAnimation.Fade
        enabled: !root.pending
        action: function() { if (root.openAction) root.openAction(root.projectId) }
        longPressAction: function() { if (root.settingsAction) root.settingsAction(root.projectId) }

        Rectangle {
            anchors.fill: parent
            radius: 14
            color: root.selected ? AppTheme.palette.fill : AppTheme.palette.surface
            border.width: root.selected ? 2 : 1
            border.color: root.selected ? root.markColor : AppTheme.palette.outline

            ProjectMark {
                id: mark
                objectName: "trevix-code-project-row-mark"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                markColor: root.markColor
                glyph: root.markGlyph
                image: root.markImage
                size: ProjectLook.rowTile
                glyphSize: ProjectLook.rowGlyph
            }
            Column {
                anchors.left: mark.right
                anchors.leftMargin: 10
                anchors.right: trailing.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Row {
                    width: parent.width
                    spacing: 6
                    Text {
                        objectName: "trevix-code-project-row-name"
                        width: Math.min(implicitWidth, parent.width - (indicator.visible ? indicator.width + 6 : 0))
                        value: root.name
                        style: Quilm.textStyle(15, root.selected ? 500 : 400, AppTheme.palette.text)
                        maxLines: 1
                        elide: QQ.Text.ElideRight
                        wrapMode: QQ.Text.NoWrap
                    }
                    ProjectActivityIndicator {
                        id: indicator
                        anchors.verticalCenter: parent.verticalCenter
                        indicatorKey: root.pending ? "" : root.indicatorKey
                        projectColor: root.markColor
                    }
                }
                Text {
                    objectName: "trevix-code-project-row-path"
                    visible: root.path !== ""
                    width: parent.width
                    value: root.path
                    style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                    maxLines: 1
                    elide: QQ.Text.ElideRight
                    wrapMode: QQ.Text.NoWrap
                }
            }
            Item {
                id: trailing
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: root.pending ? 18 : activityMark.implicitWidth
                height: Math.max(18, activityMark.implicitHeight)
                // A small circular progress indicator: a ring with a turning dot.
                Item {
                    objectName: "trevix-code-pending-project-progress"
                    anchors.fill: parent
                    visible: root.pending
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.width: 2
                        border.color: Qt.alpha(AppTheme.palette.accent, 0.3)
                    }
                    Item {
                        anchors.fill: parent
                        RotationAnimator on rotation {
                            running: root.pending && !Quilm.animationsDisabled
                            from: 0
                            to: 360
                            duration: 900
                            loops: Animation.Infinite
                        }
                        Rectangle {
                            x: parent.width / 2 - 2
                            y: 0
                            width: 4
                            height: 4
                            radius: 2
                            color: AppTheme.palette.accent
                        }
                    }
                }
                ProjectActivityMark {
                    id: activityMark
                    anchors.centerIn: parent
                    visible: !root.pending
                    kind: root.activityMark
                    markKey: root.activityMarkKey
                    projectColor: root.markColor
                }
            }
        }
    }
}
