import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The composer's AI mode sheet over `sheet` (a ComposerSettingsSheetView): the title with the
// fast mode button and, when two backends are enabled, the backend choice; the notices for no
// host, a backend that will not run or is not ready, and a backend on its reserve; the
// performance control over the five stops (a drag shows a stop, the release applies it) and the
// stop's benefit. The cancel button closes it; every choice was applied when it was made.
ActionSheet {
    id: root
    objectName: "trevix-code-composer-settings-sheet"
    required property var sheet
    closeLabel: sheet.cancelLabel
    closeKey: "trevix-code-model-settings-cancel"
    onClose: function() { ModalSheetDragScope.route.pop() }

    body: Component {
        ModalSheetScrollView {
            objectName: "trevix-code-model-settings-sheet"
            Column {
                x: 20
                width: root.width - 40
                topPadding: 16
                bottomPadding: 16
                spacing: 14

                Item {
                    objectName: "trevix-code-model-settings-header"
                    width: parent.width
                    height: Math.max(title.implicitHeight, fastMode.height)
                    Text {
                        id: title
                        anchors.verticalCenter: parent.verticalCenter
                        value: root.sheet.title
                        style: Quilm.textStyle(20, 600, AppTheme.palette.text)
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        AgentBackendToggle {
                            visible: root.sheet.showsBackendToggle
                            anchors.verticalCenter: parent.verticalCenter
                            selectedBackend: root.sheet.selectedBackend
                            unavailableBackends: root.sheet.unavailableBackends
                            onBackendChangedAction: function(backend) {
                                if (backend) root.sheet.selectBackend(backend)
                            }
                        }
                        FastModeButton {
                            id: fastMode
                            active: root.sheet.fast
                            onPressed: function() { root.sheet.toggleFast() }
                        }
                    }
                }

                SettingsNotice {
                    objectName: "trevix-code-model-settings-no-host"
                    visible: root.sheet.noHost
                    width: parent.width
                    showsIcon: true
                    text: root.sheet.noHostText
                }
                SettingsNotice {
                    objectName: "trevix-code-model-settings-provider-notice"
                    visible: !root.sheet.noHost && root.sheet.providerNotice !== undefined
                             && root.sheet.providerNotice !== null
                    width: parent.width
                    text: visible ? root.sheet.providerNotice : ""
                }
                SettingsNotice {
                    objectName: "trevix-code-model-settings-reserve-warning"
                    visible: !root.sheet.noHost && root.sheet.reserveWarning !== undefined
                             && root.sheet.reserveWarning !== null
                    width: parent.width
                    text: visible ? root.sheet.reserveWarning : ""
                }

                PerformanceControl {
                    width: parent.width
                    stops: root.sheet.stopKeys
                    centreKey: root.sheet.centreKey
                    selectedIndex: root.sheet.presetIndex
                    fast: root.sheet.fast
                    onChanged: function(index) { root.sheet.selectPreset(index) }
                    onChangeEnd: function(index) {
                        root.sheet.selectPreset(index)
                        root.sheet.applyPreset(index)
                    }
                }

                Text {
                    objectName: "trevix-code-model-settings-benefit"
                    width: parent.width
                    value: root.sheet.benefit
                    wrapMode: QQ.Text.WordWrap
                    style: Quilm.textStyle(13, 400, AppTheme.palette.secondaryText)
                }
            }
        }
    }
}
