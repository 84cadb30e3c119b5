import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The stop labels under the AI mode or complexity slider, each centred over its stop on a row inset
// like the slider's track; the selected one semibold in `highlightColor`.
Item {
    id: root
    property var keys: []
    property int selectedIndex: 0
    property color highlightColor: AppTheme.palette.text
    readonly property real inset: AgentPreferencesRules.performanceLabelInset
    readonly property real span: width - 2 * inset

    implicitHeight: AgentPreferencesRules.performanceLabelSize + 6

    Repeater {
        model: root.keys
        Text {
            required property var modelData
            required property int index
            readonly property bool selected: index === root.selectedIndex
            objectName: "trevix-code-performance-label-" + index
            x: root.inset + (root.keys.length > 1 ? index * root.span / (root.keys.length - 1)
                                                  : root.span / 2) - width / 2
            value: AgentPreferencesRules.stopLabel(modelData)
            wrapMode: QQ.Text.NoWrap
            style: Quilm.textStyle(AgentPreferencesRules.performanceLabelSize, selected ? 600 : 400,
                                   selected ? root.highlightColor : AppTheme.palette.secondaryText)
        }
    }
}
