// frmMain's layout against its design table: places, sizes, kinds, texts,
// tool tips, looks, tab order and the window's frame.
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cmath>

#include "main_window/contrast.h"
#include "window_test_support.h"

using brisk::window::frmMain;
using brisk::window::ScriptedServices;
using brisk::window::TwipsToPixels;

// Builds a fresh frmMain for every test function and data row, then reads its widgets back through
// Qt's own accessors and compares them with hard-coded expectations. Widgets are found by object
// name, so those names are part of what is checked. Functions ending in _data fill the table for
// the slot of the same name without the suffix, and that slot runs once per row. Most checks read
// properties, geometry and palettes; only the last focus tests need the window active, and only
// the final one sends key presses.
class TestLayout : public QObject {
    Q_OBJECT

  private:
    // Declared before window_, so it is destroyed after the window that was built from it. It is
    // not rebuilt between tests; only the window is.
    ScriptedServices services_;
    std::unique_ptr<frmMain> window_;

    // Gives null when no descendant has that object name. The window itself is not searched, only
    // what lies below it.
    QWidget* Control(const QString& name) const {
        return window_->findChild<QWidget*>(name, Qt::FindChildrenRecursively);
    }

    // Each of the four values is converted by itself, so the right edge is the converted left plus
    // the converted width, not a conversion of the sum. At 15 twips to a pixel, Pixels(0, 0, 3855,
    // 3255) is a rectangle of 257 x 217.
    static QRect Pixels(int left, int top, int width, int height) {
        return {TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width),
                TwipsToPixels(height)};
    }

    static QString TextOf(const QWidget* w) {
        if (const auto* e = qobject_cast<const QLineEdit*>(w)) {
            return e->text();
        }
        // The base class covers push buttons and the check box alike.
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
            return b->text();
        }
        if (const auto* l = qobject_cast<const QLabel*>(w)) {
            return l->text();
        }
        // A plain QFrame such as Shape1 ends here; the null string compares equal to the empty
        // text in its row.
        return {};
    }

    // A failed QCOMPARE or QVERIFY returns from this helper only. The test is marked as failed,
    // but the calling slot carries on with its next line.
    static void CheckFont(const QWidget* w, const QString& family, double points) {
        QCOMPARE(w->font().family(), family);
        // pointSizeF() is -1 for a font sized in pixels, so this also requires that the size was
        // set in points.
        QCOMPARE(w->font().pointSizeF(), points);
        QVERIFY(!w->font().bold());
        QVERIFY(!w->font().italic());
        // The font in use is the named one or one of its look-alikes.
        const QString used = QFontInfo(w->font()).family();
        QVERIFY2(used == family || QFont::substitutes(family).contains(used, Qt::CaseInsensitive),
                 qPrintable(family + QStringLiteral(" drawn with ") + used));
    }

  private slots:  // NOLINT(readability-redundant-access-specifiers): Qt Test runs these
    void init() {
        window_ = std::make_unique<frmMain>(services_);
        window_->show();
        // A failure here in init() makes Qt Test skip the body of the test function.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() { window_.reset(); }

    void window() {
        QCOMPARE(window_->windowTitle(), QStringLiteral("Brisk Duplicate Remover"));
        QCOMPARE(window_->size(), QSize(257, 221));  // 3855 x 3315 twips
        // Equal minimum and maximum sizes are what fix the window's size; the resize() further
        // down is clamped to them.
        QCOMPARE(window_->minimumSize(), window_->maximumSize());
        const Qt::WindowFlags flags = window_->windowFlags();
        QVERIFY(flags.testFlag(Qt::Window));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowFullscreenButtonHint));
        CheckFont(window_.get(), QStringLiteral("MS Sans Serif"), 8.25);

        // Asking for a larger size changes nothing.
        window_->resize(600, 500);
        QCOMPARE(window_->size(), QSize(257, 221));
    }

    void frameHoldsEveryControl() {
        // The cast gives null both for a missing widget and for one of another class, so the
        // single check after it covers both.
        auto* frame = qobject_cast<QFrame*>(Control(QStringLiteral("XPFrame1")));
        QVERIFY(frame);
        QCOMPARE(frame->parentWidget(), window_.get());
        QCOMPARE(frame->geometry(), Pixels(0, 0, 3855, 3255));
        CheckFont(frame, QStringLiteral("MS Sans Serif"), 8.25);
        int controls = 0;
        for (QWidget* child :
             frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            ++controls;
            QVERIFY(!child->objectName().isEmpty());
        }
        // Twelve matches the number of rows in controls_data(). A control added to the frame needs
        // a row there and a new count here, since a widget without a row would otherwise go
        // unchecked.
        QCOMPARE(controls, 12);
        // Only the frame stands directly on the window.
        QCOMPARE(window_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        // The control's name serves twice, as the row's tag and as the key for Control(). The
        // QRect is only a carrier for left, top, width and height in twips; controls() converts
        // it.
        const auto row = [](const char* name, const char* kind, QRect twips, const QString& text,
                            const char* tip) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << twips
                                << text << QString::fromLatin1(tip);
        };
        row("txtInput", "QLineEdit", {120, 150, 2938, 260}, " Input File", "Input Location");
        row("txtOutput", "QLineEdit", {120, 510, 2938, 260}, " Output File", "Output Location");
        row("cmdOpen", "QPushButton", {3165, 120, 598, 285}, "Open", "Select Input File");
        row("cmdSave", "QPushButton", {3165, 480, 598, 285}, "Save", "Select Output File");
        row("Shape1", "QFrame", {120, 840, 3645, 945}, "", "");
        row("lblLines", "QLabel", {240, 960, 2115, 240}, "Lines:", "Line Count");
        row("lblDuplicates", "QLabel", {240, 1215, 2115, 240},
            "Duplicates:", "Number of Duplicates");
        // This label starts one pixel above the end of the one before: lblDuplicates covers rows
        // 81 to 96 (1215 / 15, 16 high) and lblUnique begins at 1440 / 15 = 96. Neither fills its
        // background, which looks() checks, so the overlap hides no text.
        row("lblUnique", "QLabel", {240, 1440, 2115, 240}, "Unique Items:", "Unique");
        row("chkAlpha", "QCheckBox", {2460, 975, 1183, 247}, "Alphabetize",
            "Alphabetize Word List");
        // The load handler has replaced the design-time " Status".
        row("lblStatus", "QLabel", {120, 1905, 3645, 240}, "Plom,Trev,Z4q8,Brisk", "Status");
        row("cmdRemDupes", "QPushButton", {120, 2265, 3640, 364}, "Remove Duplicates!",
            "Remove Duplicates");
        row("Label1", "QLabel", {120, 2760, 3615, 375},
            QString::fromLatin1(brisk::window::kMakerAddress), "");
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QRect, twips);
        QFETCH(QString, text);
        QFETCH(QString, tip);
        QWidget* w = Control(name);
        QVERIFY(w);
        // className() names the exact class, so a subclass with its own Q_OBJECT fails here
        // although qobject_cast would accept it.
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
        QCOMPARE(w->parentWidget()->objectName(), QStringLiteral("XPFrame1"));
        // geometry() is relative to the parent, here XPFrame1, which stands at (0, 0) in the
        // window.
        QCOMPARE(w->geometry(), Pixels(twips.x(), twips.y(), twips.width(), twips.height()));
        QCOMPARE(TextOf(w), text);
        QCOMPARE(w->toolTip(), tip);
        // True only when the ancestors are shown as well, which is why init() shows the window
        // first.
        QVERIFY(w->isVisible());
        // No access keys.
        QVERIFY(!text.contains(QLatin1Char('&')));
        // mnemonic() turns a caption such as "&Open" into Alt+O and gives an empty sequence when
        // there is no marked letter.
        QVERIFY(QKeySequence::mnemonic(TextOf(w)).isEmpty());
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            QVERIFY(b->isEnabled());
            QVERIFY(!b->isDefault());
            QVERIFY(b->shortcut().isEmpty());
        }
    }

    void looks() {
        const QColor grey(224, 224, 224);
        for (const char* name : {"txtInput", "txtOutput"}) {
            auto* box = qobject_cast<QLineEdit*>(Control(QString::fromLatin1(name)));
            QVERIFY(box->isReadOnly());
            QCOMPARE(box->palette().color(QPalette::Base), grey);
            CheckFont(box, QStringLiteral("Tahoma"), 6.75);
        }
        auto* alpha = qobject_cast<QCheckBox*>(Control(QStringLiteral("chkAlpha")));
        QCOMPARE(alpha->checkState(), Qt::Checked);
        QVERIFY(alpha->autoFillBackground());
        QCOMPARE(alpha->palette().color(QPalette::Window), grey);
        QCOMPARE(alpha->palette().color(QPalette::WindowText),
                 QApplication::palette().color(QPalette::WindowText));
        CheckFont(alpha, QStringLiteral("MS Sans Serif"), 8.25);

        auto* shape = qobject_cast<QFrame*>(Control(QStringLiteral("Shape1")));
        QVERIFY(shape->autoFillBackground());
        QCOMPARE(shape->palette().color(QPalette::Window), grey);
        QCOMPARE(shape->frameShape(), QFrame::Box);
        QCOMPARE(shape->lineWidth(), 1);
        // Behind the counters and the check box, which draw no background.
        const QObjectList stacking = shape->parent()->children();
        for (const char* name : {"lblLines", "lblDuplicates", "lblUnique", "chkAlpha"}) {
            QWidget* over = Control(QString::fromLatin1(name));
            // Siblings are painted in the order of this list, later ones on top. A widget with
            // another parent gives index -1 and fails too.
            QVERIFY2(stacking.indexOf(over) > stacking.indexOf(shape), name);
            QVERIFY(shape->geometry().contains(over->geometry()));
        }
        for (const char* name : {"lblLines", "lblDuplicates", "lblUnique"}) {
            auto* label = qobject_cast<QLabel*>(Control(QString::fromLatin1(name)));
            QVERIFY(!label->autoFillBackground());
            QVERIFY(label->alignment().testFlag(Qt::AlignLeft));
            CheckFont(label, QStringLiteral("MS Sans Serif"), 8.25);
        }

        auto* status = qobject_cast<QLabel*>(Control(QStringLiteral("lblStatus")));
        QVERIFY(status->autoFillBackground());
        QCOMPARE(status->palette().color(QPalette::Window), grey);
        QCOMPARE(status->palette().color(QPalette::WindowText),
                 QApplication::palette().color(QPalette::WindowText));
        QVERIFY(status->alignment().testFlag(Qt::AlignHCenter));
        QCOMPARE(status->frameShape(), QFrame::Box);
        QCOMPARE(status->lineWidth(), 1);

        auto* label1 = qobject_cast<QLabel*>(Control(QStringLiteral("Label1")));
        QVERIFY(label1->alignment().testFlag(Qt::AlignHCenter));
        // The highlight colour, made as much darker or lighter as it takes
        // to read on the window's background; its hue stays.
        const QColor highlight = QApplication::palette().color(QPalette::Highlight);
        const QColor ink = label1->palette().color(QPalette::WindowText);
        const QColor background = QApplication::palette().color(QPalette::Window);
        QVERIFY(brisk::window::ContrastRatio(ink, background) >= 4.5);
        // Two cases: a highlight that already reaches 4.5:1 must be used unchanged, and only one
        // that falls short may be adjusted.
        if (brisk::window::ContrastRatio(highlight, background) >= 4.5) {
            QCOMPARE(ink, highlight);
        } else {
            // Hue runs from 0 to 1 round the colour circle, so 0.02 allows about 7 degrees, room
            // for the rounding to 8-bit channels.
            QVERIFY2(std::abs(ink.toHsl().hslHueF() - highlight.toHsl().hslHueF()) < 0.02,
                     qPrintable(ink.name() + QStringLiteral(" from ") + highlight.name()));
        }
        CheckFont(label1, QStringLiteral("Times New Roman"), 14.25);
        // fromUserInput() supplies a scheme when the text has none, so the label may show a bare
        // host name and still yield a host.
        const QUrl address = QUrl::fromUserInput(label1->text());
        QVERIFY(address.isValid());
        QVERIFY(address.host().endsWith(QStringLiteral(".example.org")));

        for (const char* name : {"cmdOpen", "cmdSave", "cmdRemDupes"}) {
            CheckFont(Control(QString::fromLatin1(name)), QStringLiteral("MS Sans Serif"), 8.25);
        }
    }

    // Every caption fits its control in the fonts in use, the longest
    // status and counter texts included.
    void textsFit_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, const char* text) {
            // The text is the row's tag because control names repeat: lblStatus has five rows.
            QTest::newRow(text) << QString::fromLatin1(name) << QString::fromLatin1(text);
        };
        row("Label1", brisk::window::kMakerAddress);
        row("lblStatus", "Output file could not be written");
        row("lblStatus", "Input file could not be read");
        row("lblStatus", "Input file has too many lines");
        row("lblStatus", "Invalid Input/Output File(s)");
        row("lblStatus", "Dupes removed in 12345.678 secs!");
        // The largest signed 32-bit value, ten digits long, stands for the widest count in these
        // three rows.
        row("lblLines", "Lines: 2147483647");
        row("lblDuplicates", "Duplicates: 2147483647");
        row("lblUnique", "Unique Items: 2147483647");
        row("cmdOpen", "Open");
        row("cmdSave", "Save");
        row("cmdRemDupes", "Remove Duplicates!");
    }
    void textsFit() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QWidget* w = Control(name);
        // The text is measured with the control's font and never set on it, so the check needs no
        // run of the program to produce these messages.
        QVERIFY2(w->fontMetrics().horizontalAdvance(text) <= w->width(),
                 qPrintable(QStringLiteral("%1 px wide, %2 has %3")
                                .arg(w->fontMetrics().horizontalAdvance(text))
                                .arg(name)
                                .arg(w->width())));
        QVERIFY(w->fontMetrics().height() <= w->height());
    }

    void tabOrder() {
        const QStringList expected{QStringLiteral("txtOutput"), QStringLiteral("cmdRemDupes"),
                                   QStringLiteral("cmdSave"),   QStringLiteral("chkAlpha"),
                                   QStringLiteral("cmdOpen"),   QStringLiteral("txtInput")};
        QStringList seen;
        QWidget* w = Control(expected.front());
        // The focus chain is a ring that also passes through widgets Tab skips, so the walk needs
        // its own end: six names found, or 100 steps.
        for (int i = 0; i < 100 && seen.size() < expected.size(); ++i) {
            // TabFocus is one bit of the policy, also set in StrongFocus; a widget that takes
            // focus by click alone is passed over.
            if (w->focusPolicy() & Qt::TabFocus) {
                seen.append(w->objectName());
            }
            w = w->nextInFocusChain();
        }
        QCOMPARE(seen, expected);
        // The chain closes: after txtInput comes txtOutput again.
        w = Control(QStringLiteral("txtInput"))->nextInFocusChain();
        // This loop has no step limit. It ends because the comparison above has returned already
        // unless the ring holds controls that accept Tab.
        while (!(w->focusPolicy() & Qt::TabFocus)) {
            w = w->nextInFocusChain();
        }
        QCOMPARE(w->objectName(), expected.front());
        // Labels, the shape and the frame take no focus.
        for (const char* name : {"XPFrame1", "Shape1", "lblLines", "lblDuplicates", "lblUnique",
                                 "lblStatus", "Label1"}) {
            QCOMPARE(Control(QString::fromLatin1(name))->focusPolicy(), Qt::NoFocus);
        }
    }

    // The window opens with the focus on the first control of the tab order.
    void firstFocusIsTheFirstOfTheTabOrder() {
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        // Guards the next line, which dereferences the focus widget.
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("txtOutput"));
    }

    void tabKeyWalksTheOrder() {
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        // Sets a known starting point, so the walk does not depend on where the window puts its
        // first focus.
        Control(QStringLiteral("txtOutput"))->setFocus();
        const QStringList order{QStringLiteral("cmdRemDupes"), QStringLiteral("cmdSave"),
                                QStringLiteral("chkAlpha"),    QStringLiteral("cmdOpen"),
                                QStringLiteral("txtInput"),    QStringLiteral("txtOutput")};
        for (const QString& next : order) {
            // The key goes to whichever control has the focus now, so each step relies on the one
            // before. Six presses from txtOutput come back to txtOutput, and this exercises real
            // key handling where tabOrder() only reads the chain.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
        }
    }
};

QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
