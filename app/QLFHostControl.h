// Control requests: the switches of a second instance and the requests of the
// control pipe, carried out with an answer for the asker; and the state of
// the instance in words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/QLFHostAccounts.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostNetwork.h"
#include "app/QLFHostSessions.h"
#include "service/QLFIPCServer.h"

class TQLFHostControl {
public:
    TQLFHostControl(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostAccounts& accounts,
                    TQLFHostSessions& sessions, TQLFHostNetwork& network);
    ~TQLFHostControl();

    // Listens on the control pipe in the runtime folder.
    void StartPipe();
    // The program is closing: requests still arriving are refused.
    void BeginShutdown();
    // Carries out a control command; false when it could not be done. *answer: what the asker is told.
    bool OnAppMessage(uint32_t code, std::string* answer = nullptr);
    // "online, open", with a pending shutdown after it.
    std::string StateLine() const;
    // The answer to -status: state, listeners, sessions, uptime, bytes moved.
    std::string StatusReport() const;
    // The settings file read again and applied; *said: what changed.
    bool ReloadSettings(std::string* said);

private:
    std::string ListeningText() const;

    TQLFHostCore& C;
    TQLFHostLifecycle& FLife;
    TQLFHostAccounts& FAccounts;
    TQLFHostSessions& FSessions;
    TQLFHostNetwork& FNetwork;
    std::unique_ptr<TQLFIPCServer> FPipe;
};
