import QtQuick
import QtQuick.Shapes
import Quilm
import TrevixSignIn

// The showcase: the wordmark at the top, the form at the bottom with the navigation dots under
// it, and between them an endless carousel of three feature slides on a backdrop that follows
// them. It moves only when swiped or when a dot is tapped. The pager runs on a virtual page index
// that starts at 3000 (slide 0) and is pulled back near it at the end of a scroll.
Item {
    id: carousel
    objectName: "trevix-code-auth-showcase"

    property real codeFieldAllowance: 0
    property real availableHeight: height
    property real headerHeight: 0
    property real stepsHeight: 0
    readonly property alias headerSlot: headerSlot
    readonly property alias stepSlot: stepSlot
    readonly property alias pager: pager

    // Measured sizes; -1 until measured.
    property real footerHeight: -1
    property var contentHeights: [-1, -1, -1]
    readonly property real tallestSlide: Math.max(contentHeights[0], contentHeights[1], contentHeights[2])

    readonly property real page: pager.width > 0 ? pager.contentX / pager.width : SignInRules.initialPage
    readonly property real currentPage: SignInRules.currentPage(pager.width > 0 ? 1 : 0, page)
    readonly property int selectedPage: SignInRules.selectedPage(currentPage)
    readonly property real compression: SignInRules.compression(width, height)
    readonly property var spacing: SignInRules.spacing(width, height, availableHeight, footerHeight,
                                                       tallestSlide, codeFieldAllowance)
    readonly property bool reducedMotion: Quilm.animationsDisabled
    property real settledPage: SignInRules.initialPage

    function selectPage(slide) {
        if (pager.width <= 0) return
        const target = SignInRules.selectPageTarget(currentPage, slide)
        settle(target, reducedMotion ? 0 : SignInRules.selectMs, Easing.InOutCubic)
    }

    function settle(target, duration, curve) {
        move.stop()
        settledPage = target
        if (duration <= 0) {
            pager.contentX = target * pager.width
            recenterLoop()
            return
        }
        move.from = pager.contentX
        move.to = target * pager.width
        move.duration = duration
        move.easing.type = curve
        move.start()
    }

    // After the frame: far from 3000, jump to the same slide near it, without a visible change.
    function recenterLoop() {
        Qt.callLater(function() {
            if (pager.width <= 0 || pager.moving || move.running) return
            const target = SignInRules.recenterTarget(carousel.currentPage)
            if (target === null || target === undefined) return
            carousel.settledPage = target
            pager.contentX = target * pager.width
        })
    }

    function recordFooterSize(height) {
        if (height !== footerHeight) footerHeight = height
    }

    function recordContentSize(slide, height) {
        if (contentHeights[slide] === height) return
        const next = contentHeights.slice()
        next[slide] = height
        contentHeights = next
    }

    NumberAnimation {
        id: move
        target: pager
        property: "contentX"
        onFinished: carousel.recenterLoop()
    }

    // The backdrop: the gradients of the two slides around the page, mixed by how far between.
    Shape {
        id: backdrop
        objectName: "trevix-code-auth-backdrop"
        anchors.fill: parent
        readonly property var colours: SignInRules.backdrop(carousel.page, AppTheme.palette.surface)
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: backdrop.width; y2: backdrop.height
                GradientStop { position: 0; color: backdrop.colours.start }
                GradientStop { position: 1; color: backdrop.colours.end }
            }
            startX: 0; startY: 0
            PathLine { x: backdrop.width; y: 0 }
            PathLine { x: backdrop.width; y: backdrop.height }
            PathLine { x: 0; y: backdrop.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Item {
        id: safe
        x: Quilm.media.safeAreaLeft
        y: Quilm.media.safeAreaTop
        width: carousel.width - Quilm.media.safeAreaLeft - Quilm.media.safeAreaRight
        height: carousel.availableHeight
        clip: true

        // Only the swipe and the page value: the pages themselves are empty.
        Flickable {
            id: pager
            objectName: "trevix-code-auth-pager"
            anchors.fill: parent
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width * (2 * SignInRules.initialPage + 1)
            contentHeight: height
            Component.onCompleted: contentX = carousel.settledPage * width
            onWidthChanged: if (!move.running) contentX = carousel.settledPage * width
            onDraggingChanged: {
                if (dragging) { move.stop(); return }
                const velocity = horizontalVelocity
                const target = velocity > 200 ? Math.ceil(carousel.page)
                             : velocity < -200 ? Math.floor(carousel.page)
                             : Math.round(carousel.page)
                cancelFlick()
                carousel.settle(target, carousel.reducedMotion ? 0 : 250, Easing.OutCubic)
            }
        }

        Repeater {
            model: SignInRules.slideCount
            AuthFeatureSlide {
                required property int index
                readonly property var placement: SignInRules.slideLayer(index, carousel.page, carousel.reducedMotion)
                objectName: "trevix-code-auth-slide-" + index
                slide: index
                width: safe.width
                height: safe.height
                x: placement.offset * safe.width
                opacity: placement.opacity
                visible: placement.opacity > 0
                enabled: false
                Accessible.ignored: placement.opacity <= 0
                spacing: carousel.spacing
                compression: carousel.compression
                windowWidth: carousel.width
                // Measured after the frame: the spacing it changes moves the slide again.
                function reportSize() { carousel.recordContentSize(index, contentHeight) }
                onContentHeightChanged: Qt.callLater(reportSize)
                Component.onCompleted: Qt.callLater(reportSize)
            }
        }

        Item {
            id: header
            objectName: "trevix-code-auth-showcase-header"
            x: 36
            width: safe.width - 72
            y: carousel.spacing.headerTop
            Behavior on y {
                enabled: !carousel.reducedMotion
                NumberAnimation { duration: SignInRules.paddingMs; easing.type: Easing.OutCubic }
            }
            height: carousel.headerHeight
            Item {
                id: headerSlot
                width: parent.width
                height: parent.height
            }
        }

        Item {
            id: footer
            objectName: "trevix-code-auth-showcase-footer"
            width: Math.min(SignInRules.compactMaxWidth + 2 * SignInRules.compactPadding,
                            safe.width)
            x: (safe.width - width) / 2
            height: footerColumn.height + 2 * carousel.spacing.gap
            y: safe.height - height - carousel.spacing.footerRaise
            Behavior on y {
                enabled: !carousel.reducedMotion
                NumberAnimation { duration: SignInRules.paddingMs; easing.type: Easing.OutCubic }
            }
            // Measured after the frame: the spacing it changes moves the footer again.
            function reportSize() { carousel.recordFooterSize(height) }
            onHeightChanged: Qt.callLater(reportSize)
            Component.onCompleted: Qt.callLater(reportSize)

            Column {
                id: footerColumn
                x: SignInRules.compactPadding
                y: carousel.spacing.gap
                width: Math.max(0, footer.width - 2 * SignInRules.compactPadding)
                Item {
                    id: stepSlot
                    width: parent.width
                    height: carousel.stepsHeight
                }
                Item { width: 1; height: carousel.spacing.dotsGap }
                AuthFeatureNavigation {
                    width: parent.width
                    page: carousel.page
                    selectedPage: carousel.selectedPage
                    compression: carousel.compression
                    onSelected: function(slide) { carousel.selectPage(slide) }
                }
            }
        }
    }
}
