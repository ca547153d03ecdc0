/*
 * Gives the window its error box title, icon, font and limit on typed text. AppIcon collects what
 * DrawAppIcon paints at four sizes. TypingLimit carries state from one edit to the next in
 * allowed_, which both Reset and validate set.
 */
#include "app/formsupport.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "platform/formfont.h"

namespace adjust {

QString ApplicationTitle(const std::string& programPath) {
    QString name = QFileInfo(QString::fromStdString(programPath)).fileName();
    // A name that begins with a dot comes out empty and is returned as it is; "AdJust.bin" ends as
    // "Adjust".
    name = name.left(name.indexOf('.') < 0 ? name.size() : name.indexOf('.'));
    if (name.isEmpty()) {
        return name;
    }
    return name.left(1) + name.mid(1).toLower();
}

QPixmap DrawAppIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are on a 64 by 64 grid, whatever size is asked for.
    p.scale(size / 64.0, size / 64.0);
    const QColor ink(0x1d, 0x2b, 0x38);
    const QColor rim(0x36, 0x52, 0x6b);
    const QColor accent(0xd0, 0x55, 0x2f);
    p.setPen(QPen(rim, 4));
    p.setBrush(QColor(0xf4, 0xf1, 0xe8));
    p.drawEllipse(QPointF(32, 32), 29, 29);
    p.setPen(QPen(rim, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 7), QPointF(32, 12));
    p.drawLine(QPointF(57, 32), QPointF(52, 32));
    p.drawLine(QPointF(32, 57), QPointF(32, 52));
    p.drawLine(QPointF(7, 32), QPointF(12, 32));
    p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 32), QPointF(32, 16));
    p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 32), QPointF(44, 38));
    p.setPen(QPen(accent, 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock: this
    // one runs from 45 to 85 degrees.
    p.drawArc(QRectF(6, 6, 52, 52), 45 * 16, 40 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(QPointF(32, 32), 3, 3);
    p.end();
    return pixmap;
}

QIcon AppIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64}) {
        icon.addPixmap(DrawAppIcon(size));
    }
    return icon;
}

void ApplyFormFont() {
    QApplication::setFont(FormFont());
}

QValidator::State TypingLimit::validate(QString& input, int& pos) const {
    const qsizetype excess = input.size() - std::max<qsizetype>(limit_, allowed_);
    if (excess > 0) {
        // The edit has just inserted text ending at the cursor `pos`; the text
        // before it was within the limit, so the excess lies inside the
        // insertion: drop its tail.
        if (excess > pos) {
            // More excess than text before the cursor cannot be trimmed from there, so the whole
            // edit is refused.
            return Invalid;
        }
        // With a limit of 10, pasting 4 characters at the end of 9 leaves an excess of 3:
        // positions 10 to 12 go and the cursor moves from 13 to 10.
        input.remove(pos - excess, excess);
        pos -= static_cast<int>(excess);
    }
    // The allowance shrinks as a long text is deleted, but not below the limit: with a limit of
    // 10, a text cut from 20 to 15 cannot grow past 15 again.
    allowed_ = std::max<qsizetype>(limit_, input.size());
    return Acceptable;
}

}  // namespace adjust
