/*
 * Hands the session's agent variables back through the session bus when the guard cleans up. A
 * connection is made with a bounded wait, to the address named by the environment or else to the
 * runtime folder's bus socket. The systemd user manager's Environment property is then read, and
 * what was read, or how reading failed, goes with Keyhaven's and the inherited variables into
 * posix::planGiveBack. Each change in the plan is then sent as its own bounded call: the bus
 * daemon's activation environment, then the manager's sets, then its unsets. After that the
 * connection is closed and one line for the log is returned.
 */
#include "SessionRestore.h"

#include "posix/GLibOwners.h"

#include <gio/gio.h>

namespace keyhaven::guard {
namespace {

using glib::ErrorSlot;
using glib::ObjectPtr;
using glib::VariantPtr;

// As Keyhaven's own calls: the bus daemon and the manager answer within milliseconds.
constexpr int CallTimeoutMs = 500;
// The connection, authentication and the bus's Hello included.
constexpr guint ConnectTimeoutMs = 1000;

const char *const DaemonName = "org.freedesktop.DBus";
const char *const DaemonPath = "/org/freedesktop/DBus";
const char *const ManagerName = "org.freedesktop.systemd1";
const char *const ManagerPath = "/org/freedesktop/systemd1";
const char *const ManagerInterface = "org.freedesktop.systemd1.Manager";

// A connection to the session bus, given up after ConnectTimeoutMs: a bus that accepts the
// connection and never answers does not hold the guard.
// The session bus that Keyhaven reached: the one that its environment names, or else the user's
// bus in the runtime folder. Never one started for the occasion (GIO's autolaunch would).
std::string sessionBusAddress()
{
    // A variable that is set but empty counts as unset, so it falls through to the runtime folder.
    if (const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char *runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return {};
    // The runtime folder's socket is used only when something exists at that path. Without it the
    // result is empty and giveBackSession does nothing.
    const std::string socket = std::string(runtime) + "/bus";
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
        return {};
    // The path is escaped because D-Bus addresses reserve some characters that a folder name may
    // contain.
    glib::CharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

ObjectPtr<GDBusConnection> connectToSessionBus()
{
    const std::string address = sessionBusAddress();
    if (address.empty())
        return nullptr;
    // The connect callback and the timeout are attached to this private context, pushed as the
    // thread default, so only the loop below dispatches them. No other main loop of the process
    // runs them.
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    struct Outcome
    {
        GDBusConnection *connection = nullptr;
        bool done = false;
    } outcome;
    // Both flags make GIO authenticate as a client and say Hello to the bus before it completes.
    // The callback passes no GError, so a failure leaves the connection null, and done is set
    // either way.
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(),
        [](GObject *, GAsyncResult *result, gpointer data) {
            auto *outcome = static_cast<Outcome *>(data);
            outcome->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            outcome->done = true;
        },
        &outcome);
    // With no answer, the timeout cancels the pending connect after ConnectTimeoutMs. The callback
    // then finishes with a null connection, done turns true and the loop ends. For example, a bus
    // that accepts but stays silent costs about 1000 ms and yields nullptr.
    GSource *timeout = g_timeout_source_new(ConnectTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer data) {
            g_cancellable_cancel(static_cast<GCancellable *>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable.get(), nullptr);
    g_source_attach(timeout, context);
    while (!outcome.done)
        g_main_context_iteration(context, TRUE);
    // The source is destroyed before `cancellable` leaves scope, so its callback cannot run later
    // with that pointer.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return ObjectPtr<GDBusConnection>(outcome.connection);
}

VariantPtr call(GDBusConnection *bus, const char *name, const char *path, const char *interface,
                const char *method, GVariant *parameters, ErrorSlot &error)
{
    // With NO_AUTO_START, a name without an owner fails at once instead of starting a service.
    // CallTimeoutMs bounds each call to 500 ms.
    return VariantPtr(g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  CallTimeoutMs, nullptr, error.out()));
}

bool isNoOwner(GError *error)
{
    // A missing owner may show up as GDBus's mapped error code or only as the remote error name,
    // so both are checked.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return true;
    glib::CharPtr remote(g_dbus_error_get_remote_error(error));
    return remote && (g_str_equal(remote.get(), "org.freedesktop.DBus.Error.ServiceUnknown") ||
                      g_str_equal(remote.get(), "org.freedesktop.DBus.Error.NameHasNoOwner"));
}

GVariant *stringArray(const std::vector<std::string> &strings)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string &string : strings)
        g_variant_builder_add(&builder, "s", string.c_str());
    // The builder's result is a floating reference, which the "@as" in g_variant_new takes over.
    return g_variant_builder_end(&builder);
}

} // namespace

std::string giveBackSession(const posix::AgentVariables &ours,
                            const posix::AgentVariables &inherited, bool managerTookOurs)
{
    // When there is no bus, the result is empty and no line is logged for the session.
    const ObjectPtr<GDBusConnection> bus = connectToSessionBus();
    if (!bus)
        return {};

    posix::GiveBackFacts facts;
    facts.ours = ours;
    facts.previous = posix::previousAgent(inherited, ours);
    facts.managerTookOurs = managerTookOurs;
    {
        ErrorSlot error;
        const VariantPtr reply =
            call(bus.get(), ManagerName, ManagerPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", ManagerInterface, "Environment"), error);
        // The reply has the form "(v)". The value is kept only when it is a string array; any
        // other type leaves managerEnvironment empty, though the read still counts as Read.
        if (reply) {
            facts.managerRead = posix::ManagerRead::Read;
            GVariant *boxed = nullptr;
            g_variant_get(reply.get(), "(v)", &boxed);
            const VariantPtr environment(boxed);
            if (g_variant_is_of_type(environment.get(), G_VARIANT_TYPE("as"))) {
                gsize count = 0;
                const gchar **entries = g_variant_get_strv(environment.get(), &count);
                for (gsize i = 0; i < count; ++i)
                    facts.managerEnvironment.emplace_back(entries[i]);
                g_free(entries);
            }
        } else {
            // The planner distinguishes a manager that is not running (NoManager) from one that
            // would not answer (Failed).
            facts.managerRead = isNoOwner(error.take().get()) ? posix::ManagerRead::NoManager
                                                              : posix::ManagerRead::Failed;
        }
    }

    const posix::GiveBack plan = posix::planGiveBack(facts);
    bool sent = false;
    if (plan.daemon) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        for (const auto &[name, value] : *plan.daemon)
            g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
        ErrorSlot error;
        // `sent` becomes true when any of the three calls gets a reply. A failed call is neither
        // retried nor reported.
        sent |= static_cast<bool>(call(bus.get(), DaemonName, DaemonPath, DaemonName,
                                       "UpdateActivationEnvironment",
                                       g_variant_new("(a{ss})", &builder), error));
    }
    if (!plan.managerSet.empty()) {
        ErrorSlot error;
        sent |= static_cast<bool>(
            call(bus.get(), ManagerName, ManagerPath, ManagerInterface, "SetEnvironment",
                 g_variant_new("(@as)", stringArray(plan.managerSet)), error));
    }
    if (!plan.managerUnset.empty()) {
        ErrorSlot error;
        sent |= static_cast<bool>(
            call(bus.get(), ManagerName, ManagerPath, ManagerInterface, "UnsetEnvironment",
                 g_variant_new("(@as)", stringArray(plan.managerUnset)), error));
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!sent)
        return {};
    // The log line names the socket from the previous agent's auth-socket entry, or says the agent
    // was withdrawn when there was none to give back.
    return facts.previous.empty() ? "withdrew its agent from the session"
                                  : "gave the session back the agent at " +
                                        facts.previous.at(posix::AuthSocketVariable);
}

} // namespace keyhaven::guard
