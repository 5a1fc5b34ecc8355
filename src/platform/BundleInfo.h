#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace keyhaven::platform {

inline const QString BundleVersionKey = QStringLiteral("CFBundleVersion");
inline const QString BundleShortVersionKey = QStringLiteral("CFBundleShortVersionString");
inline const QString BundleCopyrightKey = QStringLiteral("NSHumanReadableCopyright");

// The bundle's information values. The application's come from the build; tests make their own.
class BundleInfo
{
public:
    BundleInfo() = default;
    explicit BundleInfo(QMap<QString, QString> values) : m_values(std::move(values)) {}

    static BundleInfo fromBuild();

    std::optional<QString> value(const QString &key) const;

private:
    QMap<QString, QString> m_values;
};

} // namespace keyhaven::platform
