#include "tool-bus.h"

#include <cstdlib>
#include <cstring>

#include "bus-client.h"
#include "bus-error.h"
#include "locale1-bus.h"
#include "vernatool.h"

int locale1_call(const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* reply_type, int timeout_ms, const char* what, GVariantPtr& reply) {
    GVariantPtr args{parameters ? g_variant_ref_sink(parameters) : nullptr};
    GObjectPtr<GDBusConnection> bus;
    int r = bus_default_system(bus);
    if (r < 0)
        return tool_fail("Failed to connect to the system bus: %s", strerror(-r));

    GError* raw = nullptr;
    reply.reset(g_dbus_connection_call_sync(bus.get(), LOCALE1_BUS_NAME, LOCALE1_OBJECT_PATH, interface,
                                            method, args.get(), reply_type, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &raw));
    GErrorPtr error{raw};
    if (!reply)
        return tool_fail("%s: %s", what,
                         bus_error_message(error.get(), bus_error_to_errno(error.get())).c_str());
    return 0;
}
