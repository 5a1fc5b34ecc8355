/*
 * Reads the agent's confirmation prompt into a KeyQuestion and shows it in a dialog that counts
 * down and denies on its own. Every outside text goes through plainLabel, so it is never read as
 * markup. The dialog's timer lowers the seconds left once a second, and the last tick rejects the
 * dialog. PresenceNotice only shows the security key's prompt with a fixed line, and has no
 * buttons or timer.
 */
#include "AskPassDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace keyhaven::askpass {

KeyQuestion parseKeyQuestion(const QString &prompt)
{
    // \A and \z make the pattern match only the whole prompt. DotMatchesEverythingOption lets the
    // comment and the trailing group span line feeds.
    static const QRegularExpression question(
        QStringLiteral("\\AAllow use of key (.*)\\?\\nKey fingerprint (\\S+)\\.(?:\\n(.*))?\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = question.match(prompt);
    KeyQuestion parsed;
    // A prompt in any other form keeps only its text in unparsed, and the other fields stay empty.
    if (!match.hasMatch()) {
        parsed.unparsed = prompt;
        return parsed;
    }
    parsed.comment = match.captured(1);
    parsed.fingerprint = match.captured(2);
    // For example, a remainder of "via a\nvia b\n" is trimmed and splits into exactly two details.
    // A remainder of blanks only gives no details.
    const QString rest = match.captured(3).trimmed();
    if (!rest.isEmpty())
        parsed.details = rest.split(QLatin1Char('\n'));
    return parsed;
}

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Comments and host names come from outside: shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

AskPassDialog::AskPassDialog(const KeyQuestion &question, int timeLimitSeconds, QWidget *parent)
    : QDialog(parent), m_secondsLeft(std::max(1, timeLimitSeconds))
{
    setWindowTitle(tr("Confirm Use of SSH Key"));
    auto *layout = new QVBoxLayout(this);
    // The parsed layout is chosen whenever unparsed is empty, which includes an empty prompt that
    // did not match.
    if (question.unparsed.isEmpty()) {
        layout->addWidget(plainLabel(
            tr("A program asks the SSH agent to use the key \u201c%1\u201d.").arg(question.comment),
            this));
        QLabel *fingerprint = plainLabel(tr("Fingerprint: %1").arg(question.fingerprint), this);
        // One line: a fingerprint is compared at a glance.
        fingerprint->setWordWrap(false);
        layout->addWidget(fingerprint);
        for (const QString &detail : question.details)
            layout->addWidget(plainLabel(detail, this));
    } else {
        layout->addWidget(plainLabel(question.unparsed, this));
    }
    m_countdown = plainLabel(QString(), this);
    layout->addWidget(m_countdown);

    auto *buttons = new QDialogButtonBox(this);
    m_allow = buttons->addButton(tr("&Allow"), QDialogButtonBox::AcceptRole);
    m_deny = buttons->addButton(tr("&Deny"), QDialogButtonBox::RejectRole);
    // Allow is never made the default by focus, so Return keeps going to Deny.
    m_allow->setAutoDefault(false);
    m_deny->setDefault(true);
    m_deny->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &AskPassDialog::tick);
    m_timer->start();
    showCountdown();
    setWindowFlag(Qt::WindowStaysOnTopHint);
}

void AskPassDialog::tick()
{
    // With a limit of 3, the label shows 3, then 2 and then 1, and the third tick rejects.
    if (--m_secondsLeft <= 0) {
        reject();
        return;
    }
    showCountdown();
}

void AskPassDialog::showCountdown()
{
    m_countdown->setText(m_secondsLeft == 1
                             ? tr("Denied in 1 second unless you allow it.")
                             : tr("Denied in %1 seconds unless you allow it.").arg(m_secondsLeft));
}

PresenceNotice::PresenceNotice(const QString &prompt, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("Touch Your Security Key"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(prompt, this));
    layout->addWidget(plainLabel(tr("Touch the key to let the SSH agent use it."), this));
    setWindowFlag(Qt::WindowStaysOnTopHint);
}

} // namespace keyhaven::askpass
