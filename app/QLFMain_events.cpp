// Events and server variables as the host uses them.
#include <optional>

#include "app/QLFMain.h"
#include "platform/file_io.h"

// Collects pointers into the host's live state for the variable engine. The session comes from
// SessionOf, so a null Client gives a context with no session.
TQLFServerVarsContext TFQLFMain::VarsContext(QFTP_TFtpCtrlSocket* Client) {
    TQLFServerVarsContext ctx;
    ctx.Settings = &DM.QLFSettings();
    ctx.Stats = FStats.get();
    ctx.Sessions = &FQLFOnlineUserList;
    ctx.Client = Client;
    ctx.Session = SessionOf(Client);
    ctx.Server = FtpServer.get();
    ctx.Logging = FLogging.get();
    ctx.StorageDir = DM.QLFFiles().StorageDir();
    // Paths the engine expands go through AskForDirToShow, so they come out virtual or relative,
    // and in lower case when the setting asks. The lambda captures this, so the context must not
    // outlive the host.
    ctx.ShownPath = [this](QFTP_TFtpCtrlSocket* c, const std::string& path) {
        std::string shown = path;
        AskForDirToShow(c, shown);
        return shown;
    };
    return ctx;
}

std::string TFQLFMain::QFEngine_TagsVarsToStr(QFTP_TFtpCtrlSocket* Client, const std::string& text) {
    return ::QFEngine_TagsVarsToStr(VarsContext(Client), text);
}

// An event type with no entry does nothing, so no context is built and nothing is sent.
void TFQLFMain::QFEngine_EventProcess(QFTP_TFtpCtrlSocket* Client, TQLFEventMgrType type) {
    const TQLFEventMgrEntry* entry = FEvents->GetEntry(type);
    if (!entry) return;
    std::optional<TQLFServerVarsContext> ctx;  // built only when a text has variables to expand
    TQLFEventSendFunc send;
    // With a null Client no send function is made, so the event has nobody to answer.
    if (Client)
        send = [this, Client](const std::string& reply) {
            // A reply to a socket that has stopped being connected is dropped rather than sent.
            if (Client->State() == QFTP_wsConnected) FtpServer->SendAnswer(Client, reply);
        };
    QLFEventMgr_Process(*entry, QLFEventMgr_ReplyParams(DM.QLFSettings()),
                        [&](const std::string& t) {
                            // A text with no '%' has nothing to expand and is returned as it is.
                            // The first text that has one builds the context, and later texts of
                            // the same event reuse it.
                            if (t.find('%') == std::string::npos) return t;
                            if (!ctx) ctx.emplace(VarsContext(Client));
                            return ::QFEngine_TagsVarsToStr(*ctx, t);
                        },
                        send, FEventActions);
}

void TFQLFMain::QFEngine_SendMOTD(QFTP_TFtpCtrlSocket* Client) {
    ::QFEngine_SendMOTD(
        VarsContext(Client),
        [this, Client](const std::string& reply) {
            if (Client->State() == QFTP_wsConnected) FtpServer->SendAnswer(Client, reply);
        },
        [this, Client](int kind, const std::string& text) { QFLog_Perform(Client, kind, false, text); });
}

bool TFQLFMain::QFEngine_StatFile_Replace(std::string* said) {
    const std::string dir = DM.QLFFiles().StorageDir();
    std::string model;
    // stat.mdl is the model page. Its variables are expanded line by line into stat.top, which is
    // written atomically with mode 0644. Both the failure branches and the success branch set
    // *said.
    if (!platform::ReadWholeFile(dir + "stat.mdl", &model)) {
        *said = "no statistics model " + dir + "stat.mdl to make the page from";
        return false;
    }
    // Server-wide values only: no session asked for it.
    if (!platform::WriteFileAtomic(dir + "stat.top", ::QFEngine_TagsVarsToLines(VarsContext(nullptr), model), 0644)) {
        *said = "unable to write " + dir + "stat.top";
        return false;
    }
    *said = "statistics page written to " + dir + "stat.top";
    return true;
}
