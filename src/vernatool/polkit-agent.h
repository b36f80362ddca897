// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

// The system's text authentication agent, running while this object lives, so that polkit can ask
// for a password on our terminal. Without pkttyagent, or when it fails, nothing runs and the call
// goes ahead: polkit then simply cannot ask. The agent prompts on the terminal itself; what it
// prints otherwise (a failed registration, say) is dropped.
class PolkitAgent {
public:
    PolkitAgent();
    ~PolkitAgent();
    PolkitAgent(const PolkitAgent&) = delete;
    PolkitAgent& operator=(const PolkitAgent&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// polkitd is on the bus or startable there.
bool polkit_on_bus(GDBusConnection* bus);

// Whether an agent can matter: polkit asks root nothing, and nobody asks without polkitd.
bool polkit_agent_useful(GDBusConnection* bus);
