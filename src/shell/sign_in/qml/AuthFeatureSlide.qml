import QtQuick
import Quilm
import TrevixSignIn

// One feature slide: its artwork at the design size, scaled to fit, over its caption, centred in
// the box the showcase leaves between header and form.
Item {
    id: slide

    property int slide: 0
    property var spacing: ({})
    property real compression: 0
    property real windowWidth: 0
    readonly property real contentHeight: column.height

    readonly property real boxWidth: Math.max(0, width - spacing.slideLeft - spacing.slideRight)
    readonly property real boxHeight: Math.max(0, height - spacing.slideTop - spacing.slideBottom)
    readonly property real artworkScale: Math.max(0, Math.min(
        boxWidth / SignInRules.artworkWidth,
        (boxHeight - spacing.captionGap - caption.height) / SignInRules.artworkHeight,
        1000 / SignInRules.artworkWidth, 650 / SignInRules.artworkHeight))

    Column {
        id: column
        x: slide.spacing.slideLeft
        width: slide.boxWidth
        y: slide.spacing.slideTop + Math.max(0, (slide.boxHeight - height) / 2) - offset
        property real offset: slide.spacing.slideLift
        Behavior on offset {
            enabled: !Quilm.animationsDisabled
            NumberAnimation { duration: SignInRules.paddingMs; easing.type: Easing.OutCubic }
        }

        Item {
            width: parent.width
            height: SignInRules.artworkHeight * slide.artworkScale
            Accessible.ignored: true
            Loader {
                width: SignInRules.artworkWidth
                height: SignInRules.artworkHeight
                x: (parent.width - width) / 2
                scale: slide.artworkScale
                transformOrigin: Item.Top
                sourceComponent: slide.slide === 0 ? creation : slide.slide === 1 ? parallel : tickets
            }
        }
        Item { width: 1; height: slide.spacing.captionGap }
        Loader {
            id: caption
            width: parent.width
            sourceComponent: slide.slide === 2 ? ticketsCaption : headlineCaption
        }
    }

    Component { id: creation; AuthCreationArtwork {} }
    Component { id: parallel; AuthParallelArtwork {} }
    Component { id: tickets; AuthTicketQueue {} }
    Component {
        id: headlineCaption
        AuthHeadlineCaption {
            headline: slide.slide === 0 ? SignInRules.texts.creationHeadline : SignInRules.texts.parallelHeadline
            phrase: slide.slide === 0 ? SignInRules.texts.creationPhrase : SignInRules.texts.parallelPhrase
            emphasisColor: slide.slide === 0 ? "#FFFFDC00" : "#FFD97757"
            fontSize: SignInRules.captionFontSize(slide.windowWidth)
        }
    }
    Component {
        id: ticketsCaption
        AuthTicketsCaption { fontSize: SignInRules.captionFontSize(slide.windowWidth) }
    }
}
