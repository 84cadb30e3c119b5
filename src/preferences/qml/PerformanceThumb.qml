import QtQuick
import Quilm
import TrevixPreferences

// The AI mode slider's knob: near the centre stop a ring of coloured glows turns with `energy`
// (0 to 1) and fades out over one stop; elsewhere a plain knob.
SelectorThumb {
    id: root
    property real energy: 0
    property real position: 0
    property real centerIndex: 2

    diameter: AgentPreferencesRules.thumbSize
    shadows: AgentPreferencesRules.knobShadows(!AppTheme.palette.dark, energy, position, centerIndex)
}
