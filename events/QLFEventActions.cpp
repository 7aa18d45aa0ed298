/*
 * Turns an event entry's stored fields into what its actions need, without sending or starting
 * anything. MailOf expands each mail field through the caller's function and trims it. The form
 * helpers percent-encode pairs into a POST body and build the target address. ProgramArgs splits
 * the parameters before expanding each piece. URLForLog masks a password for logging, and
 * SmtpStepLine maps a mail command to its dialogue step; no state is shared.
 */
#include "events/QLFEventActions.h"

#include "config/QLFTypesFiles.h"
#include "platform/text.h"

namespace {

// A null function leaves the text as it is, so callers may pass an empty TQLFEventExpandFunc.
std::string Expand(const TQLFEventExpandFunc& expand, const std::string& s) { return expand ? expand(s) : s; }

// Rejoins the body lines with CRLF so the body is expanded and trimmed as one text before MailOf
// splits it into lines again.
std::string Joined(const TQLFStringList& lines) {
    std::string text;
    for (int i = 0; i < lines.Count(); ++i) text += (i ? "\r\n" : "") + lines[i];
    return text;
}

}  // namespace

TQLFEventMail QLFEventMgr_MailOf(const TQLFEventMgrEntry& entry, const TQLFEventExpandFunc& expand) {
    using platform::text::Trim;
    TQLFEventMail m;
    m.sTO = Trim(Expand(expand, entry.FSMTP_TO));
    m.sCC = Trim(Expand(expand, entry.FSMTP_CC));
    m.sBCC = Trim(Expand(expand, entry.FSMTP_BCC));
    m.sSubject = Trim(Expand(expand, entry.FSMTP_Subject));
    m.Body = platform::text::Lines(Trim(Expand(expand, Joined(entry.FSMTP_Body))));
    return m;
}

std::string QLFEventMgr_FormEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Only ASCII letters and digits pass; '-', '.', '_' and space are escaped too, so "a b"
        // becomes "a%20b".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string QLFEventMgr_PostBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
    using platform::text::Trim;
    std::string body;
    for (const auto& [name, value] : pairs)
        body += QLFEventMgr_FormEncode(Trim(name)) + "=" + QLFEventMgr_FormEncode(Trim(value)) + "&";
    return body + "Submit=Submit";
}

std::string QLFEventMgr_PostURLProblem(const std::string& url) {
    const std::string u = platform::text::Trim(url);
    if (u.empty()) return "The URL specified for the event is BLANK; Unable to perform HTTP-Form-POST.";
    const std::string scheme = platform::text::ToLower(u.substr(0, u.find("://")));
    // With no "://" the substring is the whole address, so "http" alone would pass the scheme
    // test; the npos test rejects that case.
    if (u.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
        return "The URL specified for the event is malformed and does not contain http:// or https://: [" + u + "]";
    return "";
}

std::string QLFEventMgr_PostURL(const std::string& url, const std::string& senderEmail) {
    return platform::text::Trim(url) + "?cmd=email&email_to=" + QLFEventMgr_FormEncode(senderEmail) +
           "&email_subject=" + QLFEventMgr_FormEncode("[QF DEBUG] HTTP GET/POST Variables");
}

std::string QLFEventMgr_URLForLog(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    size_t hostEnd = url.find_first_of("/?#", start);
    size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < start) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "*****" + url.substr(at);
}

std::vector<std::string> QLFEventMgr_ProgramArgs(const std::string& params,
                                                 const TQLFEventExpandFunc& expandArgument) {
    std::vector<std::string> args;
    TQLFCmdLineParams parts(params.c_str());
    for (int i = 0; i < parts.GetParamCount(); ++i)
        args.push_back(Expand(expandArgument, platform::text::Unquoted(parts.GetParamStr(i))));
    return args;
}

std::string QLFEventMgr_SmtpStepLine(const std::string& command) {
    static const std::pair<const char*, const char*> kSteps[] = {
        {"EHLO", "> EHLO"},     {"HELO", "> HELO"}, {"STARTTLS", "> STARTTLS"}, {"AUTH", "> AUTH"},
        {"MAIL", "> MAILFROM"}, {"RCPT", "> RCPTTO"}, {"DATA", "> DATA"},       {"QUIT", "> QUIT"}};
    // Only the first word counts, in any case: "mail FROM:<a@b>" gives "> MAILFROM".
    const std::string word = platform::text::ToUpper(command.substr(0, command.find(' ')));
    for (const auto& [verb, line] : kSteps)
        if (word == verb) return line;
    return "";
}
