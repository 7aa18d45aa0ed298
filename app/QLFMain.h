// The main object of the program: owns what the host's parts share and the
// parts themselves, wires the engine's hooks to them and takes the control
// messages. A console reaches the parts through it; in a terminal or under
// systemd the program runs on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/QLFGlobals.h"
#include "app/QLFHostAccounts.h"
#include "app/QLFHostConsole.h"
#include "app/QLFHostConsoleSettings.h"
#include "app/QLFHostControl.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostEventActions.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostNetwork.h"
#include "app/QLFHostListings.h"
#include "app/QLFHostPaths.h"
#include "app/QLFHostScheduler.h"
#include "app/QLFHostSessions.h"
#include "app/QLFHostSite.h"
#include "app/QLFHostTransfers.h"
#include "platform/event_loop.h"

class TFQLFMain : public platform::Endpoint {
public:
    static constexpr const char* kFtpVersion = "Quillfort FTP Server 2014";

    TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm);
    ~TFQLFMain() override;

    // --- start-up and the end, as the program's main function drives them
    bool QFEngine_LoadAccounts(std::string* summary = nullptr) { return FAccounts->Load(summary); }
    void QFEngine_StartYourEngines() { FLifecycle->StartYourEngines(); }
    // The web console; *firstPassword: the first administrator's, when this start made it.
    void StartConsole(std::string* firstPassword) { FConsole->Start(firstPassword); }
    void ApplyPortParam(const std::string& text) { FLifecycle->ApplyPortParam(text); }
    void QFEngine_SessionEnd(const char* signalName) { FLifecycle->SessionEnd(signalName); }
    bool Closed() const { return FLifecycle->Closed(); }

    // The private control message, posted to this object.
    void PostControl(uint32_t code) { Post(QLFGlobals.QLFControlMessageId, code, 0); }
    void HandleMessage(const platform::Message& msg) override;

    // --- the parts
    TQLFHostCore& Core() { return *FCore; }
    TQLFHostAccounts& Accounts() { return *FAccounts; }
    TQLFHostPaths& Paths() { return *FPaths; }
    TQLFHostListings& Listings() { return *FListings; }
    TQLFHostTransfers& Transfers() { return *FTransfers; }
    TQLFHostSite& Site() { return *FSite; }
    TQLFHostSessions& Sessions() { return *FSessions; }
    TQLFHostLifecycle& Lifecycle() { return *FLifecycle; }
    TQLFHostControl& Control() { return *FControl; }
    TQLFHostScheduler& Scheduler() { return *FScheduler; }
    TQLFHostNetwork& Network() { return *FNetwork; }
    TQLFHostConsole& Console() { return *FConsole; }

private:
    void WireServerHooks();

    // Declared in the order they are built; each part points only at those before it.
    std::unique_ptr<TQLFHostCore> FCore;
    std::unique_ptr<TQLFHostEventActions> FEventActions;
    std::unique_ptr<TQLFHostAccounts> FAccounts;
    std::unique_ptr<TQLFHostPaths> FPaths;
    std::unique_ptr<TQLFHostListings> FListings;
    std::unique_ptr<TQLFHostTransfers> FTransfers;
    std::unique_ptr<TQLFHostSite> FSite;
    std::unique_ptr<TQLFHostSessions> FSessions;
    std::unique_ptr<TQLFHostLifecycle> FLifecycle;
    std::unique_ptr<TQLFHostScheduler> FScheduler;
    std::unique_ptr<TQLFHostNetwork> FNetwork;
    std::unique_ptr<TQLFHostControl> FControl;
    std::unique_ptr<TQLFHostConsole> FConsole;
    std::unique_ptr<TQLFHostConsoleSettings> FManagement;  // the console's Management routes
    platform::EventLoop::TimerId FConsoleTick = 0;
};
