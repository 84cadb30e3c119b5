import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The usage button at the bottom of the left panel: how much agent capacity is left per backend
// and when it resets; it opens the weekly usage dialog.
Pressable {
    id: root
    objectName: "trevix-code-open-usage"
    required property var scope
    // Opens the provider settings from the dialog's capacity section; none leaves it plain.
    property var manageProviders: null
    readonly property var state_: scope.button
    readonly property var palette: AppTheme.palette

    implicitHeight: Math.max(UsageRules.buttonMinimumHeight, content.implicitHeight + 16)
    action: function() { root.open() }

    Component {
        id: sheet
        UsageModalSheet {}
    }

    // The weekly usage dialog; its week stays open in the meter until the sheet closes.
    function open() {
        const modal = root.scope.openModal(root.manageProviders !== null)
        if (!modal) return null
        const route = ModalSheet.open(root, sheet,
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        maximumHeightFraction: UsageRules.modalHeightFraction,
                                        properties: { modal: modal,
                                                      manageProviders: root.manageProviders } },
                                      function() { root.scope.modalClosed(modal) })
        if (!route) root.scope.modalClosed(modal)
        return route
    }

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: root.palette.fill
    }
    Row {
        id: content
        x: 10
        width: root.width - 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: UsageRules.meterGap

        UsageCapacityMeter {
            anchors.verticalCenter: parent.verticalCenter
            percent: root.state_.meterPercent ?? null
            centre: root.state_.meterText
        }
        Item {
            id: middle
            anchors.verticalCenter: parent.verticalCenter
            width: content.width - UsageRules.meterSize - UsageRules.meterGap * 2 - 18
            implicitHeight: body.implicitHeight
            Column {
                id: body
                width: parent.width
                spacing: 2
                // No host: the weekly title over the warning.
                Text {
                    visible: root.state_.content !== "stacked"
                    width: parent.width
                    value: root.state_.content === "noHost" ? root.state_.weeklyUsage : root.state_.title
                    style: Quilm.textStyle(13, 600, root.palette.text)
                    maxLines: 1
                    elide: QQ.Text.ElideRight
                }
                Row {
                    objectName: "trevix-code-usage-no-host"
                    visible: root.state_.content === "noHost"
                    spacing: 4
                    Icon { glyph: 0xe002; size: 13; color: "orange" }
                    Text {
                        width: middle.width - 17
                        value: root.state_.noHost
                        style: Quilm.textStyle(UsageRules.summaryTextSize, 0, "orange")
                        maxLines: 1
                        elide: QQ.Text.ElideRight
                    }
                }
                // One enabled backend, or none.
                Column {
                    objectName: "trevix-code-usage-summary"
                    visible: root.state_.content === "summary"
                    width: parent.width
                    spacing: UsageRules.summaryRowGap
                    Row {
                        objectName: "trevix-code-usage-unavailable"
                        visible: root.state_.rows.length === 0
                        spacing: 4
                        Icon { glyph: 0xe002; size: 12; color: UsageRules.limitedColor }
                        Text {
                            value: root.state_.unavailable
                            style: Quilm.textStyle(12, 0, UsageRules.limitedColor)
                            wrapMode: QQ.Text.NoWrap
                        }
                    }
                    Repeater {
                        model: root.state_.content === "summary" ? root.state_.rows : []
                        Row {
                            required property var modelData
                            spacing: 5
                            AgentBackendMark {
                                anchors.verticalCenter: parent.verticalCenter
                                backend: modelData.backend
                                size: UsageRules.summaryMarkSize
                            }
                            UsageCapacityTexts {
                                anchors.verticalCenter: parent.verticalCenter
                                objectName: "trevix-code-usage-capacity-" + modelData.backend
                                texts: modelData.texts
                            }
                        }
                    }
                }
                UsageStackedProviders {
                    objectName: "trevix-code-usage-stacked"
                    visible: root.state_.content === "stacked"
                    width: parent.width
                    rows: root.state_.content === "stacked" ? root.state_.rows : []
                }
            }
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: 0xe5cc  // chevron_right
            size: 18
            color: root.palette.secondaryText
        }
    }
}
