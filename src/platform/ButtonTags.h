#pragma once

class QButtonGroup;

namespace keyhaven::platform {

// Gives each button of the group the id named by its "tag" property (set in the interface
// file), so that the group's checkedId() is the tag of the selected button.
void assignButtonTags(QButtonGroup *group);

} // namespace keyhaven::platform
