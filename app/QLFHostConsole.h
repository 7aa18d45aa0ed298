// The console attached to the running server: the routes that act on it
// (state and info panel, sessions and what an administrator does to them,
// online and offline, the log), the live views fed once a second, the
// metrics, and the first administrator.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "app/QLFHostConsoleAccounts.h"
#include "app/QLFHostControl.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostLifecycle.h"
#include "app/QLFHostNetwork.h"
#include "app/QLFHostSessions.h"
#include "console/QLFConsole.h"

class TQLFHostConsole {
public:
    TQLFHostConsole(TQLFHostCore& core, TQLFHostLifecycle& life, TQLFHostSessions& sessions,
                    TQLFHostNetwork& network, TQLFHostControl& control, TQLFHostAccounts& accounts);
    ~TQLFHostConsole();

    // Starts it as the settings say; creates the first administrator when there is none.
    // *firstPassword: that administrator's password, to be shown once ("" when none was made).
    void Start(std::string* firstPassword = nullptr);
    void Stop();
    TQLFConsole& Console() { return *FConsole; }

    // Once a second: the live views and the chart's figures.
    void Tick();
    // A new line of the screen log.
    void LogLine(const TQLFConsoleLogLine& l);
    // A message a client sent with SITE MSG or SITE CHAT.
    void ChatMessage(const std::string& from, const std::string& text);

    // The log's newest lines kept for the console, numbered.
    struct Line {
        uint64_t seq;
        int kind;
        int32_t color;
        std::string text;
    };

    static constexpr size_t kKeptLines = 5000;
    static constexpr size_t kChartPoints = 600;  // ten minutes of seconds

private:
    void AddRoutes();
    nlohmann::json StateJson();
    nlohmann::json SessionJson(const TQLFOnlineUser& u) const;
    nlohmann::json SessionsPage(size_t offset, size_t limit) const;
    std::string Metrics();
    void FlushLog();

    TQLFHostCore& C;
    TQLFHostLifecycle& FLife;
    TQLFHostSessions& FSessions;
    TQLFHostNetwork& FNetwork;
    TQLFHostControl& FControl;
    std::unique_ptr<TQLFConsole> FConsole;
    std::unique_ptr<TQLFHostConsoleAccounts> FAccountPages;  // the User and Group Manager
    std::deque<Line> FLines;
    uint64_t FNextSeq = 1;
    std::vector<Line> FUnsent;  // lines not yet pushed to the live log
    uint64_t FSkipped = 0;      // lines left out of the batch under way
    static constexpr size_t kLinesPerBatch = 50;  // every 200 ms
    platform::EventLoop::TimerId FLogFlush = 0;
    struct Point {
        int64_t t;
        double bytesPerSecond;
        int sessions;
    };
    std::deque<Point> FChart;
    double FLastBytes = -1;
    int64_t FLastTickMs = 0;
    int64_t FLoopLagMs = 0;
    uint64_t FChatSeq = 0;
    std::deque<nlohmann::json> FChat;  // the newest messages
    std::string FSummaryOrder[2];      // how each summary list was last sorted
};
