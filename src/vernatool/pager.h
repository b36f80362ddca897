#pragma once

#include <string>

// Writes text to stdout, through $PAGER (else "less -FRX") when use_pager is set and stdout is a
// terminal. Returns 0, or a negative errno when the text could not be written.
int pager_show(const std::string& text, bool use_pager);
