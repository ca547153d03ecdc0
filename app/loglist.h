// The run log's list as a reader needs it. The list clips a line wider than
// itself (never wraps it, never scrolls sideways), so what it cuts off must be
// reachable another way: hovering a clipped line shows its whole text, and
// selected lines can be copied (Ctrl+C, or the context menu). Rows are as
// tall as the font needs, so descenders and underscores are drawn whole.
#pragma once

#include <QFontMetrics>
#include <QString>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QHelpEvent;
class QListWidget;

namespace adjust {

// The row height at 96 dots per inch that the form gives the list.
inline constexpr int kListRowHeight = 12;

// At least kListRowHeight, and the font's full height (ascent and descent)
// plus one pixel between rows.
int LogRowHeight(const QFontMetrics& metrics);

// The selected lines in list order, one a line, without a final line end.
QString SelectedLines(const QListWidget& list);

// A tooltip that shows `line` as it stands (never read as markup), wrapped
// to the screen instead of running off it.
QString WholeLineToolTip(const QString& line);

// Rows of LogRowHeight; a tooltip with the whole text of a line that the
// list clips, and none for a line shown whole.
class LogRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// Adds `line` at the end of the list. A line whose every character the form's
// face holds is drawn in it alone (the list's font, the application's, which
// does not merge: one face loaded for every script); any other line, which a
// server may send, gets the font that finds a face for each character
// (FormFont). Both draw a line the face holds with the same glyphs.
void AppendLogLine(QListWidget* list, const QString& line);

// Sets the list up: the delegate, several lines selectable, Ctrl+C and
// Ctrl+A, and a context menu with "コピー" and "すべて選択".
void SetUpLogList(QListWidget* list);

}  // namespace adjust
