import QtQuick
import QtQuick.Window
import Quilm
import TrevixSignIn

// The third slide's artwork: the ticket queue, one 3400 ms cycle after another (a still frame
// under reduced motion).
Item {
    id: queue
    objectName: "trevix-code-auth-ticket-queue"
    width: SignInRules.artworkWidth
    height: SignInRules.artworkHeight

    readonly property alias controller: controller

    AuthTicketQueueController {
        id: controller
        running: !Quilm.animationsDisabled
        // The top card leaves past the window's right edge.
        completionTravel: queue.Window.window ? queue.mapFromItem(null, queue.Window.width, 0).x - 26 + 14 : SignInRules.artworkWidth
    }

    // Seven card views, kept across frames; each shows the card of its place in paint order.
    Repeater {
        model: SignInRules.ticketSlots
        AuthTicketProgressCard {
            required property int index
            readonly property var card: index < controller.cards.length ? controller.cards[index] : null
            visible: card !== null
            x: card ? card.x : 0
            y: card ? card.y : 0
            opacity: card ? card.opacity : 0
            progress: card ? card.progress : 0
            completed: card ? card.completed : false
            codex: card ? card.codex : false
            title: card ? card.title : ""
            status: card ? card.status : ""
        }
    }
}
