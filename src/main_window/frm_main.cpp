#include "main_window/frm_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "main_window/contrast.h"
#include "main_window/elapsed_text.h"
#include "main_window/fitting_style.h"
#include "main_window/x11_hints.h"
#include "stable_sort/mod_stable_quick.h"
#include "word_input/mod_general.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"

namespace brisk::window {

namespace {

const QString kFilter = QStringLiteral("Text Document (*.txt)|*.txt");

// The light grey of the boxes, the check box, the status label and the shape.
const QColor kLightGrey(224, 224, 224);

// Design-time place and size of a control, in twips.
struct TwipRect {
    int left;
    int top;
    int width;
    int height;
};

void Place(QWidget* control, TwipRect r) {
    control->setGeometry(TwipsToPixels(r.left), TwipsToPixels(r.top), TwipsToPixels(r.width),
                         TwipsToPixels(r.height));
}

// Sets the given roles of a control's palette; the others follow its parent.
void SetColours(QWidget* control,
                std::initializer_list<std::pair<QPalette::ColorRole, QColor>> roles) {
    QPalette palette = control->palette();
    for (const auto& [role, colour] : roles) {
        palette.setColor(QPalette::All, role, colour);
    }
    control->setPalette(palette);
}

QFont FontOf(const char* family, double points, QFont::StyleStrategy strategy) {
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setStyleStrategy(strategy);
    return font;
}

}  // namespace

int TwipsToPixels(int twips) {
    return static_cast<int>(std::lround(twips / 15.0));
}

void InstallWindowFonts() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    // Debian's fonts-wine puts its faces beside Wine, outside fontconfig's folders.
    for (const char* file :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf",
          "/usr/share/wine/fonts/ms_sans_serif.ttf"}) {
        if (QFile::exists(QString::fromLatin1(file))) {
            QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        }
    }
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    QFont::insertSubstitutions(
        QStringLiteral("Times New Roman"),
        {QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
}

frmMain::frmMain(ToolkitServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
    InstallWindowFonts();
    BuildControls();
    Form_Load();
}

frmMain::~frmMain() = default;

void frmMain::BuildControls() {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Brisk Duplicate Remover"));
    // Minimise and close, no maximise; the size is fixed.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(TwipsToPixels(3855), TwipsToPixels(3315));

    XPFrame1 = new QFrame(this);
    XPFrame1->setObjectName(QStringLiteral("XPFrame1"));
    XPFrame1->setFrameShape(QFrame::StyledPanel);
    XPFrame1->setFrameShadow(QFrame::Raised);
    Place(XPFrame1, {0, 0, 3855, 3255});

    txtInput = new QLineEdit(XPFrame1);
    txtInput->setObjectName(QStringLiteral("txtInput"));
    txtInput->setReadOnly(true);
    txtInput->setText(QStringLiteral(" Input File"));
    txtInput->setToolTip(QStringLiteral("Input Location"));
    txtInput->setProperty(kTagProperty, QString());
    Place(txtInput, {120, 150, 2938, 260});

    txtOutput = new QLineEdit(XPFrame1);
    txtOutput->setObjectName(QStringLiteral("txtOutput"));
    txtOutput->setReadOnly(true);
    txtOutput->setText(QStringLiteral(" Output File"));
    txtOutput->setToolTip(QStringLiteral("Output Location"));
    Place(txtOutput, {120, 510, 2938, 260});

    // A focused button takes Enter and Space; no button is a default or a
    // cancel button of the window.
    const auto makeButton = [this](const char* name, const char* text, const char* tip,
                                   TwipRect r) {
        auto* button = new QPushButton(QString::fromLatin1(text), XPFrame1);
        button->setObjectName(QString::fromLatin1(name));
        button->setToolTip(QString::fromLatin1(tip));
        button->setAutoDefault(true);
        button->setDefault(false);
        Place(button, r);
        return button;
    };
    cmdOpen = makeButton("cmdOpen", "Open", "Select Input File", {3165, 120, 598, 285});
    cmdSave = makeButton("cmdSave", "Save", "Select Output File", {3165, 480, 598, 285});

    // The grey shape lies behind the counters and the check box: created
    // before them, so that they are drawn over it.
    Shape1 = new QFrame(XPFrame1);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setFrameShape(QFrame::Box);
    Shape1->setFrameShadow(QFrame::Plain);
    Shape1->setLineWidth(1);
    Shape1->setAutoFillBackground(true);
    Place(Shape1, {120, 840, 3645, 945});

    const auto makeCounter = [this](const char* name, const char* text, const char* tip,
                                    TwipRect r) {
        auto* label = new QLabel(QString::fromLatin1(text), XPFrame1);
        label->setObjectName(QString::fromLatin1(name));
        label->setToolTip(QString::fromLatin1(tip));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setAutoFillBackground(false);  // the shape's grey shows through
        Place(label, r);
        return label;
    };
    lblLines = makeCounter("lblLines", "Lines:", "Line Count", {240, 960, 2115, 240});
    lblDuplicates =
        makeCounter("lblDuplicates", "Duplicates:", "Number of Duplicates", {240, 1215, 2115, 240});
    lblUnique = makeCounter("lblUnique", "Unique Items:", "Unique", {240, 1440, 2115, 240});

    chkAlpha = new QCheckBox(QStringLiteral("Alphabetize"), XPFrame1);
    chkAlpha->setObjectName(QStringLiteral("chkAlpha"));
    chkAlpha->setToolTip(QStringLiteral("Alphabetize Word List"));
    // A button fills its background from the Button role; the check box is
    // filled from Window, like the shape and the status label.
    chkAlpha->setBackgroundRole(QPalette::Window);
    chkAlpha->setAutoFillBackground(true);
    chkAlpha->setCheckState(Qt::Checked);
    Place(chkAlpha, {2460, 975, 1183, 247});

    lblStatus = new QLabel(QStringLiteral(" Status"), XPFrame1);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setToolTip(QStringLiteral("Status"));
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblStatus->setFrameShape(QFrame::Box);
    lblStatus->setFrameShadow(QFrame::Plain);
    lblStatus->setLineWidth(1);
    // A framed label indents its text by half an x from the frame, at the
    // top too; the text stands right inside the border, as the 16-pixel
    // label needs for a line of text in any face.
    lblStatus->setIndent(0);
    lblStatus->setAutoFillBackground(true);
    Place(lblStatus, {120, 1905, 3645, 240});

    cmdRemDupes = makeButton("cmdRemDupes", "Remove Duplicates!", "Remove Duplicates",
                             {120, 2265, 3640, 364});

    Label1 = new QLabel(QString::fromLatin1(kMakerAddress), XPFrame1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Place(Label1, {120, 2760, 3615, 375});

    // The desktop's style, with what the designed sizes need (fitting_style.h).
    // A child of the window made after the controls, it is deleted after them.
    auto* fitting = new FittingStyle(QStyleFactory::create(QApplication::style()->name()));
    fitting->setParent(this);
    for (QWidget* control : std::initializer_list<QWidget*>{txtInput, txtOutput, chkAlpha, cmdOpen,
                                                            cmdSave, cmdRemDupes}) {
        control->setStyle(fitting);
    }

    ApplyColours();
    ApplyFonts();

    setTabOrder(txtOutput, cmdRemDupes);
    setTabOrder(cmdRemDupes, cmdSave);
    setTabOrder(cmdSave, chkAlpha);
    setTabOrder(chkAlpha, cmdOpen);
    setTabOrder(cmdOpen, txtInput);
    // The first control of the tab order has the focus when the window
    // opens; Qt would give it to the first one made, txtInput.
    txtOutput->setFocus(Qt::OtherFocusReason);

    connect(cmdOpen, &QPushButton::clicked, this, &frmMain::cmdOpen_Click);
    connect(cmdSave, &QPushButton::clicked, this, &frmMain::cmdSave_Click);
    connect(cmdRemDupes, &QPushButton::clicked, this, &frmMain::cmdRemDupes_Click);
}

void frmMain::ApplyColours() {
    const QPalette desktop = QApplication::palette();
    // The texts on the light grey keep the desktop's colours where these read
    // on grey (any light theme) and take the light palette's window-text
    // colour where they do not (a dark theme's light text).
    const QPalette light = LightPalette();
    const QColor dark = light.color(QPalette::WindowText);
    const QColor windowInk = ReadableOn(kLightGrey, desktop.color(QPalette::WindowText), dark);
    const QColor boxInk = ReadableOn(kLightGrey, desktop.color(QPalette::Text), dark);
    const QColor buttonInk = ReadableOn(kLightGrey, desktop.color(QPalette::ButtonText), dark);

    for (QLineEdit* box : {txtInput, txtOutput}) {
        SetColours(box, {{QPalette::Base, kLightGrey}, {QPalette::Text, boxInk}});
    }
    SetColours(Shape1, {{QPalette::Window, kLightGrey}});
    for (QLabel* counter : {lblLines, lblDuplicates, lblUnique}) {
        SetColours(counter, {{QPalette::WindowText, windowInk}});
    }
    // Styles draw the caption with WindowText, ButtonText or Text; the tick
    // is drawn in Text on Base, so where the desktop's Text gives way to the
    // dark one, the box takes the light palette's Base behind it.
    const bool darkTheme = boxInk != desktop.color(QPalette::Text);
    SetColours(chkAlpha, {{QPalette::Window, kLightGrey},
                          {QPalette::WindowText, windowInk},
                          {QPalette::ButtonText, buttonInk},
                          {QPalette::Text, boxInk},
                          {QPalette::Base, darkTheme ? light.color(QPalette::Base)
                                                     : desktop.color(QPalette::Base)}});
    SetColours(lblStatus, {{QPalette::Window, kLightGrey}, {QPalette::WindowText, windowInk}});
    // The highlight colour, darkened or lightened as far as it takes to read
    // on the window's background.
    SetColours(Label1, {{QPalette::WindowText, LegibleTint(desktop.color(QPalette::Highlight),
                                                           desktop.color(QPalette::Window))}});
}

void frmMain::ApplyFonts() {
    // fonts-wine's MS Sans Serif is a bitmap face with strikes of 13, 16 and
    // 20 pixels only. At a device pixel ratio other than 1 none of them fits
    // the size asked for, and the text comes out small and spread apart; an
    // outline face of the same point size keeps the layout's proportions.
    const bool onePixelPerPixel = std::abs(devicePixelRatioF() - 1.0) < 0.01;
    const QFont::StyleStrategy strategy =
        onePixelPerPixel ? QFont::PreferDefault : QFont::ForceOutline;
    const QFont dialogFont = FontOf("MS Sans Serif", 8.25, strategy);
    setFont(dialogFont);
    XPFrame1->setFont(dialogFont);
    const QFont boxFont = FontOf("Tahoma", 6.75, strategy);
    txtInput->setFont(boxFont);
    txtOutput->setFont(boxFont);
    Label1->setFont(FontOf("Times New Roman", 14.25, strategy));
}

void frmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The desktop's palette reaches the window as a change of its own
    // palette, which the window never sets itself.
    if (event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ApplicationPaletteChange) {
        ApplyColours();
    }
}

void frmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    AnnounceFixedSize(this);
    if (!followsScreen_ && windowHandle() != nullptr) {
        followsScreen_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] { ApplyFonts(); });
        ApplyFonts();
    }
}

std::string frmMain::PathOf(const QLineEdit* box) {
    return QFile::encodeName(box->text()).toStdString();
}

void frmMain::Form_Load() {
    lblStatus->setText(QStringLiteral("Plom,Trev,Z4q8,Brisk"));
}

void frmMain::cmdOpen_Click() {
    // A cancelled or failed dialog ends the handler silently, undoing nothing.
    std::optional<FileChoice> choice;
    try {
        choice = services_.ShowOpen(this, FileDialogRequest{QString(), kFilter});
    } catch (const std::exception&) {
        return;
    }
    if (!choice) {
        return;
    }
    if (!brisk::FileExists(QFile::encodeName(choice->fullPath).toStdString())) {
        blnInputOK = false;
        lblStatus->setText(QStringLiteral("Invalid input file"));
        services_.MsgBox(this, QStringLiteral("Input file does not exist."),
                         QStringLiteral("Error"), kMsgBoxInformation);
        return;
    }

    const QString earlierPath = txtInput->text();
    const QVariant earlierTitle = txtInput->property(kTagProperty);
    txtInput->setText(choice->fullPath);
    txtInput->setProperty(kTagProperty, choice->fileTitle);
    // A load that fails is reported, and the window goes on with the list,
    // the flags and the path box as they were before it.
    const auto failed = [&](const QString& status, const QString& prompt) {
        txtInput->setText(earlierPath);
        txtInput->setProperty(kTagProperty, earlierTitle);
        lblStatus->setText(status);
        DiscardPendingInput();
        cmdRemDupes->setEnabled(true);
        services_.MsgBox(this, prompt, QStringLiteral("Error"), kMsgBoxInformation);
    };
    const QString path = choice->fullPath;
    try {
        LoadWordList();
    } catch (const brisk::ReadError& e) {
        failed(QStringLiteral("Input file could not be read"),
               QStringLiteral("Input file could not be read: ") +
                   QFile::decodeName(QByteArray::fromStdString(e.path())) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(e.reason()));
    } catch (const brisk::TooManyLinesError& e) {
        failed(QStringLiteral("Input file has too many lines"),
               QStringLiteral("Input file has too many lines: %1: %2 lines, at most %3")
                   .arg(path)
                   .arg(e.lines())
                   .arg(std::numeric_limits<std::int32_t>::max()));
    } catch (const std::bad_alloc&) {
        failed(QStringLiteral("Not enough memory"),
               QStringLiteral("Not enough memory to load the input file: ") + path);
    } catch (const std::length_error&) {  // a text larger than a word list can cut
        failed(QStringLiteral("Not enough memory"),
               QStringLiteral("Not enough memory to load the input file: ") + path);
    } catch (const std::exception& e) {
        failed(QStringLiteral("Input file could not be read"),
               QStringLiteral("Input file could not be read: ") + path + QStringLiteral(": ") +
                   QString::fromLocal8Bit(e.what()));
    }
}

void frmMain::cmdSave_Click() {
    try {
        const std::optional<FileChoice> choice =
            services_.ShowSave(this, FileDialogRequest{QString(), kFilter});
        if (!choice) {
            return;
        }
        if (!choice->fullPath.isEmpty()) {
            blnOutputOK = true;
            txtOutput->setText(choice->fullPath);
            lblStatus->setText(QStringLiteral("Output file selected!"));
        } else {
            blnOutputOK = false;
        }
    } catch (const std::exception&) {
        return;
    }
}

void frmMain::LoadWordList() {
    cmdRemDupes->setEnabled(false);
    lblStatus->setText(QStringLiteral("Loading word list..."));
    services_.Yield();

    const std::shared_ptr<const brisk::Text> text = brisk::ReadTextFile(PathOf(txtInput));
    // Split into a list of its own and take it over only once complete: a
    // load that fails halfway leaves the earlier list whole, matching the
    // bounds and the count that it keeps.
    brisk::WordList words;
    brisk::SplitText(text, words, brisk::kCrLf, -1, 0, u"");
    const std::int64_t total = (std::int64_t{words.Upper()} + 1) - words.Lower();
    if (total > std::numeric_limits<std::int32_t>::max()) {
        throw brisk::TooManyLinesError(static_cast<std::uint64_t>(total));
    }
    strWords = std::move(words);

    blnInputOK = true;
    lngFirst = strWords.Lower();
    lngLast = strWords.Upper();
    lngTotal = static_cast<std::int32_t>(total);
    lblLines->setText(QStringLiteral("Lines: ") + QString::number(lngTotal));
    lblDuplicates->setText(QStringLiteral("Duplicates:"));
    lblUnique->setText(QStringLiteral("Unique Items:"));
    lblStatus->setText(txtInput->property(kTagProperty).toString() + QStringLiteral(" loaded!"));
    DiscardPendingInput();
    cmdRemDupes->setEnabled(true);
}

void frmMain::ResetState() {
    strWords.Release();
    lngOrder.Release();
    blnInputOK = false;
    blnOutputOK = false;
    txtInput->setText(QStringLiteral(" Input File"));
    txtOutput->setText(QStringLiteral(" Ouptut File"));
}

void frmMain::cmdRemDupes_Click() {
    if (!blnInputOK || !blnOutputOK) {
        lblStatus->setText(QStringLiteral("Invalid Input/Output File(s)"));
        services_.MsgBox(this, QStringLiteral("Invalid Input/Output File(s)"),
                         QStringLiteral("Error"), kMsgBoxInformation);
        return;
    }
    if (lngTotal <= 0) {
        lblStatus->setText(QStringLiteral("Input file is blank"));
        return;
    }
    RemoveDuplicates();
}

void frmMain::RemoveDuplicates() {
    using Clock = std::chrono::steady_clock;

    cmdRemDupes->setEnabled(false);
    const Clock::time_point start = Clock::now();
    lblDuplicates->setText(QStringLiteral("Duplicates:"));
    lblUnique->setText(QStringLiteral("Unique Items:"));
    lblStatus->setText(QStringLiteral("Removing duplicates..."));
    services_.Yield();

    // A click on "Open" pending at the yield may have loaded an empty list
    // in the meantime; the passes need at least one line.
    if (lngTotal <= 0) {
        lblStatus->setText(QStringLiteral("Input file is blank"));
        cmdRemDupes->setEnabled(true);
        return;
    }

    // A run that fails keeps the loaded list, in its input order, and both
    // choices, so that the user can pick another output and run again.
    bool reordered = false;
    const auto failed = [this, &reordered](const QString& status, const QString& prompt) {
        if (reordered) {
            RestoreInputOrder();
        }
        lblDuplicates->setText(QStringLiteral("Duplicates:"));
        lblUnique->setText(QStringLiteral("Unique Items:"));
        lblStatus->setText(status);
        DiscardPendingInput();
        cmdRemDupes->setEnabled(true);
        services_.MsgBox(this, prompt, QStringLiteral("Error"), kMsgBoxInformation);
    };
    try {
        if (chkAlpha->checkState() == Qt::Checked) {
            reordered = true;
            brisk::modStableQuick::StableSort(strWords, lngFirst, lngLast);
            WriteSortedUnique();
        } else {
            lngOrder.Create(lngFirst, lngLast);
            brisk::modStableQuick::StableSortIndexed(strWords, lngOrder, lngFirst, lngLast);
            WriteUniqueInOrder();
        }
    } catch (const brisk::OutputError& e) {
        if (e.replaced()) {
            // The output is written and in place; only the sync of its folder
            // failed, so the rename may not survive a crash. The run is done
            // and its figures hold: finish it, then say so.
            Finished(start);
            services_.MsgBox(this,
                             QStringLiteral("Output file written: ") +
                                 QFile::decodeName(QByteArray::fromStdString(e.path())) +
                                 QStringLiteral(": ") + QString::fromLocal8Bit(e.reason()),
                             QStringLiteral("Error"), kMsgBoxInformation);
            return;
        }
        failed(QStringLiteral("Output file could not be written"),
               QStringLiteral("Output file could not be written: ") +
                   QFile::decodeName(QByteArray::fromStdString(e.path())) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(e.reason()));
        return;
    } catch (const std::bad_alloc&) {
        failed(QStringLiteral("Not enough memory"),
               QStringLiteral("Not enough memory to remove duplicates."));
        return;
    } catch (const std::length_error&) {  // an array larger than the allocator can give
        failed(QStringLiteral("Not enough memory"),
               QStringLiteral("Not enough memory to remove duplicates."));
        return;
    }

    Finished(start);
}

void frmMain::Finished(std::chrono::steady_clock::time_point start) {
    using Clock = std::chrono::steady_clock;
    lblDuplicates->setText(QStringLiteral("Duplicates: ") + QString::number(lngTotal - lngUnique));
    lblUnique->setText(QStringLiteral("Unique Items: ") + QString::number(lngUnique));
    const Clock::time_point end = Clock::now();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    lblStatus->setText(QStringLiteral("Dupes removed in ") +
                       ElapsedText(elapsed, QLocale::system().decimalPoint()) +
                       QStringLiteral(" secs!"));
    ResetState();
    DiscardPendingInput();
    cmdRemDupes->setEnabled(true);
}

void frmMain::RestoreInputOrder() {
    // The splitter cuts the text front to back, so the input order of the
    // lines is the order of their offsets in the shared text, and a handle
    // holds its offset in its high bits: sorting the handles as numbers puts
    // the list back in input order. No copy of the list is kept for this; a
    // failed alphabetised run pays one sort of the handles instead.
    if (strWords.HoldsArray() && strWords.Count() > 1) {
        std::sort(strWords.Slots(), strWords.Slots() + strWords.Count());
    }
}

void frmMain::WriteSortedUnique() {
    brisk::WriteSortedUnique(strWords, lngFirst, lngLast, PathOf(txtOutput), brisk::LineEnd::CrLf,
                             &lngUnique);
}

void frmMain::WriteUniqueInOrder() {
    brisk::WriteUniqueInOrder(strWords, lngOrder, lngFirst, lngLast, PathOf(txtOutput),
                              brisk::LineEnd::CrLf, &lngUnique);
}

}  // namespace brisk::window
