// The tool's form and nothing else: the window of app/tform1.ui in the
// form's font, with none of the program's logic (no settings, no socket, no
// icon, no style of its own). Set between the bare window (floorwindow.cpp)
// and the program, it tells what the form itself costs at the start and what
// the program adds to it.
//
//   adjust_formwindow [--close-after-ms N]
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstring>

#include "platform/formfont.h"
#include "ui_tform1.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The form's own font, as the program sets it.
    QApplication::setFont(adjust::FormOwnFont());

    QWidget window;
    Ui::TForm1 form;
    form.setupUi(&window);
    window.show();
    if (argc == 3 && std::strcmp(argv[1], "--close-after-ms") == 0) {
        QTimer::singleShot(std::atoi(argv[2]), &app, &QCoreApplication::quit);
    }
    return QApplication::exec();
}
