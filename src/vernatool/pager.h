// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>

// Writes text to stdout, through $PAGER (else "less -FRX") when use_pager is set and stdout is a
// terminal; a pager that cannot run, or exits without taking any of the text, leaves it to stdout.
// Run for root through sudo, pkexec or doas (or set-user-ID), only /usr/bin/less in its secure mode
// is used, unless VERNATOOL_PAGER_SECURE says otherwise. Returns 0, or a negative errno when the text
// could not be written.
int pager_show(const std::string& text, bool use_pager);
