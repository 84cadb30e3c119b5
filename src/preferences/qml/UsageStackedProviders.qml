import QtQuick
import Quilm
import TrevixPreferences

// One row per enabled backend: its mark and its capacity (or, detailed, its usage windows).
Column {
    id: root
    required property var rows
    property bool detailed: false
    spacing: UsageRules.stackedRowGap

    Repeater {
        model: root.rows
        Row {
            id: row
            required property var modelData
            width: root.width
            spacing: 6
            AgentBackendMark {
                anchors.verticalCenter: parent.verticalCenter
                backend: row.modelData.backend
                size: UsageRules.stackedMarkSize
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - UsageRules.stackedMarkSize - 6
                sourceComponent: root.detailed ? lines : texts
                Component {
                    id: texts
                    UsageCapacityTexts {
                        texts: row.modelData.texts
                        textSize: UsageRules.stackedTextSize
                    }
                }
                Component {
                    id: lines
                    AgentBackendUsageLines {
                        usage: row.modelData.lines
                        textSize: UsageRules.stackedTextSize
                    }
                }
            }
        }
    }
}
