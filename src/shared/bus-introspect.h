// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <string>

#include "bus-members.h"
#include "glib-ptr.h"

// Introspection XML of one interface, built from its member table.
std::string bus_interface_xml(const BusObjectImplementation& object);

// What GDBus registers for one interface, built from its member table: what bus_interface_xml() says,
// without a parser at every start.
GDBusInterfaceInfoPtr bus_interface_info(const BusObjectImplementation& object);

// A document of the interface alone, as code generators read one: a node that is no particular object.
std::string bus_introspect_document(const BusObjectImplementation& object);
