/*
 * X11 client, built on xcb, that tests use to inspect the screen from outside. The constructor
 * connects to the display and records the root window of the screen that DISPLAY names. Each
 * public query first checks isConnected, interns the atoms it needs by name, then sends a request
 * and blocks on its reply. Replies are held in Reply, so free releases them on every path.
 * Failures come back as false, nullopt or an empty list, never as an exception.
 */
#include "XDisplay.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace keyhaven::test {
namespace {

// Replies of xcb are malloc'ed.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null raw pointer, which xcb gives on error, stays null, so callers test the wrapper itself.
template <typename T> Reply<T> reply(T *raw)
{
    return Reply<T>(raw, &std::free);
}

} // namespace

XDisplay::XDisplay()
{
    int screenNumber = 0;
    // A null name means the DISPLAY variable is used, and screenNumber receives the screen it
    // names: ":0.1" gives 1.
    m_connection = xcb_connect(nullptr, &screenNumber);
    // On error xcb returns an error connection rather than null, which the destructor still
    // disconnects. m_root stays 0, so isConnected reports false.
    if (xcb_connection_has_error(m_connection) != 0)
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Advances to the wanted screen. The rem check stops at the server's last screen, so a number
    // beyond it leaves m_root at 0.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem > 0)
        m_root = screens.data->root;
}

XDisplay::~XDisplay()
{
    xcb_disconnect(m_connection);
}

bool XDisplay::isConnected() const
{
    return xcb_connection_has_error(m_connection) == 0 && m_root != 0;
}

unsigned int XDisplay::atom(const QByteArray &name)
{
    // only_if_exists is 0, so an unknown name is created rather than refused. A failed request
    // gives XCB_ATOM_NONE.
    auto answer = reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.constData()), nullptr));
    return answer ? answer->atom : static_cast<unsigned int>(XCB_ATOM_NONE);
}

std::optional<QByteArray> XDisplay::windowProperty(unsigned int window, unsigned int property,
                                                   unsigned int type)
{
    auto answer = reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 4096), nullptr));
    if (!answer || answer->type == XCB_ATOM_NONE)
        return std::nullopt;
    return QByteArray(static_cast<const char *>(xcb_get_property_value(answer.get())),
                      xcb_get_property_value_length(answer.get()));
}

bool XDisplay::hasWindowManager()
{
    if (!isConnected())
        return false;
    auto owner = reply(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, atom("WM_S0")), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

std::optional<std::array<unsigned int, 4>> XDisplay::frameExtents(unsigned int window)
{
    if (!isConnected())
        return std::nullopt;
    const std::optional<QByteArray> value =
        windowProperty(window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    // Needs exactly four 32-bit cardinals (16 bytes). Any other length, including an absent
    // property, gives nullopt.
    if (!value || value->size() != 4 * int(sizeof(uint32_t)))
        return std::nullopt;
    std::array<unsigned int, 4> extents{};
    for (size_t i = 0; i < extents.size(); ++i)
        extents[i] = reinterpret_cast<const uint32_t *>(value->constData())[i];
    return extents;
}

QStringList XDisplay::viewableWindowTitles()
{
    QStringList titles;
    if (!isConnected())
        return titles;
    // The tree lists only the root's direct children, the top-level windows, in bottom-to-top
    // stacking order.
    auto tree =
        reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
    if (!tree)
        return titles;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const unsigned int netWmName = atom("_NET_WM_NAME");
    const unsigned int utf8 = atom("UTF8_STRING");
    for (int i = 0; i < count; ++i) {
        auto attributes = reply(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
        // Unmapped windows, and mapped ones under an unmapped ancestor, are skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        std::optional<QByteArray> title = windowProperty(children[i], netWmName, utf8);
        if (!title)
            title = windowProperty(children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        titles << QString::fromUtf8(title.value_or(QByteArray()));
    }
    return titles;
}

bool XDisplay::setRootProperty(const QByteArray &name, const QByteArray &value)
{
    if (!isConnected())
        return false;
    // The checked request makes any error come back through xcb_request_check instead of the event
    // queue. Format 8 sends value.size() bytes.
    const xcb_void_cookie_t cookie = xcb_change_property_checked(
        m_connection, XCB_PROP_MODE_REPLACE, m_root, atom(name), XCB_ATOM_STRING, 8,
        static_cast<uint32_t>(value.size()), value.constData());
    // A null error reply means the server accepted the change. An error reply is freed by Reply.
    return reply(xcb_request_check(m_connection, cookie)) == nullptr;
}

std::optional<QByteArray> XDisplay::rootProperty(const QByteArray &name)
{
    if (!isConnected())
        return std::nullopt;
    // Only STRING-typed values are read. A property of another type is not returned as its value.
    return windowProperty(m_root, atom(name), XCB_ATOM_STRING);
}

} // namespace keyhaven::test
