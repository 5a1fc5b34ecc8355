/*
 * Builds what posix_spawn needs for a child: empty file actions, plus attributes that give it its
 * own session, an empty signal mask and every signal reset to its default. They are destroyed in
 * the reverse order of creation.
 */
#include "SpawnSetup.h"

#include <csignal>

namespace keyhaven::posix {

SpawnSetup::SpawnSetup()
{
    posix_spawn_file_actions_init(&m_actions);
    posix_spawnattr_init(&m_attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    posix_spawnattr_setsigdefault(&m_attributes, &all);
    posix_spawnattr_setflags(&m_attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSetup::~SpawnSetup()
{
    posix_spawnattr_destroy(&m_attributes);
    posix_spawn_file_actions_destroy(&m_actions);
}

} // namespace keyhaven::posix
