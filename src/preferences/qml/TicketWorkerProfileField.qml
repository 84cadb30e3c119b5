import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// A ticket's worker profile: unless one backend alone is enabled, the title with the backend
// choice when it is offered; the complexity slider over the three tiers, reporting each tier the
// knob passes; and a line per backend that will be dispatched with its model and reasoning.
// `field` is AgentPreferencesViewMaps::workerProfileField.
Rectangle {
    id: root
    objectName: "trevix-code-ticket-worker-profile"
    property var field: ({ tier: "normal", tierIndex: 1, showsHeader: false, dispatchLines: [] })
    property string backend: ""
    property bool showsBackendChoice: false
    property bool allowsAuto: false
    property var unavailableBackends: []
    property var tierChangedAction: null
    property var backendChangedAction: null
    readonly property var texts: AgentPreferencesRules.ticketWorkProfileTexts

    implicitHeight: column.implicitHeight + 24
    radius: 16
    color: AppTheme.palette.surface

    Column {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 10

        Item {
            visible: root.field.showsHeader
            width: parent.width
            height: visible ? Math.max(title.implicitHeight, toggle.height) : 0
            Text {
                id: title
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: QQ.Text.NoWrap
                style: Quilm.textStyle(0, 600, AppTheme.palette.text)
                value: root.texts.workerProfile
            }
            AgentBackendToggle {
                id: toggle
                visible: root.showsBackendChoice
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                selectedBackend: root.backend
                allowsAuto: root.allowsAuto
                unavailableBackends: root.unavailableBackends
                onBackendChangedAction: function(backend) {
                    if (root.backendChangedAction) root.backendChangedAction(backend)
                }
            }
        }
        Text {
            wrapMode: QQ.Text.NoWrap
            style: Quilm.textStyle(12, 600, AppTheme.palette.secondaryText)
            value: root.texts.complexity
        }
        PerformanceControl {
            objectName: "trevix-code-ticket-complexity-slider"
            width: parent.width
            stops: ["simple", "normal", "complex"]
            centreKey: "normal"
            selectedIndex: root.field.tierIndex
            onChanged: function(index) {
                if (root.tierChangedAction) root.tierChangedAction(["simple", "normal", "complex"][index])
            }
        }
        Repeater {
            model: root.field.dispatchLines
            Text {
                required property var modelData
                objectName: modelData.key
                width: column.width
                elide: QQ.Text.ElideRight
                wrapMode: QQ.Text.NoWrap
                style: Quilm.textStyle(12, 400, AppTheme.palette.secondaryText)
                value: modelData.text
            }
        }
    }
}
