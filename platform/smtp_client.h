// Sending one plain-text mail over SMTP (libcurl): plain, STARTTLS or TLS from
// the first byte, with AUTH when a user is given. Blocking, so it runs on a
// worker thread; the exchange is reported line by line with secrets masked.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct SmtpServer {
    enum class StartTls { Never, WhenOffered, Required };
    std::string host;
    int port = 25;
    bool implicitTls = false;  // TLS from the first byte (smtps)
    StartTls startTls = StartTls::WhenOffered;
    std::string user, password;  // AUTH when user is not empty
    std::string caFile;          // extra certificates to trust; empty: the system's
    int timeoutMs = 30000;       // the whole exchange
};

struct SmtpMessage {
    std::string fromName, fromAddress;
    std::string to, cc, bcc;  // lists separated by "," or ";", entries "addr" or "Name <addr>"
    std::string subject;
    std::vector<std::string> lines;
    std::string mailer;
};

enum class SmtpTrace { Command, Response, Info };
using SmtpTraceFunc = std::function<void(SmtpTrace kind, const std::string& line)>;

struct SmtpResult {
    bool sent = false;
    int code = 0;       // failure: the server's reply code, else libcurl's error code
    bool connectFailed = false;  // no conversation with the server took place
    std::string error;  // failure: what went wrong, in words
};

// The addresses of a list, without display names; empty entries skipped.
std::vector<std::string> SmtpAddresses(const std::string& list);
// The message as sent after DATA (CR LF line ends, body wrapped at 76
// characters). False with *error when a header value holds CR or LF.
bool SmtpBuildMessage(const SmtpMessage& m, time_t when, const std::string& messageIdHost, std::string* out,
                      std::string* error);
// Wraps one line at blanks so no piece exceeds width, cutting words longer than width.
std::vector<std::string> SmtpWrapLine(const std::string& line, size_t width);

SmtpResult SmtpSend(const SmtpServer& server, const SmtpMessage& message, const SmtpTraceFunc& trace,
                    const std::atomic<bool>& cancel);

}  // namespace platform
