#pragma once

#include "agent/KeyLimits.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace keyhaven::prefs {

// The sheet that sets the limits of one key: ask before each use, remove after a time, use only
// for some hosts. Save is taken only with limits that ssh-add takes.
class KeyPolicyDialog : public QDialog
{
    Q_OBJECT

public:
    // `shownPath`: the key as the list shows it; `limits`: what it has now.
    KeyPolicyDialog(const QString &shownPath, const agent::KeyLimits &limits,
                    QWidget *parent = nullptr);

    // What the controls say now.
    agent::KeyLimits limits() const;

    QCheckBox *confirmBox() const { return m_confirm; }
    QCheckBox *lifetimeBox() const { return m_lifetime; }
    QSpinBox *lifetimeField() const { return m_lifetimeSeconds; }
    QCheckBox *hostsBox() const { return m_hosts; }
    QLineEdit *hostsField() const { return m_hostList; }
    QPushButton *saveButton() const { return m_save; }
    QLabel *messageLabel() const { return m_message; }

    // The hosts of the field: separated by blanks or commas.
    static QStringList hostsIn(const QString &text);

    void accept() override;

private:
    void updateControls();

    QCheckBox *m_confirm = nullptr;
    QCheckBox *m_lifetime = nullptr;
    QSpinBox *m_lifetimeSeconds = nullptr;
    QCheckBox *m_hosts = nullptr;
    QLineEdit *m_hostList = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace keyhaven::prefs
