#pragma once

#include <QByteArray>
#include <QStringList>

#include <array>
#include <optional>

struct xcb_connection_t;

namespace keyhaven::test {

// A client of the X server that DISPLAY names, for tests that look at what is on the screen from
// outside the program that shows it.
class XDisplay
{
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    bool isConnected() const;

    // Whether a window manager manages the screen (it owns the WM_S0 selection).
    bool hasWindowManager();

    // The frame that the window manager has put around a window, in pixels of the screen (left,
    // right, top, bottom, from _NET_FRAME_EXTENTS); none until it has.
    std::optional<std::array<unsigned int, 4>> frameExtents(unsigned int window);

    // The titles of the top-level windows that are mapped.
    QStringList viewableWindowTitles();

    // A text property of the root window: set, and read back (nothing when it is not there).
    bool setRootProperty(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> rootProperty(const QByteArray &name);

private:
    unsigned int atom(const QByteArray &name);
    std::optional<QByteArray> windowProperty(unsigned int window, unsigned int property,
                                             unsigned int type);

    xcb_connection_t *m_connection = nullptr;
    unsigned int m_root = 0;
};

} // namespace keyhaven::test
