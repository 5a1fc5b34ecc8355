/*
 * Overwrites passphrase characters and UTF-8 bytes before letting them go, and reads passphrases
 * from bytes with the same decoder the keychain store uses.
 */
#include "Passphrase.h"

#include "keychain/KeychainHandler.h"

#include <algorithm>
#include <string.h> // explicit_bzero

namespace keyhaven::keys {

void wipe(QString &text)
{
    if (!text.isEmpty() && text.isDetached())
        std::fill(text.begin(), text.end(), QChar(u'\0'));
    text = QString();
}

void wipe(QByteArray &bytes)
{
    // explicit_bzero, unlike a plain fill, is not dropped by the compiler as a dead store.
    if (!bytes.isEmpty() && bytes.isDetached())
        explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes = QByteArray();
}

Passphrase &Passphrase::operator=(Passphrase &&other) noexcept
{
    if (this != &other) {
        wipe(m_text);
        // Wipes the old characters first; the moved-from side is left empty, so its destructor has
        // nothing to wipe.
        m_text = std::exchange(other.m_text, QString());
    }
    return *this;
}

std::optional<Passphrase> Passphrase::fromUtf8(QByteArrayView bytes)
{
    // The decoder the keychain store reads passphrases with: what it accepts here, it reads back.
    std::optional<QString> text = keychain::KeychainHandler::stringFromBytes(bytes);
    if (!text)
        return std::nullopt;
    return Passphrase(std::move(*text));
}

} // namespace keyhaven::keys
