// The Qt side of the toolkit services: the real file dialogs and message box,
// answered from a timer while they are shown modally.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>

#include "main_window/toolkit_services.h"

using brisk::window::FileChoice;
using brisk::window::FileDialogRequest;
using brisk::window::QtToolkitServices;

namespace {

// Runs `answer` on the modal dialog of type T once it is shown; a dialog that
// is still open afterwards (it refused the answer, or a check failed) is
// cancelled, so that a failure never leaves the test waiting.
template <typename T>
void WhenShown(std::function<void(T*)> answer, bool* seen) {
    // The timer is the context object of its own connection, so deleting it also drops the lambda
    // and the copies it holds. `seen` is a bare pointer and must outlive the modal call.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, seen] {
        // Polling works because a modal dialog runs its own event loop, which keeps firing the
        // timer. A modal widget of another type casts to null, and the next tick tries again.
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            // Stopped before the answer runs: an answer that spins the event loop would otherwise
            // be entered again by the next tick.
            timer->stop();
            timer->deleteLater();
            *seen = true;
            // A failed check macro inside `answer` returns from that lambda only, so control still
            // comes back here and an open dialog is cancelled.
            answer(w);
            if (w->isVisible()) {
                w->reject();
            }
        }
    });
    timer->start();
}

const FileDialogRequest kRequest{QString(), QStringLiteral("Text Document (*.txt)|*.txt")};

}  // namespace

// QTest runs the private slots one after the other, a slot with a matching _data slot once for
// each row. The folder in config_ outlives them and is removed with the test object.
class TestToolkitServices : public QObject {
    Q_OBJECT

    // The user's configuration folder of this test: Qt's settings would go there.
    std::unique_ptr<QTemporaryDir> config_;

  private slots:
    // QTest calls this once before the first test, so the variable is set before any test makes a
    // dialog.
    void initTestCase() {
        config_ = std::make_unique<QTemporaryDir>();
        QVERIFY(config_->isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_->path()));
    }

    // The file dialog neither reads nor writes Qt's per-user settings: a
    // QtProject.conf left by another program gives it no folder, view or
    // history, and stays as it was; without one, none is made.
    void fileDialogKeepsNoSettings_data() {
        QTest::addColumn<bool>("seeded");
        QTest::newRow("settings left by another program") << true;
        QTest::newRow("no settings") << false;
    }
    void fileDialogKeepsNoSettings() {
        QFETCH(bool, seeded);
        QTemporaryDir remembered;
        const QString conf = config_->filePath(QStringLiteral("QtProject.conf"));
        // The seeded row leaves its file behind; without this the next row would start with
        // settings after all.
        QFile::remove(conf);
        QByteArray seed;
        if (seeded) {
            // The seed names a folder made for this purpose alone, and List differs from the
            // Detail view expected below, so a dialog that took up these values would show it.
            seed = "[FileDialog]\nhistory=file://" + QFile::encodeName(remembered.path()) +
                   "\nlastVisited=file://" + QFile::encodeName(remembered.path()) +
                   "\nqtVersion=6.4.2\nviewMode=List\n";
            // The end of the block destroys `file`, which flushes and closes it before the dialog
            // is made.
            QFile file(conf);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(seed);
        }
        QtToolkitServices services;
        QTemporaryDir chosenFolder;
        const QString chosen = chosenFolder.filePath(QStringLiteral("list.txt"));
        bool seen = false;
        WhenShown<QFileDialog>(
            [&](QFileDialog* d) {
                QVERIFY(d->directory().absolutePath() != QDir(remembered.path()).absolutePath());
                QCOMPARE(d->viewMode(), QFileDialog::Detail);  // Qt's own, not the list seeded
                QVERIFY(d->history().isEmpty() ||
                        !d->history().contains(QDir(remembered.path()).absolutePath()));
                // The object name of the line edit in Qt's own dialog. If it is not found, the
                // check leaves the lambda, WhenShown cancels the dialog and the choice comes back
                // empty.
                auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                // A full path, so the result does not depend on the folder in which the dialog
                // opened.
                name->setText(chosen);
                QTest::keyClick(name, Qt::Key_Return);
            },
            &seen);
        // Blocks until the dialog is closed, so the locals that the lambda captured by reference
        // are still alive when the timer runs it.
        const std::optional<FileChoice> choice = services.ShowSave(nullptr, kRequest);
        QVERIFY(seen);
        QVERIFY(choice.has_value());
        QCOMPARE(choice->fullPath, chosen);
        // QSettings can write changes back from the event loop, so a late write gets its chance
        // before the folder is examined.
        QCoreApplication::processEvents();
        if (seeded) {
            QFile file(conf);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), seed);
        }
        // The whole folder is listed, hidden entries too, so a file left under another name fails
        // the test as well.
        QCOMPARE(
            QDir(config_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            seeded ? QStringList{QStringLiteral("QtProject.conf")} : QStringList{});
    }

    // A prompt is drawn as the text it is: markup in a path stays visible.
    void messageBoxShowsPlainText() {
        // The tags would make a label that detects its format by itself take this for rich text,
        // hide them and draw the x in bold.
        const QString prompt =
            QStringLiteral("Output file could not be written: /tmp/<b>x</b>/out.txt: No such file");
        bool seen = false;
        WhenShown<QMessageBox>(
            [&](QMessageBox* box) {
                auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                QVERIFY(label);
                // The label's pixels against a label that draws the same
                // characters as plain text, in the same font and place.
                QLabel plain;
                // From here on, whatever affects the layout is copied from the real label, so that
                // a difference in pixels can only come from how the text is interpreted.
                plain.setTextFormat(Qt::PlainText);
                plain.setText(prompt);
                plain.setFont(label->font());
                plain.setPalette(label->palette());
                plain.setAlignment(label->alignment());
                plain.setWordWrap(label->wordWrap());
                plain.setMargin(label->margin());
                plain.setIndent(label->indent());
                plain.setContentsMargins(label->contentsMargins());
                // No layout ever sizes this label, and grab() renders a widget without showing it,
                // so the size has to be set by hand.
                plain.resize(label->size());
                QCOMPARE(label->grab().toImage().convertToFormat(QImage::Format_RGB32),
                         plain.grab().toImage().convertToFormat(QImage::Format_RGB32));
                box->buttons().front()->click();
            },
            &seen);
        QtToolkitServices services;
        services.MsgBox(nullptr, prompt, QStringLiteral("Error"), 64);
        QVERIFY(seen);
    }

    // Input that is pending is dropped; every other pending event arrives,
    // and input that comes afterwards is handled as ever.
    void pendingInputIsDiscarded() {
        QWidget window;
        auto* button = new QPushButton(QStringLiteral("Press"), &window);
        button->setGeometry(10, 10, 80, 30);
        window.resize(100, 50);
        window.show();
        // The events below are posted to windowHandle(), the native window, which exists only once
        // the window has been shown.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&clicks] { ++clicks; });
        const auto postClick = [&] {
            // In window coordinates, inside the button, which covers x 10 to 89 and y 10 to 39.
            const QPointF at(50, 25);
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                // Posted rather than sent, so that both events wait in the queue, which takes
                // ownership of them. A click needs the press and the release.
                QCoreApplication::postEvent(
                    window.windowHandle(),
                    new QMouseEvent(
                        type, at, window.mapToGlobal(at), Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                        Qt::NoModifier));
            }
        };
        bool other = false;
        postClick();
        // A queued call is an event that is not input; it stands behind the click in the queue.
        QMetaObject::invokeMethod(
            this, [&other] { other = true; }, Qt::QueuedConnection);
        // Nothing has run the event loop since the posts, so `other` can only become true inside
        // this call.
        brisk::window::DiscardPendingInput();
        QCOMPARE(clicks, 0);
        QVERIFY(other);
        // A second pass tells a dropped click from one that was merely held back.
        QCoreApplication::processEvents();
        QCOMPARE(clicks, 0);

        // The same click again, now without a discard: it must count, which shows that no filter
        // stays behind.
        postClick();
        QCoreApplication::processEvents();
        QCOMPARE(clicks, 1);
    }
    void openDialogTakesATypedNameOfAMissingFile() {
        QTemporaryDir dir;
        // The folder is new and empty, so the file does not exist. A dialog that insisted on an
        // existing file would stay open, be cancelled by WhenShown and return no choice.
        const QString missing = dir.filePath(QStringLiteral("not-there.txt"));
        bool seen = false;
        WhenShown<QFileDialog>(
            [&](QFileDialog* d) {
                QCOMPARE(d->acceptMode(), QFileDialog::AcceptOpen);
                // The request's "description|pattern" pair arrives as a single Qt filter, made of
                // the description alone.
                QCOMPARE(d->nameFilters(), QStringList{QStringLiteral("Text Document (*.txt)")});
                QVERIFY(d->testOption(QFileDialog::DontUseNativeDialog));
                auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                QCOMPARE(name->text(), QString());  // no proposed name
                name->setText(missing);
                QTest::keyClick(name, Qt::Key_Return);
            },
            &seen);
        QtToolkitServices services;
        const std::optional<FileChoice> choice = services.ShowOpen(nullptr, kRequest);
        QVERIFY(seen);
        QVERIFY(choice.has_value());
        QCOMPARE(choice->fullPath, missing);
        QCOMPARE(choice->fileTitle, QStringLiteral("not-there.txt"));
    }

    void cancelIsAValue_data() {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("save") << false;
    }
    void cancelIsAValue() {
        QFETCH(bool, open);
        bool seen = false;
        WhenShown<QFileDialog>([](QFileDialog* d) { d->reject(); }, &seen);
        QtToolkitServices services;
        const std::optional<FileChoice> choice =
            open ? services.ShowOpen(nullptr, kRequest) : services.ShowSave(nullptr, kRequest);
        // Tells a cancelled dialog from one that was never shown, since both could give an empty
        // choice.
        QVERIFY(seen);
        QVERIFY(!choice.has_value());
    }

    void saveDialogReplacesWithoutAsking() {
        QTemporaryDir dir;
        const QString existing = dir.filePath(QStringLiteral("old.txt"));
        // Creates the file, empty, so that a dialog which confirms replacing would have a reason
        // to ask.
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        bool seen = false;
        WhenShown<QFileDialog>(
            [&](QFileDialog* d) {
                QCOMPARE(d->acceptMode(), QFileDialog::AcceptSave);
                QCOMPARE(d->nameFilters(), QStringList{QStringLiteral("Text Document (*.txt)")});
                auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(existing);
                QTest::keyClick(name, Qt::Key_Return);
            },
            &seen);
        QtToolkitServices services;
        const std::optional<FileChoice> choice = services.ShowSave(nullptr, kRequest);
        QVERIFY(seen);
        QVERIFY(choice.has_value());
        QCOMPARE(choice->fullPath, existing);
        QCOMPARE(choice->fileTitle, QStringLiteral("old.txt"));
    }

    void messageBoxStyle64() {
        bool seen = false;
        WhenShown<QMessageBox>(
            [](QMessageBox* box) {
                QCOMPARE(box->windowTitle(), QStringLiteral("Error"));
                QCOMPARE(box->text(), QStringLiteral("Input file does not exist."));
                // Style 64 must give the information icon and, by the next two checks, a single OK
                // button, even though the title says "Error".
                QCOMPARE(box->icon(), QMessageBox::Information);
                QCOMPARE(box->buttons().size(), 1);
                QCOMPARE(box->standardButton(box->buttons().front()), QMessageBox::Ok);
                box->buttons().front()->click();
            },
            &seen);
        QtToolkitServices services;
        services.MsgBox(nullptr, QStringLiteral("Input file does not exist."),
                        QStringLiteral("Error"), 64);
        QVERIFY(seen);
    }

    void yieldRunsPendingEvents() {
        bool ran = false;
        // A queued call waits for the event loop even within the same thread, so `ran` stays false
        // until something processes events; here only Yield() can.
        QMetaObject::invokeMethod(
            qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
        QVERIFY(!ran);
        QtToolkitServices services;
        services.Yield();
        QVERIFY(ran);
    }
};

// Supplies the QApplication that the widgets need and that WhenShown uses as its timer's parent.
QTEST_MAIN(TestToolkitServices)
#include "tst_toolkit_services.moc"
