// What the console's User Manager and Group Manager share with the server:
// the field table the pages build their forms from (each field with its
// caption, type and the users-file or groups-file key it is stored under),
// the account as JSON and back through that table, the name rules, and the
// set of changes an administrator has made but not applied yet.
//
// The pending set holds only what was touched, keyed by name, on top of the
// live lists: with 100,000 accounts an edit copies one account's fields, never
// the list.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFNameIndex.h"

enum class TQLFAccountKind { User, Group };

enum class TQLFFieldType { Bool, Int, Int64, Float, Text, Password, Date, Choice, Dirs, List, Stat };

struct TQLFConsoleField {
    const char* name;     // in the API
    const char* caption;  // on the page
    TQLFFieldType type;
    const char* page;      // the sub-page that shows it
    const char* userKey;   // the users-file key (for lists the numbered keys' prefix); nullptr: no such field
    const char* groupKey;  // likewise for the groups file
    const char* def;       // the stored value a missing key stands for
    int64_t min = 0, max = 0;   // Int, Int64 and Choice; min == max: any
    const char* choices = "";  // Choice: "0=text|1=text"
};

const std::vector<TQLFConsoleField>& QLFConsoleFields();
const TQLFConsoleField* QLFConsoleFindField(TQLFAccountKind kind, const std::string& name);
inline const char* QLFConsoleFieldKey(const TQLFConsoleField& f, TQLFAccountKind kind) {
    return kind == TQLFAccountKind::User ? f.userKey : f.groupKey;
}
// The table for the pages: the fields of one kind with caption, type, page, key and choices.
nlohmann::json QLFConsoleFieldsJson(TQLFAccountKind kind);

// "" when the name can be an account's (or a group's) section; else why not.
// Refused: empty, longer than 128 bytes, control bytes, "[" and "]", blanks at
// either end (the file drops them), text that is not UTF-8; and "/", "." and
// "..", which the console's addresses could not name.
std::string QLFConsoleNameError(const std::string& name);

// The account as the API shows it: every field of the table by name, the
// password as "set" or "" (never the stored value).
nlohmann::json QLFConsoleUserJson(const TQLFUserAcct& a);
nlohmann::json QLFConsoleGroupJson(const TQLFGroupAcct& g);

// Checks a patch of fields from outside: known names of this kind, not read-only,
// of the field's type and range. *clean: the values normalised (rights as
// "RWDAMLSK" text, folders ending in "/"); *password: a new password in clear,
// which the caller hashes and never keeps. "" when fine; else why not.
std::string QLFConsoleCheckFields(TQLFAccountKind kind, const nlohmann::json& patch, nlohmann::json* clean,
                                  std::optional<std::string>* password);

// Sets checked fields on an account (the stored password too, when given).
// The caller refiles a listed user: its login fields may have changed.
void QLFConsoleSetUserFields(TQLFUserAcct& a, const nlohmann::json& clean, const std::optional<std::string>& pass);
void QLFConsoleSetGroupFields(TQLFGroupAcct& g, const nlohmann::json& clean, const std::optional<std::string>& pass);

// Every key an account's section must hold so that a file with older keys in that section
// loads the account as it is now: the keys its save writes, the defaults of those the save
// leaves out, and an empty item after each numbered list. For changing one section in place.
// fresh: the section is new and empty, so the save's keys alone, in its order: the section
// a whole-file save would write.
using TQLFKeySink = std::function<void(const std::string& key, const std::string& value)>;
void QLFConsoleUserKeys(const TQLFUserAcct& a, const TQLFKeySink& set, bool fresh = false);
void QLFConsoleGroupKeys(const TQLFGroupAcct& g, const TQLFKeySink& set, bool fresh = false);

// The changes one administrator has made to one kind of account and not applied.
class TQLFAccountEdits {
public:
    struct Edit {
        std::string origin;  // the live account's name; "" for one made here
        std::string name;    // its name once applied (the origin's while deleted)
        bool deleted = false;
        nlohmann::json fields = nlohmann::json::object();  // checked values by field name
        std::optional<std::string> pass;                    // a new stored password (a hash)
        bool Renamed() const { return !origin.empty() && origin != name; }
    };
    // The live account's exact name for a name (without regard to case), when there is one.
    using LiveName = std::function<std::optional<std::string>(const std::string& name)>;

    explicit TQLFAccountEdits(LiveName live) : FLive(std::move(live)) {}

    bool Empty() const { return FEdits.empty(); }
    size_t Count() const { return FEdits.size(); }
    size_t LiveEdits() const { return FByOrigin.size(); }  // edits of live accounts (changed, renamed, deleted)
    const std::list<Edit>& Edits() const { return FEdits; }
    void Clear();

    // The pending state of a name in the working copy; nullptr: untouched (live or missing).
    const Edit* ByName(const std::string& name) const;
    // The edit made to a live account, found by its live name.
    const Edit* ByOrigin(const std::string& liveName) const;
    // Whether the working copy has an account of this name.
    bool Exists(const std::string& name) const;

    // Each returns "" or why not; *status: the HTTP status of the refusal.
    std::string Create(const std::string& name, const nlohmann::json& fields, std::optional<std::string> pass,
                       int* status);
    std::string Change(const std::string& name, const nlohmann::json& fields, std::optional<std::string> pass,
                       int* status);
    std::string Rename(const std::string& from, const std::string& to, int* status);
    std::string Delete(const std::string& name, int* status);

private:
    Edit* Working(const std::string& name, bool make);  // the edit for a name, made for a live one when asked
    void Index(Edit& e);
    void Unindex(const Edit& e);

    using Map = std::unordered_map<std::string, Edit*, QLFIni::FoldHash, QLFIni::FoldEqual>;
    LiveName FLive;
    std::list<Edit> FEdits;  // in the order first touched: new accounts are listed in it
    Map FByName;             // edits not deleted, by their name
    Map FByOrigin;           // edits of live accounts, by the live name
};
