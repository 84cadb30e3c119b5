import QtQuick
import Quilm

// The signed-in account's area, where the workspace shell stands once it is in the program.
Page {
    objectName: "trevix-code-workspace"
    required property var launch
}
