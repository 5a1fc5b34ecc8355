/*
 * Reads and assigns "&" mnemonic markers in control texts. withMnemonics first collects the
 * mnemonics that the texts already carry, then gives letters out in list order, so an earlier text
 * never takes a later text's own mnemonic.
 */
#include "Mnemonics.h"

#include <QSet>

namespace keyhaven::platform {

QString withoutMnemonic(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            // A lone "&" is dropped and "&&" keeps one "&": "Save && &Quit" becomes "Save & Quit".
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&'))
                shown += text.at(++i);
            continue;
        }
        shown += text.at(i);
    }
    return shown;
}

QChar mnemonicOf(const QString &text)
{
    // The loop stops one short of the end, so a trailing "&" marks nothing.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1) == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text.at(i + 1).toLower();
    }
    return {};
}

QStringList withMnemonics(const QStringList &texts)
{
    QSet<QChar> used;
    for (const QString &text : texts) {
        if (const QChar own = mnemonicOf(text); !own.isNull())
            used.insert(own);
    }
    QStringList marked;
    for (const QString &text : texts) {
        if (!mnemonicOf(text).isNull()) {
            marked << text;
            continue;
        }
        QString escaped = text;
        // Escaping comes before the search, and "&" is neither letter nor digit, so a marker is
        // only ever inserted before a letter or digit. Traced: "A&B" with "a" used becomes "A&&B",
        // then "A&&&B", which reads as "A&" with B underlined.
        escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
        qsizetype at = -1;
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            const QChar c = escaped.at(i);
            // Compared in lower case, so "S" and "s" count as the same mnemonic.
            if (c.isLetterOrNumber() && !used.contains(c.toLower())) {
                at = i;
                used.insert(c.toLower());
                break;
            }
        }
        if (at >= 0)
            escaped.insert(at, QLatin1Char('&'));
        marked << escaped;
    }
    return marked;
}

} // namespace keyhaven::platform
