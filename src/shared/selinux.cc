#include "selinux.h"

int mac_selinux_init() {
    return 0;
}

void mac_selinux_finish() {}
