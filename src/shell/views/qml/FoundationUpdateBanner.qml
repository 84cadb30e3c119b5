import QtQuick
import QtQuick as QQ
import QtQuick.Layouts
import Quilm

// The update banner above the workspace: nothing while `banner.kind` is "hidden"; otherwise a
// full-width strip (the accent at 8%) with the banner's text and, for a standard update, the
// "Update" button that opens the decision sheet, or, for a required one, a progress indicator.
Item {
    id: root
    objectName: "trevix-code-update-banner"
    required property var banner
    readonly property bool shown: banner.kind !== "hidden"
    implicitHeight: shown ? strip.implicitHeight : 0
    visible: shown

    property Component prompt: Component {
        FoundationUpdatePrompt { banner: root.banner }
    }

    // Opens the decision sheet (its route is returned); the decision it closes with goes to the
    // controller.
    function showChoices() {
        return ModalSheet.open(root, prompt, { useRootNavigator: true, barrierColor: "#99000000" },
                               function(decision) { root.banner.choose(decision) })
    }

    Rectangle {
        id: strip
        width: root.width
        implicitHeight: row.implicitHeight + 20
        color: Qt.rgba(AppTheme.palette.accent.r, AppTheme.palette.accent.g,
                       AppTheme.palette.accent.b, 0.08)
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 12
            Text {
                objectName: "trevix-code-update-banner-text"
                Layout.fillWidth: true
                style: Quilm.bodyStyle(AppTheme.palette)
                value: root.banner.text
            }
            Button {
                objectName: "trevix-code-update-banner-update"
                visible: root.banner.kind === "ready"
                variant: ButtonVariant.Outlined
                size: ButtonSize.Small
                action: function() { root.showChoices() }
                ButtonLabel { value: root.banner.updateLabel }
            }
            OrbitalLoader {
                objectName: "trevix-code-update-banner-progress"
                visible: root.banner.kind === "installing"
                size: 18
                mode: OrbitalLoader.Working
            }
        }
    }
}
