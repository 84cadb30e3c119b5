import QtQuick
import Quilm
import TrevixPreferences

// The stop selector of how much effort to spend: a painted track with a mark per stop, a knob on
// the selected one that glides to a new one, and an energy effect that depends on how far the
// selection lies from the neutral `centreKey`, over a slider input that snaps to whole stops.
// Reports the stop under the pointer through `onChanged` and the stop where a drag or tap ended
// through `onChangeEnd`. With fewer than three stops, or a centre key that is not an inner stop,
// it shows nothing.
Item {
    id: root
    objectName: "trevix-code-performance-control"
    property var stops: []
    property int selectedIndex: 0
    property var onChanged: null
    property var onChangeEnd: null
    property string centreKey: "balanced"
    property bool fast: false

    readonly property int count: stops.length
    readonly property int centreIndex: stops.indexOf(centreKey)
    readonly property bool shown: count >= 3 && centreIndex > 0 && centreIndex < count - 1
    readonly property int displayed: Math.max(0, Math.min(count - 1, selectedIndex))
    readonly property var timing: AgentPreferencesRules.performanceTiming(count, centreIndex,
                                                                         selectedIndex, fast)
    readonly property bool animated: shown && timing.animated && !Quilm.animationsDisabled
    readonly property bool light: !AppTheme.palette.dark
    // The knob's position as a fractional stop, gliding to a new selection.
    property real position: displayed
    property real energy: 0
    property real drift: 0

    visible: shown
    implicitWidth: 0
    implicitHeight: shown ? AgentPreferencesRules.performanceControlHeight + labels.implicitHeight : 0

    Behavior on position {
        enabled: !Quilm.animationsDisabled
        NumberAnimation { duration: AgentPreferencesRules.performanceGlideMs; easing.type: Easing.OutCubic }
    }

    // The fast pulse and the slow drift, each repeating from 0 to 1 while animated.
    NumberAnimation on energy {
        id: energyAnimation
        running: root.animated
        from: 0
        to: 1
        duration: root.timing.energyMs
        loops: Animation.Infinite
        onRunningChanged: if (!running) root.energy = 0
    }
    NumberAnimation on drift {
        running: root.animated
        from: 0
        to: 1
        duration: root.timing.driftMs
        loops: Animation.Infinite
    }

    Item {
        id: trackArea
        width: root.width
        height: AgentPreferencesRules.performanceControlHeight

        PerformanceTrack {
            objectName: "trevix-code-performance-track"
            x: -AgentPreferencesRules.performanceGlowRoom
            y: -AgentPreferencesRules.performanceGlowRoom
            width: parent.width + 2 * AgentPreferencesRules.performanceGlowRoom
            height: parent.height + 2 * AgentPreferencesRules.performanceGlowRoom
            position: root.position
            centreIndex: root.centreIndex
            count: root.count
            trackColor: AppTheme.palette.fill
            outlineColor: AppTheme.palette.outline
            markFill: root.light ? "white" : AppTheme.palette.secondaryText
            markRing: root.light ? AppTheme.palette.secondaryText : AppTheme.palette.background
            energy: root.energy
            drift: root.drift
            fast: root.fast
            light: root.light
        }

        SliderInput {
            id: input
            objectName: "trevix-code-performance-control-input"
            x: AgentPreferencesRules.performanceInputInset
            width: parent.width - 2 * AgentPreferencesRules.performanceInputInset
            height: parent.height
            value: root.displayed
            maximum: Math.max(1, root.count - 1)
            divisions: Math.max(1, root.count - 1)
            semanticFormatter: function(value) {
                return Quilm.textOf(AgentPreferencesRules.stopLabel(root.stops[Math.round(value)] || ""), root)
            }
            onChangedAction: function(value) { if (root.onChanged) root.onChanged(Math.round(value)) }
            onChangeEndAction: function(value) {
                if (root.onChangeEnd) root.onChangeEnd(Math.round(value))
            }
        }

        PerformanceThumb {
            objectName: "trevix-code-performance-thumb"
            enabled: false
            x: AgentPreferencesRules.performanceThumbLeft(root.width, root.position, root.count)
            y: AgentPreferencesRules.performanceThumbTop
            energy: root.energy
            position: root.position
            centerIndex: root.centreIndex
        }
    }

    PerformanceLabels {
        id: labels
        y: trackArea.height
        width: root.width
        keys: root.stops
        selectedIndex: root.displayed
        highlightColor: AgentPreferencesRules.performanceHighlightColor(
            AgentPreferencesRules.performanceHighlight(root.displayed, root.centreIndex))
    }
}
