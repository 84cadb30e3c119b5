import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// A stepped slider over `options` with each option's label centred under its step: the usage
// reserve of a backend, or a reasoning effort. `selectedIndex` places the knob (the caller's
// rule); a drag reports the option under it through `onChangedAction`, a release through
// `onChangeEndAction`. One option gives a disabled slider; none, an empty box.
Item {
    id: root

    property var options: []
    property int selectedIndex: 0
    property var onChangedAction: null
    property var onChangeEndAction: null
    readonly property int count: options.length
    readonly property int shownIndex: Math.max(0, Math.min(selectedIndex, count - 1))

    implicitWidth: 300
    implicitHeight: count > 0 ? slider.implicitHeight + labels.height + 2 : 0

    function optionAt(value) {
        return root.options[Math.max(0, Math.min(Math.round(value), root.count - 1))]
    }

    Slider {
        id: slider
        objectName: "trevix-code-reasoning-slider"
        visible: root.count > 0
        width: root.width
        enabled: root.count >= 2
        value: root.shownIndex
        maximum: Math.max(1, root.count - 1)
        divisions: root.count >= 2 ? root.count - 1 : 0
        semanticFormatter: function(value) { return AgentPreferencesRules.formatLabel(root.optionAt(value)) }
        onChangedAction: function(value) {
            if (root.onChangedAction) root.onChangedAction(root.optionAt(value))
        }
        onChangeEndAction: function(value) {
            if (root.onChangeEndAction) root.onChangeEndAction(root.optionAt(value))
        }
    }

    Item {
        id: labels
        visible: root.count > 0
        anchors.top: slider.bottom
        anchors.topMargin: 2
        x: AgentPreferencesRules.selectorLabelInset
        width: root.width - 2 * AgentPreferencesRules.selectorLabelInset
        height: AgentPreferencesRules.selectorLabelSize + 4
        Repeater {
            model: root.options
            Text {
                required property var modelData
                required property int index
                readonly property real step: root.count > 1 ? labels.width / (root.count - 1) : 0
                x: (root.count > 1 ? index * step : labels.width / 2) - width / 2
                value: AgentPreferencesRules.formatLabel(modelData)
                style: Quilm.textStyle(AgentPreferencesRules.selectorLabelSize, 0,
                                       AppTheme.palette.secondaryText)
                wrapMode: QQ.Text.NoWrap
            }
        }
    }
}
