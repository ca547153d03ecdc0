#include "app/errorbox.h"

#include <QMessageBox>
#include <utility>

#include "platform/formfont.h"

namespace adjust {

namespace {

ErrorBox::Answerer& TheAnswerer() {
    static ErrorBox::Answerer answerer;
    return answerer;
}

bool quitPending = false;

}  // namespace

void ErrorBox::SetAnswerer(Answerer answerer) {
    TheAnswerer() = std::move(answerer);
}

void ErrorBox::SetQuitPending(bool pending) {
    quitPending = pending;
}

void ErrorBox::Show(QWidget* parent, const QString& caption, const QString& text) {
    if (quitPending) {
        return;
    }
    if (const Answerer answerer = TheAnswerer()) {
        answerer(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
    // The text may carry what a peer chose (a certificate's subject, a
    // proxy's status line): shown as it stands, never read as markup, so a
    // link in it is no link.
    box.setTextFormat(Qt::PlainText);
    // Any character may come with it: the font that finds a face for each.
    box.setFont(FormFont());
    box.exec();
}

}  // namespace adjust
