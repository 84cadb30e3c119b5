import QtQuick
import Quilm

// The compact window's Preview button: a chevron, the phone icon in its tinted circle, the
// Preview title and, when the Preview has unseen changes, the indicator dot. Muted while
// disabled; the dot shows all the same.
Item {
    id: root
    objectName: "trevix-code-open-mobile-preview"
    required property var values
    property string title
    property bool showsIndicator: false
    property var onPressed: null
    readonly property color muted: Qt.alpha(AppTheme.palette.secondaryText,
                                            root.values.mutedAlpha / 255)
    readonly property color iconColor: root.enabled ? AppTheme.palette.accent : root.muted
    implicitHeight: root.values.height
    Accessible.role: Accessible.Button
    Accessible.name: root.title
    Accessible.onPressAction: if (root.enabled && root.onPressed) root.onPressed()

    Rectangle {
        anchors.fill: parent
        radius: root.values.radius
        color: AppTheme.palette.fill
    }
    Row {
        anchors {
            left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
            leftMargin: root.values.horizontalPadding; rightMargin: root.values.horizontalPadding
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: root.values.chevronGlyph
            size: root.values.iconSize
            color: AppTheme.palette.secondaryText
        }
        Item { width: root.values.chevronGap; height: 1 }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: root.values.circleSize
            height: root.values.circleSize
            radius: root.values.circleSize / 2
            color: Qt.alpha(root.iconColor, root.values.circleAlpha / 255)
            Icon {
                anchors.centerIn: parent
                glyph: root.values.phoneGlyph
                size: root.values.iconSize
                color: root.iconColor
            }
        }
        Item { width: root.values.titleGap; height: 1 }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - root.values.iconSize - root.values.chevronGap
                   - root.values.circleSize - root.values.titleGap - root.values.indicatorBox
            value: root.title
            maxLines: 1
            elide: Text.ElideRight
            style: Quilm.textStyle(0, root.values.titleWeight,
                                   root.enabled ? AppTheme.palette.text : root.muted)
        }
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: root.values.indicatorBox
            height: root.values.indicatorBox
            Rectangle {
                objectName: "trevix-code-preview-button-indicator"
                anchors.fill: parent
                visible: root.showsIndicator
                radius: width / 2
                color: AppTheme.palette.accent
                border.width: root.values.indicatorBorder
                border.color: AppTheme.palette.surface
            }
        }
    }
    Pressable {
        anchors.fill: parent
        enabled: root.enabled && root.onPressed !== null
        action: root.onPressed
        animation: PressableAnimation.Fade
        pressDuration: root.values.fade
        releaseDuration: root.values.fade
        minimumPressedDuration: root.values.fade
    }
}
