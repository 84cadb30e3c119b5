import QtQuick
import TrevixPreferences

// One ticket tier of one backend: always open, with a longer note for a choice the backend no
// longer offers.
WorkTierCard {
    expanded: true
    unavailableText: AgentPreferencesRules.unavailableChoiceText
    unavailableLines: 3
}
