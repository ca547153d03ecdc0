// The toolkit's floor: the least a Qt Widgets program can do to show a window
// like the tool's. Same client size, one line of Japanese text in the same
// font, the same substitution of the form's font. Nothing else, so that what
// the tool costs beyond this is the tool's own.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The same mapping of the form's font as the tool makes before any
    // widget exists; without it Qt would draw the text in another face.
    const QStringList faces{"IPAPGothic", "Noto Sans CJK JP"};
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"), faces);
    QFont::insertSubstitutions(QStringLiteral("MS PGothic"), faces);
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setPixelSize(12);
    QApplication::setFont(font);

    QWidget window;
    window.setWindowTitle(QStringLiteral("時刻調整"));
    window.resize(282, 311);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("時刻を合わせました"), &window));
    window.show();
    return QApplication::exec();
}
