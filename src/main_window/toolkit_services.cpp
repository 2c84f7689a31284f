#include "main_window/toolkit_services.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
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
    // Only the single OK button is ever asked for.
    QMessageBox box(icon, title, prompt, QMessageBox::Ok, parent);
    box.exec();
}

void QtToolkitServices::Yield() {
    QCoreApplication::processEvents();
}

}  // namespace brisk::window
