// The elapsed-time figure and the filter conversion of the file dialogs.
#include <QTest>

#include "main_window/elapsed_text.h"
#include "main_window/toolkit_services.h"

using brisk::window::ElapsedText;
using brisk::window::FileTitleOf;
using brisk::window::FilterToQt;

// Qt Test runs the private slots and pairs them by name: elapsed_data() supplies the rows that
// elapsed() fetches one at a time, and filters_data() does the same for filters().
class TestElapsedText : public QObject {
    Q_OBJECT

  private slots:
    void elapsed_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("text");
        const QString point = QStringLiteral(".");
        const QString comma = QStringLiteral(",");
        QTest::newRow("a quarter second") << 0.25 << point << "0.25";
        QTest::newRow("two seconds") << 2.0 << point << "2";
        QTest::newRow("zero") << 0.0 << point << "0";
        // At most three decimals are shown and trailing zeros are dropped together with a bare
        // separator, so 0.0004 gives 0 and not 0.000.
        QTest::newRow("too fast to show") << 0.0004 << point << "0";
        QTest::newRow("rounds up") << 0.0006 << point << "0.001";
        QTest::newRow("three decimals") << 1.234 << point << "1.234";
        QTest::newRow("fourth decimal rounds") << 1.23456 << point << "1.235";
        QTest::newRow("rounds to whole") << 2.9996 << point << "3";
        QTest::newRow("trailing zeros go") << 12.5 << point << "12.5";
        QTest::newRow("long run") << 3725.1 << point << "3725.1";
        QTest::newRow("no exponent for large") << 12345678.0 << point << "12345678";
        QTest::newRow("no exponent for small") << 1e-9 << point << "0";
        // Exact halves (binary fractions) go to the even last digit.
        QTest::newRow("half to even, down") << 0.0625 << point << "0.062";
        // 0.1875 lies exactly between 0.187 and 0.188 and goes to the even 8, while 0.0625 goes
        // down to 0.062. Rounding halves up would give 0.063 there.
        QTest::newRow("half to even, up") << 0.1875 << point << "0.188";
        QTest::newRow("half to even, with a whole part") << 2.0625 << point << "2.062";
        QTest::newRow("half to even, 0.3125") << 0.3125 << point << "0.312";
        QTest::newRow("comma separator") << 0.25 << comma << "0,25";
        // The separator appears just when decimals remain.
        QTest::newRow("comma, whole") << 2.0 << comma << "2";
        QTest::newRow("comma, half") << 0.0625 << comma << "0,062";
    }
    void elapsed() {
        QFETCH(double, seconds);
        QFETCH(QString, separator);
        QFETCH(QString, text);
        QCOMPARE(ElapsedText(seconds, separator), text);
    }

    void filters_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("qt");
        // Entries are description and pattern in turn, parted by a bar. The pattern is added in
        // brackets unless the description already holds it; otherwise this row would show (*.txt)
        // twice.
        QTest::newRow("the window's filter") << "Text Document (*.txt)|*.txt"
                                             << "Text Document (*.txt)";
        QTest::newRow("pattern not in the description") << "Text|*.txt"
                                                        << "Text (*.txt)";
        QTest::newRow("two entries") << "Text (*.txt)|*.txt|All|*.*"
                                     << "Text (*.txt);;All (*.*)";
        // Semicolons between the patterns of one entry become blanks, while two semicolons part
        // whole entries in Qt's form.
        QTest::newRow("several patterns") << "Lists|*.txt;*.lst"
                                          << "Lists (*.txt *.lst)";
        QTest::newRow("empty") << ""
                               << "";
    }
    void filters() {
        QFETCH(QString, filter);
        QFETCH(QString, qt);
        QCOMPARE(FilterToQt(filter), qt);
    }

    // The title is the last component of the path with its suffix, also when it holds a letter
    // outside ASCII.
    void fileTitles() {
        QCOMPARE(FileTitleOf(QStringLiteral("/home/u/words.txt")), QStringLiteral("words.txt"));
        QCOMPARE(FileTitleOf(QStringLiteral("/tmp/jos\u00e9.txt")),
                 QStringLiteral("jos\u00e9.txt"));
        QCOMPARE(FileTitleOf(QStringLiteral("/a/b/no-suffix")), QStringLiteral("no-suffix"));
    }
};

// No application object is created, which is enough for plain functions on strings. A test that
// opens a widget would need QTEST_MAIN.
QTEST_APPLESS_MAIN(TestElapsedText)
#include "tst_elapsed_text.moc"
