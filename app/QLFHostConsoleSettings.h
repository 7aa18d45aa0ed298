// The console's Management routes: the settings pages read and saved (a save
// writes the changed keys and applies them to the running server in a fixed
// order, with the questions a save asks answered by the page or preselected),
// the IP deny/access list, the event entries, the scheduler's entries, the
// machine's addresses, the test e-mail, the system service and a top
// statistics run. Whatever blocks (mail, the service helper) runs on this
// part's own worker and answers later.
#pragma once

#include <memory>
#include <string>

#include "app/QLFHostCore.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostListings.h"
#include "app/QLFHostNetwork.h"
#include "app/QLFHostScheduler.h"
#include "app/QLFHostSessions.h"
#include "console/QLFConsole.h"
#include "platform/task_worker.h"
#include "service/QLFServiceControl.h"

class TQLFHostConsoleSettings {
public:
    struct Parts {
        TQLFHostCore& core;
        TQLFHostLifecycle& life;
        TQLFHostSessions& sessions;
        TQLFHostNetwork& network;
        TQLFHostListings& listings;
        TQLFHostScheduler& scheduler;
    };

    static constexpr const char* kReloadQuestion =
        "Quillfort FTP Server needs to reload in order for the changes to take effect, this will disconnect any "
        "ftp-clients. Can we reload Quillfort FTP Server now?";
    static constexpr int kMaxScheduleEntries = 100;

    // Adds the routes to the console; serviceHelperDir "" finds the helper beside the program.
    TQLFHostConsoleSettings(TQLFConsole& console, Parts parts, const std::string& serviceHelperDir = "");
    // Work under way is told to stop; the console must outlive this part.
    ~TQLFHostConsoleSettings();

private:
    void AddRoutes(TQLFConsole& console);
    void AddListRoutes(TQLFConsole& console);
    void AddServiceRoutes(TQLFConsole& console);
    nlohmann::json SettingsJson();
    void SaveSettings(TQLFConsoleCall& c);
    // The steps after the keys are written; *json gets "asked" and "messages".
    void ApplySaved(const std::vector<std::string>& changed, const nlohmann::json& answers, nlohmann::json* out);
    void TestMail(TQLFConsoleCall& c);
    // Runs work on the worker; its result answers the request. False (503 sent) when the queue is full.
    bool OnWorker(TQLFConsoleCall& c, std::function<nlohmann::json()> work,
                  std::function<void(nlohmann::json&)> done = {});
    void SaveSchedule();
    void SaveEvent(TQLFEventMgrEntry& e);
    std::string Who(const TQLFConsoleCall& c) const;

    TQLFHostCore& C;
    TQLFHostLifecycle& FLife;
    TQLFHostSessions& FSessions;
    TQLFHostNetwork& FNetwork;
    TQLFHostListings& FListings;
    TQLFHostScheduler& FScheduler;
    std::shared_ptr<TQLFServiceControl> FService;
    std::unique_ptr<platform::TaskWorker> FWorker;
};
