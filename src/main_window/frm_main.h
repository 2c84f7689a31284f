// frmMain: the program's one window. It owns the whole working state, picks
// and loads the input, picks the output, and runs the removal in one of two
// modes through the engine (word_input, stable_sort, word_output).
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <string>

#include "main_window/toolkit_services.h"
#include "word_input/word_list.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brisk::window {

class FrmMainProbe;  // the tests' window onto the working state

// The window's design-time measures are in twips, 15 to a pixel at 96 dpi.
int TwipsToPixels(int twips);

// Looks of the fonts that the layout names, registered once per process:
// the Wine look-alikes of Tahoma and MS Sans Serif where they are installed,
// and substitutions so that the nearest installed font is used otherwise.
void InstallWindowFonts();

// The web address shown at the foot of the window.
inline constexpr const char* kMakerAddress = "brisk-dedupe.example.org";

class frmMain : public QWidget {
    Q_OBJECT

  public:
    // `services` must outlive the window. The window is built in its
    // design-time state and its load handler has run when this returns.
    explicit frmMain(ToolkitServices& services, QWidget* parent = nullptr);
    ~frmMain() override;

    frmMain(const frmMain&) = delete;
    frmMain& operator=(const frmMain&) = delete;

  protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    friend class FrmMainProbe;

    void BuildControls();
    // Text colours and fonts follow the desktop: its palette, and the device
    // pixel ratio of the screen that the window is on.
    void ApplyColours();
    void ApplyFonts();

    // Event handlers.
    void Form_Load();
    void cmdOpen_Click();
    void cmdSave_Click();
    void cmdRemDupes_Click();

    // Procedures of the window.
    void LoadWordList();
    void ResetState();
    void RemoveDuplicates();
    // The end of a run whose output is in place: the figures, the time since
    // `start`, the reset state, the button enabled again.
    void Finished(std::chrono::steady_clock::time_point start);
    void WriteSortedUnique();
    void WriteUniqueInOrder();
    // Puts strWords back in the order in which its lines stand in the input,
    // after an alphabetised run sorted it and then failed.
    void RestoreInputOrder();

    // The path in a path box, in the file system's name encoding.
    static std::string PathOf(const QLineEdit* box);

    ToolkitServices& services_;

    // Working state.
    bool blnInputOK = false;
    bool blnOutputOK = false;
    brisk::WordList strWords;
    brisk::IndexArray lngOrder;
    std::int32_t lngFirst = 0;
    std::int32_t lngLast = 0;
    std::int32_t lngTotal = 0;
    std::int32_t lngUnique = 0;

    // Controls (owned by their Qt parents).
    QFrame* XPFrame1 = nullptr;
    QLineEdit* txtInput = nullptr;
    QLineEdit* txtOutput = nullptr;
    QPushButton* cmdOpen = nullptr;
    QPushButton* cmdSave = nullptr;
    QFrame* Shape1 = nullptr;
    QLabel* lblLines = nullptr;
    QLabel* lblDuplicates = nullptr;
    QLabel* lblUnique = nullptr;
    QCheckBox* chkAlpha = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* cmdRemDupes = nullptr;
    QLabel* Label1 = nullptr;
    bool followsScreen_ = false;
};

// The name of the property of txtInput that holds the input's file title.
inline constexpr const char* kTagProperty = "Tag";

}  // namespace brisk::window
