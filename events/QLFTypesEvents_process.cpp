// Processing an event: the reply it sends and the order of its actions.
#include "config/QLFTypesSettings.h"
#include "events/QLFTypesEvents.h"

namespace {

// Without an expansion function the text is used as it stands, so events with no session still get
// their reply and mail text, only unexpanded.
std::string Expand(const TQLFEventExpandFunc& expand, const std::string& s) { return expand ? expand(s) : s; }

}  // namespace

TQLFEventReplyParams QLFEventMgr_ReplyParams(const TQLFSettings& settings) {
    return {settings.SystemServerName(), settings.AdvancedAntiHammerDoNotReplyToHammerers()};
}

// Each CR or LF becomes its own blank, so "a\r\nb" becomes "a  b" with two blanks and the length
// is kept.
std::string QLFEventMgr_OneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

std::string QLFEventMgr_BuildCustomReply(const TQLFStringList& lines, const std::string& sCode, bool bFinal,
                                         const TQLFEventExpandFunc& expand) {
    // With no lines the reply is the bare code when final and "code-" when not, so there is still
    // one line to send.
    if (lines.Count() == 0) return bFinal ? sCode : sCode + "-";
    std::string reply;
    for (int i = 0; i < lines.Count(); ++i) {
        // Only the last line of a final reply takes a blank after the code. For example, lines
        // {"a","b"} with code 226 give "226-a\r\n226 b" when final and "226-a\r\n226-b" when not.
        bool bLast = i + 1 == lines.Count();
        reply += sCode + (bLast && bFinal ? " " : "-") + QLFEventMgr_OneLine(Expand(expand, lines[i]));
        if (!bLast) reply += "\r\n";
    }
    return reply;
}

std::optional<std::string> QLFEventMgr_ReplyText(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                                                 const TQLFEventExpandFunc& expand) {
    // Only reply events (0) produce text; any other value, notification-only included, sends
    // nothing.
    if (entry.FActionToPerform != 0) return std::nullopt;
    const std::string& code = entry.FFTPReplyCode;
    const TQLFStringList& lines = entry.FFTPReplyCustomStringList;
    const bool bCustom = entry.FFTPReplyCustomToggle;
    switch (entry.FQLFEventMgrType) {
        // The server name is always the first line. With custom lines it becomes "code-name"
        // followed by those lines ending in "code last". With no custom lines, or the toggle off,
        // the reply is the single line "code name".
        case QLFEventMgrType_OnAccountShowWelcomeMsg: {
            const std::string name = QLFEventMgr_OneLine(params.sServerName);
            if (bCustom && lines.Count() > 0)
                return code + "-" + name + "\r\n" + QLFEventMgr_BuildCustomReply(lines, code, true, expand);
            return code + " " + name;
        }
        case QLFEventMgrType_OnAccountHammeringLogin:
            // When the setting says not to answer hammerers nothing is sent. Otherwise the case
            // falls through to the common reply after the switch.
            if (params.bHammerDoNotReply) return std::nullopt;
            break;
        case QLFEventMgrType_OnFileBanned:
        case QLFEventMgrType_OnAccountQuotaExceeded:
            // The engine's final reply for the refused command follows.
            if (bCustom) return QLFEventMgr_BuildCustomReply(lines, code, false, expand);
            // Even the default text goes out as a continuation line "code-text", because these
            // replies are never final.
            return code + "-" + QLFEventMgr_OneLine(entry.FFTPReplyStrDefault);
        default:
            break;
    }
    if (bCustom) return QLFEventMgr_BuildCustomReply(lines, code, true, expand);
    return code + " " + QLFEventMgr_OneLine(entry.FFTPReplyStrDefault);
}

bool QLFEventMgr_SendReply(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                           const TQLFEventExpandFunc& expand, const TQLFEventSendFunc& send) {
    // The reply text is not built when there is nowhere to send it.
    if (!send) return false;  // no client, as for the server's own events
    std::optional<std::string> reply = QLFEventMgr_ReplyText(entry, params, expand);
    if (!reply) return false;
    send(*reply);
    return true;
}

void QLFEventMgr_Process(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                         const TQLFEventVars& vars, const TQLFEventSendFunc& send, const TQLFEventMgrActions& actions) {
    // The order is fixed: sound, reply, mail, web post, program. The reply's result does not stop
    // the later actions. Each action needs both its toggle on and a handler assigned.
    if (entry.FPlaySound_Toggle && actions.OnPlaySound) actions.OnPlaySound(entry, vars);
    QLFEventMgr_SendReply(entry, params, vars.Expand, send);
    if (entry.FSMTP_Toggle && actions.OnSendMail) actions.OnSendMail(entry, vars);
    if (entry.FHTTPFormPOST_Toggle && actions.OnHTTPFormPOST) actions.OnHTTPFormPOST(entry, vars);
    if (entry.FExecute_Toggle && actions.OnExecute) actions.OnExecute(entry, vars);
}
