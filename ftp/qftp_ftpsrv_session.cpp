// Login and session commands: the replies the engine gives on its own and
// what it does with the host's answers.
#include <cstdio>
#include <vector>

#include "ftp/qftp_ftpsrv.h"
#include "platform/system.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// Accepts an optional sign followed by decimal digits only. Empty text, a sign alone or any other
// character fails and leaves *v untouched. For example, "+12" gives 12 and "-7" gives -7.
bool ParseInt64(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    int64_t r = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        // Refusing before the multiply keeps r * 10 + 9 within INT64_MAX, so no step can overflow,
        // and negating r at the end cannot overflow either.
        if (r > (INT64_MAX - 9) / 10) return false;
        r = r * 10 + (s[i] - '0');
    }
    *v = s[0] == '-' ? -r : r;
    return true;
}

// Shared reply texts for a missing or unusable parameter and for a parameter value the command
// does not support.
const char* const kBadParams = "501 Bad or missing parameters.";
const char* const kNotForParam = "504 Command not implemented for that parameter.";

}  // namespace

void QFTP_TFtpServer::CommandUSER(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    Client->CurCmdType = QFTP_ftpcUSER;
    // The trimmed name is stored in both FUserName and Login before the hook runs, so the hook
    // sees it.
    Client->FUserName = text::Trim(Params);
    Client->Login = Client->FUserName;
    // Not authenticated until the hook lets the password step begin: a refusal
    // must not leave the session in a state that passes the login check.
    Client->FFtpState = QFTP_ftpcWaitingUserCode;
    // An exception from the hook clears Answer and leaves the session waiting for USER.
    try {
        bool Allowed = true;
        TriggerCheckAccount(Client, Allowed);
        // On a refusal, Answer keeps whatever it held on entry and the state stays at waiting for
        // USER, so a following PASS gets "503 Login with USER first."
        if (!Allowed) return;
        Answer = "331 Password required for " + Client->FUserName + ".";
        // Only here does the state reach the one value that lets PASS get past its second check.
        Client->FFtpState = QFTP_ftpcWaitingPassword;
    } catch (...) {
        Answer.clear();
    }
}

void QFTP_TFtpServer::CommandPASS(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    // PASS after a completed login is a sequence error; the state is put back to ready, so the
    // session stays logged in.
    if (Client->FFtpState == QFTP_ftpcReady || Client->Logged) {
        Answer = "503 Bad sequence of commands.";
        Client->FFtpState = QFTP_ftpcReady;
        return;
    }
    if (Client->FFtpState != QFTP_ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    // CurCmdType is set only once both sequence checks have passed.
    Client->CurCmdType = QFTP_ftpcPASS;
    Client->FPassWord = text::Trim(Params);
    // The code starts as accepted, so unless TriggerAuthenticate changes it the login goes
    // through.
    int32_t code = QLF_AuthAccepted;
    TriggerAuthenticate(Client, Client->FUserName, Client->FPassWord, code);
    const std::string& user = Client->FUserName;
    // Each refusal through this lambda counts an attempt and sends the session back to waiting for
    // USER, so another try needs USER again.
    auto refuse = [&](const char* reply) {
        ++Client->QLF_LoginAttempts;
        Client->FFtpState = QFTP_ftpcWaitingUserCode;
        Answer = reply;
    };
    switch (code) {
        case QLF_AuthAccepted:
            // The state becomes ready and the directory is set to the home directory before
            // TriggerLogged runs. The 230 reply names FAccount, not the typed user name.
            Client->FFtpState = QFTP_ftpcReady;
            Client->SetDirectory(Client->FHomeDir);
            TriggerLogged(Client);
            Answer = "230 User " + Client->FAccount + " logged in.";
            break;
        case QLF_AuthNoAccountMatch:
            refuse("530 Login or Password incorrect.");
            // The typed password stays out of the notice: it ends up in logs.
            RaiseNotice(FQLFOnErrorNoAccountMatch,
                        "No-Account matches for username:[" + user + "] with password:[*****].");
            break;
        case QLF_AuthInvalidHomeDir:
            refuse(
                "530 INFO: ftp-client connection failed. Invalid or Non-Existent Home-Directory defined for the "
                "ftp-account.");
            RaiseNotice(FQLFOnErrorInvalidHomeDir, "Account has an invalid home-directory, username:[" + user + "].");
            break;
        case QLF_AuthUnauthorizedIP:
            // The reply is sent at once because the connection closes right after. Answer stays
            // unset, and no attempt is counted here.
            SendAnswer(Client, "530 Not logged in, access denied.");
            RaiseNotice(FQLFOnErrorUnauthorizedIP, "Account is not authorized to login from this IP, username:[" +
                                                       user + "] with IP:[" + Client->GetPeerAddr() + "].");
            Client->Close();
            break;
        case QLF_AuthTooManyLogins:
            // This case sends no reply at all, only the notice, then closes the control
            // connection.
            RaiseNotice(FQLFOnErrorTooManyConnForCurrentAccount,
                        "Account is logged in too many times to allow another login, username:[" + user + "].");
            Client->Close();
            break;
        case QLF_AuthTooManyAttempts:
            // This is counted like the other refusals, but the reply goes out directly because the
            // connection closes.
            ++Client->QLF_LoginAttempts;
            SendAnswer(Client, "530 Too many USER/PASS attempts. Disconnecting.");
            RaiseNotice(FQLFOnErrorTooManyTriesUserPassOut,
                        "Account has tried too many times to login using an incorrect password, username:[" + user +
                            "].");
            Client->Close();
            break;
        case QLF_AuthTooManyForIP:
            refuse("530 No more connection allowed for this IP.");
            RaiseNotice(FQLFOnErrorTooManyConnForSameIP, "Account can not login anymore times from the same IP, "
                                                         "username:[" +
                                                             user + "] with IP:[" + Client->GetPeerAddr() + "].");
            break;
        case QLF_AuthDisabled:
            // The empty reply leaves Answer empty; only the notice tells why the login failed.
            refuse("");
            RaiseNotice(FQLFOnErrorAccountDisabled, "Account has been disabled, username:[" + user + "].");
            break;
        default:
            // Any code not listed counts an attempt. The 530 reply and the return to waiting for
            // USER happen only if the control connection is still connected after the hook.
            ++Client->QLF_LoginAttempts;
            if (Client->State() == QFTP_wsConnected) {
                Client->FFtpState = QFTP_ftpcWaitingUserCode;
                Answer = "530 Login or Password incorrect.";
            }
            break;
    }
}

void QFTP_TFtpServer::CommandREIN(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    // Logged and EpsvAll are cleared and the state is sent back to waiting for USER. The stored
    // user name, the password and the TLS protection flags are left as they were.
    Answer = "220 System ready for new user.";
    Client->Logged = false;
    Client->EpsvAll = false;
    Client->FFtpState = QFTP_ftpcWaitingUserCode;
}

void QFTP_TFtpServer::CommandQUIT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string&) {
    Client->CurCmdType = QFTP_ftpcQUIT;
    // No Answer is set, so the engine itself sends nothing here.
    TriggerClientQuit(Client);  // the host answers and closes
}

void QFTP_TFtpServer::CommandNOOP(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    Client->CurCmdType = QFTP_ftpcNOOP;
    Answer = "200 NOOP command successful.";
}

void QFTP_TFtpServer::CommandSYST(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    Client->CurCmdType = QFTP_ftpcSYST;
    Answer = "215 UNIX Type: L8";
}

void QFTP_TFtpServer::CommandHELP(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string& Answer) {
    static const char* const kLines[] = {
        "214-Supported Commands :", "214-PORT STOR APPE RETR CWD", "214-PWD  XPWD USER PASS LIST",
        "214-NLST TYPE SYST QUIT DELE", "214-SIZE REST RNFR RNTO XMKD", "214-MKD  RMD  ABOR PASV NOOP",
        "214-CDUP SITE HELP STAT STOU*", "214-MDTM STRU SMNT XCUP ACCT", "214-ALLO REIN MODE XRMD XDEL",
        "214-", "214-Special Commands :", "214-SITE MSG", "214-SITE PSWD", "214-SITE ZONE", "214-SITE WHO**",
        "214-SITE CHAT**", "214-(* not implemented)", "214-(** restricted)", "214 [End of Help].",
    };
    // The lines are joined with CRLF, with none after the last. The last line's "214 " (a space,
    // not a dash) closes the multi-line reply.
    Answer.clear();
    for (const char* l : kLines) {
        if (!Answer.empty()) Answer += "\r\n";
        Answer += l;
    }
}

// TVFS: paths are "/"-separated from one root, whatever the account's mode.
void QFTP_TFtpServer::CommandFEAT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    const bool tls = bool(FTls);
    // AUTH TLS, PBSZ and PROT are offered only when FTls is set. The MLST line lists the facts
    // currently chosen for this session.
    Answer = std::string("211-Extensions supported:\r\n") + (tls ? " AUTH TLS\r\n" : "") +
             " CLNT\r\n EPRT\r\n EPSV\r\n LANG EN\r\n MDTM\r\n MFMT\r\n " + QFTP_MlstFeature(Client->MlstFacts) +
             "\r\n PASV\r\n" + (tls ? " PBSZ\r\n PROT\r\n" : "") + " REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End.";
    if (FHashMaxBytes > 0) {  // in their places among the others
        // Both anchors are always present in the text built above, so find never fails. The HASH
        // line goes before LANG and RANG before REST, keeping the listed order.
        Answer.insert(Answer.find(" LANG EN"), " " + QFTP_HashFeature(Client->HashAlgo) + "\r\n");
        Answer.insert(Answer.find(" REST STREAM"), " RANG STREAM\r\n");
    }
}

// The two forms lftp sends after an upload: "UTIME stamp path" and
// "UTIME path atime mtime ctime UTC". MDTM's setting rights apply.
void QFTP_TFtpServer::SiteUtime(QFTP_TFtpCtrlSocket* Client, const std::string& Params, std::string& Answer) {
    // substr(5) drops the "UTIME" keyword, which CommandSITE checks is the first token before
    // calling here.
    const std::string rest = text::TrimBlanks(text::TrimBlanks(Params).substr(5));
    const std::vector<std::string> t = text::Tokens(rest);
    auto isStamp = [](const std::string& s) {
        return s.size() == 14 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string stamp, file;
    // The five-field form is tried first: its trailing "UTC" and three 14-digit stamps tell it
    // apart. For "a b.txt S1 S2 S3 UTC" (S1 to S3 being stamps), t.size() is 6 and the stamp used
    // is t[3], that is S2.
    if (t.size() >= 5 && text::SameText(t.back(), "UTC") && isStamp(t[t.size() - 2]) && isStamp(t[t.size() - 3]) &&
        isStamp(t[t.size() - 4])) {
        stamp = t[t.size() - 3];  // the modification time
        size_t end = rest.size();
        // Each step finds the space before a token and then the last non-space character before
        // it. After four steps over "a b.txt S1 S2 S3 UTC", end sits on the final 't' of "b.txt",
        // so a path containing spaces stays whole.
        for (int i = 0; i < 4; ++i) end = rest.find_last_not_of(' ', rest.rfind(' ', end - 1));
        file = rest.substr(0, end + 1);
    } else if (t.size() >= 2 && isStamp(t[0])) {
        stamp = t[0];
        // rest begins with the stamp here, so skipping 14 characters leaves the path with its
        // inner spaces kept.
        file = text::TrimBlanks(rest.substr(14));
    } else {
        Answer = kBadParams;
        return;
    }
    // Answer is replaced only when SetModifyTime returns true; otherwise whatever it left in
    // Answer is the reply.
    if (SetModifyTime(Client, stamp, file, Answer)) Answer = "200 Date/time changed.";
}

void QFTP_TFtpServer::CommandOPTS(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    using Option = void (QFTP_TFtpServer::*)(QFTP_TFtpCtrlSocket*, const std::vector<std::string>&, std::string&);
    static const struct {
        const char* name;
        Option handler;
    } kOptions[] = {
        {"UTF8", &QFTP_TFtpServer::OptsUtf8},
        {"UTF-8", &QFTP_TFtpServer::OptsUtf8},
        {"MLST", &QFTP_TFtpServer::OptsMlst},
        {"HASH", &QFTP_TFtpServer::OptsHash},
    };
    // The first word picks the handler, compared case-insensitively. The handler receives every
    // word, with the option name still at index 0.
    const std::vector<std::string> words = text::Tokens(text::TrimBlanks(Params), ' ');
    if (words.empty()) {
        Answer = kBadParams;
        return;
    }
    for (const auto& o : kOptions)
        if (text::SameText(words[0], o.name)) return (this->*o.handler)(Client, words, Answer);
    Answer = "501 Option not understood.";
}

// Names are bytes on this system and pass through as they are: UTF-8 needs no switch,
// but clients ask (RFC 2640).
void QFTP_TFtpServer::OptsUtf8(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words,
                               std::string& Answer) {
    // A missing value means ON, so a bare "OPTS UTF8" turns UTF-8 on. Any value other than ON or
    // OFF gives a 501.
    const std::string value = words.size() > 1 ? text::ToUpper(words[1]) : "ON";
    if (value != "ON" && value != "OFF") {
        Answer = kBadParams;
        return;
    }
    Client->Utf8 = value == "ON";
    Answer = std::string("200 UTF8 set to ") + (Client->Utf8 ? "on." : "off.");
}

// RFC 3659 7.9: the facts MLST and MLSD give from now on; none named, none given.
void QFTP_TFtpServer::OptsMlst(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words,
                               std::string& Answer) {
    // Without a fact list, MlstFacts becomes 0 and the reply is just "200 MLST OPTS" with nothing
    // after it.
    Client->MlstFacts = words.size() > 1 ? QFTP_ParseMlstFacts(words[1]) : 0;
    const std::string list = QFTP_MlstFactList(Client->MlstFacts);
    Answer = "200 MLST OPTS" + (list.empty() ? "" : " " + list);
}

void QFTP_TFtpServer::CommandLANG(QFTP_TFtpCtrlSocket*, std::string&, std::string& Params, std::string& Answer) {
    const std::string lang = text::ToUpper(text::TrimBlanks(Params));
    // An empty parameter, "EN" or any "EN-" variant is accepted, case-insensitively; for example,
    // "en-US" becomes "EN-US" and passes.
    Answer = lang.empty() || lang == "EN" || lang.starts_with("EN-") ? "200 Responses in English."
                                                                      : "504 Language not supported.";
}

void QFTP_TFtpServer::CommandCLNT(QFTP_TFtpCtrlSocket*, std::string&, std::string& Params, std::string& Answer) {
    // The client's text is echoed exactly as received, inside quotes.
    Answer = "200 \"" + Params + "\" noted.";
}

void QFTP_TFtpServer::CommandMODE(QFTP_TFtpCtrlSocket*, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty())
        Answer = kBadParams;
    else
        Answer = text::ToUpper(Params[0]) == 'S' ? "200 Mode S ok." : kNotForParam;
}

void QFTP_TFtpServer::CommandSTRU(QFTP_TFtpCtrlSocket*, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    switch (text::ToUpper(Params[0])) {
        case 'F': Answer = "200 STRU F ok."; break;
        case 'R': Answer = "200 STRU R ok."; break;
        default: Answer = kNotForParam; break;
    }
}

void QFTP_TFtpServer::CommandTYPE(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    // Only the first character decides A or I, so "A N" is handled as A.
    const char c = text::ToUpper(Params[0]);
    if (c == 'A' || c == 'I') {
        Client->BinaryMode = true;
        Answer = std::string("200 Type set to ") + c + ".";
        return;
    }
    const std::vector<std::string> t = text::Tokens(Params);
    // The L form needs a second token that is exactly "8".
    if (c == 'L' && t.size() >= 2 && t[1] == "8") {
        Client->BinaryMode = false;
        Answer = "200 Type set to I.";
        return;
    }
    Answer = kNotForParam;
}

void QFTP_TFtpServer::CommandSMNT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string& Answer) {
    Answer = "202 'SMNT' : Command not implemented, superfluous at this site.";
}

void QFTP_TFtpServer::CommandSTOU(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string& Answer) {
    Answer = "202 'STOU ' : Command not yet implemented.";
}

void QFTP_TFtpServer::CommandALLO(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    const std::vector<std::string> t = text::Tokens(Params);
    int64_t wanted = 0;
    // Only the first token is read, so "ALLO 1000 R 512" asks for 1000 bytes.
    if (t.empty() || !ParseInt64(t[0], &wanted)) {
        Answer = kBadParams;
        return;
    }
    int64_t freeBytes = 0;
    // When the free space cannot be read it counts as 0, so any positive request gets the 501
    // reply.
    if (!platform::DiskFreeBytes(Client->Directory(), &freeBytes)) freeBytes = 0;
    if (freeBytes < wanted)
        Answer = "501 Insufficient disk space : only " + std::to_string(freeBytes) + " bytes available.";
    else
        Answer = "200 ALLO Ok : " + std::to_string(freeBytes) + " bytes available.";
}

void QFTP_TFtpServer::CommandSTAT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    // Answer is cleared first, so the reply is whatever TriggerCmdSTAT writes, and it is empty if
    // the hook writes nothing.
    Answer.clear();
    TriggerCmdSTAT(Client, Answer);
}

void QFTP_TFtpServer::CommandSITE(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                  std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    const std::vector<std::string> t = text::Tokens(Params);
    // UTIME gets the whole parameter text, not just the tokens, so a path with spaces survives.
    if (!t.empty() && text::SameText(t[0], "UTIME")) return SiteUtime(Client, Params, Answer);
    if (t.empty() || !text::SameText(t[0], "ZONE")) {
        Answer = "500 Unknown command.";
        return;
    }
    const int offset = platform::UtcOffsetMinutes();
    // A negative offset already carries its "-" from to_string, so only zero and positive values
    // need "+". For example, 120 gives "210 UTC+120" and 0 gives "210 UTC+0".
    Answer = (offset >= 0 ? "210 UTC+" : "210 UTC") + std::to_string(offset);
}
