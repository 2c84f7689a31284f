// What an X11 window manager is told about a window beyond what Qt tells it.
#pragma once

class QWidget;

namespace brisk::window {

// Clears the resize and maximise functions and the resize handles from the
// Motif hints of `window`'s native window. Qt always advertises them and
// leaves a fixed size to the equal minimum and maximum of WM_NORMAL_HINTS,
// which some window managers read as "resizable within one size" and still
// offer resize handles and a maximise entry for. Call it once the native
// window exists and before it is mapped, and again after the window flags
// change, since Qt then rewrites the hints. Does nothing off X11.
void AnnounceFixedSize(QWidget* window);

}  // namespace brisk::window
