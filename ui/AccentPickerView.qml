// A row of round accent swatches, one button per preset; the current accent
// wears a ring. A click selects that preset in the store, and the row redraws
// from the store's notifications alone.
import QtQuick
import QtQuick.Templates as T

Row {
    id: picker

    // A tavelo::ui::ThemeStoreBridge, kept alive by the host.
    required property QtObject store

    spacing: 14

    Repeater {
        model: picker.store.presets

        T.AbstractButton {
            id: swatch

            required property var modelData
            readonly property bool current: picker.store.accent === modelData.id

            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            text: modelData.displayName
            onClicked: picker.store.select(modelData.id)

            Accessible.role: Accessible.Button
            Accessible.name: modelData.displayName
            Accessible.selected: current

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: swatch.modelData.color
            }

            // Stroked inside its own edge on a 32-point square: the stroke lies
            // 14 to 16 points from the centre, a point clear of the swatch.
            Rectangle {
                visible: swatch.current
                anchors.centerIn: parent
                width: 32
                height: 32
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(picker.palette.windowText.r, picker.palette.windowText.g,
                                      picker.palette.windowText.b, 0.9)
            }
        }
    }
}
