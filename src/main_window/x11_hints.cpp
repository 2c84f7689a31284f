/*
 * Edits one property of a native X11 window in a read, change and write-back round trip over the
 * connection that Qt already holds. The guards come first, and any of them ends the call without a
 * change. The current value replaces a built-in default if it has the expected shape, "all" bits
 * are spelled out as explicit lists, and then the unwanted bits are cleared.
 */
#include "main_window/x11_hints.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brisk::window {

namespace {

// The layout of _MOTIF_WM_HINTS: five 32-bit fields.
constexpr std::uint32_t kHintsFunctions = 1U << 0;
constexpr std::uint32_t kHintsDecorations = 1U << 1;
constexpr std::uint32_t kFunctionAll = 1U << 0;
constexpr std::uint32_t kFunctionResize = 1U << 1;
constexpr std::uint32_t kFunctionMove = 1U << 2;
constexpr std::uint32_t kFunctionMinimize = 1U << 3;
constexpr std::uint32_t kFunctionMaximize = 1U << 4;
constexpr std::uint32_t kFunctionClose = 1U << 5;
constexpr std::uint32_t kDecorationAll = 1U << 0;
constexpr std::uint32_t kDecorationBorder = 1U << 1;
constexpr std::uint32_t kDecorationResizeHandles = 1U << 2;
constexpr std::uint32_t kDecorationTitle = 1U << 3;
constexpr std::uint32_t kDecorationMenu = 1U << 4;
constexpr std::uint32_t kDecorationMinimize = 1U << 5;
constexpr std::uint32_t kDecorationMaximize = 1U << 6;
constexpr std::size_t kHintFields = 5;

// Deleter for the reply pointers below, so that each return path frees what xcb handed over.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }  // NOLINT: xcb allocates with malloc
};

}  // namespace

void AnnounceFixedSize(QWidget* window) {
    // The offscreen platform answers to the X11 interface too, without a
    // connection of its own.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The WA_WState_Created test matters because winId() below would otherwise create the native
    // window as a side effect.
    if (x11 == nullptr || QGuiApplication::platformName() != QLatin1String("xcb") ||
        window == nullptr || !window->testAttribute(Qt::WA_WState_Created)) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    if (connection == nullptr) {
        return;
    }
    const auto id = static_cast<xcb_window_t>(window->winId());

    static const char kName[] = "_MOTIF_WM_HINTS";
    // The 0 asks the server to create the atom if it does not exist yet; the length passed is 15,
    // without the closing NUL.
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr));
    if (!atom) {
        return;
    }

    // Start from what Qt wrote: it knows the title bar that the flags ask for.
    std::array<std::uint32_t, kHintFields> hints{
        kHintsFunctions | kHintsDecorations, kFunctionMove | kFunctionMinimize | kFunctionClose,
        kDecorationBorder | kDecorationTitle | kDecorationMenu | kDecorationMinimize, 0, 0};
    const std::unique_ptr<xcb_get_property_reply_t, FreeReply> current(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, atom->atom, atom->atom, 0, kHintFields),
        nullptr));
    // The length is in bytes, so five 32-bit fields must give 20; a missing or differently shaped
    // property leaves the defaults in place.
    if (current && current->format == 32 &&
        xcb_get_property_value_length(current.get()) == static_cast<int>(sizeof hints)) {
        std::memcpy(hints.data(), xcb_get_property_value(current.get()), sizeof hints);
        hints[0] |= kHintsFunctions | kHintsDecorations;
        // Clearing the resize bit while "all" is set would grant resizing instead of removing it,
        // hence the explicit list first.
        if ((hints[1] & kFunctionAll) != 0) {  // "all" lists what is taken away
            hints[1] = kFunctionMove | kFunctionMinimize | kFunctionClose;
        }
        if ((hints[2] & kDecorationAll) != 0) {
            hints[2] = kDecorationBorder | kDecorationTitle | kDecorationMenu | kDecorationMinimize;
        }
    }
    // For example, functions 46 (resize, move, minimise, close) become 44, with the other three
    // kept.
    hints[1] &= ~(kFunctionResize | kFunctionMaximize);
    hints[2] &= ~(kDecorationResizeHandles | kDecorationMaximize);

    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom->atom, atom->atom, 32,
                        kHintFields, hints.data());
    // xcb queues requests, so without the flush the change could still be waiting here when the
    // window is mapped.
    xcb_flush(connection);
}

}  // namespace brisk::window
