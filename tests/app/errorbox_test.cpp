// The real error box (no answerer): whatever its text holds is shown as it
// stands. A certificate's subject or a proxy's status line is chosen by a
// peer, and a box that guessed rich text would make markup in it live.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "app/errorbox.h"

namespace adjust {
namespace {

struct Seen {
    Qt::TextFormat boxFormat = Qt::AutoText;
    Qt::TextFormat labelFormat = Qt::AutoText;
    QString labelText;
};

TEST(ErrorBox, ShowsItsTextAsPlainTextEvenWhenItLooksLikeMarkup) {
    ErrorBox::SetAnswerer(nullptr);
    ErrorBox::SetQuitPending(false);
    const QString texts[] = {
        // A self-signed certificate's subject on the path.
        QStringLiteral("証明書を確認できませんでした (time.example): self-signed certificate "
                       "[ CN = <a href=\"http://evil.example/\">更新はこちら</a> ]."),
        // A proxy's answer to CONNECT.
        QStringLiteral("プロキシが CONNECT time.example:443 を断りました: HTTP/1.1 403 "
                       "<b>Forbidden</b> &amp; <img src=x>"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(Qt::mightBeRichText(text)) << "a box that guesses would take it for markup";
        QWidget window;
        std::optional<Seen> seen;
        // Runs inside the box's own loop, once it is shown.
        QTimer::singleShot(0, [&seen] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            Seen s;
            s.boxFormat = box->textFormat();
            if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                s.labelFormat = label->textFormat();
                s.labelText = label->text();
            }
            seen = s;
            box->done(QMessageBox::Ok);
        });
        ErrorBox::Show(&window, QStringLiteral("Adjust"), text);
        ASSERT_TRUE(seen.has_value()) << "no box was shown";
        EXPECT_EQ(seen->boxFormat, Qt::PlainText);
        EXPECT_EQ(seen->labelFormat, Qt::PlainText);
        EXPECT_EQ(seen->labelText, text);
    }
}

}  // namespace
}  // namespace adjust
