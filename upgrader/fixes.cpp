#include "upgrader/fixes.h"

#include "libipc/log.h"
#include "upgrader/shell.h"
#include "upgrader_settings.h"

#include <cstdio>
#include <cstring>

static constexpr int LINEKEY8_LAST_THIRD = 3; // installed versions up to x.y.3 carry the old key layout
static constexpr char DELETE_LINEKEY8_COMMAND[] =
    "sed -i \"/LINEKEY8/ c\\ [ LINEKEY8_NOUSED ]\" /config/Phone/Key/ProgramableKey.conf ";

void config_deleteLineKey8(const RomCheckInfo *table)
{
    log_info("config_deleteLineKey8");
    int index = -1;
    if (!table || rom_check_info_find(table, "RomVersion", &index) < 0) {
        log_info("RomVersion env isnot exist!\n");
        return;
    }
    char version[ROM_CHECK_VALUE_LEN + 1];
    const RomCheckEntry &entry = table->entries[index];
    memcpy(version, entry.value, sizeof entry.value);
    version[sizeof entry.value] = '\0'; // a full value carries no terminator of its own
    int model = 0, platform = 0, third = 0, fourth = 0;
    int read = sscanf(version, "%d.%d.%d.%d", &model, &platform, &third, &fourth);
    (void)read; // numbers that do not read stay 0
    if (model != MODEL_LEGACY || third > LINEKEY8_LAST_THIRD) return;
    log_info("config_deleteLineKey8 excute");
    int rc = system_ex(DELETE_LINEKEY8_COMMAND, 3, 1);
    (void)rc; // system_ex logs its own retries; the upgrade goes on either way
}
