import QtQuick
import Quilm
import TrevixPreferences

// The five AI mode stops of one backend, each a card on which the user chooses its model and
// reasoning; at most one card is open, and a change of backend closes it. `cards` are
// AgentPreferencesViewMaps::workTierCard maps of the stops in order; the callbacks get the stop.
Column {
    id: root
    property string backend: ""
    property var cards: []
    property var pickModel: null
    property var onReasoningPreview: null
    property var onChanged: null
    property string expandedStop: ""

    objectName: "trevix-code-ai-mode-ladder-" + backend
    spacing: AgentPreferencesRules.ladderGap
    onBackendChanged: expandedStop = ""

    // Counted, not the list itself: every change of `cards` (a drag's preview) would otherwise
    // rebuild the cards, the pressed slider with them, and its release would never come.
    Repeater {
        model: root.cards.length
        AiModeStopCard {
            required property int index
            readonly property var modelData: root.cards[index]
            width: root.width
            card: modelData
            backend: root.backend
            expanded: root.expandedStop === modelData.id
            pickModel: root.pickModel
            onToggle: function() {
                root.expandedStop = AgentPreferencesRules.ladderToggled(root.expandedStop,
                                                                        modelData.id)
            }
            onReasoningPreview: function(effort) {
                if (root.onReasoningPreview) root.onReasoningPreview(modelData.id, effort)
            }
            onChanged: function(assignment) {
                if (root.onChanged) root.onChanged(modelData.id, assignment)
            }
        }
    }
}
