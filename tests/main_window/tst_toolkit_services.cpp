// The Qt side of the toolkit services: the real file dialogs and message box,
// answered from a timer while they are shown modally.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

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
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, seen] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            timer->stop();
            timer->deleteLater();
            *seen = true;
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

class TestToolkitServices : public QObject {
    Q_OBJECT

  private slots:
    void openDialogTakesATypedNameOfAMissingFile() {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("not-there.txt"));
        bool seen = false;
        WhenShown<QFileDialog>(
            [&](QFileDialog* d) {
                QCOMPARE(d->acceptMode(), QFileDialog::AcceptOpen);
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
        QVERIFY(seen);
        QVERIFY(!choice.has_value());
    }

    void saveDialogReplacesWithoutAsking() {
        QTemporaryDir dir;
        const QString existing = dir.filePath(QStringLiteral("old.txt"));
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
        QMetaObject::invokeMethod(
            qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
        QVERIFY(!ran);
        QtToolkitServices services;
        services.Yield();
        QVERIFY(ran);
    }
};

QTEST_MAIN(TestToolkitServices)
#include "tst_toolkit_services.moc"
