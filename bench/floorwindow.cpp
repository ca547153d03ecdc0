// The toolkit's floor: the least a Qt Widgets program can do to show a window
// like the tool's. Same client size, one line of Japanese text in the same
// font, the same substitution of the form's font. Nothing else, so that what
// the tool costs beyond this is the tool's own.
//
//   adjust_floor [--close-after-ms N]
//
// With --close-after-ms it ends by itself N ms after the window is shown, as
// an unattended run of the tool ends at its first tick: the instruction count
// of a whole run is then that of the start.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

#include "platform/formfont.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The same mapping of the form's font as the tool makes before any
    // widget exists; without it Qt would draw the text in another face.
    QApplication::setFont(adjust::FormFont());

    QWidget window;
    window.setWindowTitle(QStringLiteral("時刻調整"));
    window.resize(282, 311);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("時刻を合わせました"), &window));
    window.show();
    if (argc == 3 && std::strcmp(argv[1], "--close-after-ms") == 0) {
        QTimer::singleShot(std::atoi(argv[2]), &app, &QCoreApplication::quit);
    }
    return QApplication::exec();
}
