// How the window is painted, read back from its pixels: the light grey of
// the layout, every text against its own background in a light and a dark
// desktop theme, and text drawn at its design size whatever the device
// pixel ratio (this test also runs with QT_SCALE_FACTOR=2).
#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <memory>

#include "main_window/contrast.h"
#include "window_test_support.h"

using brisk::window::ContrastRatio;
using brisk::window::frmMain;
using brisk::window::ScriptedServices;

namespace {

// The dark palette that Fusion is commonly given for a dark desktop.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(53, 53, 53);
    const QColor base(42, 42, 42);
    const QColor accent(42, 130, 218);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(127, 127, 127));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Light, QColor(75, 75, 75));
    p.setColor(QPalette::Midlight, QColor(64, 64, 64));
    p.setColor(QPalette::Mid, QColor(42, 42, 42));
    p.setColor(QPalette::Dark, QColor(35, 35, 35));
    p.setColor(QPalette::Shadow, QColor(20, 20, 20));
    return p;
}

// "light" and "dark" are Fusion with its own palette and with the dark one;
// any other theme is a style by that name with its own palette.
bool UseTheme(const QString& theme) {
    if (theme == QLatin1String("light") || theme == QLatin1String("dark")) {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(theme == QLatin1String("dark")
                                     ? DarkPalette()
                                     : QApplication::style()->standardPalette());
        return true;
    }
    if (QApplication::setStyle(theme) == nullptr) {
        return false;
    }
    QApplication::setPalette(QApplication::style()->standardPalette());
    return true;
}

// The colour that most pixels of `area` have.
QColor MostCommon(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = image.pixel(x, y);
            const int n = ++counts[c];
            if (n > bestCount) {
                best = c;
                bestCount = n;
            }
        }
    }
    return QColor::fromRgb(best);
}

struct Ink {
    QColor colour;    // the pixel that stands out most from the background
    double contrast;  // its contrast with the background
    int rows;         // device rows that hold a pixel standing out 3:1 or more
    int pixels;       // pixels that stand out 3:1 or more
};

Ink InkOf(const QImage& image, const QRect& area, const QColor& background) {
    Ink ink{background, 1.0, 0, 0};
    int top = -1;
    int bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            const double ratio = ContrastRatio(c, background);
            if (ratio > ink.contrast) {
                ink.colour = c;
                ink.contrast = ratio;
            }
            if (ratio >= 3.0) {
                ++ink.pixels;
                top = top < 0 ? y : top;
                bottom = y;
            }
        }
    }
    ink.rows = top < 0 ? 0 : bottom - top + 1;
    return ink;
}

// The rectangle of the pixels of `area` that stand out 3:1 or more from
// `background`; empty when there are none.
QRect InkBox(const QImage& image, const QRect& area, const QColor& background) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (ContrastRatio(QColor::fromRgb(image.pixel(x, y)), background) >= 3.0) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

// The ink of `text` drawn whole, unclipped, in `font` and `ink` on
// `background`, at the device pixel ratio `ratio`.
QRect WholeInk(const QString& text, const QFont& font, const QColor& ink, const QColor& background,
               qreal ratio) {
    const QFontMetrics metrics(font);
    const QSize size(metrics.horizontalAdvance(text) + 40, metrics.height() + 40);
    QImage image(size * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(background);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QPoint(20, 20 + metrics.ascent()), text);
    }
    return InkBox(image, image.rect(), background);
}

}  // namespace

class TestLooks : public QObject {
    Q_OBJECT

  private:
    ScriptedServices services_;
    std::unique_ptr<frmMain> window_;
    QImage shot_;
    qreal ratio_ = 1;

    void Show(const QString& theme) {
        if (!UseTheme(theme)) {
            QSKIP(qPrintable(theme + QStringLiteral(" is not installed (adwaita-qt6)")));
        }
        window_ = std::make_unique<frmMain>(services_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        Grab();
    }
    void Grab() {
        const QPixmap pixmap = window_->grab();
        ratio_ = pixmap.devicePixelRatio();
        shot_ = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    }

    QWidget* Control(const QString& name) const {
        return window_->findChild<QWidget*>(name, Qt::FindChildrenRecursively);
    }

    // The part of a control where its text is drawn, in device pixels of
    // the window's picture: inside frames and bevels, beside the tick box.
    QRect TextArea(const QString& name) const {
        QWidget* w = Control(name);
        QRect local = w->rect();
        if (auto* box = qobject_cast<QCheckBox*>(w)) {
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            local = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        } else if (qobject_cast<QPushButton*>(w) != nullptr) {
            local = local.adjusted(4, 4, -4, -4);
        } else if (qobject_cast<QLineEdit*>(w) != nullptr) {
            local = local.adjusted(3, 3, -3, -3);
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            local = label->contentsRect();
        }
        const QRect inWindow(w->mapTo(window_.get(), local.topLeft()), local.size());
        return {qRound(inWindow.x() * ratio_), qRound(inWindow.y() * ratio_),
                qRound(inWindow.width() * ratio_), qRound(inWindow.height() * ratio_)};
    }

    QRect Inside(const QString& name, int margin) const {
        QWidget* w = Control(name);
        const QRect local = w->rect().adjusted(margin, margin, -margin, -margin);
        const QRect inWindow(w->mapTo(window_.get(), local.topLeft()), local.size());
        return {qRound(inWindow.x() * ratio_), qRound(inWindow.y() * ratio_),
                qRound(inWindow.width() * ratio_), qRound(inWindow.height() * ratio_)};
    }

  private slots:  // NOLINT(readability-redundant-access-specifiers): Qt Test runs these
    void cleanup() { window_.reset(); }

    // The two boxes, the check box, the status label and the shape are
    // filled with (224, 224, 224) in any theme.
    void greyIsPainted_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("name");
        for (const char* theme : {"light", "dark", "Adwaita-Dark"}) {
            for (const char* name : {"txtInput", "txtOutput", "chkAlpha", "Shape1", "lblStatus"}) {
                QTest::addRow("%s %s", theme, name)
                    << QString::fromLatin1(theme) << QString::fromLatin1(name);
            }
        }
    }
    void greyIsPainted() {
        QFETCH(QString, theme);
        QFETCH(QString, name);
        Show(theme);
        const QRect area = Inside(name, 3);
        QCOMPARE(MostCommon(shot_, area), QColor(224, 224, 224));
        if (name == QLatin1String("chkAlpha")) {
            // The grey fills the whole control, out to its right-hand edge
            // beyond the caption.
            for (const QPoint corner : {area.topRight(), area.bottomRight()}) {
                QCOMPARE(QColor::fromRgb(shot_.pixel(corner)), QColor(224, 224, 224));
            }
        }
    }

    // Every text reaches 4.5:1 against the background it is drawn on.
    void textsRead_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("name");
        for (const char* theme : {"light", "dark", "light, then dark", "Adwaita", "Adwaita-Dark"}) {
            for (const char* name :
                 {"txtInput", "txtOutput", "cmdOpen", "cmdSave", "lblLines", "lblDuplicates",
                  "lblUnique", "chkAlpha", "lblStatus", "cmdRemDupes", "Label1"}) {
                QTest::addRow("%s %s", theme, name)
                    << QString::fromLatin1(theme) << QString::fromLatin1(name);
            }
        }
    }
    void textsRead() {
        QFETCH(QString, theme);
        QFETCH(QString, name);
        if (theme.contains(QLatin1String("then"))) {
            // The desktop changes its theme while the window is open.
            Show(QStringLiteral("light"));
            UseTheme(QStringLiteral("dark"));
            QApplication::processEvents();
            Grab();
        } else {
            Show(theme);
        }
        const QRect area = TextArea(name);
        const QColor background = MostCommon(shot_, area);
        const Ink ink = InkOf(shot_, area, background);
        QVERIFY2(ink.pixels >= 10, qPrintable(QStringLiteral("no text drawn in %1").arg(name)));
        QVERIFY2(ink.contrast >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                     .arg(ink.colour.name(), background.name())
                                                     .arg(ink.contrast, 0, 'f', 2)));
    }

    // Every text is drawn whole inside its control, descenders and last
    // letters included, under every style that Debian ships for Qt 6: its ink
    // in the window has the size of the same text drawn unclipped. The path
    // boxes are also given a path with descenders.
    void textsFitTheirControls_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        const char* paths[] = {" Input File", " Output File", "/tmp/jpqgy.txt"};
        for (const char* theme : {"light", "dark", "Adwaita", "Adwaita-Dark"}) {
            for (const char* path : paths) {
                for (const char* box : {"txtInput", "txtOutput"}) {
                    QTest::addRow("%s %s %s", theme, box, path)
                        << QString::fromLatin1(theme) << QString::fromLatin1(box)
                        << QString::fromLatin1(path);
                }
            }
            for (const char* name : {"cmdOpen", "cmdSave", "lblLines", "lblDuplicates", "lblUnique",
                                     "chkAlpha", "lblStatus", "cmdRemDupes", "Label1"}) {
                QTest::addRow("%s %s", theme, name)
                    << QString::fromLatin1(theme) << QString::fromLatin1(name) << QString();
            }
            QTest::addRow("%s lblStatus after a run", theme)
                << QString::fromLatin1(theme) << QStringLiteral("lblStatus")
                << QStringLiteral("Dupes removed in 0.008 secs!");
            QTest::addRow("%s lblDuplicates after a run", theme)
                << QString::fromLatin1(theme) << QStringLiteral("lblDuplicates")
                << QStringLiteral("Duplicates: 9675690");
        }
    }
    void textsFitTheirControls() {
        QFETCH(QString, theme);
        QFETCH(QString, name);
        QFETCH(QString, text);
        Show(theme);
        QWidget* w = Control(name);
        if (!text.isEmpty()) {
            if (auto* box = qobject_cast<QLineEdit*>(w)) {
                box->setText(text);
                box->setCursorPosition(0);
            } else if (auto* label = qobject_cast<QLabel*>(w)) {
                label->setText(text);
            }
            Grab();
        }
        QString shown;
        if (auto* box = qobject_cast<QLineEdit*>(w)) {
            shown = box->text();
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            shown = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            shown = button->text();
        }
        // The ink inside the control, one pixel in from its edges (a frame
        // or a bevel is not text); for the check box, beside the tick box.
        QRect area = Inside(name, 1);
        if (qobject_cast<QCheckBox*>(w) != nullptr) {
            const QRect label = TextArea(name);
            area.setLeft(label.left());
        }
        const QColor background = MostCommon(shot_, area);
        const Ink ink = InkOf(shot_, area, background);
        const QRect drawn = InkBox(shot_, area, background);
        const QRect whole = WholeInk(shown, w->font(), ink.colour, background, ratio_);
        const QString report =
            QStringLiteral("%1: ink %2 x %3 device pixels, the whole text %4 x %5")
                .arg(name)
                .arg(drawn.width())
                .arg(drawn.height())
                .arg(whole.width())
                .arg(whole.height());
        QVERIFY2(!whole.isEmpty(), qPrintable(report));
        QVERIFY2(std::abs(drawn.width() - whole.width()) <= 1 &&
                     std::abs(drawn.height() - whole.height()) <= 1,
                 qPrintable(report));
    }

    // Text keeps its design size on the screen: rows of ink about the
    // height of the font's em, in device pixels, at any device pixel ratio.
    void textHasItsDesignSize_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("points");
        QTest::newRow("cmdRemDupes") << "cmdRemDupes" << 8.25;
        QTest::newRow("lblDuplicates") << "lblDuplicates" << 8.25;
        QTest::newRow("chkAlpha") << "chkAlpha" << 8.25;
        QTest::newRow("lblStatus") << "lblStatus" << 8.25;
        QTest::newRow("Label1") << "Label1" << 14.25;
    }
    void textHasItsDesignSize() {
        QFETCH(QString, name);
        QFETCH(double, points);
        Show(QStringLiteral("light"));
        const QRect area = TextArea(name);
        const Ink ink = InkOf(shot_, area, MostCommon(shot_, area));
        // Each of these texts has letters that rise above the capitals and
        // letters that hang below the line.
        const double em = points * Control(name)->logicalDpiY() / 72.0 * ratio_;
        qInfo("%s: %d rows of ink for an em of %.1f device pixels", qPrintable(name), ink.rows, em);
        QVERIFY2(ink.rows >= 0.75 * em && ink.rows <= 1.3 * em,
                 qPrintable(QStringLiteral("%1 rows for an em of %2").arg(ink.rows).arg(em)));
    }
};

QTEST_MAIN(TestLooks)
#include "tst_looks.moc"
