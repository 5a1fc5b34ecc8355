#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace keyhaven::keys {

// Overwrites the characters of a text, or the bytes of an array, that nobody else shares any
// more, and empties it. A shared one is only emptied: writing would wipe a fresh copy.
void wipe(QString &text);
void wipe(QByteArray &bytes);

// A passphrase, held only while it is needed: its characters are overwritten when it goes, as
// are the UTF-8 bytes made of it. Move only.
class Passphrase
{
public:
    Passphrase() = default;
    // Takes the text. A copy that the caller still shares it with (a line edit's) must be let go
    // of before this one goes, or its characters are left as they are.
    explicit Passphrase(QString text) : m_text(std::move(text)) {}
    ~Passphrase() { wipe(m_text); }
    Passphrase(Passphrase &&other) noexcept : m_text(std::exchange(other.m_text, QString())) {}
    Passphrase &operator=(Passphrase &&other) noexcept;
    Passphrase(const Passphrase &) = delete;
    Passphrase &operator=(const Passphrase &) = delete;

    // The passphrase read from UTF-8 bytes; none when they are not UTF-8.
    static std::optional<Passphrase> fromUtf8(QByteArrayView bytes);

    const QString &text() const { return m_text; }
    bool isEmpty() const { return m_text.isEmpty(); }

private:
    QString m_text;
};

// The UTF-8 bytes of a passphrase, overwritten when they go.
class PassphraseBytes
{
public:
    explicit PassphraseBytes(const Passphrase &passphrase) : m_bytes(passphrase.text().toUtf8()) {}
    ~PassphraseBytes() { wipe(m_bytes); }
    PassphraseBytes(const PassphraseBytes &) = delete;
    PassphraseBytes &operator=(const PassphraseBytes &) = delete;

    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

} // namespace keyhaven::keys
