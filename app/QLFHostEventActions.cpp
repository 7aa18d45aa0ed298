/*
 * Carries out the sound, e-mail, web post and program actions of the events. The constructor
 * points the core's EventActions hooks at this object's methods. Each method reads the settings
 * and expands the event's values on the calling thread, then hands a task to the core's Worker
 * through Submit. Each task does the blocking work and returns either nullptr or a completion that
 * logs the outcome through the core; mail transcripts are gathered as lines inside the task and
 * logged together. The hooks capture this, so the destructor clears them, and the static mail
 * helpers also serve the settings page's test.
 */
#include "app/QLFHostEventActions.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "app/QLFMain.h"
#include "events/QLFEventActions.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/file_io.h"
#include "platform/http_post.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/QLFTypesLauncher.h"

namespace {

using TLines = std::vector<std::pair<int, std::string>>;

// Sleep used in the launcher's ProcessMessages step while it waits for a program, so the worker
// thread does not spin.
constexpr int kProgramPollMs = 20;

// Accepts 1 to 3600 seconds and falls back to def otherwise: 45 gives 45, while 0, -5 or 4000 give
// def.
int Seconds(int32_t v, int def) { return v > 0 && v <= 3600 ? int(v) : def; }

// Joins the arguments for the log line only, quoting any that is empty or holds a space: {"a", "b
// c", ""} gives a "b c" "".
std::string Quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args)
        out += (out.empty() ? "" : " ") + (a.find(' ') == std::string::npos && !a.empty() ? a : "\"" + a + "\"");
    return out;
}

// The dialogue as log lines: each command after the step it begins.
void TraceMail(TLines& lines, platform::SmtpTrace kind, const std::string& line) {
    // A command gets a step line first when QLFEventMgr_SmtpStepLine has one for it, then its own
    // COMMAND> line.
    switch (kind) {
        case platform::SmtpTrace::Command: {
            std::string step = QLFEventMgr_SmtpStepLine(line);
            if (!step.empty()) lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO, step);
            lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO, "COMMAND> " + line);
            break;
        }
        case platform::SmtpTrace::Response:
            lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO, "RESPONSE> " + line);
            break;
        case platform::SmtpTrace::Info: lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO, "DISPLAY> " + line); break;
    }
}

// One exchange with its log lines, as the event's mail and the test share it.
bool SendLogged(const platform::SmtpServer& server, const platform::SmtpMessage& msg, TLines& lines,
                const std::atomic<bool>& cancel) {
    // The first debug line shows Open when a login is set and Connect when there is none.
    lines.emplace_back(QLFLogAction_DEBUG, server.user.empty() ? "QFEngine_SMTP_SendIt::Connect()..."
                                                               : "QFEngine_SMTP_SendIt::Open()...");
    platform::SmtpResult r = platform::SmtpSend(
        server, msg, [&](platform::SmtpTrace k, const std::string& l) { TraceMail(lines, k, l); }, cancel);
    if (r.sent) {
        lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO, "> QUIT::DONE");
        lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_INFO,
                           "Email message sent To:[" + msg.to + "] with the Subject:[" + msg.subject + "]");
        return true;
    }
    // On failure the ERRORCODE line appears only for a nonzero code, but the complete-code line is
    // written even for 0; the connect line is added only when the connection itself failed.
    const std::string code = std::to_string(r.code);
    if (r.code) lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_ERROR, "> FAILED, ERRORCODE:[" + code + "]");
    lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_ERROR, "DISPLAY> " + r.error);
    lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_ERROR, "iSMTPCompleteErrorCode:[" + code + "]");
    if (r.connectFailed)
        lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_ERROR,
                           "Unable to connect to SMTP Server using the specified settings.");
    return false;
}

}  // namespace

TQLFHostEventActions::TQLFHostEventActions(TQLFHostCore& core, bool runningAsService)
    : C(core), FService(runningAsService) {
    TQLFEventMgrActions& a = C.EventActions;
    // Each hook captures this, so this object must outlive any call through the core's
    // EventActions, which is why the destructor resets them.
    a.OnPlaySound = [this](const TQLFEventMgrEntry& e, const TQLFEventVars& v) { PlaySound(e, v); };
    a.OnSendMail = [this](const TQLFEventMgrEntry& e, const TQLFEventVars& v) { SendMail(e, v); };
    a.OnHTTPFormPOST = [this](const TQLFEventMgrEntry& e, const TQLFEventVars& v) { WebPost(e, v); };
    a.OnExecute = [this](const TQLFEventMgrEntry& e, const TQLFEventVars& v) { Execute(e, v); };
}

TQLFHostEventActions::~TQLFHostEventActions() { C.EventActions = {}; }

bool TQLFHostEventActions::Submit(const std::string& what, platform::TaskWorker::Task task) {
    // A refusal is told apart as a stopped worker or a full queue; either way the action is lost
    // and only a log line remains.
    if (C.Worker->Submit(std::move(task))) return true;
    if (C.Worker->Stopped()) {
        C.Log(nullptr, QLFLogAction_ERROR, "Event actions: the program is closing; " + what + " is dropped.");
        return false;
    }
    C.Log(nullptr, QLFLogAction_ERROR,
          "Event actions: " + std::to_string(C.Worker->MaxQueued()) + " are waiting already; " + what +
              " is dropped.");
    return false;
}

// --- sound --------------------------------------------------------------------------

void TQLFHostEventActions::PlaySound(const TQLFEventMgrEntry& e, const TQLFEventVars&) {
    if (FService) return;  // nobody listens to a service
    std::string player;
    // The first player found on the path wins, in the order paplay, aplay, play; the lookup is
    // repeated for each event, while the not-found line is written only once per object.
    for (const char* name : {"paplay", "aplay", "play"})
        if (player.empty()) player = platform::FindOnPath(name);
    if (player.empty()) {
        if (!FNoPlayerLogged)
            C.Log(nullptr, QLFLogAction_ERROR, "No sound player (paplay, aplay or play) was found; event sounds are "
                                               "not played.");
        FNoPlayerLogged = true;
        return;
    }
    // The sound file is checked here, before the task, so a missing file is logged at once and
    // nothing is queued.
    const std::string file = platform::text::Trim(e.FPlaySound_FilePath);
    if (!platform::FileExists(file)) {
        C.Log(nullptr, QLFLogAction_ERROR, "Playing [" + file + "] failed. File does not exist.");
        return;
    }
    // The task only starts the player: success returns nullptr, so nothing comes back, while a
    // failed spawn returns a completion that logs rc through strerror.
    Submit("the sound " + file, [core = &C, player, file](const std::atomic<bool>&) -> platform::TaskWorker::Completion {
        pid_t pid = 0;
        int rc = platform::SpawnProcess({player, file}, "", &pid);
        if (rc == 0) {
            platform::ReapInBackground(pid);  // played asynchronously
            return nullptr;
        }
        return [core, player, rc] {
            core->Log(nullptr, QLFLogAction_ERROR,
                  "Unable to start the sound player [" + player + "]: " + std::strerror(rc));
        };
    });
}

// --- e-mail -------------------------------------------------------------------------

TQLFMailTest TQLFHostEventActions::MailSettings(TQLFSettings& s) {
    // Reads the stored values fresh on each call; a timeout outside 1 to 3600 seconds becomes 30.
    TQLFMailTest t;
    t.sHost = platform::text::Trim(s.SystemSMTPServer());
    t.iPort = s.SystemSMTPPort();
    t.bImplicitTls = s.SystemSMTPUseTLSSSL();
    t.iStartTls = s.SystemSMTPStartTLS();
    t.sLogin = s.SystemSMTPLoginName();
    t.sPass = s.SystemSMTPLoginPass();
    t.sCAFile = s.SystemSMTPCAFile();
    t.sYourName = s.SystemSMTPYourName();
    t.sYourEmail = s.SystemSMTPYourEmail();
    t.iTimeoutSec = Seconds(s.EventActionsMailTimeoutSec(), 30);
    return t;
}

platform::SmtpServer TQLFHostEventActions::MailServer(const TQLFMailTest& t) {
    platform::SmtpServer srv;
    srv.host = t.sHost;
    // An unset or out-of-range port falls back to 25: 0 or 70000 give 25.
    srv.port = t.iPort > 0 && t.iPort <= 65535 ? t.iPort : 25;
    srv.implicitTls = t.bImplicitTls;
    // The STARTTLS choice is clamped to 0 to 2, so 5 means required and -1 means never; 30 seconds
    // of timeout become 30000 ms below.
    srv.startTls = platform::SmtpServer::StartTls(std::clamp(t.iStartTls, 0, 2));
    srv.user = t.sLogin;
    srv.password = t.sPass;
    srv.caFile = t.sCAFile;
    srv.timeoutMs = Seconds(t.iTimeoutSec, 30) * 1000;
    return srv;
}

void TQLFHostEventActions::SendMail(const TQLFEventMgrEntry& e, const TQLFEventVars& vars) {
    // Settings are read at each event, so a changed mail server applies from the next event; with
    // no host, the mail is logged as not sent and nothing is queued.
    TQLFMailTest t = MailSettings(C.Settings());
    if (t.sHost.empty()) {
        C.Log(nullptr, QLFLogAction_EVENTSMGR_SMTP_ERROR,
              "No mail server is set (SMTPServer in [SMTP]); the e-mail of event " + e.FEventIDStr + " is not sent.");
        return;
    }
    // Recipients, subject and body are expanded with the event's values here, before the task, so
    // the worker holds only the finished message.
    TQLFEventMail m = QLFEventMgr_MailOf(e, vars.Expand);
    platform::SmtpMessage msg;
    msg.fromName = t.sYourName;
    msg.fromAddress = t.sYourEmail;
    msg.to = m.sTO;
    msg.cc = m.sCC;
    msg.bcc = m.sBCC;
    msg.subject = m.sSubject;
    msg.lines = std::move(m.Body);
    msg.mailer = TFQLFMain::kFtpVersion;
    Submit("the e-mail of event " + e.FEventIDStr,
           [core = &C, srv = MailServer(t), msg](const std::atomic<bool>& cancel) -> platform::TaskWorker::Completion {
               // The transcript is a shared vector: the worker fills it during the exchange, and
               // the completion logs it line by line afterwards.
               auto lines = std::make_shared<TLines>();
               SendLogged(srv, msg, *lines, cancel);
               return [core, lines] {
                   for (const auto& [kind, text] : *lines) core->Log(nullptr, kind, text);
               };
           });
}

bool TQLFHostEventActions::RunMailTest(const TQLFMailTest& t, const std::function<void(const std::string&)>& line,
                                       const std::atomic<bool>& cancel) {
    // Auth shows YES only when both login and password are set; Encrypt shows YES only for
    // implicit TLS or STARTTLS mode 2, so mode 1 shows NO.
    const bool auth = !t.sLogin.empty() && !t.sPass.empty();
    line("== BEGIN TEST ==");
    line("Server:" + t.sHost);
    line("Port:" + std::to_string(t.iPort));
    line(std::string("Requires Auth:") + (auth ? "YES" : "NO"));
    line(std::string("Encrypt:") + (t.bImplicitTls || t.iStartTls == 2 ? "YES" : "NO"));
    line("Login:" + (t.sLogin.empty() ? std::string("N/A") : t.sLogin));
    // The password is masked by its length: a 6-character password prints as six asterisks.
    line("Pass:" + (t.sPass.empty() ? std::string("N/A") : std::string(t.sPass.size(), '*')));
    line("Connecting...");
    const std::string product = TFQLFMain::kFtpVersion;
    platform::SmtpMessage msg;
    msg.fromName = t.sYourName;
    // Sender and recipient are both the configured own address.
    msg.fromAddress = msg.to = t.sYourEmail;
    msg.subject = "Test from " + product;
    msg.lines = {"This is a test message sent from " + product + " to \"" + t.sYourName + "\" at <" + t.sYourEmail +
                 ">"};
    msg.mailer = product;
    TLines lines;
    // The short-circuit keeps an empty host from reaching SendLogged; that case adds its own error
    // line instead.
    bool sent = !t.sHost.empty() && SendLogged(MailServer(t), msg, lines, cancel);
    if (t.sHost.empty()) lines.emplace_back(QLFLogAction_EVENTSMGR_SMTP_ERROR, "No mail server is set.");
    for (const auto& l : lines) line(l.second);
    line("== END TEST ==");
    // A failed run ends with ABORTED when the cancel flag is set and with ERROR otherwise.
    if (!sent) line(cancel ? "ABORTED!" : "ERROR!");
    return sent;
}

// --- web post -----------------------------------------------------------------------

void TQLFHostEventActions::WebPost(const TQLFEventMgrEntry& e, const TQLFEventVars& vars) {
    // A non-empty problem text from the URL check is logged, and the post is skipped before
    // anything is queued.
    const std::string problem = QLFEventMgr_PostURLProblem(e.FHTTPFormPOST_URL);
    if (!problem.empty()) {
        C.Log(nullptr, QLFLogAction_ERROR, problem);
        return;
    }
    // Pairs is optional in the event values; when it is unset, the post body is built from an
    // empty list.
    std::vector<std::pair<std::string, std::string>> pairs = vars.Pairs ? vars.Pairs() : decltype(pairs){};
    if (QLFTraceOn())
        for (const auto& [name, value] : pairs) QLFTrace("Post Data To-Be-Sent:[" + name + "]=[" + value + "]");
    platform::HttpPostRequest req;
    req.url = QLFEventMgr_PostURL(e.FHTTPFormPOST_URL, C.Settings().SystemSMTPYourEmail());
    req.body = QLFEventMgr_PostBody(pairs);
    req.userAgent = "Mozilla/4.0 (compatible; QFFTP)";
    req.accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    req.contentType = "application/x-www-form-urlencoded";
    req.http10 = true;
    req.maxRedirects = 5;
    // The post goes out as HTTP/1.0 form data, follows up to 5 redirects and sends at most 10000
    // bytes a second.
    req.maxSendBytesPerSecond = 10000;
    if (e.FHTTPFormPOST_Auth_IsRequired) {
        static const platform::HttpPostRequest::Auth kMethods[] = {
            platform::HttpPostRequest::Auth::Basic, platform::HttpPostRequest::Auth::Digest,
            platform::HttpPostRequest::Auth::Ntlm};
        // The method index is clamped into the table (0 Basic, 1 Digest, 2 NTLM), so -1 gives
        // Basic and 7 gives NTLM.
        req.auth = kMethods[std::clamp(e.FHTTPFormPOST_Auth_MethodType, 0, 2)];
        req.user = e.FHTTPFormPOST_Auth_UserName;
        req.password = e.FHTTPFormPOST_Auth_Password;
    }
    req.caFile = C.Settings().EventActionsWebPostCAFile();
    req.timeoutMs = Seconds(C.Settings().EventActionsWebPostTimeoutSec(), 30) * 1000;
    // The log lines use this form of the URL, made before the task, rather than req.url itself.
    const std::string shown = QLFEventMgr_URLForLog(req.url);
    Submit("the web post of event " + e.FEventIDStr,
           [core = &C, req, shown](const std::atomic<bool>& cancel) -> platform::TaskWorker::Completion {
               // Three outcomes are logged: a transport error with its code and text; status 200
               // as OK, with the reply body and speed only in the trace; and any other status,
               // such as 404, with its code and reason phrase.
               auto r = std::make_shared<platform::HttpPostResult>(platform::HttpPost(req, cancel));
               return [core, r, shown] {
                   if (r->transportError) {
                       core->Log(nullptr, QLFLogAction_EVENTSMGR_HTTP_ERROR,
                             "ERROR: Post failed to:[" + shown + "] with ErrorCode:[" +
                                 std::to_string(r->transportError) + "] (" + r->error + ")");
                   } else if (r->status == 200) {
                       core->Log(nullptr, QLFLogAction_EVENTSMGR_HTTP_INFO, "Post was OK.");
                       QLFTrace("Post Data Received:[" + r->body + "]");
                       QLFTrace("Post Speed:[" + std::to_string(int64_t(r->bytesPerSecond)) + " B/s]");
                   } else {
                       core->Log(nullptr, QLFLogAction_EVENTSMGR_HTTP_ERROR,
                             "ERROR: Post failed to:[" + shown + "] with StatusCode:[" + std::to_string(r->status) +
                                 "] ReasonPhrase:[" + r->reason + "]");
                   }
               };
           });
}

// --- program ------------------------------------------------------------------------

void TQLFHostEventActions::Execute(const TQLFEventMgrEntry& e, const TQLFEventVars& vars) {
    const std::string path = platform::text::Trim(e.FExecute_FilePath);
    // An empty path gets the same does-not-exist line.
    if (path.empty() || !platform::FileExists(path)) {
        C.Log(nullptr, QLFLogAction_EVENTSMGR_EXE_Returned_ERROR, "Executing [" + path + "] failed. File does not exist.");
        return;
    }
    // Arguments are expanded one by one with ExpandArgument and passed as a list; shown quotes
    // them only for the log.
    std::vector<std::string> args = QLFEventMgr_ProgramArgs(e.FExecute_FileParams, vars.ExpandArgument);
    const std::string shown = path + " " + Quoted(args);
    // The program timeout falls back to 60 seconds, not the 30 used for mail and posts.
    const int timeoutMs = Seconds(C.Settings().EventActionsProgramTimeoutSec(), 60) * 1000;
    const int mode = e.FExecute_Mode;
    // The Spawned line is written only when the task was queued, so it marks the hand-over to the
    // worker; a refusal has already logged its own line.
    if (!Submit("the program " + path,
                [core = &C, path, args, shown, timeoutMs, mode](const std::atomic<bool>& cancel)
                    -> platform::TaskWorker::Completion {
                    TQLFLauncher l;
                    l.SetFileName(path);
                    l.SetArguments(args);
                    // The program's own folder, so its relative names mean what its author meant.
                    l.SetStartDir(platform::ExtractFileDir(path));
                    // Modes 0 to 3 map to normal, minimized, maximized and hidden; out-of-range
                    // values clamp to the ends.
                    static const TShowMode kModes[] = {smNormal, smMinimized, smMaximized, smHide};
                    l.SetShowMode(kModes[std::clamp(mode, 0, 3)]);
                    // The launcher waits for the program on this worker thread, sleeping
                    // kProgramPollMs between checks, for up to timeoutMs.
                    l.SetWaitUntilFinished(true);
                    l.SetWaitType(wtProcessMessages);
                    l.SetTimeout(timeoutMs);
                    l.ProcessMessages = [] { std::this_thread::sleep_for(std::chrono::milliseconds(kProgramPollMs)); };
                    // Abandon reads the worker's cancel flag, so a wait can end when the worker is
                    // stopped; cancel and the locals captured by reference stay valid because
                    // Launch returns before the task does.
                    l.Abandon = [&cancel] { return cancel.load(); };
                    // The outcome starts as success; OnTimeout or OnError overwrite it, and the
                    // completion logs whatever it holds once Launch returns.
                    auto outcome = std::make_shared<std::pair<int, std::string>>(
                        QLFLogAction_EVENTSMGR_EXE_Returned_OK, "Executed [" + shown + "].");
                    l.OnTimeout = [&](TQLFLauncher*) {
                        *outcome = {QLFLogAction_EVENTSMGR_EXE_Returned_ERROR, "Executing [" + shown + "] Timed-Out"};
                    };
                    l.OnError = [&](TQLFLauncher*, int code) {
                        *outcome = {QLFLogAction_EVENTSMGR_EXE_Returned_ERROR,
                                    "Executing [" + shown + "] failed with [" + std::to_string(code) + "]"};
                    };
                    l.Launch();
                    return [core, outcome] { core->Log(nullptr, outcome->first, outcome->second); };
                }))
        return;
    C.Log(nullptr, QLFLogAction_EVENTSMGR_EXE_Spawned, shown);
}
