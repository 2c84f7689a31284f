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
    std::optional<FileChoice> ShowOpen(QWidget* parent, const FileDialogRequest& request) override;
    std::optional<FileChoice> ShowSave(QWidget* parent, const FileDialogRequest& request) override;
    void MsgBox(QWidget* parent, const QString& prompt, const QString& title, int style) override;
    void Yield() override;
};

// "Text Document (*.txt)|*.txt" in Qt's form, "Text Document (*.txt)": each
// description|pattern pair becomes one Qt filter, ";;" between them. A
// description that does not already end with its pattern in parentheses gets
// it appended, since Qt reads the patterns from there.
QString FilterToQt(const QString& filter);

// The file title of a full path: its last component.
QString FileTitleOf(const QString& fullPath);

}  // namespace brisk::window
