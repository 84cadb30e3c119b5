import QtQuick
import TrevixPreferences

// The composer's AI mode sheet as the agent inspection opens it: preset to a stop, fast mode as
// given, and operable without applying anything.
Item {
    id: root
    objectName: "trevix-code-composer-preset-sheet"
    property string model
    property string reasoningEffort
    property int selectedStopIndex: 2
    property bool fastMode: false
    readonly property var view: AgentPreferencesRules.presetSheet(selectedStopIndex, fastMode, root)

    implicitHeight: content.implicitHeight

    ComposerSettingsSheet {
        id: content
        anchors.fill: parent
        sheet: root.view
    }
}
