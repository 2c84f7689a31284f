#include "main_window/frm_main.h"

#include <QCheckBox>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "main_window/elapsed_text.h"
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

void FillBackground(QWidget* control, QPalette::ColorRole role) {
    QPalette palette = control->palette();
    palette.setColor(role, kLightGrey);
    control->setPalette(palette);
    control->setAutoFillBackground(role == QPalette::Window);
}

QFont FontOf(const char* family, double points) {
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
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
    setFont(FontOf("MS Sans Serif", 8.25));

    XPFrame1 = new QFrame(this);
    XPFrame1->setObjectName(QStringLiteral("XPFrame1"));
    XPFrame1->setFrameShape(QFrame::StyledPanel);
    XPFrame1->setFrameShadow(QFrame::Raised);
    XPFrame1->setFont(FontOf("MS Sans Serif", 8.25));
    Place(XPFrame1, {0, 0, 3855, 3255});

    const QFont boxFont = FontOf("Tahoma", 6.75);

    txtInput = new QLineEdit(XPFrame1);
    txtInput->setObjectName(QStringLiteral("txtInput"));
    txtInput->setReadOnly(true);
    txtInput->setFont(boxFont);
    FillBackground(txtInput, QPalette::Base);
    txtInput->setText(QStringLiteral(" Input File"));
    txtInput->setToolTip(QStringLiteral("Input Location"));
    txtInput->setProperty(kTagProperty, QString());
    Place(txtInput, {120, 150, 2938, 260});

    txtOutput = new QLineEdit(XPFrame1);
    txtOutput->setObjectName(QStringLiteral("txtOutput"));
    txtOutput->setReadOnly(true);
    txtOutput->setFont(boxFont);
    FillBackground(txtOutput, QPalette::Base);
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
    FillBackground(Shape1, QPalette::Window);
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
    FillBackground(chkAlpha, QPalette::Window);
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
    FillBackground(lblStatus, QPalette::Window);
    Place(lblStatus, {120, 1905, 3645, 240});

    cmdRemDupes = makeButton("cmdRemDupes", "Remove Duplicates!", "Remove Duplicates",
                             {120, 2265, 3640, 364});

    Label1 = new QLabel(QString::fromLatin1(kMakerAddress), XPFrame1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label1->setFont(FontOf("Times New Roman", 14.25));
    {
        QPalette palette = Label1->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
        Label1->setPalette(palette);
    }
    Place(Label1, {120, 2760, 3615, 375});

    setTabOrder(txtOutput, cmdRemDupes);
    setTabOrder(cmdRemDupes, cmdSave);
    setTabOrder(cmdSave, chkAlpha);
    setTabOrder(chkAlpha, cmdOpen);
    setTabOrder(cmdOpen, txtInput);

    connect(cmdOpen, &QPushButton::clicked, this, &frmMain::cmdOpen_Click);
    connect(cmdSave, &QPushButton::clicked, this, &frmMain::cmdSave_Click);
    connect(cmdRemDupes, &QPushButton::clicked, this, &frmMain::cmdRemDupes_Click);
}

std::string frmMain::PathOf(const QLineEdit* box) {
    return QFile::encodeName(box->text()).toStdString();
}

void frmMain::Form_Load() {
    lblStatus->setText(QStringLiteral("Plom,Trev,Z4q8,Brisk"));
}

void frmMain::cmdOpen_Click() {
    // Any failure from here on ends the handler silently, undoing nothing.
    try {
        const std::optional<FileChoice> choice =
            services_.ShowOpen(this, FileDialogRequest{QString(), kFilter});
        if (!choice) {
            return;
        }
        if (brisk::FileExists(QFile::encodeName(choice->fullPath).toStdString())) {
            txtInput->setText(choice->fullPath);
            txtInput->setProperty(kTagProperty, choice->fileTitle);
            LoadWordList();
        } else {
            blnInputOK = false;
            lblStatus->setText(QStringLiteral("Invalid input file"));
            services_.MsgBox(this, QStringLiteral("Input file does not exist."),
                             QStringLiteral("Error"), kMsgBoxInformation);
        }
    } catch (const std::exception&) {
        return;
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
        throw std::overflow_error("line count out of range");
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

    // A run that fails keeps the loaded list and both choices, so that the
    // user can pick another output and run again.
    const auto failed = [this](const QString& status, const QString& prompt) {
        lblDuplicates->setText(QStringLiteral("Duplicates:"));
        lblUnique->setText(QStringLiteral("Unique Items:"));
        lblStatus->setText(status);
        cmdRemDupes->setEnabled(true);
        services_.MsgBox(this, prompt, QStringLiteral("Error"), kMsgBoxInformation);
    };
    try {
        if (chkAlpha->checkState() == Qt::Checked) {
            brisk::modStableQuick::StableSort(strWords, lngFirst, lngLast);
            WriteSortedUnique();
        } else {
            lngOrder.Create(lngFirst, lngLast);
            brisk::modStableQuick::StableSortIndexed(strWords, lngOrder, lngFirst, lngLast);
            WriteUniqueInOrder();
        }
    } catch (const brisk::OutputError& e) {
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

    lblDuplicates->setText(QStringLiteral("Duplicates: ") + QString::number(lngTotal - lngUnique));
    lblUnique->setText(QStringLiteral("Unique Items: ") + QString::number(lngUnique));
    const Clock::time_point end = Clock::now();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    lblStatus->setText(QStringLiteral("Dupes removed in ") +
                       ElapsedText(elapsed, QLocale::system().decimalPoint()) +
                       QStringLiteral(" secs!"));
    ResetState();
    cmdRemDupes->setEnabled(true);
}

void frmMain::WriteSortedUnique() {
    lngUnique = brisk::WriteSortedUnique(strWords, lngFirst, lngLast, PathOf(txtOutput));
}

void frmMain::WriteUniqueInOrder() {
    lngUnique = brisk::WriteUniqueInOrder(strWords, lngOrder, lngFirst, lngLast, PathOf(txtOutput));
}

}  // namespace brisk::window
