#pragma once

// The service manager, which sets up the consoles and passes the locale on to services.
#define MANAGER_BUS_NAME "org.ondrel.velkor1"
#define MANAGER_OBJECT_PATH "/org/ondrel/velkor1"
#define MANAGER_INTERFACE "org.ondrel.velkor1.Manager"
