// qfbench: small loopback load generator for the Quillfort FTP server.
//
// One thread, epoll (level-triggered), non-blocking sockets. Every client is a
// small state machine; every wait (connect, reply, close) is bounded by
// --timeout, so a run always ends. Failures are counted, not fatal.
//
// Scenarios (one line of key=value pairs on stdout each):
//   noop    --port P [--seconds 3]              NOOP round trips on one connection
//   connect --port P [--clients 32] [--seconds 3]  connect / greeting / QUIT / close loops
//   idle    --port P --pid PID [--clients 1000]  server memory per greeted idle session
//
// Only loopback targets (127.0.0.0/8) are accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Options {
    std::string scenario;
    std::string host = "127.0.0.1";
    int port = 0;
    int pid = 0;
    int clients = -1;       // -1: scenario default
    double seconds = -1;    // -1: scenario default
    double timeout = 5;     // limit of every single wait
    int concurrency = 64;   // idle: connections being set up at once
    double settle = 0.3;    // idle: pause before the memory reading
    std::string user, pass; // log in after the greeting when a user is given
};

// One complete reply at the front of b: returns the bytes it spans (0 while
// incomplete) and its code (-1 if the first line is not "ddd..."). A reply whose
// first line is "ddd-" goes on until a line that starts with "ddd " (or is "ddd").
size_t parse_reply(const std::string& b, int& code) {
    size_t pos = 0;
    int first = -1;
    for (;;) {
        size_t nl = b.find('\n', pos);
        if (nl == std::string::npos) return 0;
        const char* l = b.data() + pos;
        size_t len = nl - pos;
        if (len > 0 && l[len - 1] == '\r') --len;
        bool digits = len >= 3 && isdigit((unsigned char)l[0]) && isdigit((unsigned char)l[1]) &&
                      isdigit((unsigned char)l[2]);
        int c = digits ? (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0') : -1;
        if (first < 0) {
            if (!digits || len == 3 || l[3] != '-') {
                code = c;
                return nl + 1;
            }
            first = c;
        } else if (c == first && (len == 3 || l[3] == ' ')) {
            code = c;
            return nl + 1;
        }
        pos = nl + 1;
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t k = (size_t)std::ceil(q * (double)v.size());
    return v[std::min(k ? k - 1 : 0, v.size() - 1)];
}

// "Key:   1234 kB" from a /proc file; -1 when the file or the key is missing.
long proc_kib(const std::string& path, const char* key) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

enum class Scenario { Noop, Connect, Idle };
enum class St { Off, Connecting, Greeting, Reply, Closing, Holding, Done };

const char* state_name(St s) {
    switch (s) {
        case St::Off: return "off";
        case St::Connecting: return "connecting";
        case St::Greeting: return "waiting for the greeting";
        case St::Reply: return "waiting for a reply";
        case St::Closing: return "waiting for the close";
        case St::Holding: return "idle";
        case St::Done: return "done";
    }
    return "?";
}

struct Client {
    int fd = -1;
    uint32_t gen = 0;       // bumped per connection; stale epoll events are ignored
    St st = St::Off;
    std::string in, out;
    double deadline = 0;    // the current wait gives up then (Off: time to reconnect)
    double t0 = 0;          // start of the timed operation
    int want = 0;           // reply code awaited in St::Reply
    bool quitting = false;  // the awaited reply answers QUIT
    int login = 0;          // 1: USER sent, 2: PASS sent
};

class Bench {
public:
    Bench(const Options& o, Scenario sc, const sockaddr_in& addr) : o_(o), sc_(sc), addr_(addr) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            std::perror("qfbench: epoll_create1");
            std::exit(1);
        }
    }
    ~Bench() {
        for (size_t i = 0; i < cl_.size(); ++i) drop((int)i);
        close(ep_);
    }

    int noop();
    int connect_loop();
    int idle();

private:
    const Options& o_;
    Scenario sc_;
    sockaddr_in addr_;
    int ep_ = -1;
    std::vector<Client> cl_;
    std::vector<double> lat_;  // seconds
    long errors_ = 0;
    int shown_ = 0;
    double t_begin_ = 0, t_end_ = 0, t_last_ = 0;  // no new work starts after t_end_

    void interest(int i, bool want_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
        ev.data.u64 = (uint64_t)cl_[i].gen << 32 | (uint32_t)i;
        epoll_ctl(ep_, EPOLL_CTL_MOD, cl_[i].fd, &ev);
    }

    void drop(int i) {
        Client& c = cl_[i];
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.in.clear();
        c.out.clear();
    }

    void fail(int i, const std::string& why) {
        Client& c = cl_[i];
        ++errors_;
        if (shown_++ < 5) std::fprintf(stderr, "qfbench: client %d: %s\n", i, why.c_str());
        drop(i);
        if (sc_ == Scenario::Idle) {
            c.st = St::Done;
        } else {  // reconnect after a short pause, if time remains
            c.st = St::Off;
            c.deadline = now() + 0.05;
        }
    }

    void start(int i) {
        Client& c = cl_[i];
        drop(i);
        c.gen++;
        c.quitting = false;
        c.login = 0;
        c.t0 = now();
        c.deadline = c.t0 + o_.timeout;
        c.st = St::Connecting;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return fail(i, std::string("socket: ") + std::strerror(errno));
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = (uint64_t)c.gen << 32 | (uint32_t)i;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) < 0)
            return fail(i, std::string("epoll_ctl: ") + std::strerror(errno));
        // Success now or later, the connection reports itself writable.
        if (::connect(c.fd, (const sockaddr*)&addr_, sizeof addr_) < 0 && errno != EINPROGRESS)
            return fail(i, std::string("connect: ") + std::strerror(errno));
    }

    bool flush(int i) {
        Client& c = cl_[i];
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, (size_t)n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                interest(i, true);
                return true;
            } else {
                fail(i, std::string("send: ") + std::strerror(errno));
                return false;
            }
        }
        interest(i, false);
        return true;
    }

    bool ask(int i, const char* cmd, int want) {
        Client& c = cl_[i];
        c.out = std::string(cmd) + "\r\n";
        c.want = want;
        c.quitting = std::strcmp(cmd, "QUIT") == 0;
        c.st = St::Reply;
        c.deadline = now() + o_.timeout;
        if (!c.quitting && c.login == 0) c.t0 = now();  // NOOP round trip; a session keeps its start
        return flush(i);
    }

    // What follows the greeting, or the login when there is one.
    bool after_greeting(int i) {
        Client& c = cl_[i];
        if (sc_ == Scenario::Idle) {
            c.st = St::Holding;
            return true;
        }
        return sc_ == Scenario::Noop ? ask(i, "NOOP", 200) : ask(i, "QUIT", 221);
    }

    // One reply arrived; false when the client was dropped.
    bool on_reply(int i, int code) {
        Client& c = cl_[i];
        double t = now();
        if (c.st == St::Greeting) {
            if (code != 220) {
                fail(i, "greeting reply " + std::to_string(code));
                return false;
            }
            if (!o_.user.empty()) {
                c.login = 1;
                return ask(i, ("USER " + o_.user).c_str(), 331);
            }
            return after_greeting(i);
        }
        if (c.st == St::Reply) {
            if (code != c.want) {
                fail(i, "reply " + std::to_string(code) + ", expected " + std::to_string(c.want));
                return false;
            }
            if (c.login == 1) {
                c.login = 2;
                return ask(i, ("PASS " + o_.pass).c_str(), 230);
            }
            if (c.login == 2) {
                c.login = 0;
                return after_greeting(i);
            }
            if (c.quitting) {
                c.st = St::Closing;
                c.deadline = t + o_.timeout;
                return true;
            }
            lat_.push_back(t - c.t0);
            t_last_ = t;
            return t < t_end_ ? ask(i, "NOOP", 200) : ask(i, "QUIT", 221);
        }
        fail(i, "unexpected reply " + std::to_string(code) + " while " + state_name(c.st));
        return false;
    }

    void on_eof(int i) {
        Client& c = cl_[i];
        if (c.st != St::Closing) return fail(i, std::string("server closed while ") + state_name(c.st));
        double t = now();
        if (sc_ == Scenario::Connect) {
            lat_.push_back(t - c.t0);
            t_last_ = t;
        }
        drop(i);
        c.st = St::Done;
        if (sc_ == Scenario::Connect && t < t_end_) start(i);
    }

    void read_some(int i) {
        Client& c = cl_[i];
        char buf[4096];
        bool eof = false;
        int err = 0;
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, (size_t)n);
                if ((size_t)n < sizeof buf) break;  // drained; level-triggered epoll reports more
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            eof = n == 0;
            err = n < 0 ? errno : 0;
            break;
        }
        int code = 0;
        while (size_t used = parse_reply(c.in, code)) {  // replies that came before a close count
            c.in.erase(0, used);
            if (!on_reply(i, code)) return;
        }
        if (c.in.size() > 65536) return fail(i, "reply line too long");
        if (eof) return on_eof(i);
        if (err) return fail(i, std::string("recv: ") + std::strerror(err));
    }

    void on_event(uint64_t data, uint32_t ev) {
        int i = (int)(uint32_t)data;
        Client& c = cl_[i];
        if (c.fd < 0 || c.gen != (uint32_t)(data >> 32)) return;
        if (c.st == St::Connecting) {
            if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) return fail(i, std::string("connect: ") + std::strerror(err));
            c.st = St::Greeting;
            c.deadline = now() + o_.timeout;
            interest(i, false);
        } else if ((ev & EPOLLOUT) && !c.out.empty() && !flush(i)) {
            return;
        }
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_some(i);
    }

    // Timeouts, and reconnects after a failure (idle clients are opened by its own refill).
    void scan() {
        double t = now();
        for (size_t k = 0; k < cl_.size(); ++k) {
            int i = (int)k;
            Client& c = cl_[k];
            if (c.st == St::Off) {
                if (sc_ == Scenario::Idle) continue;
                if (t >= c.deadline) {
                    if (t < t_end_) start(i);
                    else c.st = St::Done;
                }
            } else if (c.fd >= 0 && c.st != St::Holding && t >= c.deadline) {
                fail(i, std::string("timeout while ") + state_name(c.st));
            }
        }
    }

    // Runs until finished() or the hard limit; hooks run before each wait.
    template <class Finished, class Hook>
    void run(double until, Finished finished, Hook hook) {
        epoll_event evs[256];
        while (!finished()) {
            double t = now();
            if (t >= until) break;
            hook();
            int ms = std::clamp((int)std::ceil((until - t) * 1000), 0, 10);
            int n = epoll_wait(ep_, evs, 256, ms);
            for (int k = 0; k < n; ++k) on_event(evs[k].data.u64, evs[k].events);
            scan();
        }
    }

    bool all_done() const {
        return std::all_of(cl_.begin(), cl_.end(), [](const Client& c) { return c.st == St::Done; });
    }

    // Whatever is still in flight past the hard limit is an error.
    void abandon_stragglers() {
        for (size_t i = 0; i < cl_.size(); ++i)
            if (cl_[i].st != St::Done && cl_[i].st != St::Holding) {
                fail((int)i, std::string("still ") + state_name(cl_[i].st) + " at the end of the run");
                cl_[i].st = St::Done;
            }
    }
};

int Bench::noop() {
    cl_.resize(1);
    t_begin_ = now();
    t_end_ = t_begin_ + (o_.seconds < 0 ? 3 : o_.seconds);
    start(0);
    run(t_end_ + o_.timeout + 1, [&] { return all_done(); }, [] {});
    abandon_stragglers();
    double span = t_last_ > t_begin_ ? t_last_ - t_begin_ : 1;
    std::printf("noop_rtt_per_s=%.0f p50_us=%.1f p99_us=%.1f round_trips=%zu errors=%ld\n",
                (double)lat_.size() / span, percentile(lat_, 0.50) * 1e6, percentile(lat_, 0.99) * 1e6,
                lat_.size(), errors_);
    return lat_.empty() ? 1 : 0;
}

int Bench::connect_loop() {
    cl_.resize((size_t)(o_.clients < 0 ? 32 : o_.clients));
    t_begin_ = now();
    t_end_ = t_begin_ + (o_.seconds < 0 ? 3 : o_.seconds);
    for (size_t i = 0; i < cl_.size(); ++i) start((int)i);
    run(t_end_ + o_.timeout + 1, [&] { return all_done(); }, [] {});
    abandon_stragglers();
    double span = t_last_ > t_begin_ ? t_last_ - t_begin_ : 1;
    std::printf("sessions_per_s=%.0f p50_ms=%.3f p99_ms=%.3f sessions=%zu clients=%zu errors=%ld\n",
                (double)lat_.size() / span, percentile(lat_, 0.50) * 1e3, percentile(lat_, 0.99) * 1e3,
                lat_.size(), cl_.size(), errors_);
    return lat_.empty() ? 1 : 0;
}

int Bench::idle() {
    const size_t n = (size_t)(o_.clients < 0 ? 1000 : o_.clients);
    cl_.resize(n);
    const std::string proc = "/proc/" + std::to_string(o_.pid);
    long rss0 = proc_kib(proc + "/status", "VmRSS:");
    long pss0 = proc_kib(proc + "/smaps_rollup", "Pss:");
    if (rss0 < 0) std::fprintf(stderr, "qfbench: cannot read %s/status\n", proc.c_str());

    t_begin_ = now();
    t_end_ = t_begin_ + (o_.seconds < 0 ? 15 : o_.seconds);  // limit for opening them all
    size_t opened = 0;
    auto setting_up = [&] {
        return (size_t)std::count_if(cl_.begin(), cl_.begin() + (long)opened, [](const Client& c) {
            return c.st == St::Connecting || c.st == St::Greeting || c.st == St::Reply;
        });
    };
    auto refill = [&] {
        for (size_t busy = setting_up(); opened < n && busy < (size_t)o_.concurrency; ++busy)
            start((int)opened++);
    };
    run(t_end_, [&] { return opened == n && setting_up() == 0; }, refill);
    abandon_stragglers();
    double open_s = now() - t_begin_;
    run(now() + o_.settle, [] { return false; }, [] {});  // let the server finish its work

    long rss1 = proc_kib(proc + "/status", "VmRSS:");
    long pss1 = proc_kib(proc + "/smaps_rollup", "Pss:");
    long held = std::count_if(cl_.begin(), cl_.end(), [](const Client& c) { return c.st == St::Holding; });
    auto per = [&](long a, long b) { return held > 0 && a >= 0 && b >= 0 ? (double)(b - a) / (double)held : -1.0; };
    std::printf("idle_clients=%ld rss_kib_before=%ld rss_kib_after=%ld kib_per_session=%.2f "
                "pss_kib_before=%ld pss_kib_after=%ld pss_kib_per_session=%.2f open_s=%.2f errors=%ld\n",
                held, rss0, rss1, per(rss0, rss1), pss0, pss1, per(pss0, pss1), open_s, errors_);
    return held > 0 && rss1 >= 0 ? 0 : 1;
}

void raise_nofile(size_t need) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= need) return;
    rlimit want = rl;
    want.rlim_cur = std::max<rlim_t>(need, rl.rlim_cur);
    if (want.rlim_max < want.rlim_cur) want.rlim_max = want.rlim_cur;  // allowed for root
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

[[noreturn]] void usage(const char* msg) {
    if (msg) std::fprintf(stderr, "qfbench: %s\n", msg);
    std::fprintf(stderr,
                 "usage: qfbench noop    --port P [--seconds 3]\n"
                 "       qfbench connect --port P [--clients 32] [--seconds 3]\n"
                 "       qfbench idle    --port P --pid PID [--clients 1000] [--seconds 15]\n"
                 "common: [--host 127.0.0.1] [--timeout 5]; idle: [--concurrency 64] [--settle 0.3]\n"
                 "Only loopback hosts (127.0.0.0/8) are accepted.\n");
    std::exit(2);
}

double number(const char* name, const char* s, double lo, double hi) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (!*s || *end || !(v >= lo && v <= hi)) usage((std::string("bad value for ") + name).c_str());
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage(nullptr);
    Options o;
    o.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--host") o.host = v;
        else if (a == "--port") o.port = (int)number("--port", v, 1, 65535);
        else if (a == "--pid") o.pid = (int)number("--pid", v, 1, 1e9);
        else if (a == "--clients") o.clients = (int)number("--clients", v, 1, 100000);
        else if (a == "--seconds") o.seconds = number("--seconds", v, 0, 3600);
        else if (a == "--timeout") o.timeout = number("--timeout", v, 0.01, 600);
        else if (a == "--concurrency") o.concurrency = (int)number("--concurrency", v, 1, 100000);
        else if (a == "--settle") o.settle = number("--settle", v, 0, 60);
        else if (a == "--user") o.user = v;
        else if (a == "--pass") o.pass = v;
        else usage(("unknown option " + a).c_str());
    }
    if (o.port == 0) usage("--port is required");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        usage("the host must be an IPv4 loopback address (127.0.0.0/8)");

    Scenario sc;
    if (o.scenario == "noop") sc = Scenario::Noop;
    else if (o.scenario == "connect") sc = Scenario::Connect;
    else if (o.scenario == "idle") sc = Scenario::Idle;
    else usage(("unknown scenario " + o.scenario).c_str());
    if (sc == Scenario::Idle && o.pid == 0) usage("idle needs --pid of the server");

    raise_nofile((size_t)std::max(o.clients, 1000) + 64);
    Bench b(o, sc, addr);
    std::fflush(stdout);
    int rc = sc == Scenario::Noop ? b.noop() : sc == Scenario::Connect ? b.connect_loop() : b.idle();
    std::fflush(stdout);
    return rc;
}
