#pragma once
// Fixes to the stored configuration after an upgrade from shared memory.

#include "upgrader/upgrader.h"

inline constexpr char PROGRAMABLE_KEY_CONF[] = "/config/Phone/Key/ProgramableKey.conf";

// On a legacy-model installed version with third number 3 or less, marks every LINEKEY8 line of the
// programmable-key configuration as unused (sed through the shell). table may be null.
void config_deleteLineKey8(const RomCheckInfo *table);
