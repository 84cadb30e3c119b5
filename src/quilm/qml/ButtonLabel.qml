import QtQuick as QQ
import Quilm
// A button's caption: its text in the default text style that the button sets, centred.
Text {
    align: QQ.Text.AlignHCenter
    verticalAlignment: QQ.Text.AlignVCenter
    wrapMode: QQ.Text.NoWrap
}
