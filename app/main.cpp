// Program entry: the window, its socket and clock, and the message loop.
#include <QApplication>
#include <exception>
#include <string>
#include <vector>

#include "app/formsupport.h"
#include "app/tform1.h"
#include "dialup/dialupstate.h"
#include "platform/clock.h"
#include "platform/errorreport.h"
#include "platform/tclientsocket.h"

int main(int argc, char** argv) {
    // The command line as started, before Qt takes out options of its own.
    const std::vector<std::string> arguments(argv, argv + argc);
    QApplication app(argc, argv);
    adjust::ApplyFormFont();
    try {
        adjust::SystemClock clock;
        adjust::TClientSocket socket;
        adjust::TForm1 form({socket, clock, [] { return adjust::GetDialupState(); },
                             QCoreApplication::applicationFilePath().toStdString(), arguments,
                             nullptr});
        if (!form.QuitPending()) {
            form.show();
            QApplication::exec();
        }
    } catch (const std::exception& e) {
        adjust::ReportError(e.what());
    }
    return 0;
}
