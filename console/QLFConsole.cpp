/*
 * Serves the administration console over HTTP or HTTPS: static assets, JSON API routes with public
 * or admin access, and server-sent event streams. Start reads the [Console] settings and refuses
 * an address other than loopback without a certificate. It then starts the listener, a task worker
 * and a heartbeat timer, and Stop releases them. Dispatch matches the path against the route
 * table, checks a bearer token or a session cookie with its CSRF header for admin routes, parses
 * the JSON body and calls the handler, turning exceptions into 500 answers. Logins verify
 * passwords on the worker, and Broadcast pushes events to the streams subscribed to a topic.
 */
#include "console/QLFConsole.h"

#include <algorithm>

#include "config/QLFTypesSettings.h"
#include "console/QLFConsoleAssets.h"
#include "platform/file_io.h"
#include "platform/net_address.h"
#include "platform/text.h"

namespace {

constexpr int kHeartbeatMs = 15000;
// 4u << 20 is 4 MiB of unsent stream data.
constexpr size_t kStreamBacklogLimit = 4u << 20;  // a reader that far behind is dropped
// Caps concurrent password checks on the worker; further logins get a 503 until some finish.
constexpr int kMaxLoginsInFlight = 8;

const char* const kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

std::vector<std::string> PathParts(const std::string& path) {
    std::vector<std::string> out;
    // Empty parts are skipped, so /api//me and /api/me/ both become api, me, and routes compare
    // these lists part by part.
    for (const std::string& p : platform::text::Split(path, '/'))
        if (!p.empty()) out.push_back(p);
    return out;
}

bool StateChanging(const std::string& method) { return method != "GET" && method != "HEAD"; }

std::string SessionCookie(const std::string& value, bool tls, int maxAgeSeconds) {
    // An empty value with Max-Age=0, as logout sends, makes the browser drop the cookie. Secure is
    // added only on TLS connections.
    return "QFSESSION=" + value + "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "") +
           "; Max-Age=" + std::to_string(maxAgeSeconds);
}

}  // namespace

// --- a call's answers -------------------------------------------------------------------

void TQLFConsoleCall::Json(const nlohmann::json& j, int status) const {
    TQLFHttpResponse r;
    r.status = status;
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a name with bad bytes
    // still produces a reply.
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.push_back({"Cache-Control", "no-store"});
    reply.Send(std::move(r));
}

void TQLFConsoleCall::Error(int status, const std::string& message) const {
    Json(nlohmann::json{{"error", message}}, status);
}

void TQLFConsoleCall::Text(const std::string& text, const std::string& type, int status) const {
    reply.Send(TQLFHttpResponse{status, type, text, {{"Cache-Control", "no-store"}}});
}

std::string TQLFConsoleCall::Param(const std::string& name) const {
    auto it = params.find(name);
    // A missing parameter reads as empty, the same as one that is present but empty.
    return it == params.end() ? "" : it->second;
}

// --- the console ---------------------------------------------------------------------------

TQLFConsole::Config TQLFConsole::ConfigFrom(TQLFSettings& s) {
    Config c;
    c.enabled = s.INIReadBool("Console", "Enabled", true);
    // The address is trimmed because Start tests it for loopback and builds the listening URL from
    // it.
    c.address = platform::text::Trim(s.INIReadString("Console", "Address", "127.0.0.1"));
    c.port = s.INIReadInteger("Console", "Port", 8021);
    c.certificateFile = s.INIReadString("Console", "CertificateFile", "");
    c.privateKeyFile = s.INIReadString("Console", "PrivateKeyFile", "");
    c.metricsEnabled = s.INIReadBool("Console", "MetricsEnabled", false);
    c.sessionMinutes = s.INIReadInteger("Console", "SessionMinutes", 20);
    return c;
}

TQLFConsole::TQLFConsole(platform::EventLoop& loop, std::string authFile)
    : FLoop(loop), FHttpd(loop), FAuth(std::move(authFile)) {
    FHttpd.CommonHeaders = {{"Content-Security-Policy", kCsp},
                            {"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cross-Origin-Opener-Policy", "same-origin"}};
    FHttpd.OnRequest = [this](const TQLFHttpRequest& req, const TQLFHttpReply& reply) { Dispatch(req, reply); };
    AddOwnRoutes();
}

TQLFConsole::~TQLFConsole() { Stop(); }

bool TQLFConsole::Start(const Config& c, std::string* said) {
    // Stopping first lets Start serve as a restart with new settings.
    Stop();
    FConfig = c;
    if (!c.enabled) {
        *said = "Console: off (Enabled=0 in [Console]).";
        return false;
    }
    TQLFConsoleHttpd::Options o;
    o.address = c.address;
    o.port = c.port;
    const bool loopback = platform::IsLoopbackText(c.address);
    // If either file is named, both are read, and failing to read either one stops the start.
    if (!c.certificateFile.empty() || !c.privateKeyFile.empty()) {
        int err = 0;
        if (!platform::ReadWholeFile(c.certificateFile, &o.certPem, &err) ||
            !platform::ReadWholeFile(c.privateKeyFile, &o.keyPem, &err)) {
            *said = "Console: not started, the certificate or key file cannot be read (" +
                    platform::FileErrorText(err) + ").";
            return false;
        }
    }
    if (!loopback && o.certPem.empty()) {
        *said = "Console: not started on " + c.address +
                ": an address other than loopback needs TLS (CertificateFile and PrivateKeyFile in [Console]).";
        return false;
    }
    std::string error;
    if (!FHttpd.Start(o, &error)) {
        *said = "Console: not started, " + error + ".";
        return false;
    }
    FSessions.SetIdleMinutes(c.sessionMinutes);
    // The worker is created only after the listener is up, so a failed start leaves no worker and
    // Login answers 503.
    FWorker = std::make_unique<platform::TaskWorker>(FLoop, 64);
    FHeartbeat = FLoop.SetTimer(kHeartbeatMs, true, [this] { Heartbeat(); });
    FAuth.Refresh();
    const std::string host = c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address;
    *said = std::string("Console: listening on ") + (FHttpd.Tls() ? "https://" : "http://") + host + ":" +
            std::to_string(FHttpd.Port()) + "/";
    return true;
}

void TQLFConsole::Stop() {
    if (FHeartbeat) FLoop.KillTimer(FHeartbeat);
    FHeartbeat = 0;
    FStreams.clear();
    FHttpd.Stop();
    if (FWorker) FWorker->Stop(0);
    FWorker.reset();
    // The count restarts at zero for the next worker.
    FLoginsInFlight = 0;
}

void TQLFConsole::AddRoute(const std::string& method, const std::string& pattern, Handler h, Access a) {
    FRoutes.push_back(Route{method, PathParts(pattern), std::move(h), a});
}

// --- dispatch --------------------------------------------------------------------------------

void TQLFConsole::Dispatch(const TQLFHttpRequest& req, const TQLFHttpReply& reply) {
    auto fail = [&](int status, const std::string& m) {
        TQLFConsoleCall{req, reply, {}, "", nullptr}.Error(status, m);
    };
    // Oversized bodies are refused before routing and before any authentication.
    if (req.bodyTooLarge) return fail(413, "request too large");
    // Only /api/ paths and /metrics go through the route table. Any other path is an asset or a
    // 404, and assets are served only for GET and HEAD.
    if (!req.path.starts_with("/api/") && req.path != "/metrics") {
        if ((req.method == "GET" || req.method == "HEAD") && ServeAsset(req, reply)) return;
        return fail(404, "not found");
    }
    const std::vector<std::string> parts = PathParts(req.path);
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool pathKnown = false;
    // Routes are tried in the order they were added, and the first whose parts and method match
    // wins. A :name part captures the request's part: pattern /api/users/:id on /api/users/bob
    // sets id=bob.
    for (const Route& r : FRoutes) {
        if (r.parts.size() != parts.size()) continue;
        std::map<std::string, std::string> p;
        bool match = true;
        for (size_t i = 0; i < parts.size() && match; ++i) {
            if (r.parts[i].starts_with(":"))
                p[r.parts[i].substr(1)] = parts[i];
            else
                match = r.parts[i] == parts[i];
        }
        if (!match) continue;
        // pathKnown separates a path served under another method (405) from an unknown one (404).
        pathKnown = true;
        if (r.method != req.method) continue;
        route = &r;
        params = std::move(p);
        break;
    }
    if (!route) return fail(pathKnown ? 405 : 404, pathKnown ? "method not allowed" : "not found");

    TQLFConsoleCall call{req, reply, std::move(params), "", nullptr};
    if (route->access == Access::Admin) {
        const std::string auth = req.Header("authorization");
        const int64_t now = platform::EventLoop::NowMs();
        if (auth.starts_with("Bearer ")) {
            FAuth.Refresh();
            // substr(7) removes the seven characters of "Bearer ".
            if (!FAuth.CheckToken(auth.substr(7))) return fail(401, "not logged in");
        } else {
            TQLFConsoleSession* s = FSessions.Find(req.Cookie("QFSESSION"), now);
            if (!s) return fail(401, "not logged in");
            // A page of another site cannot read the token, so it cannot send it.
            if (StateChanging(req.method) && !TQLFConsoleAuth::SameSecret(req.Header("x-csrf-token"), s->csrf))
                return fail(403, "missing or wrong CSRF token");
            // call.admin is set only on the cookie path; a bearer call leaves it empty.
            call.admin = s->admin;
        }
    }
    if (!req.body.empty()) {
        // With exceptions off, parse returns a discarded value on bad input instead of throwing.
        call.body = nlohmann::json::parse(req.body, nullptr, false);
        if (call.body.is_discarded()) {
            if (req.Header("content-type").starts_with("application/json")) return fail(400, "the body is not JSON");
            // A non-JSON body sent with another content type is ignored, and handlers see null
            // instead of an error.
            call.body = nullptr;
        }
    }
    try {
        route->handler(call);
    } catch (const std::exception& e) {
        call.Error(500, std::string("internal error: ") + e.what());
    }
}

bool TQLFConsole::ServeAsset(const TQLFHttpRequest& req, const TQLFHttpReply& reply) {
    // / maps to /index.html, and every other path is looked up in the asset table as given.
    const TQLFConsoleAsset* a = QLFConsoleFindAsset(req.path == "/" ? "/index.html" : req.path);
    if (!a) return false;
    TQLFHttpResponse r;
    r.contentType = a->type;
    r.body.assign(reinterpret_cast<const char*>(a->data), a->size);
    // no-cache lets the browser keep the asset but revalidate it each time, unlike the no-store on
    // API answers.
    r.headers.push_back({"Cache-Control", "no-cache"});
    reply.Send(std::move(r));
    return true;
}

// --- own routes ------------------------------------------------------------------------------

void TQLFConsole::AddOwnRoutes() {
    // Login is added as Public; every other route here takes AddRoute's default access.
    AddRoute("POST", "/api/login", [this](TQLFConsoleCall& c) { Login(c); }, Access::Public);
    AddRoute("POST", "/api/logout", [this](TQLFConsoleCall& c) {
        // The session named by the cookie is removed, and the answer carries an expired empty
        // cookie.
        FSessions.Remove(c.req.Cookie("QFSESSION"));
        TQLFHttpResponse r;
        r.body = "{}";
        r.headers.push_back({"Set-Cookie", SessionCookie("", c.req.tls, 0)});
        c.reply.Send(std::move(r));
    });
    AddRoute("GET", "/api/me", [this](TQLFConsoleCall& c) {
        TQLFConsoleSession* s = FSessions.Find(c.req.Cookie("QFSESSION"), platform::EventLoop::NowMs());
        // A bearer call has no session, so both name and csrf come back empty.
        c.Json({{"name", c.admin}, {"csrf", s ? s->csrf : ""}});
    });
    AddRoute("GET", "/api/stream", [this](TQLFConsoleCall& c) { OpenStream(c); });
    AddRoute("GET", "/metrics", [this](TQLFConsoleCall& c) {
        if (!FConfig.metricsEnabled || !MetricsText) return c.Error(404, "metrics are off (MetricsEnabled in [Console])");
        c.Text(MetricsText(), "text/plain; version=0.0.4");
    });
}

void TQLFConsole::Login(TQLFConsoleCall& call) {
    const std::string ip = call.req.remoteAddr;
    if (!call.body.is_object() || !call.body["name"].is_string() || !call.body["password"].is_string())
        return call.Error(400, "name and password are required");
    const std::string name = call.body["name"].get<std::string>();
    const std::string password = call.body["password"].get<std::string>();
    // Refused before any lookup: such a name cannot be an administrator's.
    if (!TQLFConsoleAuth::ValidName(name) || password.size() > 1024) return call.Error(400, "not a valid name");
    if (AddressRefused && AddressRefused(ip)) return call.Error(429, "too many attempts from this address");
    // !FWorker covers a console that was never started or has been stopped.
    if (FLoginsInFlight >= kMaxLoginsInFlight || !FWorker) return call.Error(503, "busy, try again");
    FAuth.Refresh();
    // The stored hash is looked up here and copied into the task, so the worker never reads FAuth.
    const std::string stored = FAuth.StoredHash(name);
    const bool known = !stored.empty();
    // The counter is raised before Submit and lowered either in the completion or when Submit
    // refuses the task.
    ++FLoginsInFlight;
    const bool tls = call.req.tls;
    // reply is copied so the completion can answer after this handler has returned.
    TQLFHttpReply reply = call.reply;
    const bool queued = FWorker->Submit([=, this](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        // An unknown name costs the same as a known one.
        static const std::string kDummy = TQLFConsoleAuth::HashPassword("unknown", TQLFConsoleAuth::kRounds);
        // known is tested after VerifyPassword, so the hash check runs for every name.
        const bool ok = TQLFConsoleAuth::VerifyPassword(known ? stored : kDummy, password) && known;
        return [=, this] {
            --FLoginsInFlight;
            TQLFHttpResponse r;
            r.headers.push_back({"Cache-Control", "no-store"});
            if (!ok) {
                if (LoginFailed) LoginFailed(ip);
                if (OnLog) OnLog("Console: login refused for [" + name + "] from " + ip);
                r.status = 401;
                r.body = nlohmann::json{{"error", "wrong name or password"}}.dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace);
                reply.Send(std::move(r));
                return;
            }
            std::string cookie;
            const TQLFConsoleSession& s = FSessions.Create(name, &cookie, platform::EventLoop::NowMs());
            if (OnLog) OnLog("Console: [" + name + "] logged in from " + ip);
            r.body = nlohmann::json{{"name", name}, {"csrf", s.csrf}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
            // Max-Age follows the session idle time: 20 minutes gives 1200 seconds.
            r.headers.push_back({"Set-Cookie", SessionCookie(cookie, tls, FConfig.sessionMinutes * 60)});
            reply.Send(std::move(r));
        };
    });
    // When the worker refuses the task, the count is undone and the client gets a 503.
    if (!queued) {
        --FLoginsInFlight;
        call.Error(503, "busy, try again");
    }
}

// --- live views --------------------------------------------------------------------------------

void TQLFConsole::OpenStream(TQLFConsoleCall& call) {
    std::vector<std::string> topics;
    // Topics come from ?topics=a,b; empty names and names of 32 or more characters are dropped.
    for (const std::string& t : platform::text::Split(call.req.Arg("topics"), ','))
        if (!t.empty() && t.size() < 32) topics.push_back(t);
    auto s = call.reply.StartStream({});
    if (!s) return;
    // retry: 2000 tells an EventSource client to reconnect after 2000 ms.
    s->Push("retry: 2000\n\n");
    FStreams.push_back(Stream{s, topics});
}

bool TQLFConsole::HasListeners(const std::string& topic) const {
    for (const Stream& st : FStreams)
        if (!st.s->Closed() && std::find(st.topics.begin(), st.topics.end(), topic) != st.topics.end()) return true;
    return false;
}

void TQLFConsole::Broadcast(const std::string& topic, const nlohmann::json& data) {
    std::string text;
    for (auto it = FStreams.begin(); it != FStreams.end();) {
        // Closed or backlogged streams are removed here as well as in Heartbeat.
        if (it->s->Closed() || it->s->Pending() > kStreamBacklogLimit) {
            it = FStreams.erase(it);
            continue;
        }
        if (std::find(it->topics.begin(), it->topics.end(), topic) != it->topics.end()) {
            // The event text is built once, at the first subscriber, and reused; with no
            // subscriber the JSON is never serialized.
            if (text.empty())
                text = "event: " + topic + "\ndata: " +
                       data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
            it->s->Push(text);
        }
        ++it;
    }
}

void TQLFConsole::Heartbeat() {
    // A comment line: keeps proxies from closing the stream and finds readers that left.
    for (auto it = FStreams.begin(); it != FStreams.end();) {
        if (it->s->Closed()) {
            it = FStreams.erase(it);
            continue;
        }
        it->s->Push(": keep-alive\n\n");
        ++it;
    }
}
