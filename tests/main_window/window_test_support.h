// Scripted toolkit services and a probe into frmMain's working state, shared
// by the window tests.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWindow>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main_window/frm_main.h"
#include "main_window/toolkit_services.h"

namespace brisk::window {

// Dialogs that answer from a script and message boxes that are recorded.
class ScriptedServices : public ToolkitServices {
  public:
    struct Box {
        QString prompt;
        QString title;
        int style;
    };
    struct Request {
        bool open;
        FileDialogRequest request;
    };

    // Queue the answer of the next dialog: a path (the title is its last
    // component), or a cancel.
    void NextOpen(const QString& path) { opens.push_back({false, {path, FileTitleOf(path)}}); }
    void NextSave(const QString& path) { saves.push_back({false, {path, FileTitleOf(path)}}); }
    void NextOpenCancelled() { opens.push_back({true, {}}); }
    void NextSaveCancelled() { saves.push_back({true, {}}); }

    std::optional<FileChoice> ShowOpen(QWidget* /*parent*/,
                                       const FileDialogRequest& request) override {
        requests.push_back({true, request});
        return Take(opens);
    }
    std::optional<FileChoice> ShowSave(QWidget* /*parent*/,
                                       const FileDialogRequest& request) override {
        requests.push_back({false, request});
        return Take(saves);
    }
    void MsgBox(QWidget* /*parent*/, const QString& prompt, const QString& title,
                int style) override {
        boxes.push_back({prompt, title, style});
    }
    // Runs onYield; with runsPendingEvents, then the events pending at
    // that moment, as the real yield does. Otherwise events posted there
    // stay pending until the window next returns to the event loop, as
    // input that arrives while the window works does.
    void Yield() override {
        ++yields;
        if (onYield) {
            onYield();
        }
        if (runsPendingEvents) {
            QCoreApplication::processEvents();
        }
    }

    struct Answer {
        bool cancelled;
        FileChoice choice;
    };
    std::deque<Answer> opens;
    std::deque<Answer> saves;
    std::vector<Box> boxes;
    std::vector<Request> requests;
    int unexpectedDialogs = 0;
    int yields = 0;
    std::function<void()> onYield;
    bool runsPendingEvents = false;

  private:
    std::optional<FileChoice> Take(std::deque<Answer>& script) {
        if (script.empty()) {
            ++unexpectedDialogs;
            return std::nullopt;
        }
        const Answer answer = script.front();
        script.pop_front();
        if (answer.cancelled) {
            return std::nullopt;
        }
        return answer.choice;
    }
};

// The tests' window onto frmMain: its state and its controls.
class FrmMainProbe {
  public:
    explicit FrmMainProbe(frmMain& window) : w_(window) {}

    bool InputOK() const { return w_.blnInputOK; }
    bool OutputOK() const { return w_.blnOutputOK; }
    const brisk::WordList& Words() const { return w_.strWords; }
    const brisk::IndexArray& Order() const { return w_.lngOrder; }
    std::int32_t First() const { return w_.lngFirst; }
    std::int32_t Last() const { return w_.lngLast; }
    std::int32_t Total() const { return w_.lngTotal; }
    std::int32_t Unique() const { return w_.lngUnique; }

    QLineEdit* Input() const { return w_.txtInput; }
    QLineEdit* Output() const { return w_.txtOutput; }
    QString InputTag() const { return w_.txtInput->property(kTagProperty).toString(); }
    QPushButton* Open() const { return w_.cmdOpen; }
    QPushButton* Save() const { return w_.cmdSave; }
    QPushButton* RemDupes() const { return w_.cmdRemDupes; }
    QCheckBox* Alpha() const { return w_.chkAlpha; }
    QLabel* Lines() const { return w_.lblLines; }
    QLabel* Duplicates() const { return w_.lblDuplicates; }
    QLabel* UniqueLabel() const { return w_.lblUnique; }
    QLabel* Status() const { return w_.lblStatus; }

    // Clicks as a person does; a disabled button takes no click.
    void ClickOpen() const { QTest::mouseClick(w_.cmdOpen, Qt::LeftButton); }
    void ClickSave() const { QTest::mouseClick(w_.cmdSave, Qt::LeftButton); }
    void ClickRemDupes() const { QTest::mouseClick(w_.cmdRemDupes, Qt::LeftButton); }

  private:
    frmMain& w_;
};

// Input as the window system hands it to the program: posted to the native
// window, which passes it on to the control under the pointer or with the
// focus once the event loop runs.
inline void PostClick(QWidget* window, QWidget* control) {
    const QPointF at = control->mapTo(window, control->rect().center());
    const QPointF global = window->mapToGlobal(at);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QCoreApplication::postEvent(
            window->windowHandle(),
            new QMouseEvent(type, at, global, Qt::LeftButton, held, Qt::NoModifier));
    }
}
inline void PostKey(QWidget* window, Qt::Key key, const QString& text) {
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QCoreApplication::postEvent(window->windowHandle(),
                                    new QKeyEvent(type, key, Qt::NoModifier, text));
    }
}

// Everything about the window that a handler may change, for before/after
// comparisons.
struct Snapshot {
    bool inputOK;
    bool outputOK;
    bool holdsWords;
    std::int32_t count;
    std::int32_t first;
    std::int32_t last;
    std::int32_t total;
    std::int32_t unique;
    QString input;
    QString tag;
    QString output;
    QString lines;
    QString duplicates;
    QString uniqueText;
    QString status;
    bool runEnabled;

    static Snapshot Of(const FrmMainProbe& p) {
        return {p.InputOK(),
                p.OutputOK(),
                p.Words().HoldsArray(),
                p.Words().HoldsArray() ? p.Words().Count() : -1,
                p.First(),
                p.Last(),
                p.Total(),
                p.Unique(),
                p.Input()->text(),
                p.InputTag(),
                p.Output()->text(),
                p.Lines()->text(),
                p.Duplicates()->text(),
                p.UniqueLabel()->text(),
                p.Status()->text(),
                p.RemDupes()->isEnabled()};
    }
    bool operator==(const Snapshot&) const = default;

    // For failure messages.
    QString Describe() const {
        return QStringLiteral(
                   "flags %1%2 words %3/%4 bounds %5..%6 total %7 unique %8 input '%9' "
                   "tag '%10' output '%11' '%12' '%13' '%14' status '%15' run %16")
            .arg(inputOK)
            .arg(outputOK)
            .arg(holdsWords)
            .arg(count)
            .arg(first)
            .arg(last)
            .arg(total)
            .arg(unique)
            .arg(input, tag, output, lines, duplicates, uniqueText, status)
            .arg(runEnabled);
    }
};

inline void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<unreadable>");
    }
    return file.readAll();
}

}  // namespace brisk::window
