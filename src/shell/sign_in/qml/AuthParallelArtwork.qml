import QtQuick
import TrevixSignIn

// The second slide's artwork: Claude's and Codex's cards side by side, overlapping.
Item {
    width: SignInRules.artworkWidth
    height: SignInRules.artworkHeight
    clip: true

    // Alignments (-0.85, -0.8) and (0.85, 0.8) of the box.
    AuthAgentArtworkCard {
        codex: false
        x: (parent.width - width) / 2 * (1 - 0.85)
        y: (parent.height - height) / 2 * (1 - 0.8)
    }
    AuthAgentArtworkCard {
        codex: true
        x: (parent.width - width) / 2 * (1 + 0.85)
        y: (parent.height - height) / 2 * (1 + 0.8)
    }
}
