// What an event's mail, web post and program are made of, before anything
// is sent or started: expanded fields, the form body, the argument vector.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "events/QLFTypesEvents.h"

// The e-mail of an entry with its server variables expanded and trimmed.
struct TQLFEventMail {
    std::string sTO, sCC, sBCC, sSubject;
    std::vector<std::string> Body;
};
TQLFEventMail QLFEventMgr_MailOf(const TQLFEventMgrEntry& entry, const TQLFEventExpandFunc& expand);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string QLFEventMgr_FormEncode(const std::string& s);
// "name=value&" for each pair (trimmed, encoded), then "Submit=Submit".
std::string QLFEventMgr_PostBody(const std::vector<std::pair<std::string, std::string>>& pairs);
// Why the web address cannot be posted to, as the log line says it; "" when it can.
std::string QLFEventMgr_PostURLProblem(const std::string& url);
// The address posted to: the entry's, with the mail fields the receiving script reads.
std::string QLFEventMgr_PostURL(const std::string& url, const std::string& senderEmail);

// The address as logged: a password in it is masked.
std::string QLFEventMgr_URLForLog(const std::string& url);

// The program's arguments: the parameter text split at blanks (double quotes
// group), then each piece expanded on its own, so a value never splits or
// joins arguments whatever it holds.
std::vector<std::string> QLFEventMgr_ProgramArgs(const std::string& params, const TQLFEventExpandFunc& expandArgument);

// The step of the mail dialogue a command begins ("> MAILFROM"); "" for none.
std::string QLFEventMgr_SmtpStepLine(const std::string& command);
