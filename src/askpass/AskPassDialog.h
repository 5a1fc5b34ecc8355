#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QPushButton;
class QTimer;

namespace keyhaven::askpass {

// What the agent asks, read from its prompt: "Allow use of key COMMENT?\nKey fingerprint FP."
// and, for a key that came through forwarded agents, the path it took on further lines.
struct KeyQuestion
{
    QString comment;
    QString fingerprint;
    QStringList details; // the lines after the fingerprint
    // The prompt in another form: shown as it stands.
    QString unparsed;
};
KeyQuestion parseKeyQuestion(const QString &prompt);

// Asks whether the agent may use a key once. "Deny" is the default (Return, Escape, closing the
// window); with no answer within the time limit it denies by itself.
class AskPassDialog : public QDialog
{
    Q_OBJECT

public:
    AskPassDialog(const KeyQuestion &question, int timeLimitSeconds, QWidget *parent = nullptr);

    QPushButton *allowButton() const { return m_allow; }
    QPushButton *denyButton() const { return m_deny; }
    int secondsLeft() const { return m_secondsLeft; }

private:
    void tick();
    void showCountdown();

    QPushButton *m_allow = nullptr;
    QPushButton *m_deny = nullptr;
    QLabel *m_countdown = nullptr;
    QTimer *m_timer = nullptr;
    int m_secondsLeft = 0;
};

// The agent's notice for a security key ("Confirm user presence for key ..."): up until the
// agent ends this program, once the key has been touched.
class PresenceNotice : public QDialog
{
    Q_OBJECT

public:
    explicit PresenceNotice(const QString &prompt, QWidget *parent = nullptr);
};

} // namespace keyhaven::askpass
