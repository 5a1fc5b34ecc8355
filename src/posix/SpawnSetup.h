#pragma once

#include <spawn.h>

namespace keyhaven::posix {

// What posix_spawn is given for a child of ours: a session of its own (no signal of our
// terminal or process group reaches it), every signal at its default and none blocked, whatever
// this process has set; file actions are added by the caller. Both parts are released with the
// object.
class SpawnSetup
{
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    posix_spawn_file_actions_t *actions() { return &m_actions; }
    const posix_spawnattr_t *attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

} // namespace keyhaven::posix
