// Small pieces the window needs from Qt that the form definition cannot say.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QProxyStyle>
#include <QString>
#include <QValidator>
#include <algorithm>
#include <string>

namespace adjust {

// The program file's name without its folder and without everything from its
// first '.' on, with every character after the first in lower case: the
// caption of every error box.
QString ApplicationTitle(const std::string& programPath);

// Makes the form's own font (FormOwnFont, platform/formfont.h) the
// application's, and the merging one (FormFont) that of tooltips. Call before
// any widget exists.
void ApplyFormFont();

// The window's icon: a clock face with a turning arrow, drawn so that no image
// plugin is needed (the same picture as data/icons/adjust.svg). Its pictures
// (16, 32, 48 and 64 px) are drawn when the platform first asks for them.
QIcon AppIcon();
QPixmap DrawAppIcon(int size);

// Group boxes as the form draws them: a flat one-pixel frame in the
// palette's mid colour whose top line, 6 px down, runs through the caption;
// the caption 7 px in from the left with 4 px of room on either side, in the
// box's own font. Everything else is the application's style. Drawn here
// rather than with a style sheet, whose machinery would then style every
// control inside the boxes and cost the start more than the rest of the form.
class CaptionOnLineStyle final : public QProxyStyle {
public:
    static constexpr int kFrameTop = 6;
    static constexpr int kCaptionLeft = 7;
    static constexpr int kCaptionRoom = 4;

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override;
};

// Limits what the user types to `limit` characters without cutting a longer
// text that the program set: deleting always works, and what is typed or
// pasted is cut to the room left (the start of the inserted text is kept, as
// an edit field's maximum length does) once the text would grow beyond both
// the limit and its current length.
class TypingLimit : public QValidator {
public:
    TypingLimit(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}

    // Call with the length of a text the program is about to set.
    void Reset(qsizetype currentLength) { allowed_ = std::max<qsizetype>(limit_, currentLength); }

    State validate(QString& input, int& pos) const override;

private:
    int limit_;
    mutable qsizetype allowed_ = 0;
};

}  // namespace adjust
