import QtQuick
import Quilm

// Shows the flights of `controller` above the pages: each one the coming Hero's view, drawn where
// its flight is now (the Hero itself is not drawn in place meanwhile).
Item {
    id: root

    property HeroController controller

    Repeater {
        model: root.controller ? root.controller.flightCount : 0

        ShaderEffectSource {
            required property int index
            readonly property rect place: root.controller.progress,
                                          root.controller.flightRect(index)

            objectName: "quilm-hero-flight-" + root.controller.flightTag(index)
            sourceItem: root.controller.flightSource(index)
            hideSource: true
            x: place.x
            y: place.y
            width: place.width
            height: place.height
        }
    }
}
