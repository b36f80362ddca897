#pragma once

#include <string>

// Writes text to stdout, through $PAGER (else "less -FRX") when use_pager is set and stdout is a
// terminal; a pager that cannot run or fails leaves the text to stdout. Run for root through sudo or
// pkexec (or setuid), only less in its secure mode is used, unless VERNATOOL_PAGER_SECURE says
// otherwise. Returns 0, or a negative errno when the text could not be written.
int pager_show(const std::string& text, bool use_pager);
