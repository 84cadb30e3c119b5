import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The agent section of the global settings sheet: the sheet's host settings, then on a machine
// that hosts work or is connected to a host, for Codex and Claude Rivu their row and their usage
// reserve (dimmed and still while the backend is off), and what the reserve means. `section` is
// this opening's AgentPreferencesView.
Rectangle {
    id: root
    objectName: "trevix-code-settings-agent-backend"
    property var section: null
    property Component hostSettings: null
    property bool showsBackends: false
    readonly property var content: section ? section.section : ({ rows: [], reserveStops: [] })

    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: AppTheme.palette.fill

    Column {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12

        Loader {
            width: parent.width
            active: root.hostSettings !== null
            sourceComponent: root.hostSettings
        }
        // By position, so that a row (and a reserve being dragged) stays while its content
        // changes.
        Repeater {
            model: root.showsBackends ? root.content.rows.length : 0
            Column {
                id: backend
                required property int index
                readonly property var modelData: root.content.rows[index]
                width: column.width
                spacing: 8
                Divider { visible: backend.index > 0; width: parent.width }
                AgentBackendRow {
                    width: parent.width
                    row: backend.modelData
                    section: root.section
                }
                Text {
                    width: parent.width
                    value: backend.modelData.reserveCaption
                    maxLines: 1
                    elide: QQ.Text.ElideRight
                    style: Quilm.textStyle(AgentPreferencesRules.captionSize, 600,
                                           AppTheme.palette.text)
                }
                ReasoningSelector {
                    objectName: "trevix-code-agent-backend-reserve-" + backend.modelData.backend
                    width: parent.width
                    options: root.content.reserveStops
                    selectedIndex: backend.modelData.reserveIndex
                    enabled: backend.modelData.enabled
                    opacity: backend.modelData.enabled ? 1 : AgentPreferencesRules.offSelectorOpacity
                    onChangedAction: function(stop) {
                        root.section.previewReserve(backend.modelData.backend,
                                                    root.content.reserveStops.indexOf(stop))
                    }
                    onChangeEndAction: function(stop) {
                        root.section.commitReserve(backend.modelData.backend,
                                                   root.content.reserveStops.indexOf(stop))
                    }
                }
            }
        }
        Text {
            visible: root.showsBackends
            width: parent.width
            value: root.content.description ?? ""
            maxLines: AgentPreferencesRules.descriptionMaximumLines
            elide: QQ.Text.ElideRight
            style: Quilm.textStyle(AgentPreferencesRules.descriptionSize, 0,
                                   AppTheme.palette.secondaryText)
        }
    }
}
