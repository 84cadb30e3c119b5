import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import Quilm

// The frame of every window of the application: its navigator (starting at `home`), its title,
// and the scopes every view reads: the palette resolved from `themeMode` and the platform's
// appearance (animated over `themeDuration`), the engine's text resolver, and the default text
// style of that palette.
Window {
    id: app

    property Component home
    property int themeMode: ThemeMode.System
    property int themeDuration: 200
    readonly property alias navigator: navigator
    readonly property alias palette: theme.palette
    readonly property alias heroes: heroes
    readonly property alias notices: notices

    color: theme.palette.background

    // The frame's hero flights, made and disposed with it.
    HeroController {
        id: heroes
        objectName: "quilm-app-heroes"
        overlay: heroOverlay
    }

    // The ambient scroll behaviour and the messenger of transient notices, for every view below.
    ScrollConfiguration {
        anchors.fill: parent

        NoticeMessengerScope {
            id: notices
            objectName: "quilm-app-notices"
            anchors.fill: parent

            AnimatedTheme {
                id: theme
                objectName: "quilm-app-theme"
                anchors.fill: parent
                duration: app.themeDuration
                // Reading platformDark makes a change of the platform's appearance resolve again.
                target: Quilm.platformDark, Quilm.resolvePalette(app.themeMode)

                // The engine's text resolver, for every text below.
                StringResolverScope {
                    anchors.fill: parent

                    DefaultTextStyle {
                        anchors.fill: parent
                        style: Quilm.bodyStyle(theme.palette)

                        Controls.StackView {
                            id: navigator
                            objectName: "quilm-app-navigator"
                            anchors.fill: parent
                            initialItem: app.home ? app.home : emptyPage

                            // Heroes fly from the page that leaves to the page that comes.
                            property Item shownPage: null
                            onCurrentItemChanged: {
                                heroes.fly(shownPage, currentItem, navigator)
                                shownPage = currentItem
                            }
                        }

                        NoticeBar {}

                        HeroOverlay {
                            id: heroOverlay
                            anchors.fill: parent
                            controller: heroes
                        }
                    }
                }
            }
        }
    }

    Component {
        id: emptyPage
        Item {}
    }
}
