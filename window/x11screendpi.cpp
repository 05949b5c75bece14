/*
 * Opens a short-lived xcb connection of its own, finds the default screen and computes its density
 * from the width alone, unless the root window's resource string already holds a positive Xft.dpi.
 */
#include "x11screendpi.h"

#include <QByteArray>
#include <QList>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace {

bool resourcesSetXftDpi(xcb_connection_t *connection, xcb_window_t root)
{
    // The length counts 32-bit units, so up to 4 MiB arrive in one reply.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 20);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return false;
    const QByteArray resources(static_cast<const char *>(xcb_get_property_value(reply.get())),
                               xcb_get_property_value_length(reply.get()));
    // "Xft.dpi:\t96" leaves "96" after nine characters; text that is no number converts to 0 and
    // does not count.
    for (const QByteArray &line : resources.split('\n')) {
        // As Qt reads it (xrdb writes a tab after the colon).
        if (line.startsWith("Xft.dpi:\t") && line.mid(9).trimmed().toDouble() > 0)
            return true;
    }
    return false;
}

} // namespace

int x11ScreenDpiWithoutXft()
{
    int screenNumber = 0;
    // xcb_connect returns an object even on failure, hence the separate error check; it needs
    // disconnecting either way.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection.get()))
        return 0;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0 || screens.data->width_in_millimeters == 0)
        return 0;
    if (resourcesSetXftDpi(connection.get(), screens.data->root))
        return 0;
    // 1920 pixels across 508 mm give 96.
    return int(std::lround(screens.data->width_in_pixels * 25.4 / screens.data->width_in_millimeters));
}
