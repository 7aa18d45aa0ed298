// Timers and shutdown: start-up from the settings, online and offline, open
// and closed to logins, the once-a-second tick, and the steps of a shutdown
// (now, after the transfers, once idle) down to the loop's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/QLFGlobals.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostListings.h"
#include "app/QLFHostSessions.h"

class TQLFHostLifecycle {
public:
    TQLFHostLifecycle(TQLFHostCore& core, TQLFHostSessions& sessions, TQLFHostListings& listings);
    ~TQLFHostLifecycle();

    // Start-up after construction: settings applied, maybe online.
    void StartYourEngines();
    // Applies a "-p:" port: a number is used and stored, anything else keeps the stored port.
    void ApplyPortParam(const std::string& text);
    void StartFileLogging();
    void StopFileLogging();

    // --- online and offline, open and closed
    void SetActive();
    // FTPS from the [FTPS] settings: on a reload a failure keeps the certificate in use.
    void LoadTls(bool reload);
    // answer: the stop question's answer when sessions are online.
    void SetInactive(TQLFStopServer_ShutDownType answer = QLFStopServer_ShutDownType_Now);
    void Toggle(bool fromWindow = false, TQLFStopServer_ShutDownType answer = QLFStopServer_ShutDownType_Now);
    // Stops listening and disconnects everyone at once.
    void GoOffline();
    void SetOpen();
    void SetClosed();
    void ToggleOpen();
    bool IsActive() const { return C.Server->Active(); }
    bool IsPaused() const { return !C.LoginsOpen; }
    int SessionsOnline() const { return C.Online.Count(); }
    int64_t UptimeSeconds() const { return FUptimeSeconds; }
    std::chrono::steady_clock::time_point Started() const { return FStarted; }
    // The engine stopped listening.
    void ServerStopped();
    // The line and state of a server gone offline.
    void OfflineStep();

    // --- shutdown
    void Terminate_CheckAndProcess();
    bool CanTerminate();
    void InformClientsServerClosing(const std::string& text);
    void InitTerminateTimer();
    void PerformTerminate(bool bRestartApp);
    bool Terminate_FormCloseQuery();
    void Terminate_FormClose();
    // The session of the machine ends (signalName: "SIGTERM", "SIGINT"): disconnect now, save, exit.
    void SessionEnd(const char* signalName);
    bool Closed() const { return FClosed; }
    void StopTimers();

    // Work of the periodic timers whose owners arrive in their own units.
    std::function<void()> OnTimerEventHooks, OnTimerScheduler, OnTimerTopStats, OnTimerIPCheck, OnTimerDynHost,
        OnTimerExternalIPAndVersionCheck, OnTimerHitMeter;
    // The program is closing: the control pipe stops taking requests.
    std::function<void()> OnClosing;
    // The network settings applied (router mapping, passive address) before going online.
    std::function<void()> OnNetworkSettings;
    // The listener's addresses in words (countOnly: "%d IPs" for several).
    std::function<std::string(bool countOnly)> OnListenerDescription;
    // The dynamic host's timer follows the passive settings.
    void ApplyDynHostTimer();
    // The settings read again: what the engine keeps of them and the timers that follow them.
    void ApplySettings();

private:
    void SetTimer(platform::EventLoop::TimerId& id, unsigned ms, bool on, std::function<void()> work);
    void TimerInit();
    void ApplyEngineSettings();
    void StartedListening();
    void Tick();
    void ExitAfterLastDisconnect();

    TQLFHostCore& C;
    TQLFHostSessions& FSessions;
    TQLFHostListings& FListings;
    bool FStatusToggleChecked = false;  // the online action's check mark
    bool FClosed = false;
    int64_t FUptimeSeconds = 0;  // while online
    const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
    platform::EventLoop::TimerId timerMainFormUpdateId = 0, timerEventHooks = 0, timerScheduler = 0, timerLogRotate = 0,
                                 timerTopStats = 0, timerIPCheck = 0, timerDynHost = 0,
                                 timerExternalIPAndVersionCheck = 0, timerHitMeter = 0,
                                 timerExitAfterLastDisconnectId = 0, timerQLFEngineTerminate = 0;
};
