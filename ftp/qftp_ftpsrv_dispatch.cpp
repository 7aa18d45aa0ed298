// Command dispatch, replies and the hook raisers with their trace lines.
#include <cstdio>

#include "ftp/qftp_ftpsrv.h"
#include "platform/text.h"

namespace {

// True for the three byte values that ClientCommand drops from the start of a line; only a leading
// run is skipped, so the same bytes later in the line stay in the command text.
bool IsTelnetPrefix(uint8_t c) { return c == 0xF2 || c == 0xF4 || c == 0xFF; }

// Each byte becomes two uppercase hex digits and a blank, so "AB" gives "41 42 " with a trailing
// blank; three characters per byte is why the reserve is size times three.
std::string Hex(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 3);
    // Room for two digits, the blank and the NUL that snprintf always writes.
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// BEGIN / argument / END lines of one hook raiser; silent unless tracing.
class HookTrace {
public:
    // Tracing is sampled once here: with tracing off srv_ stays null, and every later Arg and the
    // END line do nothing, even if tracing is switched on in the meantime.
    HookTrace(QFTP_TFtpServer* srv, const char* name) : srv_(srv->Tracing() ? srv : nullptr), name_(name) {
        if (srv_) srv_->Trace(Prefix() + "BEGIN");
    }
    // Runs during stack unwinding too, so a hook that throws still gets its END line.
    ~HookTrace() {
        if (srv_) srv_->Trace(Prefix() + "END");
    }
    void Arg(const char* arg, const std::string& value) {
        if (srv_) srv_->Trace(Prefix() + arg + " : " + value);
    }
    // Lets raisers skip building argument strings, such as the Hex dump, when nothing would be
    // written.
    bool On() const { return srv_ != nullptr; }

private:
    // For the name "TriggerLogged" this gives "TQFTPFtpServer.TriggerLogged()::", to which BEGIN,
    // END or "arg : value" is appended.
    std::string Prefix() const { return std::string("TQFTPFtpServer.") + name_ + "()::"; }
    QFTP_TFtpServer* srv_;
    const char* name_;
};

}  // namespace

// Trace lines go only to FOnDebug; with no handler set they are dropped.
void QFTP_TFtpServer::Trace(const std::string& sMsg) {
    if (FOnDebug) FOnDebug(this, sMsg);
}

void QFTP_TFtpServer::ClientCommand(QFTP_TFtpCtrlSocket* Client, const char* CmdBuf, int CmdLen) {
    int skip = 0;
    while (skip < CmdLen && IsTelnetPrefix(uint8_t(CmdBuf[skip]))) ++skip;
    // The rest of the line, original case kept, after the skipped prefix bytes.
    const std::string text(CmdBuf + skip, size_t(CmdLen - skip));
    const std::string upper = platform::text::ToUpper(text);
    const size_t blank = upper.find(' ');
    // Keyword is the uppercased text before the first blank, so "cwd /Pub" gives "CWD"; a line
    // that starts with a blank yields an empty keyword.
    std::string Keyword = platform::text::Trim(upper.substr(0, blank));
    std::string Params;
    if (!Keyword.empty()) {
        // Params is cut from the original-case text after the keyword's first position in the
        // uppercased line, so "cwd /Pub" keeps "/Pub" rather than "/PUB".
        size_t at = upper.find(Keyword);
        if (at != std::string::npos) Params = platform::text::Trim(text.substr(at + Keyword.size()));
    }
    std::string Answer;
    Client->ForgetTarget();  // what the last command looked at may have changed since
    // Lives to the end of the method, so its END line follows the reply or the exception trace.
    HookTrace trace(this, "ClientCommand");
    if (trace.On()) trace.Arg("Keyword", Keyword);
    try {
        // The hook may rewrite Keyword and Params and fill Answer; any non-empty Answer here skips
        // the command table entirely.
        TriggerClientCommand(Client, Keyword, Params, Answer);
        if (Answer.empty()) {
            const QFTP_TFtpSrvCommandTableItem* hit = nullptr;
            // Linear search of the first FLastCmd table entries by exact keyword; the first match
            // wins, and an empty keyword never matches, so it answers 500.
            if (!Keyword.empty())
                for (int i = 0; i < FLastCmd && !hit; ++i)
                    if (FCmdTable[size_t(i)].KeyWord == Keyword) hit = &FCmdTable[size_t(i)];
            if (!hit) {
                Answer = "500 Unknown command.";
            } else if (hit->NeedsLogin && Client->FFtpState != QFTP_ftpcReady) {
                Answer = "530 Please login with USER and PASS first.";
            } else {
                // CurCmdType is recorded only for commands that need a login.
                if (hit->NeedsLogin) Client->CurCmdType = hit->CmdType;
                (this->*(hit->Proc))(Client, Keyword, Params, Answer);
            }
        }
        // An empty Answer sends nothing, which lets a handler reply later on its own; nothing is
        // sent once the control socket has left the connected state.
        if (!Answer.empty() && Client->State() == QFTP_wsConnected) SendAnswer(Client, Answer);
    } catch (const std::exception& e) {
        Trace(std::string("TQFTPFtpServer.ClientCommand()::Exception : ") + e.what());
        // A handler's exception becomes a 501 reply carrying the exception text.
        if (Client->State() == QFTP_wsConnected) SendAnswer(Client, std::string("501 ") + e.what());
    }
}

// The answer hook may rewrite Answer before the socket sends it; any exception from either step is
// discarded, so a failed reply never reaches ClientCommand.
void QFTP_TFtpServer::SendAnswer(QFTP_TFtpCtrlSocket* Client, std::string Answer) {
    try {
        TriggerSendAnswer(Client, Answer);
        Client->SendAnswer(Answer);
    } catch (...) {
    }
}

// A notice without a handler is dropped.
void QFTP_TFtpServer::RaiseNotice(const TQFTP_QLFEventError& notice, const std::string& sMsg) {
    if (notice) notice(this, sMsg);
}

// --- raisers -----------------------------------------------------------------

void QFTP_TFtpServer::TriggerClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                           std::string& Answer) {
    // Arguments are traced before and after the hook, so the trace shows whatever the hook
    // changed.
    HookTrace t(this, "TriggerClientCommand");
    // A password never reaches the trace.
    auto shown = [&] { return Keyword == "PASS" ? std::string("*****") : Params; };
    if (t.On()) {
        t.Arg("Keyword", Keyword);
        t.Arg("Params", shown());
    }
    // Keyword, Params and Answer go to the hook by reference; ClientCommand reads its changes
    // afterwards.
    if (FOnClientCommand) FOnClientCommand(this, Client, Keyword, Params, Answer);
    if (t.On()) {
        t.Arg("Keyword", Keyword);
        t.Arg("Params", shown());
        t.Arg("Answer", Answer);
    }
}

void QFTP_TFtpServer::TriggerSendAnswer(QFTP_TFtpCtrlSocket* Client, std::string& Answer) {
    HookTrace t(this, "TriggerSendAnswer");
    if (t.On()) t.Arg("Answer", Answer);
    if (FOnAnswerToClient) FOnAnswerToClient(this, Client, Answer);
    if (t.On()) {
        t.Arg("Answer", Answer);
        t.Arg("AnswerHex", Hex(Answer));
    }
}

// Allowed arrives holding the caller's default, which stands when no hook is set.
void QFTP_TFtpServer::TriggerCheckAccount(QFTP_TFtpCtrlSocket* Client, bool& Allowed) {
    HookTrace t(this, "TriggerCheckAccount");
    if (t.On()) t.Arg("Allowed", Allowed ? "True" : "False");
    if (FOnCheckAccount) FOnCheckAccount(this, Client, Allowed);
    if (t.On()) t.Arg("Allowed", Allowed ? "True" : "False");
}

// Result keeps the caller's value when no hook is set; the password is masked in both trace lines.
void QFTP_TFtpServer::TriggerAuthenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserName,
                                          const std::string& Password, int32_t& Result) {
    HookTrace t(this, "TriggerAuthenticate");
    if (t.On()) {
        t.Arg("UserName", UserName);
        t.Arg("Password", "*****");
        t.Arg("QLF_Authenticated", std::to_string(Result));
    }
    if (FOnAuthenticate) FOnAuthenticate(this, Client, UserName, Password, Result);
    if (t.On()) t.Arg("QLF_Authenticated", std::to_string(Result));
}

// Error is traced only before the hook, since the hook receives it by value.
void QFTP_TFtpServer::TriggerClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    HookTrace t(this, "TriggerClientConnect");
    if (t.On()) t.Arg("Error", std::to_string(Error));
    if (FOnClientConnect) FOnClientConnect(this, Client, Error);
}

void QFTP_TFtpServer::TriggerClientDisconnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    HookTrace t(this, "TriggerClientDisconnect");
    if (t.On()) t.Arg("Error", std::to_string(Error));
    if (FOnClientDisconnect) FOnClientDisconnect(this, Client, Error);
}

void QFTP_TFtpServer::TriggerLogged(QFTP_TFtpCtrlSocket* Client) {
    HookTrace t(this, "TriggerLogged");
    if (FOnLogged) FOnLogged(this, Client);
}

void QFTP_TFtpServer::TriggerClientQuit(QFTP_TFtpCtrlSocket* Client) {
    HookTrace t(this, "TriggerClientQuit");
    if (FOnClientQuit) FOnClientQuit(this, Client);
}

// Answer is traced only after the hook has had the chance to fill it.
void QFTP_TFtpServer::TriggerCmdSTAT(QFTP_TFtpCtrlSocket* Client, std::string& Answer) {
    HookTrace t(this, "TriggerCmdSTAT");
    if (FOnCmdSTAT) FOnCmdSTAT(this, Client, Answer);
    if (t.On()) t.Arg("Answer", Answer);
}
