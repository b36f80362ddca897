#pragma once

#include <sys/types.h>

// The system's text authentication agent, running while this object lives, so that polkit can ask
// for a password on our terminal. Without pkttyagent, or when it fails, nothing runs and the call
// goes ahead: polkit then simply cannot ask.
class PolkitAgent {
public:
    PolkitAgent();
    ~PolkitAgent();
    PolkitAgent(const PolkitAgent&) = delete;
    PolkitAgent& operator=(const PolkitAgent&) = delete;

private:
    pid_t pid_ = 0;
};
