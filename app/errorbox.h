// The error box: a modal message box with a stop icon and an OK button,
// parented to the main window so timers and sockets keep running while it is
// open. Its text is plain text, whatever it looks like. Tests install an
// answerer instead; no test waits on a real box but the one that checks it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace adjust {

class ErrorBox {
public:
    using Answerer = std::function<void(const QString& caption, const QString& text)>;

    // With an answerer installed, each box is handed to it and returns at once.
    static void SetAnswerer(Answerer answerer);

    // Once the program is quitting, boxes close by themselves: a new one
    // returns at once, and an open one closes when the event loops stop.
    static void SetQuitPending(bool pending);

    static void Show(QWidget* parent, const QString& caption, const QString& text);
};

}  // namespace adjust
