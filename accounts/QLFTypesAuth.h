// Matching a login against the accounts, and how account passwords are
// stored and compared. Every password the program writes is a salted slow
// hash; the older forms (MD5 hex, plain text) are still read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"

class TQLFSettings;

enum TQLFCheckUserMatchType { cumtUNDEFINED, cumtNOMATCH, cumtMATCHED, cumtLOGINONLY, cumtPASSWDONLY, cumtANONYMOUS };

enum class TQLFPasswordForm { Plain, MD5, Salted };

// Folds a-z to upper case; other bytes stay.
std::string QLFFoldCase(const std::string& s);
std::string QLFPasswordMD5(const std::string& password);  // 32 upper-case hex digits
// "$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string QLFPasswordHashNew(const std::string& password);
TQLFPasswordForm QLFPasswordFormOf(const std::string& stored, bool md5Option);

// Compares a supplied password with a stored one in constant time. A salted
// hash already verified is remembered as a keyed digest, so that repeated
// logins do not pay for the slow hash on the event loop.
class TQLFPasswordVerifier {
public:
    TQLFPasswordVerifier();
    // supplied is as typed; caseInsensitive folds it (and a plain stored value) first.
    bool Verify(const std::string& stored, const std::string& supplied, bool md5Option, bool caseInsensitive);

private:
    std::string Digest(const std::string& stored, const std::string& supplied) const;
    unsigned char FKey[32];
    std::unordered_set<std::string> FVerified;
};

struct TQLFLoginMatch {
    TQLFUserAcct* Account = nullptr;
    TQLFGroupAcct* Group = nullptr;  // the group the account names, whether its membership is on or not
    TQLFCheckUserMatchType Kind = cumtUNDEFINED;
    int Index = -1;
    int ErrorCode = 0;
};

// The credential match over the user list's login candidates in list order
// (the last partial match wins, a full login-and-password match wins at once).
bool LoginCheckUSER(TQLFUserAcctList& users, const TQLFGroupAcctList& groups, TQLFSettings& settings,
                    const std::string& ClientLocalIP, const std::string& sUserFromProtocol,
                    const std::string& sPassFromProtocol, TQLFPasswordVerifier& verifier, TQLFLoginMatch& out);

// The account USER names: scanning from the last, the first whose login name
// equals it, or that needs neither login name nor password.
TQLFUserAcct* QLFFindAccountForUser(const TQLFUserAcctList& users, const std::string& sUser);
