// qfbench: small loopback load generator for the Quillfort FTP server.
//
// Control-only scenarios: one thread, epoll (level-triggered), non-blocking
// sockets, every client a small state machine. Transfer scenarios: the same
// style with a data connection per transfer; downloads are discarded in the
// kernel (recv with MSG_TRUNC) and uploads go out with sendfile(), so the
// client stays cheap. Every wait is bounded by --timeout and every run by a
// hard time limit, so a run always ends. Failures are counted, not fatal.
//
// Scenarios (one line of key=value pairs on stdout each):
//   greet    --port P [--pid PID] [--since T]    from the server's launch (T) to its first greeting
//   noop     --port P [--seconds 3]              NOOP round trips on one connection
//   connect  --port P [--clients 32] [--seconds 3]  connect / greeting / QUIT / close loops
//   idle     --port P --pid PID [--clients 1000]  server memory per greeted idle session
//   ref-loop --file F [--seconds 3] [--cork] [--sndbuf B]  loopback sendfile rate, no server
//   get-big  --port P [--pid PID] [--seconds 3]   RETR big.bin repeatedly, one session
//   put-big  --port P --file F [--seconds 3]      STOR F to new names, DELE after each
//   get-par  --port P [--clients 8] [--seconds 3] parallel RETR big.bin
//   small    --port P [--clients 200] [--seconds 10]  PASV + RETR small.bin loops
//   list     --port P [--listdir list10k] [--entries 10000] [--seconds 3]
//   hammer   --port P [--rate 500] [--seconds 5]  NOOP latency with and without a hammering address
// Sessions log in with --user/--pass (connect, idle: only when given); --user-pattern
// user%06d --user-count N instead logs each in as one of user000000 .. user(N-1), at random.
//
// Only loopback targets (127.0.0.0/8) are accepted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns seconds on the monotonic clock as a double. Every deadline and timing in the tool uses
// it, so a change to the wall clock cannot stretch or cut a wait.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Holds every setting taken from the command line. A field left at -1 lets each scenario pick its
// own default, and main fills in concurrency before any scenario runs.
struct Options {
    std::string scenario;
    std::string host = "127.0.0.1";
    int port = 0;
    int pid = 0;
    int clients = -1;       // -1: scenario default
    double seconds = -1;    // -1: scenario default
    double timeout = 5;     // limit of every single wait
    int concurrency = -1;   // connections being set up at once (-1: idle 64, transfers 32)
    double settle = 0.3;    // idle: pause before the memory reading
    std::string user, pass; // log in after the greeting when a user is given
    std::string user_pattern;  // or as one of these names (one %d conversion)
    int user_count = 1;        // ... numbered 0 .. user_count - 1
    double since = 0;       // greet: the server's launch, seconds since the epoch (0: now)
    std::string file;       // local file: ref-loop sender, put-big source
    std::string remote;     // file to download ("": big.bin, small for small.bin)
    std::string listdir = "list10k";  // "": a bare LIST
    long entries = 10000;   // list: lines each listing must have (-1: unchecked)
    long max_count = 100000;  // transfers per session at most
    bool cork = false;      // ref-loop sender: TCP_CORK
    int sndbuf = 0;         // ref-loop sender: SO_SNDBUF (0: kernel autotuning)
    double rate = 500;      // hammer: connection attempts per second
    std::string source = "127.0.0.2";  // hammer: the hammering client's address

    // A session logs in when either a fixed user or a user pattern is given; the password is the
    // same for every name.
    bool logs_in() const { return !user.empty() || !user_pattern.empty(); }
};

// The name the next login uses. A fixed seed keeps the spread over the accounts
// the same from run to run.
std::string login_name(const Options& o) {
    // With no pattern, the fixed --user is returned unchanged.
    if (o.user_pattern.empty()) return o.user;
    // The generator is shared by every call in the process, so successive logins draw successive
    // numbers from one sequence.
    static std::mt19937 rng(20240601);
    const int k = std::uniform_int_distribution<int>(0, o.user_count - 1)(rng);
    char buf[256];
    // k is uniform over 0 .. user_count - 1; with the pattern user%06d and k = 42, the name is
    // user000042.
    std::snprintf(buf, sizeof buf, o.user_pattern.c_str(), k);
    return buf;
}

// The only conversion a user pattern may hold is one %d, with an optional width (%06d).
bool valid_user_pattern(const std::string& p) {
    // Counts conversions. "%%" is a literal percent and is skipped; otherwise optional digits must
    // be followed by 'd'. So "user%06d" and "a%%b%d" pass, while "%s", "%-6d" and "%d%d" fail. A
    // pattern of 200 characters or more fails as well.
    int conversions = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') continue;
        if (++i < p.size() && p[i] == '%') continue;
        while (i < p.size() && isdigit((unsigned char)p[i])) ++i;
        if (i >= p.size() || p[i] != 'd') return false;
        ++conversions;
    }
    return conversions == 1 && p.size() < 200;
}

// One complete reply at the front of b: returns the bytes it spans (0 while
// incomplete) and its code (-1 if the first line is not "ddd..."). A reply whose
// first line is "ddd-" goes on until a line that starts with "ddd " (or is "ddd").
size_t parse_reply(const std::string& b, int& code) {
    // Trace: for "220-Hi\r\n220 Ok\r\n", the first line opens a multi-line reply with code 220 and
    // the second line closes it, so 14 bytes are returned with code 220. "200 OK\r\n" alone
    // returns 8. A first line that does not start with three digits is consumed as a whole reply
    // with code -1. Bytes after the returned span are left for the next call.
    size_t pos = 0;
    int first = -1;
    for (;;) {
        size_t nl = b.find('\n', pos);
        if (nl == std::string::npos) return 0;
        const char* l = b.data() + pos;
        size_t len = nl - pos;
        // A trailing CR is dropped, so replies that end in a bare LF are read as well.
        if (len > 0 && l[len - 1] == '\r') --len;
        bool digits = len >= 3 && isdigit((unsigned char)l[0]) && isdigit((unsigned char)l[1]) &&
                      isdigit((unsigned char)l[2]);
        int c = digits ? (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0') : -1;
        // The first line decides the reply's shape: a code followed by '-' opens a multi-line
        // reply. After that, only a line with the same code followed by a space, or standing
        // alone, ends it; any other line is skipped as text.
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

enum class SendResult { Done, Blocked, Failed };

// Sends what is pending on a non-blocking socket; errno tells a failure.
SendResult send_pending(int fd, std::string& out) {
    // Sent bytes are erased from the front, so out always holds exactly what is still to go. A
    // Blocked result leaves the rest for the next writable event.
    while (!out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return SendResult::Blocked;
        } else {
            return SendResult::Failed;
        }
    }
    return SendResult::Done;
}

// Computes a nearest-rank percentile on a sorted copy, using index ceil(q * n) - 1, clamped to the
// list. With 100 samples, q = 0.99 picks the 99th smallest; with 3 samples, q = 0.5 picks the
// middle one. An empty list gives 0.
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
    // strtol skips the spaces after the key and stops at the unit, so "VmRSS:   1234 kB" yields
    // 1234.
    while (std::getline(f, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

enum class Scenario { Noop, Connect, Idle };
// Tracks the life of one control-only client. Off waits for its reconnect time, Holding is a
// greeted idle session that timeouts leave alone, and Done takes no more work.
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

// Drives the noop, connect and idle scenarios. All clients share one epoll set, and each event
// carries the client's generation in its high 32 bits and its index in cl_ in the low 32. run()
// alternates epoll waits with scan() for timeouts and reconnects, until the scenario's finished
// test holds or its hard limit passes.
class Bench {
public:
    Bench(const Options& o, Scenario sc, const sockaddr_in& addr) : o_(o), sc_(sc), addr_(addr) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            std::perror("qfbench: epoll_create1");
            // Without an epoll set nothing can run, so the tool exits at once.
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
    // The Options are held by reference, so they must outlive the Bench.
    const Options& o_;
    Scenario sc_;
    sockaddr_in addr_;
    int ep_ = -1;
    std::vector<Client> cl_;
    // Holds one entry per measured operation: a NOOP round trip, or a whole session in the connect
    // scenario.
    std::vector<double> lat_;  // seconds
    long errors_ = 0;
    // Counts the failures printed so far; only the first five reach stderr.
    int shown_ = 0;
    double t_begin_ = 0, t_end_ = 0, t_last_ = 0;  // no new work starts after t_end_

    // EPOLLOUT is requested only while output is pending; with level-triggered epoll, a writable
    // socket would otherwise wake the loop on every wait.
    void interest(int i, bool want_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
        ev.data.u64 = (uint64_t)cl_[i].gen << 32 | (uint32_t)i;
        epoll_ctl(ep_, EPOLL_CTL_MOD, cl_[i].fd, &ev);
    }

    void drop(int i) {
        Client& c = cl_[i];
        // Closing the descriptor also removes it from the epoll set; the state is left for the
        // caller to set.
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
        // Idle clients are never reopened, so each failure lowers the held count. Other clients go
        // Off with a reconnect time 50 ms ahead, which scan() acts on.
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
        // A new generation makes any events still queued for this client's previous socket look
        // stale in on_event.
        c.gen++;
        c.quitting = false;
        c.login = 0;
        // t0 marks the session start; the connect scenario measures from here to the server's
        // close.
        c.t0 = now();
        c.deadline = c.t0 + o_.timeout;
        c.st = St::Connecting;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return fail(i, std::string("socket: ") + std::strerror(errno));
        int one = 1;
        // TCP_NODELAY keeps small commands from waiting on Nagle's algorithm, which would inflate
        // round-trip times.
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
        // When the send fails, fail() has already dropped the client and flush returns false, so
        // callers must stop using it.
        const SendResult r = send_pending(c.fd, c.out);
        if (r == SendResult::Failed) {
            fail(i, std::string("send: ") + std::strerror(errno));
            return false;
        }
        // Interest follows what is left to send: EPOLLOUT is requested only while the send was
        // blocked.
        interest(i, r == SendResult::Blocked);
        return true;
    }

    bool ask(int i, const char* cmd, int want) {
        Client& c = cl_[i];
        // The command replaces the output buffer; a reply can only arrive after the previous
        // command was sent in full.
        c.out = std::string(cmd) + "\r\n";
        c.want = want;
        c.quitting = std::strcmp(cmd, "QUIT") == 0;
        c.st = St::Reply;
        c.deadline = now() + o_.timeout;
        // Only a plain NOOP restarts the timer. USER, PASS and QUIT keep t0, so a connect-scenario
        // session is timed from start() to the close.
        if (!c.quitting && c.login == 0) c.t0 = now();  // NOOP round trip; a session keeps its start
        return flush(i);
    }

    // What follows the greeting, or the login when there is one.
    bool after_greeting(int i) {
        // Idle clients stop here and hold the connection. noop sends NOOP expecting 200, and
        // connect sends QUIT expecting 221.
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
            // Order of a session: greeting 220, then USER expecting 331 and PASS expecting 230
            // when logging in, then the scenario's own step. Any other code fails the client,
            // including a 230 right after USER.
            if (code != 220) {
                fail(i, "greeting reply " + std::to_string(code));
                return false;
            }
            if (o_.logs_in()) {
                c.login = 1;
                return ask(i, ("USER " + login_name(o_)).c_str(), 331);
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
            // The QUIT reply is not the end: the client waits in Closing for the server to close
            // the connection.
            if (c.quitting) {
                c.st = St::Closing;
                c.deadline = t + o_.timeout;
                return true;
            }
            // Records the NOOP round trip from ask() to this reply; t_last_ bounds the span used
            // for the rate.
            lat_.push_back(t - c.t0);
            t_last_ = t;
            // Past t_end_, the session ends with QUIT instead of another NOOP.
            return t < t_end_ ? ask(i, "NOOP", 200) : ask(i, "QUIT", 221);
        }
        fail(i, "unexpected reply " + std::to_string(code) + " while " + state_name(c.st));
        return false;
    }

    // A server close is expected only after QUIT; in any other state it counts as a failure.
    void on_eof(int i) {
        Client& c = cl_[i];
        if (c.st != St::Closing) return fail(i, std::string("server closed while ") + state_name(c.st));
        double t = now();
        if (sc_ == Scenario::Connect) {
            // In the connect scenario, a session is one entry, timed from start() to this close. A
            // new session starts at once while the window is still open.
            lat_.push_back(t - c.t0);
            t_last_ = t;
        }
        drop(i);
        c.st = St::Done;
        if (sc_ == Scenario::Connect && t < t_end_) start(i);
    }

    // Reads until a short read, EAGAIN, EOF or an error, then parses every complete reply before
    // acting on EOF or the error. That way, a QUIT reply that arrives together with the close
    // still moves the client to Closing first.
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
        // More than 64 KiB without a complete reply fails the client instead of growing the buffer
        // further.
        if (c.in.size() > 65536) return fail(i, "reply line too long");
        if (eof) return on_eof(i);
        if (err) return fail(i, std::string("recv: ") + std::strerror(err));
    }

    // Events for a dropped client, or from an older generation of it, are ignored.
    void on_event(uint64_t data, uint32_t ev) {
        int i = (int)(uint32_t)data;
        Client& c = cl_[i];
        if (c.fd < 0 || c.gen != (uint32_t)(data >> 32)) return;
        if (c.st == St::Connecting) {
            // A non-blocking connect finishes with writability or an error, and SO_ERROR holds its
            // result (0 for success). Once connected, the socket needs EPOLLOUT only when
            // something is queued.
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
        // Hang-ups and errors are read as well, so that recv reports the EOF or the errno.
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_some(i);
    }

    // Timeouts, and reconnects after a failure (idle clients are opened by its own refill).
    void scan() {
        double t = now();
        for (size_t k = 0; k < cl_.size(); ++k) {
            int i = (int)k;
            Client& c = cl_[k];
            // Off clients whose pause is over restart while the window is open and become Done
            // after it. Every other open client except a Holding one fails once its deadline
            // passes.
            if (c.st == St::Off) {
                // In the idle scenario, Off clients are the ones not opened yet, and the refill in
                // idle() opens them.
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
        // Each pass runs the hook, waits for events, handles them and scans, so timeouts are
        // noticed within about 10 ms.
        while (!finished()) {
            double t = now();
            if (t >= until) break;
            hook();
            // The wait lasts at most 10 ms and never outlasts the limit: with 3.5 ms left before
            // until, the wait is ceil(3.5) = 4 ms.
            int ms = std::clamp((int)std::ceil((until - t) * 1000), 0, 10);
            int n = epoll_wait(ep_, evs, 256, ms);
            for (int k = 0; k < n; ++k) on_event(evs[k].data.u64, evs[k].events);
            scan();
        }
    }

    // Holding does not count as done here; idle() uses its own finished test.
    bool all_done() const {
        return std::all_of(cl_.begin(), cl_.end(), [](const Client& c) { return c.st == St::Done; });
    }

    // Whatever is still in flight past the hard limit is an error.
    void abandon_stragglers() {
        // Holding clients are kept, because in the idle scenario they are the result.
        for (size_t i = 0; i < cl_.size(); ++i)
            if (cl_[i].st != St::Done && cl_[i].st != St::Holding) {
                fail((int)i, std::string("still ") + state_name(cl_[i].st) + " at the end of the run");
                cl_[i].st = St::Done;
            }
    }
};

// Runs a single client doing NOOP round trips for the window (default 3 s). The hard limit leaves
// one timeout plus a second for the last NOOP and the QUIT. The rate divides round trips by the
// time up to the last reply, or by 1 s when there was none.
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
    // The exit status is 1 when no round trip succeeded.
    return lat_.empty() ? 1 : 0;
}

// Clients (default 32) loop through connect, greeting, optional login, QUIT and close until the
// window ends; each finished session is one latency sample.
int Bench::connect_loop() {
    cl_.resize((size_t)(o_.clients < 0 ? 32 : o_.clients));
    t_begin_ = now();
    t_end_ = t_begin_ + (o_.seconds < 0 ? 3 : o_.seconds);
    for (size_t i = 0; i < cl_.size(); ++i) start((int)i);
    run(t_end_ + o_.timeout + 1, [&] { return all_done(); }, [] {});
    abandon_stragglers();
    // At least the whole window: a server that stalls after a few sessions must not read as fast.
    double span = std::max(t_last_, t_end_) - t_begin_;
    std::printf("sessions_per_s=%.0f p50_ms=%.3f p99_ms=%.3f sessions=%zu clients=%zu errors=%ld\n",
                (double)lat_.size() / span, percentile(lat_, 0.50) * 1e3, percentile(lat_, 0.99) * 1e3,
                lat_.size(), cl_.size(), errors_);
    return lat_.empty() ? 1 : 0;
}

// Opens n sessions (default 1000), with at most --concurrency of them in setup at a time. It then
// lets them sit idle and divides the server's memory growth by the number held. Readings are in
// kB, as /proc reports them.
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
        // Only clients already opened are counted as being in setup.
        return (size_t)std::count_if(cl_.begin(), cl_.begin() + (long)opened, [](const Client& c) {
            return c.st == St::Connecting || c.st == St::Greeting || c.st == St::Reply;
        });
    };
    auto refill = [&] {
        // Opens clients in index order up to the concurrency limit: with 64 allowed and 10 still
        // in setup, 54 more are started.
        for (size_t busy = setting_up(); opened < n && busy < (size_t)o_.concurrency; ++busy)
            start((int)opened++);
    };
    // Ends when every client is opened and none is still setting up, or when t_end_ passes.
    run(t_end_, [&] { return opened == n && setting_up() == 0; }, refill);
    abandon_stragglers();
    double open_s = now() - t_begin_;
    // A run whose finished test never holds lasts exactly the settle time, with the sessions kept
    // open.
    run(now() + o_.settle, [] { return false; }, [] {});  // let the server finish its work

    long rss1 = proc_kib(proc + "/status", "VmRSS:");
    long pss1 = proc_kib(proc + "/smaps_rollup", "Pss:");
    long held = std::count_if(cl_.begin(), cl_.end(), [](const Client& c) { return c.st == St::Holding; });
    // Computes the growth per held session, or -1 when a reading failed or nothing is held: 12000
    // kB of growth over 1000 sessions gives 12.00.
    auto per = [&](long a, long b) { return held > 0 && a >= 0 && b >= 0 ? (double)(b - a) / (double)held : -1.0; };
    std::printf("idle_clients=%ld rss_kib_before=%ld rss_kib_after=%ld kib_per_session=%.2f "
                "pss_kib_before=%ld pss_kib_after=%ld pss_kib_per_session=%.2f open_s=%.2f errors=%ld\n",
                held, rss0, rss1, per(rss0, rss1), pss0, pss1, per(pss0, pss1), open_s, errors_);
    return held > 0 && rss1 >= 0 ? 0 : 1;
}

// ---- helpers shared by the transfer scenarios ----

// Where downloads are discarded; with MSG_TRUNC the kernel never writes into it.
char g_sink[1 << 20];

// User + system CPU seconds of a process (all its threads); -1 when unreadable.
double proc_cpu_s(int pid) {
    // Reads the whole stat file in one go; an unreadable file leaves the string empty, and the
    // function returns -1.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');  // the command name may hold spaces
    if (p == std::string::npos) return -1;
    const char* q = s.c_str() + p + 1;
    char* end = nullptr;
    unsigned long long v[15] = {};
    // Fields are numbered from 1. After the name, field 3 is the state letter and is skipped, and
    // v[k - 1] stores field k, so utime (14) and stime (15) land in v[13] and v[14].
    for (int k = 3; k <= 15; ++k) {  // fields 3 (state) .. 15 (stime)
        while (*q == ' ') ++q;
        if (k == 3) {
            while (*q && *q != ' ') ++q;
            continue;
        }
        v[k - 1] = std::strtoull(q, &end, 10);
        if (end == q) return -1;
        q = end;
    }
    // The fields count clock ticks: 250 + 50 ticks at 100 per second give 3.0 s.
    return (double)(v[13] + v[14]) / (double)sysconf(_SC_CLK_TCK);
}

// Returns the CPU time used by this process, all threads included, as reported by getrusage.
double self_cpu_s() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto sec = [](const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec * 1e-6; };
    return sec(r.ru_utime) + sec(r.ru_stime);
}

// Port from "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"; 0 if unreadable.
int pasv_port(const std::string& text) {
    size_t p = text.find('(');
    // Without a parenthesis, the numbers are looked for right after "227 ".
    p = p == std::string::npos ? 4 : p + 1;
    int v[6];
    if (p >= text.size() || std::sscanf(text.c_str() + p, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4],
                                        &v[5]) != 6)
        return 0;
    // The host numbers are ignored. The port is p1 * 256 + p2, so (127,0,0,1,195,80) gives 50000;
    // out-of-range parts or port 0 give 0.
    int port = v[4] * 256 + v[5];
    return v[4] >= 0 && v[4] < 256 && v[5] >= 0 && v[5] < 256 && port > 0 ? port : 0;
}

// ---- transfer sessions ----

enum class Job { Get, Put, List };
// The order of these values matters, because logging_in() treats Connecting through Size as one
// range.
enum class Ph { Off, Connecting, Greeting, User, Pass, Type, Size, Ready, Pasv, Xfer, Dele, Quit, Closing, Done };

const char* phase_name(Ph p) {
    switch (p) {
        case Ph::Off: return "off";
        case Ph::Connecting: return "connecting";
        case Ph::Greeting: return "waiting for the greeting";
        case Ph::User: return "waiting for the USER reply";
        case Ph::Pass: return "waiting for the PASS reply";
        case Ph::Type: return "waiting for the TYPE reply";
        case Ph::Size: return "waiting for the SIZE reply";
        case Ph::Ready: return "logged in";
        case Ph::Pasv: return "waiting for the PASV reply";
        case Ph::Xfer: return "transferring";
        case Ph::Dele: return "waiting for the DELE reply";
        case Ph::Quit: return "waiting for the QUIT reply";
        case Ph::Closing: return "waiting for the close";
        case Ph::Done: return "done";
    }
    return "?";
}

// Sessions in these phases count against --concurrency in tick().
bool logging_in(Ph p) { return p >= Ph::Connecting && p <= Ph::Size; }

// Describes one transfer session: cfd is the control connection and dfd the current data
// connection. dconn is set once the data connect completes, opened once 150 or 125 arrives,
// replied once 226 or 250 arrives, and eof once the data side ends. got counts data bytes, lines
// counts newlines, size holds the SIZE answer, and off is the upload's sendfile offset.
struct Sess {
    int cfd = -1, dfd = -1;
    uint32_t gen = 0, dgen = 0;  // bumped per connection; stale epoll events are ignored
    Ph ph = Ph::Off;
    std::string in, out;
    double deadline = 0;  // the current wait gives up then (Off: time to reconnect)
    double t0 = 0;        // the timed transfer began (PASV sent; STOR sent for uploads)
    bool dconn = false, opened = false, replied = false, eof = false;
    uint64_t got = 0, lines = 0, size = 0;
    off_t off = 0;
    long count = 0;  // transfers started
    std::string upname;
};

// Drives the transfer scenarios. Each session has a control connection and, per transfer, a data
// connection, all in one epoll set. tick() logs the sessions in, starts them together at "go" and
// ends them, while replies move each session through its phases. A transfer completes only when
// both the data side has ended and the final reply has come, in either order.
class Xfer {
public:
    Xfer(const Options& o, Job job, const sockaddr_in& addr, std::string remote)
        : o_(o), job_(job), addr_(addr), remote_(std::move(remote)) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            std::perror("qfbench: epoll_create1");
            std::exit(1);
        }
    }
    ~Xfer() {
        for (size_t k = 0; k < ss_.size(); ++k) drop((int)k);
        if (file_fd_ >= 0) close(file_fd_);
        close(ep_);
    }

    int get(const char* name);
    int put();
    int list();

private:
    const Options& o_;
    Job job_;
    sockaddr_in addr_;
    std::string remote_;
    int ep_ = -1;
    int file_fd_ = -1;
    off_t file_size_ = 0;
    long min_count_ = 1;  // a session quits only after this many transfers
    std::vector<Sess> ss_;
    std::vector<double> lat_;  // seconds per transfer
    uint64_t bytes_ = 0;
    // ready_max_ is the largest number of sessions seen logged in and waiting at once, reported as
    // sessions_ok.
    long files_ = 0, errors_ = 0, bad_lists_ = 0, ready_max_ = 0;
    uint64_t entries_ = 0;
    double timed_ = 0;  // sum of the timed windows
    int shown_ = 0;
    // go_ is set once, by tick(); until then, sessions that finish logging in park in Ready.
    // tick() sets finished_ when every session is Done.
    bool go_ = false, finished_ = false;
    // t_end_ stays far in the future until go, so no session can treat the window as over before
    // it begins.
    double t_begin_ = 0, t_go_ = 0, t_end_ = 1e300, t_last_ = 0;
    double srv0_ = -1, cli0_ = 0;  // CPU readings at go

    // The low 32 bits hold k * 2, plus 1 for the data socket. Session 3's data connection gives 7,
    // which on_event decodes as k = 7 >> 1 = 3.
    static uint64_t tag(uint32_t gen, int k, bool data) { return (uint64_t)gen << 32 | (uint32_t)(k * 2 + data); }

    void ctrl_interest(int k, bool want_out) {
        Sess& s = ss_[k];
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
        ev.data.u64 = tag(s.gen, k, false);
        epoll_ctl(ep_, EPOLL_CTL_MOD, s.cfd, &ev);
    }
    // Sets the data socket's events exactly. Passing 0 parks the socket, leaving only the error
    // and hang-up events that epoll always reports.
    void data_interest(int k, uint32_t events) {
        Sess& s = ss_[k];
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag(s.dgen, k, true);
        epoll_ctl(ep_, EPOLL_CTL_MOD, s.dfd, &ev);
    }

    void close_data(int k) {
        Sess& s = ss_[k];
        if (s.dfd >= 0) close(s.dfd);
        s.dfd = -1;
    }
    void drop(int k) {
        Sess& s = ss_[k];
        close_data(k);
        if (s.cfd >= 0) close(s.cfd);
        s.cfd = -1;
        s.in.clear();
        s.out.clear();
    }

    // Only the first five messages are printed, whatever their cause.
    void note(int k, const std::string& why) {
        if (shown_++ < 5) std::fprintf(stderr, "qfbench: session %d: %s\n", k, why.c_str());
    }

    // Counts the failure; the session reconnects after a short pause if time remains.
    bool fail(int k, const std::string& why) {
        ++errors_;
        note(k, why);
        drop(k);
        // The session goes Off with a deadline 50 ms ahead; tick() either restarts it or, once its
        // window has passed, marks it Done. Returning false lets callers write return fail(...).
        ss_[k].ph = Ph::Off;
        ss_[k].deadline = now() + 0.05;
        return false;
    }

    void start(int k) {
        Sess& s = ss_[k];
        drop(k);
        // A new generation makes the old control socket's queued events stale.
        s.gen++;
        s.ph = Ph::Connecting;
        s.deadline = now() + o_.timeout;
        s.cfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.cfd < 0) {
            fail(k, std::string("socket: ") + std::strerror(errno));
            return;
        }
        int one = 1;
        setsockopt(s.cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = tag(s.gen, k, false);
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.cfd, &ev) < 0) {
            fail(k, std::string("epoll_ctl: ") + std::strerror(errno));
            return;
        }
        if (::connect(s.cfd, (const sockaddr*)&addr_, sizeof addr_) < 0 && errno != EINPROGRESS)
            fail(k, std::string("connect: ") + std::strerror(errno));
    }

    bool flush(int k) {
        Sess& s = ss_[k];
        const SendResult r = send_pending(s.cfd, s.out);
        if (r == SendResult::Failed) return fail(k, std::string("send: ") + std::strerror(errno));
        ctrl_interest(k, r == SendResult::Blocked);
        return true;
    }

    // next is the phase whose reply the command awaits, and the deadline restarts for that reply.
    bool ask(int k, const std::string& cmd, Ph next) {
        Sess& s = ss_[k];
        s.out = cmd + "\r\n";
        s.ph = next;
        s.deadline = now() + o_.timeout;
        return flush(k);
    }

    // The data connection goes to the control connection's address, never elsewhere.
    bool open_data(int k, int port) {
        Sess& s = ss_[k];
        close_data(k);
        s.dgen++;
        // All per-transfer state starts over, and the new data generation makes events from the
        // previous data socket stale.
        s.dconn = s.opened = s.replied = s.eof = false;
        s.got = s.lines = 0;
        s.off = 0;
        s.dfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.dfd < 0) return fail(k, std::string("data socket: ") + std::strerror(errno));
        epoll_event ev{};
        // An upload has nothing to read, so only writability is watched; other jobs also watch for
        // data and for the peer's close.
        ev.events = job_ == Job::Put ? EPOLLOUT : EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = tag(s.dgen, k, true);
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.dfd, &ev) < 0)
            return fail(k, std::string("epoll_ctl: ") + std::strerror(errno));
        sockaddr_in a = addr_;
        a.sin_port = htons((uint16_t)port);
        if (::connect(s.dfd, (const sockaddr*)&a, sizeof a) < 0 && errno != EINPROGRESS)
            return fail(k, "data connect to port " + std::to_string(port) + ": " + std::strerror(errno));
        return true;
    }

    // The next transfer, or QUIT when the run is over.
    bool next(int k) {
        Sess& s = ss_[k];
        // Before go, the session only parks in Ready; when go comes, tick() calls next() again for
        // each Ready session.
        if (!go_) {
            s.ph = Ph::Ready;
            return true;
        }
        double t = now();
        // Sends QUIT when the window is over and the session has done its minimum, when it has
        // reached --max-count, or at the latest one timeout after the window. With t_end_ = 10, a
        // timeout of 5 and a minimum of 3, a session at its second listing at t = 12 starts
        // another one, while at t = 15.1 it quits.
        if ((t >= t_end_ && s.count >= min_count_) || s.count >= o_.max_count || t >= t_end_ + o_.timeout)
            return ask(k, "QUIT", Ph::Quit);
        s.count++;
        // Downloads and listings are timed from PASV, while put resets t0 when it sends STOR.
        s.t0 = t;
        return ask(k, "PASV", Ph::Pasv);
    }

    // Listings use ASCII type and file transfers use image type.
    bool after_login(int k) { return ask(k, job_ == Job::List ? "TYPE A" : "TYPE I", Ph::Type); }

    bool on_reply(int k, int code, const std::string& text) {
        Sess& s = ss_[k];
        auto unexpected = [&] {
            std::string line = text.substr(0, text.find_first_of("\r\n"));
            return fail(k, "reply \"" + line + "\" while " + phase_name(s.ph));
        };
        switch (s.ph) {
            case Ph::Greeting:
                if (code != 220) return unexpected();
                // Without credentials, the session goes straight to TYPE.
                if (!o_.logs_in()) return after_login(k);
                return ask(k, "USER " + login_name(o_), Ph::User);
            case Ph::User:
                // Unlike in Bench, a 230 right after USER is accepted here and PASS is skipped.
                if (code == 230) return after_login(k);
                if (code != 331) return unexpected();
                return ask(k, "PASS " + o_.pass, Ph::Pass);
            case Ph::Pass:
                if (code != 230) return unexpected();
                return after_login(k);
            case Ph::Type:
                if (code != 200) return unexpected();
                if (job_ == Job::Get) return ask(k, "SIZE " + remote_, Ph::Size);
                return next(k);
            case Ph::Size:
                if (code != 213) return unexpected();
                // The size follows "213 ". A value strtoull cannot read comes out as 0, which
                // fails just as an empty file would.
                s.size = std::strtoull(text.c_str() + 4, nullptr, 10);
                if (s.size == 0) return unexpected();
                return next(k);
            case Ph::Pasv: {
                if (code != 227) return unexpected();
                int port = pasv_port(text);
                if (port == 0) return unexpected();
                // The data connection is opened before the command is sent, so it may complete
                // before or after the 150 reply.
                if (!open_data(k, port)) return false;
                std::string cmd;
                if (job_ == Job::Get) {
                    cmd = "RETR " + remote_;
                } else if (job_ == Job::List) {
                    cmd = o_.listdir.empty() ? "LIST" : "LIST " + o_.listdir;
                } else {
                    // Names carry the process id, the session index and its transfer number, so
                    // parallel sessions and concurrent runs use distinct names.
                    s.upname = "qfbench-up-" + std::to_string(getpid()) + "-" + std::to_string(k) + "-" +
                               std::to_string(s.count) + ".bin";
                    cmd = "STOR " + s.upname;
                    s.t0 = now();  // uploads time STOR to 226 only
                }
                return ask(k, cmd, Ph::Xfer);
            }
            case Ph::Xfer:
                // A 150 or 125 reply opens the transfer. An upload starts only when both the 150
                // and the data connection are there; whichever comes second starts pump(), either
                // here or in on_data.
                if (code == 150 || code == 125) {
                    s.opened = true;
                    if (job_ == Job::Put && s.dconn && s.dfd >= 0) {
                        data_interest(k, EPOLLOUT);
                        return pump(k);
                    }
                    return true;
                }
                if (code != 226 && code != 250) return unexpected();
                // For an upload, the final reply must follow the close that ended the data.
                if (job_ == Job::Put && !s.eof) return fail(k, "transfer reply before the upload was sent");
                s.replied = true;
                return complete(k);
            case Ph::Dele:
                if (code != 250) return unexpected();
                return next(k);
            case Ph::Quit:
                // Any reply to QUIT is accepted; the session then waits for the server's close.
                s.ph = Ph::Closing;
                s.deadline = now() + o_.timeout;
                return true;
            default:
                return unexpected();
        }
    }

    // Both the data connection's end and the transfer reply are in: one transfer done.
    bool complete(int k) {
        Sess& s = ss_[k];
        // This is called from both the reply side and the data side, and only the later of the two
        // gets past here.
        if (!s.replied || !s.eof) return true;
        double t = now();
        // A download must deliver exactly the byte count that SIZE gave, or the session fails and
        // reconnects.
        if (job_ == Job::Get && s.got != s.size)
            return fail(k, "downloaded " + std::to_string(s.got) + " bytes, SIZE said " + std::to_string(s.size));
        // A listing of the wrong length counts as an error and is left out of the figures, but the
        // session goes on.
        if (job_ == Job::List && o_.entries >= 0 && s.lines != (uint64_t)o_.entries) {
            ++errors_;
            ++bad_lists_;
            note(k, "listing had " + std::to_string(s.lines) + " lines, expected " + std::to_string(o_.entries));
        } else {
            lat_.push_back(t - s.t0);
            timed_ += t - s.t0;
            bytes_ += job_ == Job::Put ? (uint64_t)file_size_ : s.got;
            ++files_;
            t_last_ = t;
            // entries_ keeps the line count of the last good listing.
            if (job_ == Job::List) entries_ = s.lines;
        }
        // Each upload is deleted before the next transfer starts, so the server's storage does not
        // grow.
        if (job_ == Job::Put) return ask(k, "DELE " + s.upname, Ph::Dele);
        return next(k);
    }

    // Upload: sendfile() until the socket is full or the file is out.
    bool pump(int k) {
        Sess& s = ss_[k];
        while (s.off < file_size_) {
            // sendfile advances s.off itself and leaves the descriptor's own file offset alone, so
            // every session can read the one shared file independently.
            ssize_t n = sendfile(s.dfd, file_fd_, &s.off, (size_t)(file_size_ - s.off));
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // On a full socket the deadline restarts, so the timeout bounds a stall rather
                // than the whole upload.
                s.deadline = now() + o_.timeout;
                return true;
            }
            return fail(k, std::string("sendfile: ") + (n == 0 ? "nothing sent" : std::strerror(errno)));
        }
        // For STOR the close is the only end-of-data signal, so eof is set right after it.
        close_data(k);  // the server learns the end from the close
        s.eof = true;
        s.deadline = now() + o_.timeout;
        return complete(k);
    }

    // Download or listing: read what is there; discarded unless lines are counted.
    bool drain(int k) {
        Sess& s = ss_[k];
        const int flags = job_ == Job::List ? 0 : MSG_TRUNC;
        // Reads at most 64 MiB per event; level-triggered epoll reports whatever remains on the
        // next wait.
        for (int r = 0; r < 64; ++r) {  // bounded, so other sessions get their turn
            // With MSG_TRUNC, recv returns the length it discarded, so got still counts every
            // byte; listings are read without the flag so that their newlines can be counted.
            ssize_t n = recv(s.dfd, g_sink, sizeof g_sink, flags);
            if (n > 0) {
                s.got += (uint64_t)n;
                if (job_ == Job::List) s.lines += (uint64_t)std::count(g_sink, g_sink + n, '\n');
                continue;
            }
            if (n == 0) {
                close_data(k);
                s.eof = true;
                return complete(k);
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return fail(k, std::string("data recv: ") + std::strerror(errno));
        }
        s.deadline = now() + o_.timeout;
        return true;
    }

    // The first event on a data socket settles its connect through SO_ERROR. Downloads and
    // listings then watch only for input. An upload is parked until the 150 arrives, after which
    // writable events drive pump().
    void on_data(int k, uint32_t ev) {
        Sess& s = ss_[k];
        if (!s.dconn) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.dfd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                fail(k, std::string("data connect: ") + std::strerror(err));
                return;
            }
            if (!(ev & (EPOLLOUT | EPOLLIN))) return;
            s.dconn = true;
            if (job_ != Job::Put) data_interest(k, EPOLLIN | EPOLLRDHUP);
            else if (!s.opened) data_interest(k, 0);  // nothing to send before the 150
        }
        if (job_ == Job::Put) {
            if (s.opened) pump(k);
            return;
        }
        drain(k);
    }

    void read_ctrl(int k) {
        Sess& s = ss_[k];
        char buf[4096];
        bool eof = false;
        int err = 0;
        for (;;) {
            ssize_t n = recv(s.cfd, buf, sizeof buf, 0);
            if (n > 0) {
                s.in.append(buf, (size_t)n);
                if ((size_t)n < sizeof buf) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            eof = n == 0;
            err = n < 0 ? errno : 0;
            break;
        }
        // on_reply may drop the session or replace its connection; the saved generation and the
        // descriptor check stop the loop from parsing further on its behalf.
        const uint32_t gen = s.gen;
        int code = 0;
        while (size_t used = parse_reply(s.in, code)) {
            // The whole reply text is passed along, because PASV and SIZE answers are parsed from
            // it.
            std::string text = s.in.substr(0, used);
            s.in.erase(0, used);
            if (!on_reply(k, code, text) || s.gen != gen || s.cfd < 0) return;
        }
        if (s.in.size() > 65536) {
            fail(k, "reply line too long");
            return;
        }
        // A close is expected only after the QUIT reply, and then the session is Done for good.
        if (eof) {
            if (s.ph != Ph::Closing) {
                fail(k, std::string("server closed while ") + phase_name(s.ph));
                return;
            }
            drop(k);
            s.ph = Ph::Done;
            return;
        }
        if (err) fail(k, std::string("recv: ") + std::strerror(err));
    }

    // Decodes the tag. Data events are checked against the data generation and control events
    // against the control generation; stale events are dropped.
    void on_event(uint64_t data, uint32_t ev) {
        const int k = (int)((uint32_t)data >> 1);
        const bool is_data = data & 1;
        const uint32_t gen = (uint32_t)(data >> 32);
        Sess& s = ss_[k];
        if (is_data) {
            if (s.dfd >= 0 && s.dgen == gen) on_data(k, ev);
            return;
        }
        if (s.cfd < 0 || s.gen != gen) return;
        if (s.ph == Ph::Connecting) {
            if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.cfd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                fail(k, std::string("connect: ") + std::strerror(err));
                return;
            }
            s.ph = Ph::Greeting;
            s.deadline = now() + o_.timeout;
            ctrl_interest(k, false);
        } else if ((ev & EPOLLOUT) && !s.out.empty() && !flush(k)) {
            return;
        }
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_ctrl(k);
    }

    // Every few ms: timeouts, (re)connects within the login limit, the common start, the end.
    void tick(double seconds, double login_limit) {
        const double t = now();
        // busy counts sessions that are connecting or logging in, so at most --concurrency of them
        // are in that stage at once.
        size_t busy = 0, ready = 0, done = 0;
        for (const Sess& s : ss_) {
            busy += logging_in(s.ph);
            ready += s.ph == Ph::Ready;
        }
        ready_max_ = std::max(ready_max_, (long)ready);
        for (size_t i = 0; i < ss_.size(); ++i) {
            int k = (int)i;
            Sess& s = ss_[i];
            // Off sessions stop for good once the window has passed, or, before go, once the login
            // limit has passed. Otherwise they restart when their pause is over and a login slot
            // is free. Ready sessions wait for go without a deadline, and every other open phase
            // fails on its deadline.
            if (s.ph == Ph::Off) {
                if (go_ && t >= t_end_) s.ph = Ph::Done;
                else if (!go_ && t >= login_limit) s.ph = Ph::Done;
                else if (t >= s.deadline && busy < (size_t)o_.concurrency) {
                    start(k);
                    ++busy;
                }
            } else if (s.ph != Ph::Ready && s.ph != Ph::Done && t >= s.deadline) {
                fail(k, std::string("timeout while ") + phase_name(s.ph));
            }
            done += ss_[i].ph == Ph::Done;
        }
        // Go comes when all sessions are ready, when the login limit passes with at least one
        // ready, or when every session has ended without logging in. The CPU readings start there,
        // and every Ready session sends its first PASV.
        if (!go_ && (ready == ss_.size() || (t >= login_limit && ready > 0) || done == ss_.size())) {
            go_ = true;
            t_go_ = t;
            t_end_ = t + seconds;
            if (o_.pid) srv0_ = proc_cpu_s(o_.pid);
            cli0_ = self_cpu_s();
            for (size_t i = 0; i < ss_.size(); ++i)
                if (ss_[i].ph == Ph::Ready) next((int)i);
        }
        finished_ = go_ && std::all_of(ss_.begin(), ss_.end(), [](const Sess& s) { return s.ph == Ph::Done; });
    }

    // All sessions log in (at most --concurrency at once), start together, loop for
    // `seconds` and finish the transfer in progress, within a hard limit.
    void drive(size_t n, double seconds) {
        // Every session starts from a fresh state at the beginning of each drive.
        ss_.assign(n, Sess{});
        t_begin_ = now();
        // Logins get at least 15 s, and the hard limit adds the window plus at least 30 s more.
        // With the defaults (timeout 5, a 3 s window), that is 15 + 3 + 30 = 48 s from the start.
        const double login_limit = t_begin_ + std::max(15.0, o_.timeout);
        const double hard = login_limit + seconds + std::max(30.0, 2 * o_.timeout);
        epoll_event evs[256];
        double last_tick = 0;
        while (!finished_) {
            double t = now();
            if (t >= hard) break;
            // tick() runs at most every 2 ms, and the 2 ms epoll wait keeps it from running much
            // less often.
            if (t - last_tick >= 0.002) {
                tick(seconds, login_limit);
                last_tick = t;
                if (finished_) break;
            }
            int m = epoll_wait(ep_, evs, 256, 2);
            for (int e = 0; e < m; ++e) on_event(evs[e].data.u64, evs[e].events);
        }
        // Sessions still busy at the hard limit fail, while sessions that are Off keep their
        // state.
        for (size_t i = 0; i < ss_.size(); ++i)
            if (ss_[i].ph != Ph::Done && ss_[i].ph != Ph::Off) {
                fail((int)i, std::string("still ") + phase_name(ss_[i].ph) + " at the end of the run");
                ss_[i].ph = Ph::Done;
            }
    }

    // CPU since go: server seconds (or -1) and client cores.
    void cpu_since_go(double& server_s, double& client_cores) const {
        double wall = now() - t_go_;
        server_s = o_.pid && srv0_ >= 0 ? proc_cpu_s(o_.pid) - srv0_ : -1;
        // Client CPU is given in cores, meaning CPU seconds divided by wall seconds since go: 1.5
        // s over 3 s is 0.50.
        client_cores = wall > 0 ? (self_cpu_s() - cli0_) / wall : 0;
    }
};

int Xfer::get(const char* name) {
    const bool small = std::strcmp(name, "small") == 0;
    // Sessions default to 200 for small, 8 for get-par and 1 otherwise; --clients overrides the
    // default.
    const size_t n = (size_t)(o_.clients > 0 ? o_.clients : small ? 200 : std::strcmp(name, "get-par") == 0 ? 8 : 1);
    drive(n, o_.seconds < 0 ? (small ? 10 : 3) : o_.seconds);
    double srv_s, cli_cores;
    cpu_since_go(srv_s, cli_cores);
    // Rates span from go to the last completed transfer.
    double span = t_last_ > t_go_ ? t_last_ - t_go_ : 0;
    if (small) {
        std::printf("clients=%zu sessions_ok=%ld files=%ld secs=%.3f files_per_s=%.1f p50_ms=%.3f p99_ms=%.3f "
                    "server_cpu_s=%.3f cpu_us_per_file=%.1f client_cores=%.2f errors=%ld\n",
                    n, ready_max_ > 0 ? ready_max_ : 0, files_, span, span > 0 ? (double)files_ / span : 0,
                    percentile(lat_, 0.50) * 1e3, percentile(lat_, 0.99) * 1e3, srv_s,
                    srv_s >= 0 && files_ > 0 ? srv_s / (double)files_ * 1e6 : -1.0, cli_cores, errors_);
    } else {
        // Reports server CPU per GiB moved: 6 CPU seconds over 12 GiB gives 0.500.
        double gib = (double)bytes_ / 1073741824.0;
        std::printf("clients=%zu transfers=%ld bytes=%llu secs=%.3f mbps=%.1f cpu_s_per_gib=%.3f server_cpu_s=%.3f "
                    "client_cores=%.2f errors=%ld\n",
                    n, files_, (unsigned long long)bytes_, span, span > 0 ? (double)bytes_ / span / 1e6 : 0,
                    srv_s >= 0 && gib > 0 ? srv_s / gib : -1.0, srv_s, cli_cores, errors_);
    }
    return files_ > 0 ? 0 : 1;
}

int Xfer::put() {
    // The file is opened once and shared by all sessions, and each session keeps its own offset.
    file_fd_ = open(o_.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (file_fd_ < 0 || fstat(file_fd_, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "qfbench: cannot read %s\n", o_.file.c_str());
        return 1;
    }
    file_size_ = st.st_size;
    drive((size_t)(o_.clients > 0 ? o_.clients : 1), o_.seconds < 0 ? 3 : o_.seconds);
    double srv_s, cli_cores;
    cpu_since_go(srv_s, cli_cores);
    double gib = (double)bytes_ / 1073741824.0;
    // The rate divides bytes by timed_, the sum of the STOR-to-226 windows only, so PASV and DELE
    // time is left out; wall_secs gives the time since go.
    std::printf("transfers=%ld bytes=%llu secs=%.3f mbps=%.1f wall_secs=%.3f server_cpu_s=%.3f client_cores=%.2f "
                "errors=%ld\n",
                files_, (unsigned long long)bytes_, timed_, timed_ > 0 ? (double)bytes_ / timed_ / 1e6 : 0,
                now() - t_go_, srv_s >= 0 && gib > 0 ? srv_s : -1.0, cli_cores, errors_);
    return files_ > 0 ? 0 : 1;
}

int Xfer::list() {
    // Runs one session doing at least three listings, even if they outlast the window.
    min_count_ = 3;
    drive(1, o_.seconds < 0 ? 3 : o_.seconds);
    // The mean is taken over the good listings, using their summed time.
    double mean = lat_.empty() ? 0 : timed_ / (double)lat_.size();
    double mn = lat_.empty() ? 0 : *std::min_element(lat_.begin(), lat_.end());
    std::printf("listings=%ld entries=%llu bad_listings=%ld bytes=%llu ms_p50=%.2f ms_min=%.2f ms_mean=%.2f "
                "errors=%ld\n",
                files_, (unsigned long long)entries_, bad_lists_, (unsigned long long)bytes_,
                percentile(lat_, 0.50) * 1e3, mn * 1e3, mean * 1e3, errors_);
    return files_ > 0 && bad_lists_ == 0 ? 0 : 1;
}

// ---- ref-loop: the loopback sendfile rate without any FTP server ----

int ref_loop(const Options& o) {
    // Measures loopback sendfile throughput with no server involved. A forked child sends the file
    // over and over for the window, while the parent receives with MSG_TRUNC and counts the bytes.
    // Success needs a clean EOF from the sender and an exit status of 0 from the child.
    int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "qfbench: cannot read %s\n", o.file.c_str());
        return 1;
    }
    const double secs = o.seconds < 0 ? 3 : o.seconds;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // Port 0 lets the kernel choose a port. getsockname writes the chosen port back into a, which
    // the child inherits through fork.
    if (ls < 0 || bind(ls, (sockaddr*)&a, sizeof a) < 0 || listen(ls, 1) < 0 || getsockname(ls, (sockaddr*)&a, &alen) < 0) {
        std::perror("qfbench: listen");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("qfbench: fork");
        return 1;
    }
    if (child == 0) {
        // The sender: gone with the parent, and never older than the run's limit.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The alarm time rounds down: a 3 s window with a timeout of 5 gives 38 s.
        alarm((unsigned)(secs + o.timeout) + 30);
        close(ls);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (o.sndbuf > 0) setsockopt(s, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, sizeof o.sndbuf);
        if (o.cork) setsockopt(s, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        if (s < 0 || connect(s, (sockaddr*)&a, sizeof a) < 0) _exit(1);
        const double end = now() + secs;
        do {
            off_t off = 0;
            while (off < st.st_size) {
                ssize_t n = sendfile(s, fd, &off, (size_t)(st.st_size - off));
                // A zero return or any error other than EINTR ends the child with status 1.
                if (n <= 0 && !(n < 0 && errno == EINTR)) _exit(1);
            }
        } while (now() < end);
        close(s);
        _exit(0);
    }
    // The parent has no use for the file; the child holds its own copy of the descriptor.
    close(fd);
    int rc = 1;
    uint64_t bytes = 0;
    double t0 = now(), t1 = t0, cpu0 = self_cpu_s();
    pollfd p{ls, POLLIN, 0};
    // The sender gets one timeout to connect.
    int c = poll(&p, 1, (int)(o.timeout * 1000)) == 1 ? accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(ls);
    if (c < 0) {
        std::fprintf(stderr, "qfbench: the sender did not connect\n");
    } else {
        // Splits the timeout into seconds and microseconds, so 2.5 becomes {2, 500000}. A stalled
        // sender then makes recv fail, which is reported as an error.
        timeval tv{(time_t)o.timeout, (suseconds_t)((o.timeout - (double)(time_t)o.timeout) * 1e6)};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        t0 = now();
        cpu0 = self_cpu_s();
        const double hard = t0 + secs + o.timeout + 30;
        for (;;) {
            ssize_t n = recv(c, g_sink, sizeof g_sink, MSG_TRUNC);
            if (n > 0) {
                bytes += (uint64_t)n;
                // A sender that keeps going past the hard limit ends the loop with rc still 1.
                if (now() < hard) continue;
                std::fprintf(stderr, "qfbench: the sender did not stop in time\n");
                break;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) rc = 0;
            else std::fprintf(stderr, "qfbench: recv: %s\n", std::strerror(errno));
            break;
        }
        t1 = now();
        close(c);
    }
    double cpu = self_cpu_s() - cpu0;
    int wst = 0;
    // Gives the child up to 2 s (200 times 10 ms) to exit, then kills it and counts the run as
    // failed.
    for (int k = 0; k < 200 && waitpid(child, &wst, WNOHANG) == 0; ++k) usleep(10000);
    if (waitpid(child, &wst, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wst, 0);
        rc = 1;
    } else if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0) {
        std::fprintf(stderr, "qfbench: the sender failed\n");
        rc = 1;
    }
    double span = t1 - t0;
    std::printf("bytes=%llu secs=%.3f mbps=%.1f cork=%d sndbuf=%d receiver_cores=%.2f errors=%d\n",
                (unsigned long long)bytes, span, span > 0 ? (double)bytes / span / 1e6 : 0, o.cork ? 1 : 0, o.sndbuf,
                span > 0 ? cpu / span : 0, rc);
    return rc;
}

// ---- hammer: another address's latency while one address hammers the server ----

// Blocking control connection; every wait ends after the socket timeouts.
struct LineConn {
    int fd = -1;
    std::string in;
    ~LineConn() {
        if (fd >= 0) close(fd);
    }
    bool open(const sockaddr_in& addr, double timeout) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // The timeout is split into seconds and microseconds, as in ref_loop.
        timeval tv{(time_t)timeout, (suseconds_t)((timeout - (double)(time_t)timeout) * 1e6)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() as well
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd, (const sockaddr*)&addr, sizeof addr) == 0;
    }
    // The next reply's code; -1 on a timeout, an error or the end of the connection.
    int reply() {
        int code = 0;
        for (;;) {
            // Replies already buffered are returned before reading more, so one recv holding two
            // replies serves two calls.
            if (size_t used = parse_reply(in, code)) {
                in.erase(0, used);
                return code;
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Also returns -1 once more than 64 KiB are buffered without a complete reply.
            if (n <= 0 || in.size() > 65536) return -1;
            in.append(buf, (size_t)n);
        }
    }
    int ask(const std::string& cmd) {
        std::string line = cmd + "\r\n";
        // A send that does not take the whole line counts as a failure.
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return -1;
        return reply();
    }
};

struct HammerStats {
    // finish() sorts each connection into greeted, closed_by_server or silent; attempts that could
    // not create a socket, bind or connect count as failed.
    long attempts = 0, connected = 0, greeted = 0, closed_by_server = 0, silent = 0, failed = 0;
    double secs = 0;
};

// `rate` connection attempts per second from `src` for `seconds`; each connection is
// closed 50 ms after it opened, reading whatever came in the meantime.
void hammer_loop(const sockaddr_in& target, in_addr src, double rate, double seconds, HammerStats& h) {
    // Keeps connections in opening order, so the oldest is at the front and closing stops at the
    // first one younger than 50 ms.
    std::deque<std::pair<int, double>> open;  // fd, opened at
    auto finish = [&](int fd) {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A greeting counts as greeted, EOF or a hard error such as a reset as closed by the
        // server, and nothing yet as silent. Data that does not start with 220 counts under none
        // of them.
        if (n >= 3 && std::memcmp(buf, "220", 3) == 0) ++h.greeted;
        else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++h.closed_by_server;
        else if (n < 0) ++h.silent;
        close(fd);
    };
    const double t0 = now();
    // Attempt k is due at t0 + k / rate: at 500 per second the attempts are 2 ms apart, 2500 of
    // them in 5 s.
    const long total = (long)(rate * seconds);
    for (long k = 0; k < total; ++k) {
        double due = t0 + (double)k / rate, t = now();
        while (!open.empty() && open.front().second + 0.05 <= t) {
            finish(open.front().first);
            open.pop_front();
        }
        if (due > t) usleep((useconds_t)((due - t) * 1e6));
        if (now() > t0 + seconds + 1) break;  // far behind: the attempts made are reported
        ++h.attempts;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++h.failed;
            continue;
        }
        int one = 1;
        // Binding to the source address without a port leaves the port choice to connect, so many
        // bound sockets on one address do not use up ports at bind time.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        timeval tv{0, 200000};  // a full listen queue drops SYNs; do not wait for the retry
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        // The hammering comes from its own loopback address, so the server can tell it apart from
        // the measuring session.
        me.sin_addr = src;
        if (bind(fd, (const sockaddr*)&me, sizeof me) < 0 || ::connect(fd, (const sockaddr*)&target, sizeof target) < 0) {
            ++h.failed;
            close(fd);
            continue;
        }
        ++h.connected;
        open.emplace_back(fd, now());
    }
    for (auto& [fd, at] : open) {
        (void)at;
        finish(fd);
    }
    h.secs = now() - t0;
}

// NOOP round trips until `until`; false when the connection failed.
bool noop_loop(LineConn& c, double until, std::vector<double>& lat) {
    while (now() < until) {
        double t = now();
        if (c.ask("NOOP") != 200) return false;
        // Each NOOP blocks until its reply, so every sample is one full round trip.
        lat.push_back(now() - t);
    }
    return true;
}

// First takes a baseline of NOOP round trips alone for the window, then repeats them while another
// thread hammers from --source. Both percentiles are reported with their p99 ratio: 0.6 ms over
// 0.2 ms gives 3.00.
int hammer(const Options& o, const sockaddr_in& addr) {
    in_addr src{};
    if (inet_pton(AF_INET, o.source.c_str(), &src) != 1 || (ntohl(src.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "qfbench: --source must be an IPv4 loopback address\n");
        return 2;
    }
    const double secs = o.seconds < 0 ? 5 : o.seconds;
    // One long-lived session: its own address must stay below the hammering limit.
    LineConn c;
    long errors = 0;
    bool ok = c.open(addr, o.timeout) && c.reply() == 220;
    if (ok && o.logs_in()) {
        int r = c.ask("USER " + login_name(o));
        // A 230 right after USER is accepted as a login without PASS.
        ok = r == 230 || (r == 331 && c.ask("PASS " + o.pass) == 230);
    }
    if (!ok) {
        std::fprintf(stderr, "qfbench: the measuring session did not open\n");
        return 1;
    }
    std::vector<double> base, ham;
    if (!noop_loop(c, now() + secs, base)) {
        std::fprintf(stderr, "qfbench: the measuring session failed before the hammering\n");
        ++errors;
    }
    HammerStats h;
    // The hammering thread sets this to false when it ends, and the measuring loop checks it
    // between 50 ms slices.
    std::atomic<bool> hammering{true};
    std::thread th([&] {
        hammer_loop(addr, src, o.rate, secs, h);
        hammering = false;
    });
    double t0 = now(), t1 = t0;
    // The measuring loop stops at most 2 s after the window, even if the hammering thread runs
    // late.
    const double hard = t0 + secs + 2;
    while (errors == 0 && hammering && now() < hard) {
        if (!noop_loop(c, std::min(now() + 0.05, hard), ham)) {
            std::fprintf(stderr, "qfbench: the measuring session failed during the hammering\n");
            ++errors;
        }
        t1 = now();
    }
    // h is read only after the join, so the thread's writes are complete.
    th.join();
    if (errors == 0 && c.ask("QUIT") != 221) ++errors;
    // The baseline rate uses the nominal window, while the hammered rate uses the measured span t1
    // - t0.
    auto rate = [](const std::vector<double>& v, double span) { return span > 0 ? (double)v.size() / span : 0; };
    double p99b = percentile(base, 0.99), p99h = percentile(ham, 0.99);
    std::printf("base_rtt_per_s=%.0f base_p50_ms=%.3f base_p99_ms=%.3f ham_rtt_per_s=%.0f ham_p50_ms=%.3f "
                "ham_p99_ms=%.3f p99_ratio=%.2f attempts=%ld attempts_per_s=%.0f hammer_connected=%ld "
                "hammer_greeted=%ld hammer_closed_by_server=%ld hammer_silent=%ld hammer_failed=%ld errors=%ld\n",
                rate(base, secs), percentile(base, 0.50) * 1e3, p99b * 1e3, rate(ham, t1 - t0),
                percentile(ham, 0.50) * 1e3, p99h * 1e3, p99b > 0 ? p99h / p99b : 0, h.attempts,
                h.secs > 0 ? (double)h.attempts / h.secs : 0, h.connected, h.greeted, h.closed_by_server, h.silent,
                h.failed, errors);
    return base.empty() || ham.empty() ? 1 : 0;
}

// ---- greet: from the server's launch to its first greeting ----

double wall_s() {
    // Uses wall-clock seconds since the epoch, the clock --since is given in; the monotonic clock
    // could not be compared with it.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Gone, or a zombie: it will never greet.
bool process_gone(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    // The state letter sits two characters after the last ')'. An unreadable or cut-off stat file
    // counts as gone, and 'Z' marks a zombie.
    return p == std::string::npos || p + 2 >= s.size() || s[p + 2] == 'Z';
}

// Connects until something accepts, then waits for a 220. The whole wait is
// --timeout: a server stuck before it greets is a figure, not a hang.
int greet(const Options& o, const sockaddr_in& addr) {
    // With no --since, the wait is timed from now.
    const double since = o.since > 0 ? o.since : wall_s();
    const double limit = now() + o.timeout;
    long attempts = 0;
    double greet_s = -1;
    std::string why = "no greeting";
    while (now() < limit) {
        if (o.pid && process_gone(o.pid)) {
            why = "the server exited";
            break;
        }
        ++attempts;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::string("socket: ") + std::strerror(errno);
            break;
        }
        timeval tv{0, 200000};  // a full listen queue drops SYNs: retry rather than wait for the kernel
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // A refused or timed-out connect is retried after 2 ms until the limit.
        if (::connect(fd, (const sockaddr*)&addr, sizeof addr) < 0) {
            close(fd);
            usleep(2000);
            continue;
        }
        std::string in;
        int code = 0;
        size_t used = 0;
        // Waits in 100 ms polls for one complete reply; a close or an error ends the wait.
        while (!used && now() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, (size_t)n);
            used = parse_reply(in, code);
        }
        close(fd);
        // Only the first accepted connection decides the outcome. With --since set to a launch at
        // 1000.000 and the greeting read at 1000.085, greet_ms is 85.0. Without a reply and with
        // time left, the server closed first; at the limit, the default "no greeting" stands.
        if (used && code == 220) greet_s = wall_s() - since;
        else if (used) why = "greeting reply " + std::to_string(code);
        else if (now() < limit) why = "the server closed before its greeting";
        break;
    }
    if (greet_s >= 0) {
        std::printf("greet_ms=%.1f attempts=%ld errors=0\n", greet_s * 1e3, attempts);
        return 0;
    }
    std::fprintf(stderr, "qfbench: %s\n", why.c_str());
    std::printf("greet_ms=none waited_s=%.1f attempts=%ld errors=1\n", o.timeout, attempts);
    return 1;
}

// Raises the soft limit on open descriptors to need. Raising the hard limit as well succeeds only
// with privilege; if that fails, the soft limit is at least lifted to the old hard limit.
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
                 "usage: qfbench greet    --port P [--pid PID] [--since EPOCH_SECONDS] [--timeout 5]\n"
                 "       qfbench noop     --port P [--seconds 3]\n"
                 "       qfbench connect  --port P [--clients 32] [--seconds 3]\n"
                 "       qfbench idle     --port P --pid PID [--clients 1000] [--seconds 15]\n"
                 "       qfbench ref-loop --file F [--seconds 3] [--cork] [--sndbuf BYTES]\n"
                 "       qfbench get-big  --port P [--pid PID] [--seconds 3] [--remote big.bin]\n"
                 "       qfbench put-big  --port P --file F [--pid PID] [--seconds 3]\n"
                 "       qfbench get-par  --port P [--clients 8] [--seconds 3] [--remote big.bin]\n"
                 "       qfbench small    --port P [--clients 200] [--seconds 10] [--remote small.bin]\n"
                 "       qfbench list     --port P [--listdir list10k|\"\"] [--entries 10000] [--seconds 3]\n"
                 "       qfbench hammer   --port P [--rate 500] [--seconds 5] [--source 127.0.0.2]\n"
                 "common: [--host 127.0.0.1] [--timeout 5] [--user U --pass W] [--concurrency N]\n"
                 "        [--user-pattern user%%06d --user-count N] (instead of --user)\n"
                 "        [--max-count N]; idle: [--settle 0.3]\n"
                 "Only loopback hosts (127.0.0.0/8) are accepted.\n");
    std::exit(2);
}

// The whole text must parse and lie in [lo, hi], so "12x" and "" are refused, and so is NaN, since
// every comparison with it is false. Failures exit through usage().
double number(const char* name, const char* s, double lo, double hi) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (!*s || *end || !(v >= lo && v <= hi)) usage((std::string("bad value for ") + name).c_str());
    return v;
}

}  // namespace

// The scenario comes first, then the options; --cork is the only option that takes no value.
int main(int argc, char** argv) {
    if (argc < 2) usage(nullptr);
    Options o;
    o.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cork") {
            o.cork = true;
            continue;
        }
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
        else if (a == "--user-pattern") o.user_pattern = v;
        else if (a == "--user-count") o.user_count = (int)number("--user-count", v, 1, 1e9);
        else if (a == "--since") o.since = number("--since", v, 0, 1e11);
        else if (a == "--file") o.file = v;
        else if (a == "--remote") o.remote = v;
        else if (a == "--listdir") o.listdir = v;
        else if (a == "--entries") o.entries = (long)number("--entries", v, -1, 1e9);
        else if (a == "--max-count") o.max_count = (long)number("--max-count", v, 1, 1e9);
        else if (a == "--sndbuf") o.sndbuf = (int)number("--sndbuf", v, 0, 1 << 30);
        else if (a == "--rate") o.rate = number("--rate", v, 1, 100000);
        else if (a == "--source") o.source = v;
        else usage(("unknown option " + a).c_str());
    }
    // ref-loop needs neither a port nor a host, so it runs before those are checked.
    if (o.scenario == "ref-loop") {
        if (o.file.empty()) usage("ref-loop needs --file");
        return ref_loop(o);
    }
    if (o.port == 0) usage("--port is required");
    if (!o.user_pattern.empty() && (!o.user.empty() || !valid_user_pattern(o.user_pattern)))
        usage("--user-pattern takes one %d conversion (such as user%06d) and replaces --user");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)o.port);
    // The top byte of the host-order address must be 127.
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        usage("the host must be an IPv4 loopback address (127.0.0.0/8)");

    // Allows two descriptors per session (control and data) plus spares: the default minimum of
    // 1000 clients gives 2064.
    raise_nofile((size_t)std::max(o.clients, 1000) * 2 + 64);
    // Default concurrency is 64 connections in setup for idle and 32 for the other scenarios.
    if (o.concurrency < 0) o.concurrency = o.scenario == "idle" ? 64 : 32;
    std::fflush(stdout);
    int rc;
    if (o.scenario == "get-big" || o.scenario == "get-par" || o.scenario == "small") {
        // The download defaults to small.bin for the small scenario and to big.bin otherwise.
        std::string remote = !o.remote.empty() ? o.remote : o.scenario == "small" ? "small.bin" : "big.bin";
        rc = Xfer(o, Job::Get, addr, remote).get(o.scenario.c_str());
    } else if (o.scenario == "put-big") {
        if (o.file.empty()) usage("put-big needs --file");
        rc = Xfer(o, Job::Put, addr, "").put();
    } else if (o.scenario == "list") {
        rc = Xfer(o, Job::List, addr, "").list();
    } else if (o.scenario == "hammer") {
        rc = hammer(o, addr);
    } else if (o.scenario == "greet") {
        rc = greet(o, addr);
    } else {
        // usage() never returns, so sc is always set once this chain completes.
        Scenario sc;
        if (o.scenario == "noop") sc = Scenario::Noop;
        else if (o.scenario == "connect") sc = Scenario::Connect;
        else if (o.scenario == "idle") sc = Scenario::Idle;
        else usage(("unknown scenario " + o.scenario).c_str());
        if (sc == Scenario::Idle && o.pid == 0) usage("idle needs --pid of the server");
        Bench b(o, sc, addr);
        rc = sc == Scenario::Noop ? b.noop() : sc == Scenario::Connect ? b.connect_loop() : b.idle();
    }
    std::fflush(stdout);
    return rc;
}
