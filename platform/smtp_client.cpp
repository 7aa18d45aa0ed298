/*
 * Builds one plain-text mail and sends it through libcurl's SMTP support. SmtpSend first renders
 * the message with SmtpBuildMessage and gathers envelope recipients from To, Cc and Bcc with
 * SmtpAddresses. It then configures the transfer and streams the rendered text through ReadUpload.
 * libcurl's debug output passes through Transcript, which masks authentication before the caller's
 * trace function sees it.
 */
#include "platform/smtp_client.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/curl_easy.h"

namespace platform {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Standard base64 with '=' padding. The loop takes full three-byte groups and the tail handles 1
// or 2 leftover bytes: "Ma" gives v = 0x4D6100, sextets 19, 22, 4, so "TWE=".
std::string Base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// A header text as mail readers expect it: non-ASCII as an encoded word.
std::string HeaderText(const std::string& s) { return IsAscii(s) ? s : "=?UTF-8?B?" + Base64(s) + "?="; }

// Fixed English names keep the date independent of the locale. tm_gmtoff is seconds east of UTC,
// turned into ±hhmm: -16200 s gives off -270, so "-0430".
std::string RfcDate(time_t when) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    localtime_r(&when, &t);
    long off = t.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, off / 60, off % 60);
    return buf;
}

std::string HostName() {
    char buf[256] = {};
    // Reading at most size-1 bytes into the zeroed buffer keeps it terminated even when the name
    // is truncated. A failure or an empty name falls back to "localhost".
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

struct Upload {
    const std::string& data;
    size_t pos = 0;
};

// libcurl read callback that copies the next slice of the rendered message. Returning 0 once pos
// reaches the end tells libcurl the upload is complete.
size_t ReadUpload(char* buf, size_t size, size_t n, void* p) {
    auto* u = static_cast<Upload*>(p);
    size_t len = std::min(size * n, u->data.size() - u->pos);
    std::memcpy(buf, u->data.data() + u->pos, len);
    u->pos += len;
    return len;
}

// The commands as logged: what follows AUTH, and the lines answering its
// challenges, are credentials.
class Transcript {
public:
    explicit Transcript(const SmtpTraceFunc& trace) : trace_(trace) {}
    void Record(curl_infotype type, const std::string& text) {
        ForEachLine(text, [&](const std::string& line) {
            if (type == CURLINFO_HEADER_OUT) {
                Command(line);
            } else if (type == CURLINFO_HEADER_IN) {
                // A 334 reply is an AUTH challenge, so masking continues. Any other reply of at
                // least three characters ends it.
                if (line.size() >= 3 && line.compare(0, 3, "334") != 0) inAuth_ = false;
                trace_(SmtpTrace::Response, line);
            } else {
                trace_(SmtpTrace::Info, line);
            }
        });
    }

private:
    void Command(const std::string& line) {
        // Lines sent while a challenge is open are the client's answers, so they are masked whole.
        // "AUTH PLAIN abc" is logged as "AUTH PLAIN ****"; "AUTH LOGIN", having no second blank,
        // is logged unchanged.
        if (inAuth_) return trace_(SmtpTrace::Command, "****");
        if (line.size() >= 5 && strncasecmp(line.c_str(), "AUTH ", 5) == 0) {
            inAuth_ = true;
            size_t mechEnd = line.find(' ', 5);
            trace_(SmtpTrace::Command, mechEnd == std::string::npos ? line : line.substr(0, mechEnd) + " ****");
            return;
        }
        trace_(SmtpTrace::Command, line);
    }

    const SmtpTraceFunc& trace_;
    bool inAuth_ = false;
};

}  // namespace

std::vector<std::string> SmtpAddresses(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the segment after the last separator be read, even an empty one, which is then
    // skipped. "Ann <a@x>; b@y" gives a@x and b@y.
    while (start <= list.size()) {
        size_t end = list.find_first_of(",;", start);
        if (end == std::string::npos) end = list.size();
        std::string entry = Trim(list.substr(start, end - start));
        size_t lt = entry.rfind('<');
        size_t gt = entry.rfind('>');
        if (lt != std::string::npos && gt != std::string::npos && gt > lt) entry = Trim(entry.substr(lt + 1, gt - lt - 1));
        if (!entry.empty()) out.push_back(entry);
        start = end + 1;
    }
    return out;
}

std::vector<std::string> SmtpWrapLine(const std::string& line, size_t width) {
    std::vector<std::string> out;
    std::string rest = line;
    while (rest.size() > width) {
        // rfind from width finds a blank at index <= width, so the piece before it fits and the
        // blank is dropped. Width 10 on "hello world again" gives "hello", "world", "again".
        // Without a usable blank, exactly width characters are cut.
        size_t cut = rest.rfind(' ', width);
        if (cut == std::string::npos || cut == 0) {
            out.push_back(rest.substr(0, width));
            rest.erase(0, width);
        } else {
            out.push_back(rest.substr(0, cut));
            rest.erase(0, cut + 1);
        }
    }
    // The remainder is always pushed, so an empty line yields one empty piece and blank body lines
    // survive.
    out.push_back(rest);
    return out;
}

bool SmtpBuildMessage(const SmtpMessage& m, time_t when, const std::string& messageIdHost, std::string* out,
                      std::string* error) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"sender name", &m.fromName}, {"sender address", &m.fromAddress}, {"To", &m.to},
        {"Cc", &m.cc},                {"Bcc", &m.bcc},                    {"Subject", &m.subject},
        {"mailer", &m.mailer}};
    // A CR or LF in any of these would let a value start a new header or end the header block, so
    // the mail is refused. Bcc is checked as well, since its addresses reach the envelope.
    for (const auto& [name, value] : fields)
        if (HasLineBreak(*value)) {
            *error = std::string("the ") + name + " holds a line break; the mail is not sent";
            return false;
        }
    std::string from = m.fromName.empty() ? "<" + m.fromAddress + ">"
                                          : HeaderText(m.fromName) + " <" + m.fromAddress + ">";
    std::mt19937_64 rnd{std::random_device{}()};
    char id[40];
    std::snprintf(id, sizeof id, "%016llx.%lld", (unsigned long long)rnd(), (long long)when);
    std::string s;
    s += "Date: " + RfcDate(when) + "\r\n";
    s += "From: " + from + "\r\n";
    // To and Cc keep their display names as typed. Bcc never becomes a header, so its recipients
    // stay hidden.
    if (!Trim(m.to).empty()) s += "To: " + Trim(m.to) + "\r\n";
    if (!Trim(m.cc).empty()) s += "Cc: " + Trim(m.cc) + "\r\n";
    s += "Subject: " + HeaderText(m.subject) + "\r\n";
    s += std::string("Message-ID: <") + id + "@" + messageIdHost + ">\r\n";
    if (!m.mailer.empty()) s += "X-Mailer: " + m.mailer + "\r\n";
    s += "MIME-Version: 1.0\r\n";
    s += "Content-Type: text/plain; charset=utf-8\r\n";
    s += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    for (const std::string& line : m.lines) {
        std::string clean;
        for (char c : line)
            if (c != '\r' && c != '\n') clean += c;
        for (const std::string& piece : SmtpWrapLine(clean, 76)) s += piece + "\r\n";
    }
    *out = std::move(s);
    return true;
}

SmtpResult SmtpSend(const SmtpServer& server, const SmtpMessage& message, const SmtpTraceFunc& trace,
                    const std::atomic<bool>& cancel) {
    SmtpResult r;
    std::string data;
    const std::string host = HostName();
    if (!SmtpBuildMessage(message, time(nullptr), host, &data, &r.error)) {
        // connectFailed also marks failures that happen before any conversation starts, such as a
        // refused message or an empty recipient list.
        r.connectFailed = true;
        return r;
    }
    std::vector<std::string> rcpts = SmtpAddresses(message.to);
    for (const std::string* list : {&message.cc, &message.bcc})
        for (const std::string& a : SmtpAddresses(*list)) rcpts.push_back(a);
    if (rcpts.empty()) {
        r.error = "no recipient";
        r.connectFailed = true;
        return r;
    }
    CurlEasy curl("smtp,smtps", server.timeoutMs, cancel);
    if (!curl) {
        r.error = "unable to start the mail client";
        r.connectFailed = true;
        return r;
    }
    CURL* h = curl.get();
    const std::string url = std::string(server.implicitTls ? "smtps://" : "smtp://") +
                            (server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host) +
                            ":" + std::to_string(server.port) + "/" + host;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (!server.implicitTls) {
        static const long kUse[] = {CURLUSESSL_NONE, CURLUSESSL_TRY, CURLUSESSL_ALL};
        curl_easy_setopt(h, CURLOPT_USE_SSL, kUse[int(server.startTls)]);
    }
    curl.TrustAlso(server.caFile);
    if (!server.user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, server.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, server.password.c_str());
    }
    const std::string from = "<" + message.fromAddress + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* rcptList = nullptr;
    for (const std::string& a : rcpts) rcptList = curl_slist_append(rcptList, ("<" + a + ">").c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcptList);
    Upload up{data};
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    Transcript transcript(trace);
    curl.OnDebug([&](curl_infotype type, const std::string& text) { transcript.Record(type, text); });

    CURLcode rc = curl.Perform();
    // The recipient list must stay alive through Perform, and it is freed right after, on success
    // and failure alike.
    curl_slist_free_all(rcptList);
    if (rc == CURLE_OK) {
        r.sent = true;
        return r;
    }
    long reply = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    // A refusal by the server has its reply code; a failure of the link (TLS, time-out) libcurl's.
    r.code = reply >= 400 ? int(reply) : int(rc);
    // A reply code of 0 means the server was never heard from. A 550 to RCPT gives code 550 and
    // connectFailed false; a failed TLS handshake leaves reply 0, giving libcurl's code and
    // connectFailed true.
    r.connectFailed = reply <= 0;
    r.error = curl.ErrorText(rc);
    return r;
}

}  // namespace platform
