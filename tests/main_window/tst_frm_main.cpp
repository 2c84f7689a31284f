// frmMain's workflow and removal run, driven through the window with
// scripted dialogs and message boxes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <memory>

#include "window_test_support.h"

using brisk::window::frmMain;
using brisk::window::FrmMainProbe;
using brisk::window::ReadBytes;
using brisk::window::ScriptedServices;
using brisk::window::Snapshot;
using brisk::window::WriteBytes;

// Lets a check state travel through QVariant, which the test tables use for their columns. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Qt::CheckState)

namespace {

// Caps the address space `headroom` bytes above what the process holds now,
// so that a large allocation fails; false when that could not be done.
bool CapAddressSpace(const rlimit& saved, rlim_t headroom) {
    // The first field of statm is the whole virtual size in pages, the quantity RLIMIT_AS limits.
    // A field that is no number becomes 0 and is refused below.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return false;
    }
    const long pages = statm.readAll().split(' ').value(0).toLong();
    if (pages <= 0) {
        return false;
    }
    // Only the soft limit is lowered. The hard limit stays as saved, so the caller can raise the
    // soft one again without privileges. With 50,000 pages of 4096 bytes and 4 MiB of headroom the
    // cap is 204,800,000 + 4,194,304 = 208,994,304 bytes.
    rlimit capped = saved;
    capped.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + headroom;
    return ::setrlimit(RLIMIT_AS, &capped) == 0;
}

}  // namespace

class TestFrmMain : public QObject {
    Q_OBJECT

  private:
    // Rebuilt by init() for each test and each data row. The window is made from the services and
    // the probe from the window, so they are created in this order and released in reverse.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ScriptedServices> services_;
    std::unique_ptr<frmMain> window_;
    std::unique_ptr<FrmMainProbe> probe_;

    QString PathIn(const QString& name) const { return dir_->filePath(name); }

    QString Fixture(const QString& name, const QByteArray& bytes) const {
        QString path = PathIn(name);
        WriteBytes(path, bytes);
        return path;
    }

    // The answer is queued before the click, because the click asks for the dialog at once. The
    // whole load is over when the click returns, so tests read the result on the next line.
    void Load(const QString& path) {
        services_->NextOpen(path);
        probe_->ClickOpen();
    }
    void ChooseOutput(const QString& path) {
        services_->NextSave(path);
        probe_->ClickSave();
    }
    // A whole run: load, choose the output, set the mode, click.
    void Run(const QString& input, const QString& output, Qt::CheckState alpha) {
        Load(input);
        ChooseOutput(output);
        probe_->Alpha()->setCheckState(alpha);
        probe_->ClickRemDupes();
    }

    // Matches the elapsed time as a whole number or with up to three decimals, the last of them
    // not zero: 0, 0.25 and 12.005 match, 0.250 and 012 do not. The system's decimal point is
    // escaped, since a plain dot would match any character.
    QString StatusPattern() const {
        const QString sep = QRegularExpression::escape(QLocale::system().decimalPoint());
        return QStringLiteral("^Dupes removed in (0|[1-9][0-9]*)(%1[0-9]{0,2}[1-9])? secs!$")
            .arg(sep);
    }

  private slots:  // NOLINT(readability-redundant-access-specifiers): Qt Test runs these
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        services_ = std::make_unique<ScriptedServices>();
        window_ = std::make_unique<frmMain>(*services_);
        probe_ = std::make_unique<FrmMainProbe>(*window_);
        window_->show();
        // Clicks and focus need a window that is really shown, so the test waits for that before
        // it starts.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() {
        // Checked after each test: a dialog that the test had not scripted makes it fail here,
        // even when its own checks passed.
        QCOMPARE(services_->unexpectedDialogs, 0);
        // Released in reverse order of creation, so the probe goes before its window and the
        // window before the services it was given.
        probe_.reset();
        window_.reset();
        services_.reset();
        dir_.reset();
    }

    void startState() {
        const FrmMainProbe& p = *probe_;
        QVERIFY(!p.InputOK());
        QVERIFY(!p.OutputOK());
        QVERIFY(!p.Words().HoldsArray());
        QVERIFY(!p.Order().HoldsArray());
        QCOMPARE(p.First(), 0);
        // Last is 0 while no file has been loaded. After an empty file it is -1 (see
        // loadCountsLines), so the two states differ although Total is 0 in both.
        QCOMPARE(p.Last(), 0);
        QCOMPARE(p.Total(), 0);
        QCOMPARE(p.Unique(), 0);
        QCOMPARE(p.Status()->text(), QStringLiteral("Plom,Trev,Z4q8,Brisk"));
        QCOMPARE(p.Input()->text(), QStringLiteral(" Input File"));
        QCOMPARE(p.Output()->text(), QStringLiteral(" Output File"));
        QCOMPARE(p.Lines()->text(), QStringLiteral("Lines:"));
        QCOMPARE(p.Duplicates()->text(), QStringLiteral("Duplicates:"));
        QCOMPARE(p.UniqueLabel()->text(), QStringLiteral("Unique Items:"));
        QCOMPARE(p.Alpha()->checkState(), Qt::Checked);
        QVERIFY(p.RemDupes()->isEnabled());
        QVERIFY(p.Input()->isReadOnly());
        QVERIFY(p.Output()->isReadOnly());
        QVERIFY(services_->requests.empty());
        QVERIFY(services_->boxes.empty());
    }

    // Both dialogs are cancelled, so just the requests remain to be looked at. They arrive in the
    // order of the clicks, and the open flag tells a load from a save.
    void dialogsAreAskedForTextDocuments() {
        services_->NextOpenCancelled();
        probe_->ClickOpen();
        services_->NextSaveCancelled();
        probe_->ClickSave();
        QCOMPARE(services_->requests.size(), std::size_t{2});
        for (const auto& r : services_->requests) {
            QCOMPARE(r.request.filter, QStringLiteral("Text Document (*.txt)|*.txt"));
            QCOMPARE(r.request.fileName, QString());
        }
        QVERIFY(services_->requests[0].open);
        QVERIFY(!services_->requests[1].open);
    }

    void cancelledDialogsChangeNothing() {
        // In the start state and after a load and a save.
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                Load(Fixture(QStringLiteral("words.txt"), "a\r\nb"));
                ChooseOutput(PathIn(QStringLiteral("out.txt")));
            }
            // The snapshot is taken after the load and the save of the second round, so it covers
            // a window with a list and an output as well as the untouched one.
            const Snapshot before = Snapshot::Of(*probe_);
            services_->NextOpenCancelled();
            probe_->ClickOpen();
            services_->NextSaveCancelled();
            probe_->ClickSave();
            QVERIFY(Snapshot::Of(*probe_) == before);
            QVERIFY(services_->boxes.empty());
        }
        // The list of the second round, a and b, is still there; a cancelled load must not have
        // emptied it.
        QCOMPARE(probe_->Total(), 2);
    }

    // The snapshot of the earlier file gets the two expected changes, the flag and the status, and
    // is then compared whole. A change to anything else it records makes the test fail.
    void missingInputFile() {
        const QString earlier = Fixture(QStringLiteral("earlier.txt"), "x\r\ny");
        Load(earlier);
        QVERIFY(probe_->InputOK());
        Snapshot before = Snapshot::Of(*probe_);

        Load(PathIn(QStringLiteral("typed-but-missing.txt")));
        QVERIFY(!probe_->InputOK());
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Invalid input file"));
        QCOMPARE(services_->boxes.size(), std::size_t{1});
        QCOMPARE(services_->boxes[0].prompt, QStringLiteral("Input file does not exist."));
        QCOMPARE(services_->boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(services_->boxes[0].style, 64);
        // Everything else keeps the earlier file's values.
        before.inputOK = false;
        before.status = QStringLiteral("Invalid input file");
        QVERIFY(Snapshot::Of(*probe_) == before);
        QCOMPARE(probe_->Input()->text(), earlier);
        QCOMPARE(probe_->InputTag(), QStringLiteral("earlier.txt"));

        // A run is now refused, even with an output chosen.
        ChooseOutput(PathIn(QStringLiteral("out.txt")));
        // The earlier path still stands in the input box, but the cleared flag decides, and so the
        // run is refused.
        probe_->ClickRemDupes();
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Invalid Input/Output File(s)"));
        QVERIFY(!QFile::exists(PathIn(QStringLiteral("out.txt"))));
    }

    // The count is the number of CR LF pairs plus one, except that an empty file has no line. In a
    // CR LF b CR LF the two pairs give 3 lines, the last one empty. A lone LF or a lone CR parts
    // nothing.
    void loadCountsLines_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("lines");
        QTest::newRow("empty file") << QByteArray() << 0;
        QTest::newRow("one line, no end") << QByteArray("a") << 1;
        QTest::newRow("a CR LF b CR LF") << QByteArray("a\r\nb\r\n") << 3;
        QTest::newRow("CR LF alone") << QByteArray("\r\n") << 2;
        QTest::newRow("LF line ends are inside one line") << QByteArray("a\nb\nc\n") << 1;
        QTest::newRow("lone CR") << QByteArray("a\rb\r\nc") << 2;
        // The length 6 is given because the array would otherwise end at the first NUL: a, NUL, b,
        // CR, LF, NUL.
        QTest::newRow("NUL bytes") << QByteArray("a\0b\r\n\0", 6) << 2;
        QTest::newRow("high bytes") << QByteArray("\x80\x81\xff\r\n\xe9") << 2;
    }
    void loadCountsLines() {
        QFETCH(QByteArray, contents);
        QFETCH(int, lines);
        const QString path = Fixture(QStringLiteral("list.txt"), contents);
        // Starts at -1, so a load that never yields is told from one that does.
        int yieldsAtLoad = -1;
        // The callback runs in the middle of the load. A failing QVERIFY leaves just the callback,
        // not the test, but the failure is still recorded.
        services_->onYield = [&] {
            // The load has begun: the run button is off and the status says so.
            QVERIFY(!probe_->RemDupes()->isEnabled());
            QCOMPARE(probe_->Status()->text(), QStringLiteral("Loading word list..."));
            yieldsAtLoad = services_->yields;
        };
        Load(path);
        QCOMPARE(yieldsAtLoad, 1);
        // One yield per load: nested events get a single chance to run, and that is before the
        // list is in place.
        QCOMPARE(services_->yields, 1);
        QVERIFY(probe_->InputOK());
        QVERIFY(!probe_->OutputOK());
        QCOMPARE(probe_->Total(), lines);
        QCOMPARE(probe_->First(), 0);
        // For the empty file this is -1, so a loop from First() to Last() does not run at all.
        QCOMPARE(probe_->Last(), lines - 1);
        QCOMPARE(probe_->Words().Count(), lines);
        QCOMPARE(probe_->Lines()->text(), QStringLiteral("Lines: %1").arg(lines));
        QCOMPARE(probe_->Status()->text(), QStringLiteral("list.txt loaded!"));
        QCOMPARE(probe_->Input()->text(), path);
        QCOMPARE(probe_->InputTag(), QStringLiteral("list.txt"));
        QVERIFY(probe_->RemDupes()->isEnabled());
        QVERIFY(services_->boxes.empty());
    }

    // Letters outside ASCII in both names must reach the file system in its own encoding, on the
    // way to reading as well as to writing.
    void pathsTravelInTheFileSystemEncoding() {
        const QString path = Fixture(QStringLiteral("jos\u00e9 \u00fcber.txt"), "b\r\na\r\nb");
        Load(path);
        QVERIFY(probe_->InputOK());
        QCOMPARE(probe_->Total(), 3);
        const QString out = PathIn(QStringLiteral("r\u00e9sultat.txt"));
        ChooseOutput(out);
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
    }

    void saveChoosesTheOutput() {
        const QString out = PathIn(QStringLiteral("out.txt"));
        ChooseOutput(out);
        QVERIFY(probe_->OutputOK());
        QVERIFY(!probe_->InputOK());
        QCOMPARE(probe_->Output()->text(), out);
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Output file selected!"));
        QVERIFY(!QFile::exists(out));  // neither created nor tested here
    }

    // An accepted dialog with an empty path is not a cancelled one: it clears the output flag but
    // leaves the path box and the status alone. The status is set to an unusual text first, so
    // that a rewrite of it would show.
    void saveWithEmptyPathClearsOnlyTheFlag() {
        ChooseOutput(PathIn(QStringLiteral("out.txt")));
        probe_->Status()->setText(QStringLiteral("something else"));
        Snapshot before = Snapshot::Of(*probe_);
        services_->saves.push_back({false, brisk::window::FileChoice{QString(), QString()}});
        probe_->ClickSave();
        before.outputOK = false;
        QVERIFY(Snapshot::Of(*probe_) == before);
        QCOMPARE(probe_->Output()->text(), PathIn(QStringLiteral("out.txt")));
    }

    // The figures belong to a run, so a new load has to blank them. The run on x, x leaves 1
    // duplicate, which must not be shown beside the new file's line count.
    void loadClearsTheFiguresOfTheLastRun() {
        Run(Fixture(QStringLiteral("a.txt"), "x\r\nx"), PathIn(QStringLiteral("o.txt")),
            Qt::Checked);
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 1"));
        Load(Fixture(QStringLiteral("b.txt"), "y"));
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates:"));
        QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items:"));
        QCOMPARE(probe_->Lines()->text(), QStringLiteral("Lines: 1"));
    }

    void wholeRuns_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Qt::CheckState>("alpha");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("unique");

        // Five lines with three different ones. Sorted gives a, b, c, and both unticked and greyed
        // give the first occurrences b, a, c.
        const QByteArray babac("b\r\na\r\nb\r\na\r\nc");
        QTest::newRow("b,a,b,a,c sorted")
            << babac << Qt::Checked << QByteArray("a\r\nb\r\nc\r\n") << 3;
        QTest::newRow("b,a,b,a,c in order")
            << babac << Qt::Unchecked << QByteArray("b\r\na\r\nc\r\n") << 3;
        QTest::newRow("b,a,b,a,c greyed")
            << babac << Qt::PartiallyChecked << QByteArray("b\r\na\r\nc\r\n") << 3;

        // The CR LF at the end starts a fourth, empty line, so b, a, b and the empty line give
        // three unique ones. The empty line sorts before any other; in input order it stays last.
        const QByteArray endsInCrLf("b\r\na\r\nb\r\n");
        QTest::newRow("ends in CR LF sorted: empty line first")
            << endsInCrLf << Qt::Checked << QByteArray("\r\na\r\nb\r\n") << 3;
        QTest::newRow("ends in CR LF in order: empty line last")
            << endsInCrLf << Qt::Unchecked << QByteArray("b\r\na\r\n\r\n") << 3;
        QTest::newRow("several empty lines give one")
            << QByteArray("\r\nz\r\n\r\n\r\ny") << Qt::Checked << QByteArray("\r\ny\r\nz\r\n") << 3;
        QTest::newRow("several empty lines give one, in order")
            << QByteArray("\r\nz\r\n\r\n\r\ny") << Qt::Unchecked << QByteArray("\r\nz\r\ny\r\n")
            << 3;

        // Lines are compared exactly: A and a differ, and so do a and a with a blank behind it.
        // Capitals come before small letters in code order, and a shorter line before a longer one
        // that begins with it.
        const QByteArray caseAndBlanks("a\r\nA\r\na \r\nB\r\na\r\nb");
        QTest::newRow("case and trailing blanks count, sorted")
            << caseAndBlanks << Qt::Checked << QByteArray("A\r\nB\r\na\r\na \r\nb\r\n") << 5;
        QTest::newRow("case and trailing blanks count, in order")
            << caseAndBlanks << Qt::Unchecked << QByteArray("a\r\nA\r\na \r\nB\r\nb\r\n") << 5;

        QTest::newRow("one line gets its line end")
            << QByteArray("only") << Qt::Checked << QByteArray("only\r\n") << 1;
        QTest::newRow("one line in order")
            << QByteArray("only") << Qt::Unchecked << QByteArray("only\r\n") << 1;
        QTest::newRow("all equal")
            << QByteArray("q\r\nq\r\nq\r\nq") << Qt::Checked << QByteArray("q\r\n") << 1;
        QTest::newRow("all equal in order")
            << QByteArray("q\r\nq\r\nq\r\nq") << Qt::Unchecked << QByteArray("q\r\n") << 1;
        QTest::newRow("no repeats in order is the input")
            << QByteArray("z\r\ny\r\nx") << Qt::Unchecked << QByteArray("z\r\ny\r\nx\r\n") << 3;
        // LF and CR alone do not end a line, so the input has three lines and two different ones.
        // The LF at the second place sorts before the CR.
        QTest::newRow("lone LF stays inside its line")
            << QByteArray("a\nb\r\na\nb\r\na\rb") << Qt::Checked << QByteArray("a\nb\r\na\rb\r\n")
            << 2;
        // Both arrays hold NULs and need their lengths: twice a, NUL, b, CR, LF and one a make 11
        // bytes.
        QTest::newRow("NUL bytes kept") << QByteArray("a\0b\r\na\0b\r\na", 11) << Qt::Unchecked
                                        << QByteArray("a\0b\r\na\r\n", 8) << 2;
        // 0x80 is the euro sign, U+20AC, above every Latin-1 letter; 0x81 is U+0081.
        QTest::newRow("code page order of high bytes")
            << QByteArray("\x80\r\n\xe9\r\n\x81\r\n\xe9") << Qt::Checked
            << QByteArray("\x81\r\n\xe9\r\n\x80\r\n") << 3;
        QTest::newRow("high bytes kept in order")
            << QByteArray("\x80\r\n\xe9\r\n\x81\r\n\xe9") << Qt::Unchecked
            << QByteArray("\x80\r\n\xe9\r\n\x81\r\n") << 3;

        // Fewer than 65 lines: the first occurrence is kept, at its own place.
        QByteArray fifty;
        QByteArray fiftyKept;
        for (int i = 0; i < 50; ++i) {
            const QByteArray line =
                i == 40 ? QByteArray("line03")
                        : QByteArray("line") + QByteArray::number(i).rightJustified(2, '0');
            fifty += line + (i < 49 ? "\r\n" : "");
            if (i != 40) {
                fiftyKept += line + "\r\n";
            }
        }
        QTest::newRow("line at 3 and 40 kept at 3") << fifty << Qt::Unchecked << fiftyKept << 49;

        // 000000 .. 000032 ascending, the same descending, then x.
        QByteArray sixtySeven;
        // 33 numbers up, the same 33 down and one x make 67 lines, of which 33 + 1 = 34 differ.
        QByteArray firstOccurrences;
        for (int i = 0; i <= 32; ++i) {
            sixtySeven += QByteArray::number(i).rightJustified(6, '0') + "\r\n";
            firstOccurrences += QByteArray::number(i).rightJustified(6, '0') + "\r\n";
        }
        for (int i = 32; i >= 0; --i) {
            sixtySeven += QByteArray::number(i).rightJustified(6, '0') + "\r\n";
        }
        sixtySeven += "x";
        firstOccurrences += "x\r\n";
        QTest::newRow("67 lines keep their first occurrences")
            << sixtySeven << Qt::Unchecked << firstOccurrences << 34;
        // The first occurrences are already ascending, and x sorts after the digits, so both modes
        // share one expected text.
        QTest::newRow("67 lines sorted") << sixtySeven << Qt::Checked << firstOccurrences << 34;
    }
    void wholeRuns() {
        QFETCH(QByteArray, input);
        QFETCH(Qt::CheckState, alpha);
        QFETCH(QByteArray, expected);
        QFETCH(int, unique);

        const QString in = Fixture(QStringLiteral("in.txt"), input);
        const QString out = PathIn(QStringLiteral("out.txt"));
        WriteBytes(out, QByteArray(1000, 'J'));  // an existing output is replaced whole
        Load(in);
        const int total = probe_->Total();
        ChooseOutput(out);
        probe_->Alpha()->setCheckState(alpha);
        // The load has already yielded once. Resetting the counter makes the later check count the
        // run's own yield.
        services_->yields = 0;
        // At the yield the button is off, the status is set and the old figures are gone, so that
        // is what the user sees painted while the run works.
        services_->onYield = [&] {
            QVERIFY(!probe_->RemDupes()->isEnabled());
            QCOMPARE(probe_->Status()->text(), QStringLiteral("Removing duplicates..."));
            QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates:"));
            QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items:"));
        };
        probe_->ClickRemDupes();

        QCOMPARE(services_->yields, 1);
        QCOMPARE(ReadBytes(out), expected);
        // The input file must come through the run byte for byte.
        QCOMPARE(ReadBytes(in), input);
        QCOMPARE(probe_->Unique(), unique);
        // Each line that is not kept counts as a duplicate: b, a, b, a, c gives 5 - 3 = 2.
        QCOMPARE(probe_->Duplicates()->text(),
                 QStringLiteral("Duplicates: %1").arg(total - unique));
        QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items: %1").arg(unique));
        QCOMPARE(probe_->Lines()->text(), QStringLiteral("Lines: %1").arg(total));
        QVERIFY2(QRegularExpression(StatusPattern()).match(probe_->Status()->text()).hasMatch(),
                 qPrintable(probe_->Status()->text()));
        QVERIFY(services_->boxes.empty());
        // Just the input and the output may remain. Hidden files are listed too, so a temporary
        // file left behind would be found.
        QVERIFY(QDir(dir_->path()).entryList(QDir::Hidden | QDir::Files).size() == 2);
    }

    // A finished run drops the list and both choices but keeps its figures. That is why the next
    // click is refused while Total, Last and Unique still show the run.
    void stateAfterARun() {
        const QString in = Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb");
        const QString out = PathIn(QStringLiteral("out.txt"));
        Run(in, out, Qt::Unchecked);
        QVERIFY(!probe_->InputOK());
        QVERIFY(!probe_->OutputOK());
        QVERIFY(!probe_->Words().HoldsArray());
        QVERIFY(!probe_->Order().HoldsArray());
        QCOMPARE(probe_->Input()->text(), QStringLiteral(" Input File"));
        QCOMPARE(probe_->Output()->text(), QStringLiteral(" Ouptut File"));
        QCOMPARE(probe_->InputTag(), QStringLiteral("in.txt"));
        QCOMPARE(probe_->Total(), 3);
        QCOMPARE(probe_->First(), 0);
        QCOMPARE(probe_->Last(), 2);
        QCOMPARE(probe_->Unique(), 2);
        QVERIFY(probe_->RemDupes()->isEnabled());
        const Snapshot after = Snapshot::Of(*probe_);

        // A second click is refused; the figures of the run stay.
        probe_->ClickRemDupes();
        QCOMPARE(services_->boxes.size(), std::size_t{1});
        QCOMPARE(services_->boxes[0].prompt, QStringLiteral("Invalid Input/Output File(s)"));
        Snapshot refused = after;
        refused.status = QStringLiteral("Invalid Input/Output File(s)");
        QVERIFY(Snapshot::Of(*probe_) == refused);

        // Both files chosen anew: the run proceeds again.
        WriteBytes(in, "c\r\nc");
        // The file was rewritten on disk, so the result c also shows that a new load reads it
        // afresh and uses nothing of the old list.
        Run(in, out, Qt::Checked);
        QCOMPARE(ReadBytes(out), QByteArray("c\r\n"));
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 1"));
    }

    void refusals_data() {
        QTest::addColumn<bool>("load");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("box");
        QTest::newRow("right after start")
            << false << QByteArray() << false << "Invalid Input/Output File(s)" << true;
        QTest::newRow("input only")
            << true << QByteArray("a") << false << "Invalid Input/Output File(s)" << true;
        QTest::newRow("output only")
            << false << QByteArray() << true << "Invalid Input/Output File(s)" << true;
        // With an empty input both files are chosen and the first check passes. The missing lines
        // stop the run at the next one, which sets the status without a message box.
        QTest::newRow("empty input")
            << true << QByteArray() << true << "Input file is blank" << false;
    }
    void refusals() {
        QFETCH(bool, load);
        QFETCH(QByteArray, contents);
        QFETCH(bool, save);
        QFETCH(QString, status);
        QFETCH(bool, box);
        const QString out = PathIn(QStringLiteral("out.txt"));
        if (load) {
            Load(Fixture(QStringLiteral("in.txt"), contents));
        }
        if (save) {
            ChooseOutput(out);
        }
        // Only the status may change in a refused run. The snapshot is taken after the load and
        // the save, so their effects are part of it.
        Snapshot before = Snapshot::Of(*probe_);
        services_->yields = 0;
        probe_->ClickRemDupes();
        before.status = status;
        QVERIFY(Snapshot::Of(*probe_) == before);
        // The refusal comes before the yield, so no pending event gets to run and the button is
        // not switched off for it.
        QCOMPARE(services_->yields, 0);
        QVERIFY(!QFile::exists(out));
        if (box) {
            QCOMPARE(services_->boxes.size(), std::size_t{1});
            QCOMPARE(services_->boxes[0].prompt, status);
            QCOMPARE(services_->boxes[0].title, QStringLiteral("Error"));
            QCOMPARE(services_->boxes[0].style, 64);
        } else {
            QVERIFY(services_->boxes.empty());
        }
    }

    // A refused run must not drop the list. Choosing the output afterwards is enough, and the
    // count of open dialogs below shows that the file was loaded once.
    void saveAfterARefusedRunProceedsWithoutReload() {
        Load(Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb\r\na\r\nc"));
        probe_->ClickRemDupes();
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Invalid Input/Output File(s)"));
        QVERIFY(probe_->InputOK());
        const QString out = PathIn(QStringLiteral("out.txt"));
        ChooseOutput(out);
        probe_->Alpha()->setCheckState(Qt::Unchecked);
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), QByteArray("b\r\na\r\nc\r\n"));
        QCOMPARE(probe_->Unique(), 3);
        int opens = 0;
        for (const auto& r : services_->requests) {
            opens += r.open ? 1 : 0;
        }
        QCOMPARE(opens, 1);
    }

    void inputChosenAsOutput_data() {
        QTest::addColumn<Qt::CheckState>("alpha");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("sorted") << Qt::Checked << QByteArray("a\r\nb\r\nc\r\n");
        QTest::newRow("in order") << Qt::Unchecked << QByteArray("b\r\na\r\nc\r\n");
    }
    void inputChosenAsOutput() {
        QFETCH(Qt::CheckState, alpha);
        QFETCH(QByteArray, expected);
        const QString in = Fixture(QStringLiteral("list.txt"), "b\r\na\r\nb\r\na\r\nc");
        // The same path is read and written. The list is in memory by the time of the run, so
        // replacing the file loses no line.
        Run(in, in, alpha);
        QCOMPARE(ReadBytes(in), expected);
        // No other file may stay in the folder, hidden ones included.
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Hidden | QDir::Files | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("list.txt")});
    }

    // The box can change between the click and the work, as the yield lets events run. The state
    // after the yield counts: for b, a, b a tick removed there gives b, a in input order, and a
    // tick set there gives a, b.
    void modeIsReadAfterTheYield_data() {
        QTest::addColumn<Qt::CheckState>("before");
        QTest::addColumn<Qt::CheckState>("atYield");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("unticked at the yield")
            << Qt::Checked << Qt::Unchecked << QByteArray("b\r\na\r\n");
        QTest::newRow("greyed at the yield")
            << Qt::Checked << Qt::PartiallyChecked << QByteArray("b\r\na\r\n");
        QTest::newRow("ticked at the yield")
            << Qt::Unchecked << Qt::Checked << QByteArray("a\r\nb\r\n");
    }
    void modeIsReadAfterTheYield() {
        QFETCH(Qt::CheckState, before);
        QFETCH(Qt::CheckState, atYield);
        QFETCH(QByteArray, expected);
        const QString out = PathIn(QStringLiteral("out.txt"));
        Load(Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb"));
        ChooseOutput(out);
        probe_->Alpha()->setCheckState(before);
        services_->onYield = [&] { probe_->Alpha()->setCheckState(atYield); };
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), expected);
    }

    // A load that arrives during the run's yield replaces the list the run was started for. The
    // output comes from the second file: z, z, y sorted is y, z with one duplicate. The mode is
    // never set here, so the tick of the start state applies.
    void loadPendingAtTheRunsYieldIsUsed() {
        const QString out = PathIn(QStringLiteral("out.txt"));
        Load(Fixture(QStringLiteral("first.txt"), "b\r\na"));
        ChooseOutput(out);
        const QString second = Fixture(QStringLiteral("second.txt"), "z\r\nz\r\ny");
        services_->onYield = [&] {
            services_->onYield = nullptr;  // the nested load yields too
            Load(second);
        };
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), QByteArray("y\r\nz\r\n"));
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 1"));
        QVERIFY(probe_->RemDupes()->isEnabled());
    }

    // The list can turn empty during the yield, so the check for a blank input is needed after it
    // as well; refusals() shows the one before it. The output must not be created, and both
    // choices stay for another attempt.
    void emptyLoadPendingAtTheRunsYield() {
        const QString out = PathIn(QStringLiteral("out.txt"));
        Load(Fixture(QStringLiteral("first.txt"), "b\r\na"));
        ChooseOutput(out);
        const QString empty = Fixture(QStringLiteral("empty.txt"), QByteArray());
        services_->onYield = [&] {
            services_->onYield = nullptr;
            Load(empty);
        };
        probe_->ClickRemDupes();
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Input file is blank"));
        QVERIFY(!QFile::exists(out));
        QVERIFY(probe_->RemDupes()->isEnabled());
        QVERIFY(probe_->InputOK());
        QVERIFY(probe_->OutputOK());
    }

    // A load that fails says so, names the file and the cause, and leaves
    // the window as it was before it, button enabled; from the start state
    // and after a good load.
    void failedLoadIsReported_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("earlier");
        // Three causes, each at the start and after a good load, give six rows. The memory case
        // needs a limit on the process, the other two need just a file.
        for (const char* kind : {"folder", "unreadable", "memory"}) {
            for (const bool earlier : {false, true}) {
                QTest::addRow("%s, %s", kind, earlier ? "after a load" : "at start")
                    << QString::fromLatin1(kind) << earlier;
            }
        }
    }
    void failedLoadIsReported() {
        QFETCH(QString, kind);
        QFETCH(bool, earlier);
        const QString good = Fixture(QStringLiteral("good.txt"), "b\r\na\r\nb");
        if (earlier) {
            Load(good);
        }
        const QString out = PathIn(QStringLiteral("out.txt"));
        // The output is chosen before the failing load, so that the later click depends on the
        // input alone.
        ChooseOutput(out);
        const Snapshot before = Snapshot::Of(*probe_);

        QString bad;
        QString status;
        QString head;
        rlimit saved{};
        // The limit is read for each kind, because the line after the load sets it back for each
        // kind.
        QCOMPARE(::getrlimit(RLIMIT_AS, &saved), 0);
        if (kind == QLatin1String("folder")) {
            bad = PathIn(QStringLiteral("folder.txt"));
            QVERIFY(QDir().mkdir(bad));
            status = QStringLiteral("Input file could not be read");
            head = QStringLiteral("Input file could not be read: ") + bad + QStringLiteral(": ");
        } else if (kind == QLatin1String("unreadable")) {
            bad = Fixture(QStringLiteral("secret.txt"), "x");
            QVERIFY(QFile::setPermissions(bad, QFileDevice::WriteOwner));
            // access() asks the system whether this user may read the file. For root the
            // permission bits do not hold, the load would succeed, and the row is skipped.
            if (::access(QFile::encodeName(bad).constData(), R_OK) == 0) {
                QSKIP("this user may read unreadable files (root): nothing to refuse");
            }
            status = QStringLiteral("Input file could not be read");
            head = QStringLiteral("Input file could not be read: ") + bad + QStringLiteral(": ");
        } else {
            // The address space is capped just above what the process
            // holds: the text of 64 MB cannot be had.
            bad = Fixture(QStringLiteral("big.txt"), QByteArray(64 << 20, 'x'));
            // The 64 MiB file is written before the cap is set, since building it needs that
            // memory too. The cap leaves 4 MiB, which is far less than the load needs.
            QVERIFY(CapAddressSpace(saved, 4U << 20));
            status = QStringLiteral("Not enough memory");
            head = QStringLiteral("Not enough memory to load the input file: ") + bad;
        }
        Load(bad);
        // The limit is restored before any further check. A failing check returns from the test,
        // and the cap would then stay in force for the tests that follow.
        QCOMPARE(::setrlimit(RLIMIT_AS, &saved), 0);

        Snapshot expected = before;
        expected.status = status;
        // The whole window is compared with its state before the load, and a failure prints both
        // states.
        QVERIFY2(Snapshot::Of(*probe_) == expected,
                 qPrintable(Snapshot::Of(*probe_).Describe() + QStringLiteral("\n   expected ") +
                            expected.Describe()));
        QVERIFY(probe_->RemDupes()->isEnabled());
        QCOMPARE(services_->boxes.size(), std::size_t{1});
        const QString prompt = services_->boxes[0].prompt;
        // For a folder or an unreadable file some cause must follow the path. For memory the text
        // may end with the path.
        QVERIFY2(prompt.startsWith(head) &&
                     (kind == QLatin1String("memory") || prompt.size() > head.size()),
                 qPrintable(prompt));
        QCOMPARE(services_->boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(services_->boxes[0].style, 64);

        // The window goes on with what it had: the earlier list runs.
        probe_->ClickRemDupes();
        // Whether the output appears depends on the earlier load: with one, the old list runs and
        // gives a, b; without one, the run is refused.
        QCOMPARE(QFile::exists(out), earlier);
        if (earlier) {
            QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
        } else {
            QCOMPARE(probe_->Status()->text(), QStringLiteral("Invalid Input/Output File(s)"));
        }
        // And a later good load works as ever.
        Load(good);
        QCOMPARE(probe_->Status()->text(), QStringLiteral("good.txt loaded!"));
        QVERIFY(probe_->RemDupes()->isEnabled());
    }

    // Input that reaches the window while a load or a run works is dropped
    // when it ends, never replayed: a click on the disabled run button, a
    // click on "Open", Space on the focused "Save".
    void inputWhileBusyIsDropped_data() {
        QTest::addColumn<bool>("duringRun");
        QTest::newRow("during a load") << false;
        QTest::newRow("during a run") << true;
    }
    void inputWhileBusyIsDropped() {
        QFETCH(bool, duringRun);
        // The Space key goes to the widget that has the focus, which needs an active window.
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        const QString in = Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb");
        const QString out = PathIn(QStringLiteral("out.txt"));
        ChooseOutput(out);
        if (duringRun) {
            Load(in);
        }
        probe_->Save()->setFocus();
        bool posted = false;
        services_->onYield = [&] {
            // The events are posted once. A later yield finds the flag set and returns.
            if (std::exchange(posted, true)) {
                return;
            }
            // Posting puts the events in the queue without handling them. They arrive while the
            // window is busy and must be discarded before it returns to its normal state.
            brisk::window::PostClick(window_.get(), probe_->RemDupes());
            brisk::window::PostClick(window_.get(), probe_->Open());
            brisk::window::PostKey(window_.get(), Qt::Key_Space, QStringLiteral(" "));
        };
        if (duringRun) {
            probe_->ClickRemDupes();
        } else {
            Load(in);
        }
        // Anything that had survived would be delivered here; the second pass takes what the first
        // may have queued.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();

        QVERIFY(probe_->RemDupes()->isEnabled());
        // After a run both choices are cleared, so a replayed click on the run button would bring
        // up the refusal box.
        QVERIFY(services_->boxes.empty());
        // The two requests are the test's own save and load. A replayed click on Open or a Space
        // on Save would add a third.
        QCOMPARE(services_->requests.size(), std::size_t{2});
        if (duringRun) {
            QVERIFY2(QRegularExpression(StatusPattern()).match(probe_->Status()->text()).hasMatch(),
                     qPrintable(probe_->Status()->text()));
            QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
        } else {
            QCOMPARE(probe_->Status()->text(), QStringLiteral("in.txt loaded!"));
            // After a load both files are chosen, so a replayed click on the run button would have
            // written the output.
            QVERIFY(!QFile::exists(out));
            QVERIFY(probe_->InputOK());
        }
        // The window answers again at once.
        if (!duringRun) {
            // Dropping events must not go on after the work has ended: this click has to count.
            probe_->ClickRemDupes();
            QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
        }
    }

    // The one yield still runs what is pending at that moment: a click on
    // "Save" made while "Loading word list..." is painted is handled there.
    void clickPendingAtTheYieldIsHandled() {
        // Tells the scripted yield to handle the queue, so the posted click is delivered there and
        // not dropped.
        services_->runsPendingEvents = true;
        const QString out = PathIn(QStringLiteral("out.txt"));
        // The answer is queued before the load, since the save dialog comes up in the middle of
        // it.
        services_->NextSave(out);
        bool posted = false;
        services_->onYield = [&] {
            if (!std::exchange(posted, true)) {
                brisk::window::PostClick(window_.get(), probe_->Save());
            }
        };
        Load(Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb"));
        QCOMPARE(services_->yields, 1);
        QVERIFY(probe_->OutputOK());
        QCOMPARE(probe_->Output()->text(), out);
        // The save sets its own status during the yield, but the load ends later and has the last
        // word.
        QCOMPARE(probe_->Status()->text(), QStringLiteral("in.txt loaded!"));
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
    }

    // A run after a failed one writes what its own mode promises, without a
    // new load: the failed alphabetised run sorted the list in place.
    void runAfterAFailedRunKeepsItsMode_data() {
        QTest::addColumn<Qt::CheckState>("failed");
        QTest::addColumn<Qt::CheckState>("next");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray inOrder("pear\r\n\r\nApple\r\napple\r\nfig\r\n");
        const QByteArray sorted("\r\nApple\r\napple\r\nfig\r\npear\r\n");
        QTest::newRow("sorted, then in order") << Qt::Checked << Qt::Unchecked << inOrder;
        QTest::newRow("sorted, then greyed") << Qt::Checked << Qt::PartiallyChecked << inOrder;
        QTest::newRow("sorted, then sorted") << Qt::Checked << Qt::Checked << sorted;
        QTest::newRow("in order, then sorted") << Qt::Unchecked << Qt::Checked << sorted;
        QTest::newRow("in order, then in order") << Qt::Unchecked << Qt::Unchecked << inOrder;
    }
    void runAfterAFailedRunKeepsItsMode() {
        QFETCH(Qt::CheckState, failed);
        QFETCH(Qt::CheckState, next);
        QFETCH(QByteArray, expected);
        // 70 lines, so that the sort takes its long-range path too.
        QByteArray input;
        // Fourteen groups of five make 70 lines. The last group gets no CR LF, because that would
        // add another empty line and make 71.
        for (int i = 0; i < 14; ++i) {
            input += "pear\r\n\r\nApple\r\napple\r\nfig";
            input += i < 13 ? "\r\n" : "";
        }
        Load(Fixture(QStringLiteral("in.txt"), input));
        // The lines are copied into strings of the test's own, as the failed run moves them about
        // in the window's list.
        std::vector<std::string> loaded;
        for (std::int32_t i = probe_->First(); i <= probe_->Last(); ++i) {
            loaded.emplace_back(probe_->Words()[i]);
        }
        // The folder gone does not exist, so writing fails after the list has been worked on.
        ChooseOutput(PathIn(QStringLiteral("gone/out.txt")));
        probe_->Alpha()->setCheckState(failed);
        probe_->ClickRemDupes();
        QCOMPARE(probe_->Status()->text(), QStringLiteral("Output file could not be written"));
        // The list is back in its input order.
        for (std::int32_t i = probe_->First(); i <= probe_->Last(); ++i) {
            // The order is compared position by position. A set of lines would not show that the
            // list had stayed sorted.
            QCOMPARE(std::string(probe_->Words()[i]), loaded[static_cast<std::size_t>(i)]);
        }

        const QString out = PathIn(QStringLiteral("out.txt"));
        ChooseOutput(out);
        probe_->Alpha()->setCheckState(next);
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(out), expected);
        // 70 lines with 5 different ones leave 65 duplicates. A count taken from the failed run or
        // a shortened list would differ.
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 65"));
    }

    void failedWrites_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing output folder") << "missing-folder";
        QTest::newRow("read-only output file") << "read-only";
        QTest::newRow("full disk") << "full";
        QTest::newRow("output is a folder") << "folder";
    }
    void failedWrites() {
        QFETCH(QString, kind);
        const QString in = Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb");
        QString out;
        if (kind == QLatin1String("missing-folder")) {
            out = PathIn(QStringLiteral("gone/out.txt"));
        } else if (kind == QLatin1String("read-only")) {
            out = Fixture(QStringLiteral("locked.txt"), "keep me\r\n");
            QVERIFY(QFile::setPermissions(out, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
            // As with the unreadable file, root may write here in spite of the permissions, and
            // there would be no failure to test.
            if (::access(QFile::encodeName(out).constData(), W_OK) == 0) {
                QSKIP("this user may write read-only files (root): nothing to refuse");
            }
        } else if (kind == QLatin1String("full")) {
            // Writing to this Linux device fails with the error for a full disk, which tests that
            // case without filling one.
            if (!QFile::exists(QStringLiteral("/dev/full"))) {
                QSKIP("no /dev/full here");
            }
            out = QStringLiteral("/dev/full");
        } else {
            out = PathIn(QStringLiteral("a-folder"));
            QVERIFY(QDir().mkdir(out));
        }
        for (const Qt::CheckState alpha : {Qt::Checked, Qt::Unchecked}) {
            // Cleared in each round, so that the count of one box below holds for this mode alone.
            services_->boxes.clear();
            Load(in);
            ChooseOutput(out);
            probe_->Alpha()->setCheckState(alpha);
            probe_->ClickRemDupes();

            QCOMPARE(probe_->Status()->text(), QStringLiteral("Output file could not be written"));
            QCOMPARE(services_->boxes.size(), std::size_t{1});
            const QString prompt = services_->boxes[0].prompt;
            const QString head =
                QStringLiteral("Output file could not be written: ") + out + QStringLiteral(": ");
            // The cause must follow the path, so a prompt that ends after the colon fails.
            QVERIFY2(prompt.startsWith(head) && prompt.size() > head.size(), qPrintable(prompt));
            QCOMPARE(services_->boxes[0].title, QStringLiteral("Error"));
            QCOMPARE(services_->boxes[0].style, 64);
            // The program goes on with the list and both choices.
            QVERIFY(probe_->RemDupes()->isEnabled());
            // The figures were blanked when the run began and stay blank, since a failed run has
            // none to show.
            QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates:"));
            QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items:"));
            QVERIFY(probe_->InputOK());
            QVERIFY(probe_->OutputOK());
            QCOMPARE(probe_->Words().Count(), 3);
            QCOMPARE(probe_->Output()->text(), out);
            // The failure must not touch the input file either.
            QCOMPARE(ReadBytes(in), QByteArray("b\r\na\r\nb"));
        }
        if (kind == QLatin1String("read-only")) {
            // The refused file keeps its old content: it is neither emptied nor replaced by a part
            // of the output.
            QCOMPARE(ReadBytes(out), QByteArray("keep me\r\n"));
        }
        // Another output, and the same list runs through without a new load.
        const QString good = PathIn(QStringLiteral("good.txt"));
        ChooseOutput(good);
        // The last round left the box unticked, so the list comes out in input order, b, a.
        probe_->ClickRemDupes();
        QCOMPARE(ReadBytes(good), QByteArray("b\r\na\r\n"));
        QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items: 2"));
        // The cleared flag shows that this run ended as done, unlike the failed ones, which kept
        // it.
        QVERIFY(!probe_->InputOK());
    }

    // Only the sync of the output's folder fails (strace makes the run's
    // second fsync fail; see CMakeLists.txt): the output is in place, so the
    // run ends as done, with its figures, and a box says that the output's
    // durability is not confirmed. Run alone, outside that wrapper it skips.
    void outputInPlaceButFolderSyncFailed() {
        if (qEnvironmentVariable("BRISK_FOLDER_SYNC_FAILS") != QLatin1String("1")) {
            QSKIP("needs the run's folder sync to fail (window.folder_sync_fails)");
        }
        const QString in = Fixture(QStringLiteral("in.txt"), "b\r\na\r\nb");
        const QString out = PathIn(QStringLiteral("out.txt"));
        Run(in, out, Qt::Checked);
        QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
        QVERIFY2(QRegularExpression(StatusPattern()).match(probe_->Status()->text()).hasMatch(),
                 qPrintable(probe_->Status()->text()));
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 1"));
        QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items: 2"));
        // The run counts as finished, so its choices are cleared just as after one without an
        // error.
        QVERIFY(!probe_->InputOK());
        QVERIFY(probe_->RemDupes()->isEnabled());
        QCOMPARE(services_->boxes.size(), std::size_t{1});
        const QString prompt = services_->boxes[0].prompt;
        QVERIFY2(prompt.startsWith(QStringLiteral("Output file written: ") + out +
                                   QStringLiteral(": the new output is in place, but its "
                                                  "durability is not confirmed: ")),
                 qPrintable(prompt));
        // The prompt ends with the system's text for EIO, so the cause of the failed sync reaches
        // the user.
        QVERIFY2(prompt.endsWith(QString::fromLocal8Bit(std::strerror(EIO))), qPrintable(prompt));
    }

    // The address space is capped just above what the process holds, so the
    // run's own arrays (the index and the marks, 4 bytes a line) cannot be had.
    void runOutOfMemory() {
        QByteArray big;
        for (int i = 0; i < 1'000'000; ++i) {
            // The numbers repeat after 400,000, and the last CR LF adds an empty line. That gives
            // 1,000,001 lines with 400,001 different ones, so 600,000 are duplicates.
            big += QByteArray::number(i % 400'000) + "\r\n";
        }
        const QString in = Fixture(QStringLiteral("big.txt"), big);
        const QString out = PathIn(QStringLiteral("out.txt"));
        Load(in);
        ChooseOutput(out);
        probe_->Alpha()->setCheckState(Qt::Unchecked);
        QCOMPARE(probe_->Total(), 1'000'001);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_AS, &saved), 0);
        // The cap leaves 1 MiB, while one array of 4 bytes for each of 1,000,001 lines needs about
        // 4 MB. It is set after the load, so the list itself is already in place.
        QVERIFY(CapAddressSpace(saved, 1U << 20));
        probe_->ClickRemDupes();
        // Restored before the checks, as a failing one would leave the test with the cap still in
        // force.
        QCOMPARE(::setrlimit(RLIMIT_AS, &saved), 0);

        QCOMPARE(probe_->Status()->text(), QStringLiteral("Not enough memory"));
        QCOMPARE(services_->boxes.size(), std::size_t{1});
        QCOMPARE(services_->boxes[0].prompt,
                 QStringLiteral("Not enough memory to remove duplicates."));
        QCOMPARE(services_->boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(services_->boxes[0].style, 64);
        QVERIFY(probe_->RemDupes()->isEnabled());
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates:"));
        QCOMPARE(probe_->UniqueLabel()->text(), QStringLiteral("Unique Items:"));
        QVERIFY(probe_->InputOK());
        QVERIFY(probe_->OutputOK());
        // The list must survive the failure whole, because the next click works on it without a
        // new load.
        QCOMPARE(probe_->Words().Count(), 1'000'001);
        QVERIFY(!QFile::exists(out));

        // With the memory back, the same choices run through.
        probe_->ClickRemDupes();
        QCOMPARE(probe_->Unique(), 400'001);
        QCOMPARE(probe_->Duplicates()->text(), QStringLiteral("Duplicates: 600000"));
        // 0, 1, 2 is the input order. Sorted by code, 10 would come before 2.
        QVERIFY(ReadBytes(out).startsWith("0\r\n1\r\n2\r\n"));
    }

    // Enter and Esc must not act as shortcuts for some default button of the window. Enter works
    // on the button that has the focus, and Esc on none of those tried here.
    void keyboardReachesOnlyTheFocusedButton() {
        const QString out = PathIn(QStringLiteral("out.txt"));
        Load(Fixture(QStringLiteral("in.txt"), "b\r\na"));
        ChooseOutput(out);
        // Enter and Esc on a path box press no button.
        probe_->Output()->setFocus();
        QTest::keyClick(probe_->Output(), Qt::Key_Return);
        QTest::keyClick(probe_->Output(), Qt::Key_Escape);
        QVERIFY(!QFile::exists(out));
        QVERIFY(probe_->OutputOK());
        // Esc on the focused run button does nothing; Enter presses it.
        probe_->RemDupes()->setFocus();
        QTest::keyClick(probe_->RemDupes(), Qt::Key_Escape);
        QVERIFY(!QFile::exists(out));
        QTest::keyClick(probe_->RemDupes(), Qt::Key_Return);
        // The run was started by the key press alone, and its sorted output shows that it went
        // through.
        QCOMPARE(ReadBytes(out), QByteArray("a\r\nb\r\n"));
    }

    void pathBoxesCannotBeEditedButCanBeCopied() {
        const QString in = Fixture(QStringLiteral("in.txt"), "a");
        Load(in);
        probe_->Input()->setFocus();
        // Letters and Backspace reach the focused box and must not change the path, which stays
        // exactly the one that was loaded.
        QTest::keyClicks(probe_->Input(), QStringLiteral("typed"));
        QTest::keyClick(probe_->Input(), Qt::Key_Backspace);
        QCOMPARE(probe_->Input()->text(), in);
        probe_->Input()->selectAll();
        // Selecting works in a box that refuses edits, so the path can be copied from it.
        QCOMPARE(probe_->Input()->selectedText(), in);
        QTest::keyClick(probe_->Input(), Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(probe_->Input(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(probe_->Input()->text(), in);
    }
};

// Creates the QApplication that widgets need before the tests run. The moc file is included below
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(TestFrmMain)
#include "tst_frm_main.moc"
