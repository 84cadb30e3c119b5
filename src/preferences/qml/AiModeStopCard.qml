import QtQuick
import TrevixPreferences

// One AI mode stop of one backend on the ladder: collapsible, its header toggling it.
WorkTierCard {
    collapsible: true
}
