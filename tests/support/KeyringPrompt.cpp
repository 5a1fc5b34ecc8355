/*
 * Locks the session keyring's default collection through plain D-Bus calls. It also holds the
 * system prompter's bus name with an object that takes each prompt request and leaves it
 * unanswered until told to refuse it. The object lives on a thread of its own: Worker moves it
 * there, registers it on a private connection and later unregisters it, and each of those steps
 * blocks the caller until it is done. HangingPrompter reaches the object through atomics and a
 * mutex, or, for setRefusing, by a blocking queued call. Delayed replies wait in a map keyed by
 * arrival id and are answered with AccessDenied when refused.
 */
#include "KeyringPrompt.h"

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <atomic>

using namespace Qt::StringLiterals;

namespace keyhaven::test {

namespace {

const QString SecretsName = u"org.freedesktop.secrets"_s;
const QString PrompterName = u"org.gnome.keyring.SystemPrompter"_s;
const QString PrompterPath = u"/org/gnome/keyring/Prompter"_s;
const QString ConnectionName = u"keyhaven-test-prompter"_s;

} // namespace

bool lockDefaultCollection()
{
    // Plain method calls: a QDBusInterface would introspect each object first.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Sends one method call to the secrets service and blocks for the answer, returning the raw
    // message, which may be an error reply.
    const auto call = [&bus](const QString &path, const QString &interface, const QString &method,
                             const QVariantList &arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(SecretsName, path, interface, method);
        message.setArguments(arguments);
        return bus.call(message);
    };
    const QString servicePath = u"/org/freedesktop/secrets"_s;
    const QString serviceInterface = u"org.freedesktop.Secret.Service"_s;

    const QDBusReply<QDBusObjectPath> collection =
        call(servicePath, serviceInterface, u"ReadAlias"_s, {u"default"_s});
    // ReadAlias answers "/" when there is no default collection, and then there is nothing to
    // lock.
    if (!collection.isValid() || collection.value().path() == u"/"_s)
        return false;
    const QDBusMessage locked =
        call(servicePath, serviceInterface, u"Lock"_s,
             {QVariant::fromValue(QList<QDBusObjectPath>{collection.value()})});
    // A Lock reply carries the paths it locked and a prompt path; any other shape counts as
    // failure.
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().size() != 2)
        return false;
    // KeePassXC locks through a prompt, which shows nothing for a lock.
    if (const auto prompt = qdbus_cast<QDBusObjectPath>(locked.arguments().at(1));
        prompt.path() != u"/"_s &&
        call(prompt.path(), u"org.freedesktop.Secret.Prompt"_s, u"Prompt"_s, {QString()}).type() !=
            QDBusMessage::ReplyMessage)
        return false;
    // The lock may only take effect once the prompt has run, so the collection's Locked property
    // is polled until it reads true or waitUntil gives up.
    return waitUntil([&] {
        const QDBusReply<QDBusVariant> isLocked =
            call(collection.value().path(), u"org.freedesktop.DBus.Properties"_s, u"Get"_s,
                 {u"org.freedesktop.Secret.Collection"_s, u"Locked"_s});
        return isLocked.isValid() && isLocked.value().variant().toBool();
    });
}

// The prompter's object on the bus; it lives on the prompter's thread.
class PrompterObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.keyring.internal.Prompter")

public:
    // Counts every BeginPrompting call, refused ones included; it is atomic because the test's
    // thread reads it.
    std::atomic<int> begun{0};
    // Written on the prompter's thread and read by isRegistered from the test's thread.
    std::atomic<bool> registered{false};

    void setOnPrompt(std::function<void()> onPrompt)
    {
        const QMutexLocker lock(&m_mutex);
        m_onPrompt = std::move(onPrompt);
    }
    // Stored atomically from the caller's thread; it is read when a prompt begins, so a change
    // affects only later prompts.
    void setRefuseAfter(int milliseconds) { m_refuseAfter = milliseconds; }

public Q_SLOTS:
    // gnome-keyring-daemon's request to show a prompt, whose answers would go to `callback`.
    Q_SCRIPTABLE void BeginPrompting(const QDBusObjectPath &callback, const QDBusMessage &message)
    {
        Q_UNUSED(callback);
        // The delayed reply leaves the daemon waiting; the message is kept, and is answered only
        // by a refusal.
        message.setDelayedReply(true);
        ++begun;
        std::function<void()> onPrompt;
        {
            const QMutexLocker lock(&m_mutex);
            // The callback is copied under the mutex and called after the lock is released, so the
            // callback may itself call setOnPrompt without deadlocking.
            onPrompt = m_onPrompt;
        }
        if (m_refusing) {
            refuse(message);
            return;
        }
        // Ids start at 1 and only grow, so the map's key order is the order of arrival.
        const quint64 id = ++m_lastId;
        m_waiting.insert(id, message);
        if (onPrompt)
            onPrompt();
        if (const int after = m_refuseAfter; after > 0) {
            // The timer runs on the object's thread; if the prompt was already refused and taken
            // out of m_waiting, contains fails and no second reply goes out. For example, with 500
            // ms, prompt 3 is refused 500 ms after it began unless setRefusing(true) came first.
            QTimer::singleShot(after, this, [this, id] {
                if (m_waiting.contains(id))
                    refuse(m_waiting.take(id));
            });
        }
    }

    // Ends a prompt without any reply, and keeps nothing about the callback.
    Q_SCRIPTABLE void StopPrompting(const QDBusObjectPath &callback) { Q_UNUSED(callback); }

    void connectToBus()
    {
        // registered is true only when all three steps succeed, and the && chain stops at the
        // first one that fails. refuse and leaveBus look this connection up again by
        // ConnectionName.
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, ConnectionName);
        registered =
            bus.isConnected() &&
            bus.registerObject(PrompterPath, this, QDBusConnection::ExportScriptableSlots) &&
            bus.registerService(PrompterName);
    }

    void setRefusing(bool refusing)
    {
        m_refusing = refusing;
        if (refusing)
            refuseWaiting();
    }

    void leaveBus()
    {
        // Waiting prompts are refused first, while the connection still exists to carry the
        // replies.
        refuseWaiting();
        QDBusConnection bus(ConnectionName);
        bus.unregisterService(PrompterName);
        bus.unregisterObject(PrompterPath);
        QDBusConnection::disconnectFromBus(ConnectionName);
        registered = false;
    }

private:
    void refuse(const QDBusMessage &message)
    {
        QDBusConnection(ConnectionName)
            .send(message.createErrorReply(QDBusError::AccessDenied, u"Prompt dismissed"_s));
    }
    void refuseWaiting()
    {
        // std::exchange empties m_waiting before any reply is sent, so each message is refused
        // exactly once.
        for (const QDBusMessage &message : std::exchange(m_waiting, {}))
            refuse(message);
    }

    QMutex m_mutex;
    std::function<void()> m_onPrompt;
    std::atomic<int> m_refuseAfter{0};
    bool m_refusing = false;
    quint64 m_lastId = 0;
    QMap<quint64, QDBusMessage> m_waiting; // prompts not answered, by their order of arrival
};

class HangingPrompter::Worker
{
public:
    Worker()
    {
        // The object is moved before the thread starts, so its slots and timers run on m_thread
        // from the start.
        m_object.moveToThread(&m_thread);
        m_thread.start();
        // The blocking call returns only after connectToBus has run, so isRegistered is already
        // settled when the constructor returns.
        QMetaObject::invokeMethod(
            &m_object, [this] { m_object.connectToBus(); }, Qt::BlockingQueuedConnection);
    }
    ~Worker()
    {
        // leaveBus runs on the object's thread while its event loop still runs; only then is the
        // thread quit and joined.
        QMetaObject::invokeMethod(
            &m_object, [this] { m_object.leaveBus(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    QThread m_thread;
    PrompterObject m_object;
};

HangingPrompter::HangingPrompter() : m_worker(std::make_unique<Worker>()) {}

HangingPrompter::~HangingPrompter() = default;

bool HangingPrompter::isRegistered() const
{
    return m_worker->m_object.registered;
}

int HangingPrompter::promptsBegun() const
{
    return m_worker->m_object.begun;
}

void HangingPrompter::setOnPrompt(std::function<void()> onPrompt)
{
    m_worker->m_object.setOnPrompt(std::move(onPrompt));
}

void HangingPrompter::setRefusing(bool refusing)
{
    PrompterObject *object = &m_worker->m_object;
    // Goes through the object's thread because m_refusing and m_waiting are touched only there;
    // once this returns, the prompts that were waiting have been refused.
    QMetaObject::invokeMethod(
        object, [object, refusing] { object->setRefusing(refusing); },
        Qt::BlockingQueuedConnection);
}

void HangingPrompter::setRefuseAfter(int milliseconds)
{
    m_worker->m_object.setRefuseAfter(milliseconds);
}

} // namespace keyhaven::test

#include "KeyringPrompt.moc"
