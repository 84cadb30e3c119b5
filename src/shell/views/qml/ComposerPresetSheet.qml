import QtQuick
import Quilm

// The composer's AI settings sheet as the agent inspection opens it, preset to one AI mode stop.
// Its controls come with the composer settings sheet; until then it holds the preset only, and
// its change callbacks do nothing.
Item {
    objectName: "trevix-code-composer-settings-sheet"
    property string model
    property string reasoningEffort
    property int selectedStopIndex: 0
    property bool fastMode: false
    implicitHeight: 240
}
