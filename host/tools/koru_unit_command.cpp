// The simulated unit's "/sbin/update_part", "update_boot" and "umount".
#include "unit/unit_commands.h"

int main(int argc, char** argv) { return unitcmd::CommandMain(argc, argv); }
