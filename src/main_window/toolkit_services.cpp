#include "main_window/toolkit_services.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>

namespace brisk::window {

QString FilterToQt(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString tail = QLatin1Char('(') + patterns + QLatin1Char(')');
        if (description.endsWith(tail)) {
            entries.append(description);
        } else {
            entries.append(description + QLatin1Char(' ') + tail);
        }
    }
    return entries.join(QStringLiteral(";;"));
}

QString FileTitleOf(const QString& fullPath) {
    return QFileInfo(fullPath).fileName();
}

void KeepNoSettings() {
    // A path below a character device: no folder can be made there.
    const QString nowhere = QStringLiteral("/dev/null/brisk-keeps-no-settings");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
}

namespace {

// Swallows user input on its way to any object of the program.
class InputSwallower : public QObject {
  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::NonClientAreaMouseButtonPress:
            case QEvent::NonClientAreaMouseButtonRelease:
            case QEvent::NonClientAreaMouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::Wheel:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::TabletMove:
            case QEvent::NativeGesture:
            case QEvent::InputMethod:
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

void DiscardPendingInput() {
    // The filter goes in first: QGuiApplication::sync() delivers the events
    // that are pending on its own, before and after its round trip.
    InputSwallower swallower;
    QCoreApplication::instance()->installEventFilter(&swallower);
    QGuiApplication::sync();
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&swallower);
}

namespace {

// Qt's own dialog rather than the desktop's: a desktop open dialog may refuse
// a typed name of a file that does not exist, and the window has to see such
// a name to report it. The save dialog asks nothing before replacing a file;
// the output is written beside it and renamed over it only when complete.
std::optional<FileChoice> ShowFileDialog(QWidget* parent, const FileDialogRequest& request,
                                         QFileDialog::AcceptMode mode) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QString qtFilter = FilterToQt(request.filter);
    if (!qtFilter.isEmpty()) {
        dialog.setNameFilter(qtFilter);
    }
    if (!request.fileName.isEmpty()) {
        dialog.selectFile(request.fileName);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    FileChoice choice;
    if (!files.isEmpty()) {
        choice.fullPath = files.front();
        choice.fileTitle = FileTitleOf(choice.fullPath);
    }
    return choice;
}

}  // namespace

QtToolkitServices::QtToolkitServices() {
    KeepNoSettings();
}

std::optional<FileChoice> QtToolkitServices::ShowOpen(QWidget* parent,
                                                      const FileDialogRequest& request) {
    return ShowFileDialog(parent, request, QFileDialog::AcceptOpen);
}

std::optional<FileChoice> QtToolkitServices::ShowSave(QWidget* parent,
                                                      const FileDialogRequest& request) {
    return ShowFileDialog(parent, request, QFileDialog::AcceptSave);
}

void QtToolkitServices::MsgBox(QWidget* parent, const QString& prompt, const QString& title,
                               int style) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (style & 0x70) {
        case kMsgBoxCritical:
            icon = QMessageBox::Critical;
            break;
        case kMsgBoxQuestion:
            icon = QMessageBox::Question;
            break;
        case kMsgBoxExclamation:
            icon = QMessageBox::Warning;
            break;
        case kMsgBoxInformation:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Only the single OK button is ever asked for. The prompt is shown as
    // it is: a path may hold anything, markup included.
    QMessageBox box(icon, title, prompt, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QtToolkitServices::Yield() {
    QCoreApplication::processEvents();
}

}  // namespace brisk::window
