/*
 * Serves the console over HTTP(S) using libmicrohttpd in external epoll mode, driven by the
 * program's event loop. The Access callback creates a Conn on its first call and gathers the body
 * up to FMaxBody. On its final call it builds a TQLFHttpRequest and hands it to OnRequest with a
 * TQLFHttpReply that carries only the connection id. The handler answers with Send (a whole
 * response) or StartStream (an event stream), either during the call or later. Until then the
 * connection is suspended, and Deliver, OpenStream and Push resume it through Wake by id, so an
 * answer for a connection that already finished finds nothing. Pump runs the library and re-arms a
 * timer from its timeout. Pump is triggered by readiness on the epoll descriptor, by posted
 * kMsgPump messages, and by that timer.
 */
#include "console/QLFConsoleHttpd.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "platform/net_address.h"

namespace {
// The only message id HandleMessage acts on; SchedulePump posts it.
constexpr uint32_t kMsgPump = 1;
// The block size handed to the library for streamed responses, which bounds how much each
// StreamRead call may copy.
constexpr size_t kStreamChunk = 16 * 1024;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

template <class M>
std::string Find(const M& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

// A key without a value is stored as "". Cookies and query arguments keep their case.
enum MHD_Result Collect(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) (*m)[key] = value ? value : "";
    return MHD_YES;
}

// Header names are lowercased, so TQLFHttpRequest::Header must be asked with lowercase names.
enum MHD_Result CollectLower(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) (*m)[Lower(key)] = value ? value : "";
    return MHD_YES;
}

}  // namespace

// Replies find a connection by id through FConns, never by pointer, so an answer after Completed
// deleted the Conn is simply dropped.
struct TQLFConsoleHttpd::Conn {
    uint64_t id = 0;
    MHD_Connection* c = nullptr;
    std::string body;
    bool tooLarge = false;
    // handled: OnRequest has run once for this request. inHandler: Wake must not resume while the
    // handler is running. queued: a response has been given to the library.
    bool handled = false;
    bool inHandler = false;
    bool suspended = false;
    bool queued = false;
    std::optional<TQLFHttpResponse> pending;
    std::shared_ptr<TQLFHttpStream> stream;
    std::vector<std::pair<std::string, std::string>> streamHeaders;
};

std::string TQLFHttpRequest::Header(const std::string& lowerName) const { return Find(headers, lowerName); }
std::string TQLFHttpRequest::Cookie(const std::string& name) const { return Find(cookies, name); }
std::string TQLFHttpRequest::Arg(const std::string& name) const { return Find(args, name); }

void TQLFHttpReply::Send(TQLFHttpResponse r) const {
    if (FOwner) FOwner->Deliver(FConn, std::move(r));
}

std::shared_ptr<TQLFHttpStream> TQLFHttpReply::StartStream(std::vector<std::pair<std::string, std::string>> h) const {
    return FOwner ? FOwner->OpenStream(FConn, std::move(h)) : nullptr;
}

void TQLFHttpStream::Push(const std::string& text) {
    if (FClosed || !FOwner) return;
    FBuffer += text;
    FOwner->Wake(FConn);
}

// The library's callbacks, with access to the server's insides.
struct TQLFConsoleHttpdGlue {
    static enum MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* uploadSize, void** conCls) {
        auto* self = static_cast<TQLFConsoleHttpd*>(cls);
        auto* conn = static_cast<TQLFConsoleHttpd::Conn*>(*conCls);
        // The library calls Access several times per request. The first call only sets up state,
        // the next ones deliver body data, and the last has no upload left.
        if (!conn) {
            conn = new TQLFConsoleHttpd::Conn;
            conn->id = self->FNextConn++;
            conn->c = c;
            self->FConns[conn->id] = conn;
            *conCls = conn;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // An oversized body is still consumed but thrown away. The handler then sees
            // bodyTooLarge and whatever was gathered before the limit.
            if (conn->body.size() + *uploadSize > self->FMaxBody)
                conn->tooLarge = true;
            else
                conn->body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        // Once a response is queued, further calls for this request have nothing to do.
        if (conn->queued) return MHD_YES;
        // While stopping, an unanswered connection gets a 503. If the handler then runs, its Send
        // is dropped, because Deliver ignores a connection that already has a pending answer.
        if (self->FStopping && !conn->pending) conn->pending = TQLFHttpResponse{503, "text/plain", "stopping", {}};
        if (!conn->handled) {
            conn->handled = true;
            TQLFHttpRequest req;
            req.method = method ? method : "";
            req.path = url ? url : "";
            req.body = std::move(conn->body);
            req.bodyTooLarge = conn->tooLarge;
            req.tls = self->FTls;
            MHD_get_connection_values(c, MHD_HEADER_KIND, &CollectLower, &req.headers);
            MHD_get_connection_values(c, MHD_COOKIE_KIND, &Collect, &req.cookies);
            MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Collect, &req.args);
            // The address length is chosen from the family, since FromSystem needs the size of the
            // concrete sockaddr type.
            if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                if (ci->client_addr)
                    req.remoteAddr = platform::NetAddress::FromSystem(ci->client_addr,
                                                                      ci->client_addr->sa_family == AF_INET6
                                                                          ? sizeof(sockaddr_in6)
                                                                          : sizeof(sockaddr_in))
                                         .Text();
            TQLFHttpReply reply;
            reply.FOwner = self;
            reply.FConn = conn->id;
            // With inHandler set, a Send made inside OnRequest only stores pending. The checks
            // below then queue it during this same call, with no suspend.
            conn->inHandler = true;
            if (self->OnRequest)
                self->OnRequest(req, reply);
            else
                conn->pending = TQLFHttpResponse{404, "text/plain", "not found", {}};
            conn->inHandler = false;
        }
        if (conn->pending) {
            conn->queued = true;
            return self->Queue(*conn, *conn->pending) ? MHD_YES : MHD_NO;
        }
        if (conn->stream) {
            conn->queued = true;
            return self->QueueStream(*conn) ? MHD_YES : MHD_NO;
        }
        // Answered later: the connection waits without being polled.
        conn->suspended = true;
        MHD_suspend_connection(c);
        return MHD_YES;
    }

    // The handler may still hold the stream through its shared_ptr. Closing it and clearing its
    // owner makes later Push calls do nothing instead of reaching a freed Conn.
    static void Completed(void* cls, MHD_Connection*, void** conCls, enum MHD_RequestTerminationCode) {
        auto* self = static_cast<TQLFConsoleHttpd*>(cls);
        auto* conn = static_cast<TQLFConsoleHttpd::Conn*>(*conCls);
        if (!conn) return;
        if (conn->stream) {
            conn->stream->FClosed = true;
            conn->stream->FOwner = nullptr;
        }
        self->FConns.erase(conn->id);
        delete conn;
        *conCls = nullptr;
    }

    static ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max) {
        auto* conn = static_cast<TQLFConsoleHttpd::Conn*>(cls);
        TQLFHttpStream* s = conn->stream.get();
        if (!s) return MHD_CONTENT_READER_END_OF_STREAM;
        const size_t left = s->FBuffer.size() - s->FSent;
        if (left == 0 && s->FClosed) return MHD_CONTENT_READER_END_OF_STREAM;
        // With nothing buffered the connection is suspended and 0 bytes are returned. Push appends
        // text and Wake resumes it.
        if (left == 0) {
            s->FBuffer.clear();
            s->FSent = 0;
            // Nothing to send: the connection sleeps until Push wakes it.
            conn->suspended = true;
            MHD_suspend_connection(conn->c);
            return 0;
        }
        const size_t n = std::min(left, max);
        std::memcpy(buf, s->FBuffer.data() + s->FSent, n);
        s->FSent += n;
        // Once everything has been sent the buffer is emptied, so it does not keep growing. For
        // example, 20,000 pushed bytes with max 16,384 go out as 16,384 and then 3,616, after
        // which the buffer is reset.
        if (s->FSent == s->FBuffer.size()) {
            s->FBuffer.clear();
            s->FSent = 0;
        }
        return ssize_t(n);
    }

    static void Log(void*, const char*, va_list) {}  // the library's own complaints: not ours to print
};

TQLFConsoleHttpd::TQLFConsoleHttpd(platform::EventLoop& loop) : Endpoint(loop) {}

TQLFConsoleHttpd::~TQLFConsoleHttpd() { Stop(); }

bool TQLFConsoleHttpd::Start(const Options& o, std::string* error) {
    // Start can be called again to rebind: the running daemon is stopped first.
    Stop();
    auto addr = platform::NetAddress::Parse(o.address, o.port);
    if (!addr) {
        *error = "the address [" + o.address + "] is not a numeric IPv4 or IPv6 address";
        return false;
    }
    FMaxBody = o.maxBodyBytes;
    // TLS is used only when both a certificate and a key are given.
    FTls = !o.certPem.empty() && !o.keyPem.empty();
    // EPOLL without an internal thread makes the library expose one epoll descriptor for the loop
    // to watch. ALLOW_SUSPEND_RESUME is what lets answers be given later.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (addr->IsIPv6()) flags |= MHD_USE_IPv6;
    if (FTls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(addr->Raw())},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&TQLFConsoleHttpdGlue::Completed), this},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(o.connectionLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(o.idleTimeoutSeconds), nullptr},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&TQLFConsoleHttpdGlue::Log), nullptr},
    };
    if (FTls) {
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(o.keyPem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(o.certPem.c_str())});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    FDaemon = MHD_start_daemon(flags, uint16_t(o.port), nullptr, nullptr, &TQLFConsoleHttpdGlue::Access, this,
                               MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (!FDaemon) {
        *error = "unable to listen on " + platform::AddressWithPort(o.address, std::to_string(o.port)) +
                 (FTls ? " (or the certificate and key were not accepted)" : "");
        return false;
    }
    const MHD_DaemonInfo* ei = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_EPOLL_FD);
    const MHD_DaemonInfo* pi = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT);
    FEpollFd = ei ? ei->epoll_fd : -1;
    // The port the library reports as bound, so a requested port of 0 reads as the one the system
    // chose.
    FPort = pi ? pi->port : o.port;
    if (FEpollFd < 0) {
        Stop();
        *error = "the web server library gave no event descriptor";
        return false;
    }
    Loop().Watch(FEpollFd, this);
    Loop().SetInterest(FEpollFd, platform::kNoticeRead);
    FStopping = false;
    // A first pump sets the timer from the library's timeout before any traffic arrives.
    SchedulePump();
    return true;
}

void TQLFConsoleHttpd::Stop() {
    if (!FDaemon) return;
    // FStopping makes Access answer 503 to anything still unanswered. The closed streams let
    // StreamRead end them. The single MHD_run lets these finish before the daemon stops.
    FStopping = true;
    // Every connection must run again before the library may stop.
    for (auto& [id, conn] : FConns)
        if (conn->suspended) {
            conn->suspended = false;
            MHD_resume_connection(conn->c);
        }
    for (auto& [id, conn] : FConns)
        if (conn->stream) conn->stream->FClosed = true;
    MHD_run(FDaemon);
    if (FTimer) Loop().KillTimer(FTimer);
    FTimer = 0;
    if (FEpollFd >= 0) Loop().Unwatch(FEpollFd);
    FEpollFd = -1;
    MHD_stop_daemon(FDaemon);
    FDaemon = nullptr;
    // The Conn objects are deleted by Completed as MHD_stop_daemon ends each connection, so only
    // the map itself is left to clear.
    FConns.clear();
}

void TQLFConsoleHttpd::HandleReadiness(int fd, uint32_t) {
    Pump();
    if (FEpollFd >= 0 && fd == FEpollFd) Loop().NoteReceive(fd, false);  // stays armed
}

void TQLFConsoleHttpd::HandleMessage(const platform::Message& msg) {
    if (msg.id != kMsgPump) return;
    // The flag is cleared before Pump, so a Wake during Pump posts a fresh message rather than
    // being lost.
    FPumpPosted = false;
    Pump();
}

void TQLFConsoleHttpd::SchedulePump() {
    // Several Wakes before the loop comes round cost only one posted message.
    if (FPumpPosted) return;
    FPumpPosted = true;
    Post(kMsgPump);
}

void TQLFConsoleHttpd::Pump() {
    if (!FDaemon) return;
    MHD_run(FDaemon);
    if (FTimer) Loop().KillTimer(FTimer);
    FTimer = 0;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(FDaemon, &ms) == MHD_YES)
        FTimer = Loop().SetTimer(unsigned(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000)) + 1, false, [this] {
            FTimer = 0;
            Pump();
        });
}

void TQLFConsoleHttpd::Wake(uint64_t id) {
    auto it = FConns.find(id);
    if (it == FConns.end()) return;
    Conn& conn = *it->second;
    // During the handler, Access itself checks pending and stream as soon as the handler returns,
    // so resuming here would be out of turn.
    if (conn.suspended && !conn.inHandler) {
        conn.suspended = false;
        MHD_resume_connection(conn.c);
        SchedulePump();
    }
}

void TQLFConsoleHttpd::Deliver(uint64_t id, TQLFHttpResponse r) {
    auto it = FConns.find(id);
    // Only the first answer counts. A later Send or StartStream on the same connection is ignored.
    if (it == FConns.end() || it->second->pending || it->second->stream) return;
    it->second->pending = std::move(r);
    Wake(id);
}

std::shared_ptr<TQLFHttpStream> TQLFConsoleHttpd::OpenStream(uint64_t id,
                                                            std::vector<std::pair<std::string, std::string>> h) {
    auto it = FConns.find(id);
    if (it == FConns.end() || it->second->pending || it->second->stream) return nullptr;
    auto s = std::make_shared<TQLFHttpStream>();
    s->FOwner = this;
    s->FConn = id;
    it->second->stream = s;
    it->second->streamHeaders = std::move(h);
    Wake(id);
    return s;
}

bool TQLFConsoleHttpd::Queue(Conn& conn, const TQLFHttpResponse& r) {
    MHD_Response* resp =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return false;
    // The common headers go first, then the content type, then the response's own headers.
    for (const auto& [k, v] : CommonHeaders) MHD_add_response_header(resp, k.c_str(), v.c_str());
    if (!r.contentType.empty()) MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    const bool ok = MHD_queue_response(conn.c, unsigned(r.status), resp) == MHD_YES;
    MHD_destroy_response(resp);
    return ok;
}

bool TQLFConsoleHttpd::QueueStream(Conn& conn) {
    MHD_Response* resp =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamChunk, &TQLFConsoleHttpdGlue::StreamRead, &conn,
                                          nullptr);
    if (!resp) return false;
    for (const auto& [k, v] : CommonHeaders) MHD_add_response_header(resp, k.c_str(), v.c_str());
    // The content type and no-store are always set for streams. The handler's streamHeaders are
    // added after them.
    MHD_add_response_header(resp, "Content-Type", "text/event-stream");
    MHD_add_response_header(resp, "Cache-Control", "no-store");
    for (const auto& [k, v] : conn.streamHeaders) MHD_add_response_header(resp, k.c_str(), v.c_str());
    const bool ok = MHD_queue_response(conn.c, 200, resp) == MHD_YES;
    MHD_destroy_response(resp);
    return ok;
}
