import QtQuick
import Quilm
import TrevixSignIn

// The three dots under the form: each a pressable cell that selects its slide, with a bar that
// widens and lights up as its slide comes into view.
Row {
    id: navigation
    objectName: "trevix-code-auth-dots"

    property real page: SignInRules.initialPage
    property int selectedPage: 0
    property real compression: 0
    signal selected(int slide)

    Repeater {
        model: SignInRules.slideCount
        Item {
            id: cell
            required property int index
            readonly property real amount: SignInRules.selectionAmount(navigation.page, index)
            readonly property var bar: SignInRules.dotBar(navigation.compression, amount, index,
                                                          AppTheme.palette.secondaryText,
                                                          AppTheme.palette.text)
            width: navigation.width / SignInRules.slideCount
            height: 44 - 16 * navigation.compression

            Pressable {
                objectName: "trevix-code-auth-dot-" + cell.index
                anchors.centerIn: parent
                width: 44
                height: parent.height
                animation: PressableAnimation.Fade
                action: function() { navigation.selected(cell.index) }
                Accessible.role: Accessible.Button
                Accessible.name: Quilm.textOf(SignInRules.dotLabels()[cell.index], cell)
                Accessible.selected: cell.index === navigation.selectedPage

                Rectangle {
                    anchors.centerIn: parent
                    width: cell.bar.width
                    height: cell.bar.height
                    radius: height / 2
                    color: cell.bar.color
                }
            }
        }
    }
}
