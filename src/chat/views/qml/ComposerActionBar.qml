import QtQuick
import QtQuick as QQ
import Qt5Compat.GraphicalEffects
import Quilm
import TrevixChat

// The row under the composer's text: add, sketches and the work indicator, the AI-mode control
// taking the rest, and the submit button, which sends, stops the running response or attaches the
// open sketch. The modes and texts come from the composer model and follow every keystroke.
Item {
    id: root

    required property ChatComposerModel composer
    readonly property real gap: composer.actionGap(width)

    implicitHeight: 44

    function openAddSheet() {
        ModalSheet.open(root, addSheet, {}, function (action) {
            // The sheet is gone by now; run the choice after this frame, if still here.
            if (action === undefined || action === null) return
            Qt.callLater(function () { if (root.composer) root.composer.runAddAction(action) })
        })
    }

    Component {
        id: addSheet
        ActionSheet {
            id: sheet
            readonly property ModalSheetRoute route: ModalSheetDragScope.route
            title: root.composer.labels.add
            closeLabel: root.composer.labels.cancel
            leadingIcons: true
            onClose: function () { route.pop() }
            options: [
                { label: root.composer.labels.camera, icon: 0xe412, key: "trevix-code-composer-camera",
                  onPressed: function () { sheet.route.pop("camera") } },
                { label: root.composer.labels.gallery, icon: 0xe413, key: "trevix-code-composer-photos",
                  onPressed: function () { sheet.route.pop("photos") } },
                { label: root.composer.labels.newSketch, icon: 0xe3c9, key: "trevix-code-composer-new-sketch",
                  onPressed: function () { sheet.route.pop("sketch") } }
            ]
        }
    }

    QQ.Row {
        id: controls
        objectName: "trevix-code-composer-controls"
        anchors.fill: parent
        spacing: root.gap

        QQ.Flow {
            id: leading
            anchors.verticalCenter: parent.verticalCenter
            width: 3 * 40 + 2 * root.gap
            spacing: root.gap

            CircleIconButton {
                objectName: "trevix-code-composer-add"
                glyph: 0xe145  // add
                tooltip: root.composer.labels.add
                action: function () { root.openAddSheet() }
            }
            CircleIconButton {
                objectName: "trevix-code-composer-sketches"
                glyph: 0xe3c9  // edit (pen)
                tooltip: root.composer.labels.sketches
                selected: root.composer.sketchesSelected
                action: function () { root.composer.toggleSketches() }
            }
            Item {
                width: 40
                height: 40
                QQ.Rectangle {
                    objectName: "trevix-code-work-glow"
                    visible: root.composer.workGlow
                    anchors.centerIn: parent
                    width: 48
                    height: 48
                    radius: 24
                    color: Qt.alpha(AppTheme.palette.accent, 0.16)
                    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                    layer.effect: DropShadow {
                        radius: 8
                        samples: 17
                        color: Qt.alpha(AppTheme.palette.accent, 0.34)
                    }
                }
                CircleIconButton {
                    objectName: "trevix-code-open-work"
                    anchors.fill: parent
                    glyph: 0xe30a  // computer
                    tooltip: root.composer.workLabel
                    enabled: root.composer.workEnabled
                    selected: root.composer.workSelected
                    action: function () { root.composer.toggleWork() }
                    Accessible.role: Accessible.Button
                    Accessible.name: root.composer.workLabel
                }
            }
        }

        // The AI-mode control in its least form until the AI-mode button exists (issue 91): the
        // ticket's label or the stop's key, marked for fast mode and the usage reserve.
        Item {
            objectName: "trevix-code-composer-model"
            width: Math.max(0, controls.width - leading.width - 40 - 2 * root.gap)
            height: 44
            Pressable {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 40
                action: function () { root.composer.openSettings() }
                Accessible.name: root.composer.labels.aiMode
                QQ.Rectangle {
                    anchors.fill: parent
                    radius: 20
                    color: AppTheme.palette.fill
                    border.width: 1
                    border.color: AppTheme.palette.outline
                    Text {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        maxLines: 1
                        align: QQ.Text.AlignHCenter
                        value: root.composer.modelLabel + (root.composer.modelFast ? " ⚡" : "")
                               + (root.composer.modelUsesUsageReserve ? " ·" : "")
                        style: Quilm.textStyle(14, 0, AppTheme.palette.text)
                    }
                }
            }
        }

        CircleIconButton {
            id: submit
            objectName: root.composer.submitMode === "stop" ? "trevix-code-cancel-response"
                      : root.composer.submitMode === "attach" ? "trevix-code-sketch-editor-attach"
                      : "trevix-code-send"
            anchors.verticalCenter: parent.verticalCenter
            glyph: root.composer.submitMode === "stop" ? 0xe047
                 : root.composer.submitMode === "attach" ? 0xe226 : 0xe163
            tooltip: root.composer.submitLabel
            enabled: root.composer.submitEnabled
            selected: root.composer.submitEnabled
            action: function () { root.composer.submit() }
        }
    }
}
