// The form's font, "ＭＳ Ｐゴシック" at 12 px, mapped to the proportional
// Japanese faces that Debian has. Header only and on Qt's font class alone, so
// that the benchmarks' bare window (bench/floorwindow.cpp) draws its text in
// exactly the tool's face without linking anything of ours. Make it before
// any widget exists.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace adjust {

inline QFont FormFont() {
    const QStringList faces{"IPAPGothic", "Noto Sans CJK JP"};
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"), faces);
    QFont::insertSubstitutions(QStringLiteral("MS PGothic"), faces);
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setPixelSize(12);
    // Merging, said outright: a widget given this font keeps it under an
    // application font without (FormOwnFont).
    font.setStyleStrategy(QFont::PreferDefault);
    return font;
}

// The application's font: the form's own captions and fields, whose every
// glyph the form's face holds. Without merging, Qt loads that face once for
// all their scripts (Latin, Han, Hiragana, Katakana) instead of once per
// script, and draws the same pixels. Text from elsewhere (the log list, which
// shows what a server sent, the error box, tooltips) gets FormFont(), whose
// merging finds a face for any character.
inline QFont FormOwnFont() {
    QFont font = FormFont();
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

}  // namespace adjust
