// brisk-duplicate-remover: the window program.
#include <malloc.h>
#include <pthread.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstddef>

#include "main_window/frm_main.h"
#include "main_window/toolkit_services.h"
#include "word_output/termination_cleanup.h"

namespace {
#include "brisk-duplicate-remover.xpm"

// The stack of every thread the program starts (Qt's, such as the file
// dialog's, and the sort's workers) unless it asks for its own size. None of
// them recurses deeply; glibc's default is the stack limit, 8 MiB.
constexpr std::size_t kThreadStack = std::size_t{1} << 20;

// Under a limit on the address space (ulimit -v, prlimit --as) what a thread
// reserves counts as much as what it uses: glibc gives each thread that
// allocates an arena of its own, a 64 MiB reservation, and a stack of the
// stack limit. With a list loaded close to the limit, the file dialog's
// thread could then not allocate, and its std::bad_alloc ended the program.
// All threads allocate from the one main arena here (the program's threads
// allocate little and seldom), and stacks are kThreadStack.
void KeepThreadsSmall() {
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        if (::pthread_attr_setstacksize(&attributes, kThreadStack) == 0) {
            ::pthread_setattr_default_np(&attributes);
        }
        ::pthread_attr_destroy(&attributes);
    }
}
}  // namespace

int main(int argc, char** argv) {
    // SIGINT, SIGTERM, SIGHUP or SIGQUIT during a run's write removes the
    // output's temporary file, then ends the program. Installed before Qt
    // starts its threads.
    brisk::InstallTerminationCleanup();
    KeepThreadsSmall();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brisk Duplicate Remover"));
    QGuiApplication::setDesktopFileName(QStringLiteral("brisk-duplicate-remover"));
    QApplication::setWindowIcon(QIcon(QPixmap(brisk_icon_xpm)));

    brisk::window::QtToolkitServices services;
    brisk::window::frmMain window(services);
    window.show();
    return QApplication::exec();
}
