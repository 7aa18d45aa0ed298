// The administration console: a web application served by the program
// itself. Its HTTP server runs on the engine's loop; a route table maps each
// JSON call to a handler that reads the engine's objects directly. Routes
// about settings, accounts and logs are this layer's own; the host adds the
// ones that act on the running server (kick, online, apply) with AddRoute.
//
// Safety: an administrator's session cookie is HttpOnly, SameSite=Strict
// (Secure under TLS); every state-changing call needs the session's CSRF
// token in "X-CSRF-Token"; scripts use "Authorization: Bearer <token>". A
// login checks the anti-hammering rules first and counts a failure toward
// them. Pages come with a Content-Security-Policy that allows no inline
// script. A non-loopback address is refused without TLS.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/QLFConsoleAuth.h"
#include "console/QLFConsoleHttpd.h"
#include "platform/event_loop.h"
#include "platform/task_worker.h"

class TQLFSettings;

// One call of a route: the request, the path's parameters, who asks, and the answer.
struct TQLFConsoleCall {
    const TQLFHttpRequest& req;
    TQLFHttpReply reply;
    std::map<std::string, std::string> params;
    std::string admin;  // "" for a script's token
    nlohmann::json body;  // a JSON body, or null

    void Json(const nlohmann::json& j, int status = 200) const;
    void Error(int status, const std::string& message) const;
    void Text(const std::string& text, const std::string& type, int status = 200) const;
    std::string Param(const std::string& name) const;
};

class TQLFConsole {
public:
    enum class Access { Public, Admin };
    using Handler = std::function<void(TQLFConsoleCall&)>;

    struct Config {
        bool enabled = true;
        std::string address = "127.0.0.1";
        int port = 8021;
        std::string certificateFile, privateKeyFile;
        bool metricsEnabled = false;
        int sessionMinutes = 20;
    };
    static Config ConfigFrom(TQLFSettings& s);

    // authFile: where administrators and tokens are kept.
    TQLFConsole(platform::EventLoop& loop, std::string authFile);
    ~TQLFConsole();

    // Listens as configured; *said: the line to log (why not, or where).
    bool Start(const Config& c, std::string* said);
    void Stop();
    bool Running() const { return FHttpd.Running(); }
    int Port() const { return FHttpd.Port(); }
    const Config& CurrentConfig() const { return FConfig; }

    // pattern: "/api/sessions/:id/kick"; a parameter is one path segment.
    void AddRoute(const std::string& method, const std::string& pattern, Handler h, Access a = Access::Admin);

    // Live views: every open stream that asked for the topic gets the event.
    void Broadcast(const std::string& topic, const nlohmann::json& data);
    bool HasListeners(const std::string& topic) const;
    size_t StreamCount() const { return FStreams.size(); }

    TQLFConsoleAuth& Auth() { return FAuth; }
    TQLFConsoleSessions& Sessions() { return FSessions; }

    // Anti-hammering: whether an address may try to log in, and a failure to count.
    std::function<bool(const std::string& ip)> AddressRefused;
    std::function<void(const std::string& ip)> LoginFailed;
    // A line for the server's log.
    std::function<void(const std::string& text)> OnLog;
    // The Prometheus text of /metrics.
    std::function<std::string()> MetricsText;

private:
    struct Route {
        std::string method;
        std::vector<std::string> parts;
        Handler handler;
        Access access;
    };
    struct Stream {
        std::shared_ptr<TQLFHttpStream> s;
        std::vector<std::string> topics;
    };

    void Dispatch(const TQLFHttpRequest& req, const TQLFHttpReply& reply);
    void AddOwnRoutes();
    void Login(TQLFConsoleCall& call);
    void OpenStream(TQLFConsoleCall& call);
    void Heartbeat();
    bool ServeAsset(const TQLFHttpRequest& req, const TQLFHttpReply& reply);

    platform::EventLoop& FLoop;
    Config FConfig;
    TQLFConsoleHttpd FHttpd;
    TQLFConsoleAuth FAuth;
    TQLFConsoleSessions FSessions{20};
    std::unique_ptr<platform::TaskWorker> FWorker;  // password hashing
    std::vector<Route> FRoutes;
    std::vector<Stream> FStreams;
    platform::EventLoop::TimerId FHeartbeat = 0;
    int FLoginsInFlight = 0;
};
