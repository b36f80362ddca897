#pragma once

#include <gio/gio.h>

#include "glib-ptr.h"

// One call to the daemon's object on the system bus, whose reply GDBus checks against reply_type.
// On failure prints "<what>: <the daemon's message>" and returns EXIT_FAILURE; parameters may be
// floating and are consumed either way.
int locale1_call(const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* reply_type, int timeout_ms, const char* what, GVariantPtr& reply);
