/*
 * Builds a dialog from one key's current limits: a confirm box, a lifetime box with its seconds
 * field, and a hosts box with its text field. Each box enables its field, and limits() reads back
 * only what is checked. accept() checks the host list first: Save closes the dialog only when
 * every host passes agent::isValidDestination, and otherwise it shows the problem and keeps the
 * dialog open. hostsIn is the single parser of the field, used both by the check and by limits().
 */
#include "KeyPolicyDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

namespace keyhaven::prefs {

namespace {

// An hour: what a lifetime starts at when it is first switched on.
constexpr int DefaultLifetime = 3600;

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so a path holding markup characters is shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

KeyPolicyDialog::KeyPolicyDialog(const QString &shownPath, const agent::KeyLimits &limits,
                                 QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("keyPolicyDialog"));
    setWindowTitle(tr("Key Policy"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(
        tr("Limits of \u201c%1\u201d, each time Keyhaven loads it into the agent:").arg(shownPath),
        this));

    auto *grid = new QGridLayout;
    m_confirm = new QCheckBox(tr("&Ask before each use"), this);
    m_confirm->setToolTip(tr("The agent shows a question before each use of the key; it is "
                             "denied unless you allow it."));
    m_confirm->setObjectName(QStringLiteral("keyPolicyConfirmBox"));
    // The confirm box has no field, so it spans both columns of the grid.
    grid->addWidget(m_confirm, 0, 0, 1, 2);

    m_lifetime = new QCheckBox(tr("&Remove from the agent after"), this);
    m_lifetime->setObjectName(QStringLiteral("keyPolicyLifetimeBox"));
    m_lifetimeSeconds = new QSpinBox(this);
    m_lifetimeSeconds->setObjectName(QStringLiteral("keyPolicyLifetimeField"));
    // The field never offers 0 or anything longer than the agent's limit.
    m_lifetimeSeconds->setRange(1, static_cast<int>(agent::LongestKeyLifetime));
    m_lifetimeSeconds->setSuffix(tr(" seconds"));
    // With no lifetime the field still starts at an hour, ready for when the box is checked; the
    // box itself stays unchecked below.
    m_lifetimeSeconds->setValue(static_cast<int>(limits.lifetimeSeconds.value_or(DefaultLifetime)));
    grid->addWidget(m_lifetime, 1, 0);
    grid->addWidget(m_lifetimeSeconds, 1, 1);

    m_hosts = new QCheckBox(tr("&Use only for these hosts:"), this);
    m_hosts->setObjectName(QStringLiteral("keyPolicyHostsBox"));
    // Joined with spaces, which hostsIn splits on again, so an unchanged field gives back the same
    // list.
    m_hostList = new QLineEdit(limits.destinations.join(QLatin1Char(' ')), this);
    m_hostList->setObjectName(QStringLiteral("keyPolicyHostsField"));
    m_hostList->setPlaceholderText(tr("host.example.org user@other.example.org"));
    // A long list opens showing its first hosts rather than its end.
    m_hostList->setCursorPosition(0);
    // Room for a few host names.
    m_hostList->setMinimumWidth(m_hostList->fontMetrics().averageCharWidth() * 40);
    grid->addWidget(m_hosts, 2, 0);
    grid->addWidget(m_hostList, 2, 1);
    layout->addLayout(grid);
    layout->addWidget(plainLabel(
        tr("The key then signs only on the way to these hosts, each known by its key in "
           "known_hosts, also through a forwarded agent, where each hop must be listed as "
           "from>to."),
        this));

    m_message = plainLabel(QString(), this);
    m_message->hide();
    layout->addWidget(m_message);

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("&Cancel"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("keyPolicyCancelButton"));
    m_save = buttons->addButton(tr("&Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("keyPolicySaveButton"));
    m_save->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &KeyPolicyDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The boxes are set before their toggled signals are connected, so these calls trigger
    // nothing; the explicit updateControls below sets the fields' enabled state instead.
    m_confirm->setChecked(limits.confirm);
    m_lifetime->setChecked(limits.lifetimeSeconds.has_value());
    m_hosts->setChecked(!limits.destinations.isEmpty());
    for (QCheckBox *box : {m_lifetime, m_hosts})
        connect(box, &QCheckBox::toggled, this, [this] { updateControls(); });
    updateControls();
}

void KeyPolicyDialog::updateControls()
{
    m_lifetimeSeconds->setEnabled(m_lifetime->isChecked());
    m_hostList->setEnabled(m_hosts->isChecked());
}

QStringList KeyPolicyDialog::hostsIn(const QString &text)
{
    // One run of blanks and commas is one separator; with SkipEmptyParts, leading and trailing
    // ones give no empty host.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QStringList hosts;
    // Duplicates are dropped and the first order is kept: "a, b  a" gives ["a", "b"].
    for (const QString &host : text.split(separators, Qt::SkipEmptyParts)) {
        if (!hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

agent::KeyLimits KeyPolicyDialog::limits() const
{
    agent::KeyLimits limits;
    limits.confirm = m_confirm->isChecked();
    // An unchecked box leaves the lifetime unset, whatever the field holds.
    if (m_lifetime->isChecked())
        limits.lifetimeSeconds = m_lifetimeSeconds->value();
    // Likewise, an unchecked hosts box gives no destinations, even when the field has text.
    if (m_hosts->isChecked())
        limits.destinations = hostsIn(m_hostList->text());
    return limits;
}

void KeyPolicyDialog::accept()
{
    // The host check applies only while the box is checked: an unchecked box saves at once.
    if (m_hosts->isChecked()) {
        const QStringList hosts = hostsIn(m_hostList->text());
        QString problem;
        if (hosts.isEmpty())
            problem = tr("Name at least one host, or let the key be used for any.");
        for (const QString &host : hosts) {
            // Only the first invalid host is reported; once a problem is set, later hosts are not
            // checked.
            if (problem.isEmpty() && !agent::isValidDestination(host))
                problem = tr("\u201c%1\u201d cannot be a host.").arg(host);
        }
        // The dialog stays open, and the message stays visible, with focus in the field to fix it.
        if (!problem.isEmpty()) {
            m_message->setText(problem);
            m_message->show();
            m_hostList->setFocus();
            return;
        }
    }
    QDialog::accept();
}

} // namespace keyhaven::prefs
