#include "BundleInfo.h"

#include "BuildInfo.h"

namespace keyhaven::platform {

BundleInfo BundleInfo::fromBuild()
{
    return BundleInfo({
        {BundleShortVersionKey, QStringLiteral(KEYHAVEN_SHORT_VERSION)},
        {BundleVersionKey, QStringLiteral(KEYHAVEN_BUILD_NUMBER)},
        {BundleCopyrightKey, QString::fromUtf8(KEYHAVEN_COPYRIGHT)},
    });
}

std::optional<QString> BundleInfo::value(const QString &key) const
{
    const auto it = m_values.find(key);
    // A missing key gives none, which is not the same as an empty text.
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

} // namespace keyhaven::platform
