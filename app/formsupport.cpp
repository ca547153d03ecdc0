/*
 * Gives the window its title, icon, fonts, group box look and typing limit in code. AppIcon hands
 * QIcon an engine that calls DrawAppIcon once for a size and keeps the picture. CaptionOnLineStyle
 * takes its painting rectangles from its own subControlRect, so what it paints agrees with the
 * geometry it reports. TypingLimit carries the permitted length from one edit to the next.
 */
#include "app/formsupport.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegion>
#include <QStyleOptionGroupBox>
#include <QToolTip>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/formfont.h"

namespace adjust {

QString ApplicationTitle(const std::string& programPath) {
    QString name = QFileInfo(QString::fromStdString(programPath)).fileName();
    // Cuts at the first dot, not the last: "/opt/ADJUST.bin.old" gives "ADJUST" and in the end
    // "Adjust". A name that begins with a dot becomes empty and is returned so.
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
    // All coordinates below are on a 64 by 64 grid, whatever the size asked for; at 32 px each
    // unit is half a pixel.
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
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this one
    // begins at 45 degrees and spans 40.
    p.drawArc(QRectF(6, 6, 52, 52), 45 * 16, 40 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(QPointF(32, 32), 3, 3);
    // Painting ends before the pixmap is returned, so it is never copied or moved while a painter
    // is still active on it.
    p.end();
    return pixmap;
}

namespace {

// The icon's pictures, each drawn when first asked for: a platform that
// shows no icon (offscreen, an unattended run's) never draws one.
class DrawnIconEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
        // The pictures are square, so the shorter side decides: a request for 40 by 24 gets a 24
        // px picture. The lower bound of 1 keeps an empty size from asking for a pixmap without
        // pixels.
        const int side = std::max(1, std::min(size.width(), size.height()));
        for (const auto& [drawnSide, picture] : drawn_) {
            if (drawnSide == side) {
                return picture;
            }
        }
        drawn_.emplace_back(side, DrawAppIcon(side));
        return drawn_.back().second;
    }
    QList<QSize> availableSizes(QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
        return {{16, 16}, {32, 32}, {48, 48}, {64, 64}};
    }
    // The copy takes the pictures drawn so far with it; QPixmap shares its data, so this is cheap.
    QIconEngine* clone() const override { return new DrawnIconEngine(*this); }
    QString key() const override { return QStringLiteral("adjust-drawn"); }

private:
    std::vector<std::pair<int, QPixmap>> drawn_;
};

}  // namespace

QIcon AppIcon() {
    // QIcon takes ownership of the engine and deletes it.
    return QIcon(new DrawnIconEngine());
}

QRect CaptionOnLineStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                         SubControl part, const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || box == nullptr) {
        return QProxyStyle::subControlRect(control, option, part, widget);
    }
    const QRect whole = box->rect;
    switch (part) {
        case SC_GroupBoxLabel: {
            if (box->text.isEmpty()) {
                return {};
            }
            const QSize text = box->fontMetrics.size(Qt::TextShowMnemonic, box->text);
            // A caption 50 px wide and 15 px high gets a rectangle 58 px wide, 7 px in from the
            // left. The room on both sides belongs to it, which is what makes the gap in the
            // frame's line wider than the text.
            return {whole.left() + kCaptionLeft, whole.top(), text.width() + 2 * kCaptionRoom,
                    text.height()};
        }
        case SC_GroupBoxFrame:
            return whole.adjusted(0, kFrameTop, 0, 0);
        case SC_GroupBoxContents: {
            // The contents start below whichever reaches lower, the frame's line or a line of
            // text: with a font 15 px high they begin 16 px down. The font's height counts even
            // when the caption is empty.
            const int top = std::max(kFrameTop, box->fontMetrics.height());
            return whole.adjusted(1, top + 1, -1, -1);
        }
        default:
            return QProxyStyle::subControlRect(control, option, part, widget);
    }
}

void CaptionOnLineStyle::drawComplexControl(ComplexControl control,
                                            const QStyleOptionComplex* option, QPainter* painter,
                                            const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || box == nullptr ||
        box->subControls.testFlag(SC_GroupBoxCheckBox)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const QRect caption = subControlRect(control, option, SC_GroupBoxLabel, widget);
    painter->save();
    // The frame's line stops short of the caption.
    painter->setClipRegion(QRegion(box->rect).subtracted(caption));
    // A one-pixel pen paints one pixel more than the rectangle's width and height, hence the -1 on
    // the right and bottom below: a frame 100 px wide is drawn as 99.
    painter->setPen(box->palette.color(QPalette::Mid));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(
        subControlRect(control, option, SC_GroupBoxFrame, widget).adjusted(0, 0, -1, -1));
    // The clip must be lifted before the caption is drawn, since it excludes the very area the
    // text goes into.
    painter->restore();
    if (!caption.isEmpty()) {
        drawItemText(painter, caption.adjusted(kCaptionRoom, 0, -kCaptionRoom, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, box->palette,
                     box->state.testFlag(State_Enabled), box->text, QPalette::WindowText);
    }
}

void ApplyFormFont() {
    QApplication::setFont(FormOwnFont());
    // Tooltips show the log list's whole lines.
    QToolTip::setFont(FormFont());
}

QValidator::State TypingLimit::validate(QString& input, int& pos) const {
    // Taking the larger value also covers allowed_ while it is still 0, before the first Reset or
    // edit.
    const qsizetype excess = input.size() - std::max<qsizetype>(limit_, allowed_);
    if (excess > 0) {
        // The edit has just inserted text ending at the cursor `pos`; the text
        // before it was within the limit, so the excess lies inside the
        // insertion: drop its tail.
        if (excess > pos) {
            return Invalid;
        }
        // With a limit of 10 and 8 characters present, pasting 6 at position 2 gives 14 characters
        // and a cursor at 8. The excess of 4 is removed from position 4, so the first 2 pasted
        // characters stay and the cursor ends at 4.
        input.remove(pos - excess, excess);
        pos -= static_cast<int>(excess);
    }
    // The allowance shrinks with the text but not below the limit: with a limit of 10, a preset
    // text of 15 cut to 12 may grow back to 12 only. It is mutable because validate is const.
    allowed_ = std::max<qsizetype>(limit_, input.size());
    return Acceptable;
}

}  // namespace adjust
