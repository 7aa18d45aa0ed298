// The console's HTTP server: libmicrohttpd driven from the engine's own loop
// (its epoll descriptor is watched like any socket, its timeouts are loop
// timers), so every request is answered on the main thread and may read the
// engine's objects directly. A handler answers at once or later (a login
// hashes on a worker; the connection waits suspended meanwhile), or turns the
// request into an event stream (Server-Sent Events) fed by Push.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

struct MHD_Daemon;
struct MHD_Connection;

struct TQLFHttpRequest {
    std::string method, path, query, body;
    std::string remoteAddr;
    bool tls = false;
    bool bodyTooLarge = false;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string> args;     // the query's arguments

    std::string Header(const std::string& lowerName) const;
    std::string Cookie(const std::string& name) const;
    std::string Arg(const std::string& name) const;
};

struct TQLFHttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An event stream: text pushed is sent as it comes; Closed once the client left.
class TQLFHttpStream {
public:
    void Push(const std::string& text);
    bool Closed() const { return FClosed; }
    size_t Pending() const { return FBuffer.size() - FSent; }

private:
    friend class TQLFConsoleHttpd;
    friend struct TQLFConsoleHttpdGlue;
    class TQLFConsoleHttpd* FOwner = nullptr;
    uint64_t FConn = 0;
    std::string FBuffer;
    size_t FSent = 0;
    bool FClosed = false;
};

class TQLFConsoleHttpd;

// A request's answer, given once: now or from a later loop turn.
class TQLFHttpReply {
public:
    void Send(TQLFHttpResponse r) const;
    // The response becomes an event stream; the headers go out at once.
    std::shared_ptr<TQLFHttpStream> StartStream(std::vector<std::pair<std::string, std::string>> headers) const;
    bool Valid() const { return FOwner != nullptr; }

private:
    friend class TQLFConsoleHttpd;
    friend struct TQLFConsoleHttpdGlue;
    TQLFConsoleHttpd* FOwner = nullptr;
    uint64_t FConn = 0;
};

class TQLFConsoleHttpd : public platform::Endpoint {
public:
    struct Options {
        std::string address = "127.0.0.1";
        int port = 8021;
        std::string certPem, keyPem;  // both: HTTPS
        size_t maxBodyBytes = 16u << 20;
        unsigned connectionLimit = 256;
        unsigned idleTimeoutSeconds = 120;
    };
    using Handler = std::function<void(const TQLFHttpRequest&, const TQLFHttpReply&)>;

    explicit TQLFConsoleHttpd(platform::EventLoop& loop);
    ~TQLFConsoleHttpd() override;

    bool Start(const Options& o, std::string* error);
    void Stop();
    bool Running() const { return FDaemon != nullptr; }
    int Port() const { return FPort; }
    bool Tls() const { return FTls; }

    Handler OnRequest;
    // Headers every response carries (security policy).
    std::vector<std::pair<std::string, std::string>> CommonHeaders;

    struct Conn;

private:
    friend class TQLFHttpReply;
    friend class TQLFHttpStream;
    void HandleMessage(const platform::Message& msg) override;
    void HandleReadiness(int fd, uint32_t notices) override;
    void SchedulePump();
    void Pump();
    void Deliver(uint64_t id, TQLFHttpResponse r);
    std::shared_ptr<TQLFHttpStream> OpenStream(uint64_t id, std::vector<std::pair<std::string, std::string>> headers);
    void Wake(uint64_t id);

    friend struct TQLFConsoleHttpdGlue;
    bool FStopping = false;
    bool Queue(Conn& conn, const TQLFHttpResponse& r);
    bool QueueStream(Conn& conn);

    MHD_Daemon* FDaemon = nullptr;
    int FEpollFd = -1;
    int FPort = 0;
    bool FTls = false;
    size_t FMaxBody = 0;
    uint64_t FNextConn = 1;
    bool FPumpPosted = false;
    platform::EventLoop::TimerId FTimer = 0;
    std::unordered_map<uint64_t, Conn*> FConns;
};
