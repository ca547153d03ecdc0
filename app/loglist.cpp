/*
 * Turns a plain list widget into the run log's view. SetUpLogList installs the row delegate and
 * the copy and select-all actions, which serve both the shortcuts and the context menu;
 * AppendLogLine then adds the lines and picks a font for each. The delegate sizes the rows and
 * decides on hover whether a line is cut off. Copying goes through SelectedLines, which reads the
 * selection afresh each time.
 */
#include "app/loglist.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QListWidget>
#include <QMenu>
#include <QStyle>
#include <QToolTip>
#include <algorithm>
#include <vector>

#include "platform/formfont.h"

namespace adjust {

// A font height of 10 gives max(12, 11) = 12, and one of 14 gives 15.
int LogRowHeight(const QFontMetrics& metrics) {
    return std::max(kListRowHeight, metrics.height() + 1);
}

QString SelectedLines(const QListWidget& list) {
    std::vector<int> rows;
    for (const QListWidgetItem* item : list.selectedItems()) {
        rows.push_back(list.row(item));
    }
    // selectedItems() promises no row order, so selecting rows 7, 2 and 5 must still copy as 2, 5,
    // 7.
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (const int row : rows) {
        lines << list.item(row)->text();
    }
    return lines.join(QLatin1Char('\n'));
}

QString WholeLineToolTip(const QString& line) {
    return QStringLiteral("<p style='white-space:pre-wrap'>") + line.toHtmlEscaped() +
           QStringLiteral("</p>");
}

QSize LogRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(LogRowHeight(option.fontMetrics));
    return size;
}

bool LogRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Other help events, such as What's This, keep the base class's handling.
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    // The text is drawn inside a margin on either side of the row's part
    // that the viewport shows.
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const QRect shown = option.rect.intersected(view->viewport()->rect());
    // With a margin of 3, a text 194 pixels wide just fits a visible width of 200; at 195 it
    // counts as clipped. A tooltip left from another row is hidden, and true is returned so that
    // the event counts as handled.
    if (option.fontMetrics.horizontalAdvance(text) + 2 * margin <= shown.width()) {
        QToolTip::hideText();
        return true;
    }
    // `shown` is in viewport coordinates, hence the viewport as the widget; the tooltip goes away
    // once the mouse leaves that part of the row.
    QToolTip::showText(event->globalPos(), WholeLineToolTip(text), view->viewport(), shown);
    return true;
}

void AppendLogLine(QListWidget* list, const QString& line) {
    auto* item = new QListWidgetItem(line);
    const QFontMetrics face(list->font());
    // Goes by whole code points: in UTF-16 a character beyond U+FFFF is two surrogates, neither of
    // which can be looked up in a font. The first one missing settles the font for the whole line.
    for (const char32_t c : line.toUcs4()) {
        if (!face.inFontUcs4(c)) {
            item->setFont(FormFont());
            break;
        }
    }
    // The list takes ownership of the item.
    list->addItem(item);
}

void SetUpLogList(QListWidget* list) {
    list->setItemDelegate(new LogRowDelegate(list));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);

    auto* copy = new QAction(QStringLiteral("コピー"), list);
    copy->setShortcut(QKeySequence::Copy);
    // The shortcut acts only while the list itself has the focus, so Ctrl+C in one of the window's
    // text fields still copies from that field.
    copy->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QAction::triggered, list, [list] {
        const QString lines = SelectedLines(*list);
        if (!lines.isEmpty()) {
            QGuiApplication::clipboard()->setText(lines);
        }
    });
    auto* selectAll = new QAction(QStringLiteral("すべて選択"), list);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(selectAll, &QAction::triggered, list, &QListWidget::selectAll);
    // An action's shortcut works only once the action is added to a widget; the context menu alone
    // would not enable it.
    list->addAction(copy);
    list->addAction(selectAll);

    // A menu that opens without a nested event loop: the unattended run's
    // timer and the socket go on while it is open.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(list, &QWidget::customContextMenuRequested, list,
                     [list, copy, selectAll](const QPoint& at) {
                         // popup() returns at once, so the menu must outlive this handler: it
                         // lives on the heap and deletes itself when closed. The actions belong to
                         // the list and stay for the next menu.
                         auto* menu = new QMenu(list);
                         menu->setAttribute(Qt::WA_DeleteOnClose);
                         menu->addAction(copy);
                         menu->addAction(selectAll);
                         menu->popup(list->viewport()->mapToGlobal(at));
                     });
    // Nothing is selected yet, and the signal below comes only with a change, so the starting
    // state is set by hand.
    copy->setEnabled(false);
    QObject::connect(list, &QListWidget::itemSelectionChanged, copy,
                     [list, copy] { copy->setEnabled(!list->selectedItems().isEmpty()); });
}

}  // namespace adjust
