import QtQuick
import QtQuick as QQ
import Quilm

// The archive without sketches: an archive box, "No archived sketches" and the way back.
Column {
    id: root
    property var scope
    readonly property var rules: scope.rules
    spacing: 12

    Icon {
        anchors.horizontalCenter: parent.horizontalCenter
        glyph: root.scope.glyphs.archiveBox
        size: root.rules.emptyArchiveIconSize
        color: AppTheme.palette.secondaryText
    }
    QQ.Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.scope.texts.noArchivedSketches
        font.pixelSize: root.rules.emptyArchiveTitleSize
        font.weight: Font.DemiBold
        color: AppTheme.palette.text
    }
    Button {
        objectName: "trevix-code-sketches-view-active"
        anchors.horizontalCenter: parent.horizontalCenter
        variant: ButtonVariant.Outlined
        size: ButtonSize.Small
        action: function() { root.scope.showActive() }
        ButtonLabel { value: root.scope.texts.viewActive }
    }
}
