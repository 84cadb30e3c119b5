import QtQuick
import QtQuick as QQ
import Quilm
import TrevixSketches

// One sketch of the gallery: its drawing (or, while the design agent draws it, its reservation),
// its name, and its actions; pressing the card opens a sketch that can be opened.
Item {
    id: root
    objectName: "trevix-code-sketch-" + tile.key
    property var scope
    property var tile
    readonly property var rules: scope.rules

    Rectangle {
        anchors.fill: parent
        radius: root.rules.cardRadius
        color: AppTheme.palette.surface
        border.width: 1
        border.color: AppTheme.palette.outline
    }

    Pressable {
        objectName: "trevix-code-sketch-open-" + root.tile.key
        anchors.fill: parent
        animation: PressableAnimation.PushIn
        action: function() { if (root.tile.opens) root.scope.openSketch(root.tile.key) }
    }

    Column {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        Item {
            id: top
            width: parent.width
            height: parent.height - nameLine.height - buttons.height - 2 * parent.spacing

            SketchPreview {
                objectName: "trevix-code-sketch-preview-" + root.tile.key
                visible: root.tile.opens
                anchors.centerIn: parent
                width: Math.min(top.width, top.height)
                height: width
                sketch: root.tile.sketch
                dark: root.scope.darkSurface(AppTheme.palette.surface)
                canvasColor: AppTheme.palette.background
                foregroundColor: AppTheme.palette.text
                secondaryColor: AppTheme.palette.secondaryText
                accentColor: AppTheme.palette.accent
                radius: root.rules.previewRadius
            }

            SketchReservationPreview {
                visible: root.tile.reservation
                anchors.centerIn: parent
                scope: root.scope
                label: root.tile.reservationLabel
                hint: root.tile.reservationHint
                pulsing: root.tile.pulsing
            }
        }

        QQ.Text {
            id: nameLine
            width: parent.width
            text: root.tile.name
            elide: QQ.Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: root.rules.nameSize
            font.weight: Font.DemiBold
            color: AppTheme.palette.text
        }

        Row {
            id: buttons
            anchors.right: parent.right
            height: root.rules.buttonSize
            spacing: root.rules.buttonSpacing
            Repeater {
                model: root.tile.busy ? [] : root.tile.actions
                delegate: CircleIconButton {
                    required property string modelData
                    objectName: "trevix-code-sketch-" + modelData + "-" + root.tile.key
                    diameter: root.rules.buttonSize
                    iconSize: root.rules.buttonIconSize
                    glyph: root.scope.glyphs[modelData]
                    tooltip: root.scope.texts[modelData]
                    action: function() {
                        if (modelData === "attach") root.scope.attachSketch(root.tile.key)
                        else if (modelData === "archive") root.scope.archiveSketch(root.tile.key)
                        else if (modelData === "restore") root.scope.restoreSketch(root.tile.key)
                        else root.scope.deleteSketch(root.tile.key)
                    }
                }
            }
        }
    }
}
