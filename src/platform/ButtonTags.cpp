/*
 * Copies each grouped button's "tag" property into its group id; buttons without a tag keep
 * whatever id the group already gave them.
 */
#include "ButtonTags.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QVariant>

namespace keyhaven::platform {

void assignButtonTags(QButtonGroup *group)
{
    const QList<QAbstractButton *> buttons = group->buttons();
    for (QAbstractButton *button : buttons) {
        const QVariant tag = button->property("tag");
        if (tag.isValid())
            group->setId(button, tag.toInt());
    }
}

} // namespace keyhaven::platform
