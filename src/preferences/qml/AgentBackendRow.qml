import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One backend in the agent section: its mark, name and state, its install or sign-in action on a
// machine that manages it, its switch, then why its last install failed and its usage windows.
// `row` is a row of AgentPreferencesViewMaps::section; `section` takes the user's actions.
Column {
    id: root
    required property var row
    required property var section
    spacing: 6

    Item {
        objectName: "trevix-code-agent-backend-row-" + root.row.backend
        width: root.width
        height: Math.max(AgentPreferencesRules.markSize, names.implicitHeight)

        AgentBackendMark {
            id: mark
            anchors.verticalCenter: parent.verticalCenter
            backend: root.row.backend
            size: AgentPreferencesRules.markSize
        }
        Column {
            id: names
            anchors.left: mark.right
            anchors.leftMargin: 10
            anchors.right: action.visible ? action.left : toggle.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                width: parent.width
                value: root.row.displayName
                maxLines: 1
                elide: QQ.Text.ElideRight
                style: Quilm.textStyle(0, 600, AppTheme.palette.text)
            }
            AgentBackendStatusLabel {
                width: parent.width
                label: root.row.status
            }
        }
        Button {
            id: action
            objectName: "trevix-code-agent-backend-action-" + root.row.backend
            visible: root.row.action !== "none"
            anchors.right: toggle.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            textOnly: true
            variant: ButtonVariant.Outlined
            size: ButtonSize.Small
            heightMax: AgentPreferencesRules.actionMaximumHeight
            enabled: root.row.actionEnabled
            action: function() {
                if (root.row.action === "install") root.section.install(root.row.backend)
                else root.section.signIn(root.row.backend)
            }
            ButtonLabel { value: root.row.actionLabel }
        }
        Toggle {
            id: toggle
            objectName: "trevix-code-agent-backend-enabled-" + root.row.backend
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            value: root.row.enabled
            onChangedAction: function(on) { root.section.setEnabled(root.row.backend, on) }
        }
    }
    AgentBackendInstallNotice {
        visible: root.row.installNotice !== undefined && root.row.installNotice !== null
        width: root.width
        text: root.row.installNotice ?? ""
    }
    AgentBackendUsageLines {
        width: root.width
        usage: root.row.usage
        compact: false
    }
}
