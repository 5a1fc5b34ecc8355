#pragma once

#include <QString>
#include <QStringList>

namespace keyhaven::platform {

// The text as the user reads it: the mnemonic marker "&" taken out, and "&&" read as "&".
QString withoutMnemonic(const QString &text);

// The character that a text's mnemonic marker underlines (lower case), or a null character when
// it has none.
QChar mnemonicOf(const QString &text);

// The texts of controls that share a window, each with a mnemonic: a text that has one keeps
// it; each other one gets the first of its letters or digits that no text before it (or with a
// mnemonic of its own) uses, if any is left. A literal "&" becomes "&&".
QStringList withMnemonics(const QStringList &texts);

} // namespace keyhaven::platform
