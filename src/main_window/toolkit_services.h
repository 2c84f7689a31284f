// The toolkit services that frmMain relies on: the shared file dialog, the
// message box and the yield. The window reaches Qt's dialogs and its event
// loop only through this interface, so tests hand it scripted dialogs and
// message boxes instead of real ones.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace brisk::window {

// What the window sets on the shared file dialog before each use.
struct FileDialogRequest {
    QString fileName;  // proposed file name
    QString filter;    // "Description|pattern[|Description|pattern...]"
};

// A confirmed choice: the full path and the file title (the name without its
// folder).
struct FileChoice {
    QString fullPath;
    QString fileTitle;
};

// Message box styles: the icon part and the buttons part are added together.
inline constexpr int kMsgBoxOkOnly = 0;
inline constexpr int kMsgBoxCritical = 16;
inline constexpr int kMsgBoxQuestion = 32;
inline constexpr int kMsgBoxExclamation = 48;
inline constexpr int kMsgBoxInformation = 64;

class ToolkitServices {
  public:
    virtual ~ToolkitServices() = default;

    // Modal file dialogs. A cancelled dialog answers std::nullopt, which the
    // calling handler turns into its silent exit.
    virtual std::optional<FileChoice> ShowOpen(QWidget* parent,
                                               const FileDialogRequest& request) = 0;
    virtual std::optional<FileChoice> ShowSave(QWidget* parent,
                                               const FileDialogRequest& request) = 0;

    // A modal message box; the answer is not used.
    virtual void MsgBox(QWidget* parent, const QString& prompt, const QString& title,
                        int style) = 0;

    // Runs every window event pending at this moment, then returns.
    virtual void Yield() = 0;
};

// The services over Qt: QFileDialog, QMessageBox, QCoreApplication::processEvents.
class QtToolkitServices : public ToolkitServices {
  public:
    // Points Qt's per-user settings at a place that holds nothing and takes
    // nothing (KeepNoSettings), before any dialog is shown.
    QtToolkitServices();

    std::optional<FileChoice> ShowOpen(QWidget* parent, const FileDialogRequest& request) override;
    std::optional<FileChoice> ShowSave(QWidget* parent, const FileDialogRequest& request) override;
    void MsgBox(QWidget* parent, const QString& prompt, const QString& title, int style) override;
    void Yield() override;
};

// Qt's own file dialog stores its history, last folder, view mode and side
// bar in the user's QtProject.conf and reads them back on its next start.
// The program keeps nothing between its runs, so Qt's per-user settings of
// this process are pointed at a folder that cannot exist (under /dev/null):
// nothing is read from there and every write fails quietly. Idempotent.
void KeepNoSettings();

// Drops the mouse, keyboard, wheel, touch and tablet input that reached the
// program and has not been handled yet, after syncing with the window system
// so that input it still holds for the program is among it; every other
// pending event (painting, a close request, timers) is delivered as usual.
// Called when a long step ends: a click or a key press made while the window
// could not answer is lost, as on a disabled button, rather than replayed on
// the window once it answers again.
void DiscardPendingInput();

// "Text Document (*.txt)|*.txt" in Qt's form, "Text Document (*.txt)": each
// description|pattern pair becomes one Qt filter, ";;" between them. A
// description that does not already end with its pattern in parentheses gets
// it appended, since Qt reads the patterns from there.
QString FilterToQt(const QString& filter);

// The file title of a full path: its last component.
QString FileTitleOf(const QString& fullPath);

}  // namespace brisk::window
