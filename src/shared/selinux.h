#pragma once

// Security labels. This build has no SELinux support, so these succeed without doing anything and
// files keep the label their directory gives them.
int mac_selinux_init();
void mac_selinux_finish();
