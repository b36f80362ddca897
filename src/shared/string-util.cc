#include "string-util.h"

// A quote would end the value early and a backslash starts an escape for some readers; a control
// character can end the line and start a line of configuration of its own.
bool string_is_safe(std::string_view s) {
    for (unsigned char ch : s)
        if (ch < ' ' || ch == 0x7f || ch == '"' || ch == '\\')
            return false;
    return true;
}
