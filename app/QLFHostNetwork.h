// The server's view of the network: the router mapping (NAT-PMP), the
// external address, the address announced in passive replies, the dynamic
// host behind it, and the check that follows the machine's addresses and
// rebinds the listeners.
//
// Nothing here blocks the loop: the address lookup runs on a worker, the host
// name through the loop's resolver, the router exchange on timers. Nothing is
// sent anywhere the settings do not name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/QLFHostCore.h"
#include "app/QLFHostLifecycle.h"
#include "net/QLFTypesNATPMP.h"
#include "platform/event_loop.h"
#include "platform/task_worker.h"

class TQLFHostNetwork : public platform::Endpoint {
public:
    TQLFHostNetwork(TQLFHostCore& core, TQLFHostLifecycle& life);
    ~TQLFHostNetwork() override;

    // From the settings, before the listeners open and again after the settings change:
    // the router mapping, the passive address, the dynamic host's timer.
    void ApplySettings();
    // The external address fetched again (off the loop); the passive address follows it.
    void RefreshExternalIP();
    // One resolution of the dynamic host; nothing while one is under way.
    void DynHostTick();
    // The address check: rebind to the addresses wanted now, or restart the listener.
    void AddressCheck();
    // The listener set in words, from the addresses it is to bind.
    std::string ListenerDescription(bool countOnly) const;
    // The machine's addresses as the check compares them.
    static std::vector<std::string> MachineAddresses();
    // Mappings deleted at the router; the lookups left behind.
    void Shutdown();

    const std::string& ExternalIP() const { return sGlobal_ExternalIP; }
    const std::string& DefaultGateway() const { return sGlobal_DefaultGateway; }
    TQLFNATPMP* NatPmp() const { return FNat.get(); }

    // Set when the switch "listen only on selected addresses" changed; the next check restarts.
    bool bGlobal_MultiIPModeChanged = false;

private:
    static constexpr uint32_t kMsgDynHostResolved = 1;

    void HandleMessage(const platform::Message& msg) override;
    void ApplyNatPmp();
    void ApplyPassiveAddress();
    void SetPassiveIP(const std::string& ip);
    void RestartListener();
    void Log(int kind, const std::string& text) { C.Log(nullptr, kind, text); }

    TQLFHostCore& C;
    TQLFHostLifecycle& FLife;
    std::unique_ptr<TQLFNATPMP> FNat;
    std::string FNatGateway;  // what FNat was made for
    std::unique_ptr<platform::TaskWorker> FWorker;
    bool FFetchBusy = false;
    bool bGlobal_DynHostBusy = false;
    unsigned FLookup = 0;
    std::string sGlobal_ExternalIP = "0.0.0.0";
    std::string sGlobal_DefaultGateway = "0.0.0.0";
};
