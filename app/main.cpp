// brisk-duplicate-remover: the window program.
#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "main_window/frm_main.h"
#include "main_window/toolkit_services.h"
#include "word_output/termination_cleanup.h"

namespace {
#include "brisk-duplicate-remover.xpm"
}  // namespace

int main(int argc, char** argv) {
    // SIGINT, SIGTERM, SIGHUP or SIGQUIT during a run's write removes the
    // output's temporary file, then ends the program. Installed before Qt
    // starts its threads.
    brisk::InstallTerminationCleanup();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brisk Duplicate Remover"));
    QGuiApplication::setDesktopFileName(QStringLiteral("brisk-duplicate-remover"));
    QApplication::setWindowIcon(QIcon(QPixmap(brisk_icon_xpm)));

    brisk::window::QtToolkitServices services;
    brisk::window::frmMain window(services);
    window.show();
    return QApplication::exec();
}
