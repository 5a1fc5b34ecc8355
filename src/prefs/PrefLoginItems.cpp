#include "PrefController.h"

namespace keyhaven::prefs {

qint32 PrefController::loginItemIndex()
{
    return NotFoundIndex;
}

void PrefController::addToLoginItems() {}

bool PrefController::removeFromLoginItems()
{
    return false;
}

} // namespace keyhaven::prefs
