/*
 * Maps the console's JSON account fields to the keys that user and group sections keep, and moves
 * values both ways between JSON and accounts. Reads save an account into a scratch INI file and
 * read each field that has a key for its kind back out, so the JSON shows what the file would
 * hold. A write is two steps: QLFConsoleCheckFields turns a patch into a checked object plus a
 * separate password, then the user or group setter applies that object to an account.
 * TQLFAccountEdits holds pending creations, changes, renames and deletions, indexed both by
 * current name and by the live account each one started from. SectionKeys lists the keys an
 * account writes, with defaults and list ends added.
 */
#include "console/QLFConsoleAccounts.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text.h"

using nlohmann::json;

namespace {

using T = TQLFFieldType;
// Upper bounds of the Int and Int64 ranges in the table; a field whose min equals its max has no
// range checked or shown.
constexpr int64_t kI32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kI64 = std::numeric_limits<int64_t>::max();
// Most bytes one text value may have, checked in TextError for text, password, list items and
// folder entries.
constexpr size_t kMaxText = 4096;
// Most items a list or folder list in a patch may carry.
constexpr size_t kMaxListItems = 1000;

// Users and groups share most keys; where the files spell one differently both are given.
// The defaults are what a missing key means: the load default of a key written
// only when changed, "" for one written only when not empty.
const std::vector<TQLFConsoleField> kFields = {
    // Login (users)
    {"enabled", "Account Enabled", T::Bool, "login", "Enabled", nullptr, "1"},
    {"loginEnabled", "Login Name Required", T::Bool, "login", "EnableLogin", nullptr, "1"},
    {"login", "Login Name", T::Text, "login", "Login", nullptr, ""},
    {"passwordEnabled", "Password Required", T::Bool, "login", "EnablePass", nullptr, "1"},
    {"password", "Password", T::Password, "login", "Pass", nullptr, ""},
    {"allowChangePassword", "Allow Password Change (SITE PSWD)", T::Bool, "login", "AllowChangePassword", nullptr, "0"},
    {"groupEnabled", "Group Member", T::Bool, "login", "EnableGroup", nullptr, "0"},
    {"group", "Group Name", T::Text, "login", "GroupName", nullptr, ""},
    {"useGroupHome", "Use the Group's Home Folder", T::Bool, "login", "UseGroupHomeDir", nullptr, "0"},
    {"expireEnabled", "Expire Login by Date", T::Bool, "login", "ExpireLoginByDateEnabled", nullptr, "0"},
    {"expireDate", "Expiry Date", T::Date, "login", "ExpireLoginByDateValue", nullptr, "0"},
    // Access
    {"folders", "Folders and Access Rights", T::Dirs, "access", "Dir", "Dir", ""},
    // Restrictions (the group's own switch and password first)
    {"enabled", "Group Enabled", T::Bool, "restrictions", nullptr, "Enabled", "1"},
    {"passwordEnabled", "Group Password Required", T::Bool, "restrictions", nullptr, "EnablePass", "0"},
    {"password", "Group Password", T::Password, "restrictions", nullptr, "Pass", ""},
    {"timeoutEnabled", "Idle Time-Out", T::Bool, "restrictions", "TimeOutEnabled", "TimeOutEnabled", "1"},
    {"timeout", "Time-Out (seconds)", T::Int, "restrictions", "Timeout", "TimeOut", "600", 0, kI32},
    {"maxUsersEnabled", "Limit Simultaneous Logins", T::Bool, "restrictions", "EnableMaxUsers", "EnableMaxUsers", "0"},
    {"maxUsers", "Max Simultaneous Logins", T::Int, "restrictions", "MaxUsers", "MaxUsers", "0", 0, 65535},
    {"maxPerIPEnabled", "Limit Logins per IP", T::Bool, "restrictions", "EnableMaxConPerIP", "EnableMaxConPerIP", "0"},
    {"maxPerIP", "Max Logins per IP", T::Int, "restrictions", "MaxConPerIP", "MaxConPerIp", "1", 0, 65535},
    {"bypassMaxUsers", "By-Pass the Server's Max Users", T::Bool, "restrictions", "By-Pass_MaxUser", "By-Pass_MaxUser",
     "0"},
    {"requireTLS", "Require TLS (FTPS)", T::Bool, "restrictions", "RequireTLS", "RequireTLS", "0"},
    {"homeIP", "Home IP", T::Text, "restrictions", "Home-IP", nullptr, "-= All IP Homes =-"},
    {"ipRules", "IP Access Rules", T::List, "restrictions", "IP", "IP", ""},
    // Virtual Folders
    {"vfsEnabled", "Virtual Folders (Links)", T::Bool, "vfs", "AddLinks", "AddLinks", "0"},
    {"linksFromFileEnabled", "Add Links from a File", T::Bool, "vfs", "AddLinkFromFile", "AddLinkFromFile", "0"},
    {"linksFile", "Links File", T::Text, "vfs", "LinksFile", "LinksFile", ""},
    {"resolveLinks", "Resolve Link Files", T::Bool, "vfs", "ResolveLNK", "ResolveLNK", "1"},
    {"addHomeLink", "Add a Link to the Home Folder", T::Bool, "vfs", "AddHomeLink", "AddHomeLink", "0"},
    {"treatAsLinks", "Treat Links as Folders", T::Bool, "vfs", "TreatLinksAs", "TreatLinksAs", "0"},
    // Bandwidth
    {"speedLimitEnabled", "Limit Bandwidth", T::Bool, "bandwidth", "MaxSpeedEnabled", "MaxSpeedEnabled", "0"},
    {"speedDown", "Max Download Speed", T::Int, "bandwidth", "MaxSpeedRcv", "MaxSpeedRcv", "15360", 0, kI32},
    {"speedUp", "Max Upload Speed", T::Int, "bandwidth", "MaxSpeedSnd", "MaxSpeedSnd", "15360", 0, kI32},
    // Disk Quota
    {"quotaEnabled", "Disk Quota", T::Bool, "quota", "QuotaEnabled", "QuotaEnabled", "0"},
    {"quotaMax", "Quota (bytes)", T::Int64, "quota", "QuotaMax", "QuotaMax", "0", 0, kI64},
    {"quotaCurrent", "Used (bytes)", T::Int64, "quota", "QuotaCurrent", "QuotaCurrent", "0", 0, kI64},
    // P2P
    {"ratioEnabled", "Upload/Download Ratio", T::Bool, "p2p", "RatioEnabled", "RatioEnabled", "0"},
    {"ratioMethod", "Count", T::Choice, "p2p", "RatioMethod", "RatioMethod", "0", 0, 3,
     "0=Bytes per Session|1=Files per Session|2=Bytes over all Sessions|3=Files over all Sessions"},
    {"ratioUp", "Upload Part", T::Int, "p2p", "RatioUp", "RatioUp", "1", 1, 255},
    {"ratioDown", "Download Part", T::Int, "p2p", "RatioDown", "RatioDown", "1", 1, 255},
    {"ratioCredit", "Credit", T::Float, "p2p", "RatioCredit", "RatioCredit", "0"},
    // Stats (shown, not edited)
    {"statLogins", "Logins", T::Stat, "stats", "Stat_Login", "Stat_Login", "0"},
    {"statLastLogin", "Last Login", T::Stat, "stats", "Stat_LastLogin", "Stat_LastLogin", "0"},
    {"statLastIP", "Last IP", T::Stat, "stats", "Stat_LastIP", "Stat_LastIP", "0.0.0.0"},
    {"statBytesUp", "Bytes Uploaded", T::Stat, "stats", "Stat_KBUp", "Stat_KBUp", "0"},
    {"statBytesDown", "Bytes Downloaded", T::Stat, "stats", "Stat_KBDown", "Stat_KBDown", "0"},
    {"statFilesUp", "Files Uploaded", T::Stat, "stats", "Stat_FilesUp", "Stat_FilesUp", "0"},
    {"statFilesDown", "Files Downloaded", T::Stat, "stats", "Stat_FilesDown", "Stat_FilesDown", "0"},
    {"statFailedUp", "Failed Uploads", T::Stat, "stats", "Stat_FailedUp", "Stat_FailedUp", "0"},
    {"statFailedDown", "Failed Downloads", T::Stat, "stats", "Stat_FailedDown", "Stat_FailedDown", "0"},
    // Additional: Banned Files
    {"bannedFiles", "Banned File Masks", T::List, "banned", "BannedFile", "BannedFile", ""},
    // Additional: Contact Info (users)
    {"contactName", "Name", T::Text, "contact", "Info_Name", nullptr, ""},
    {"contactAddress", "Address", T::Text, "contact", "Info_Address", nullptr, ""},
    {"contactCity", "City", T::Text, "contact", "Info_City", nullptr, ""},
    {"contactPhoneHome", "Phone (Home)", T::Text, "contact", "Info_PhoneHome", nullptr, ""},
    {"contactPhoneWork", "Phone (Work)", T::Text, "contact", "Info_PhoneWork", nullptr, ""},
    {"contactFax", "Fax", T::Text, "contact", "Info_Fax", nullptr, ""},
    {"contactEmail", "E-Mail", T::Text, "contact", "Info_Email", nullptr, ""},
    {"contactNotes", "Notes", T::Text, "contact", "Info_Notes", nullptr, ""},
    // Additional: Message Files
    {"showLoginMsg", "Show a Login Message", T::Bool, "messages", "ShowLoginMsg", "ShowLoginMsg", "0"},
    {"loginMsgFile", "Login Message File", T::Text, "messages", "LoginMsgFile", "LoginMsgFile", ""},
    {"showCwdMsg", "Show a Change-Folder Message", T::Bool, "messages", "ShowChangeDirMsg", "ShowChangeDirMsg", "0"},
    {"cwdMsgFile", "Change-Folder Message File", T::Text, "messages", "ChgDirMsgFile", "ChgDirMsgFile", ""},
    // Additional: Misc
    {"hideHidden", "Hide Hidden Files", T::Bool, "misc", "Hide hidden Files", "Hide Hidden Files", "0"},
    {"allowNoop", "NOOP Resets the Idle Time", T::Bool, "misc", "AllowNoop", "AllowNoop", "1"},
    {"relativePath", "Show Paths Relative to Home", T::Bool, "misc", "RelativePath", "RelativePath", "0"},
    {"siteChat", "Allow SITE CHAT", T::Bool, "misc", "EnableSITECHAT", "EnableSITECHAT", "0"},
    {"siteWho", "Allow SITE WHO", T::Bool, "misc", "EnableSITEWHO", "EnableSITEWHO", "0"},
    {"notes", "Notes", T::Text, "misc", nullptr, "Notes", ""},
};

// The type word the page gets in the field list; Int64 is reported as "int" like Int, and only its
// range tells the two apart.
const char* TypeName(T t) {
    switch (t) {
        case T::Bool: return "bool";
        case T::Int: return "int";
        case T::Int64: return "int";
        case T::Float: return "float";
        case T::Text: return "text";
        case T::Password: return "password";
        case T::Date: return "date";
        case T::Choice: return "choice";
        case T::Dirs: return "folders";
        case T::List: return "list";
        case T::Stat: return "stat";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

// The parse kind QLFParseAcctValue gets for a field's stored text: Choice is stored as a plain
// Int, and Text, Password, Dirs, List and Stat all fall to Str.
TQLFAcctKeyKind StoredKind(T t) {
    switch (t) {
        case T::Bool: return TQLFAcctKeyKind::Bool;
        case T::Int:
        case T::Choice: return TQLFAcctKeyKind::Int;
        case T::Int64: return TQLFAcctKeyKind::Int64;
        case T::Float: return TQLFAcctKeyKind::Float;
        case T::Date: return TQLFAcctKeyKind::Date;
        default: return TQLFAcctKeyKind::Str;
    }
}

// Walks the string one encoded character at a time and refuses any malformed sequence.
bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = uint8_t(s[i]);
        // more is the count of continuation bytes the lead byte asks for; 9 marks a byte that
        // cannot lead. E.g. 0x41 gives 0, 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3, and 0xC0, 0x80
        // or 0xF5 give 9.
        const size_t more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : (c >> 4) == 0xE ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 9;
        // A sequence must end inside the string: "\xC3" alone has i=0, more=1, size 1, so 1 >= 1
        // refuses it; for a single byte the test can never hold because i < size.
        if (more == 9 || i + more >= s.size() + (more ? 0 : 1)) return false;
        for (size_t k = 1; k <= more; ++k)
            if ((uint8_t(s[i + k]) >> 6) != 2) return false;
        // Over-long forms, surrogates and code points past U+10FFFF carry no character.
        const uint8_t d = more ? uint8_t(s[i + 1]) : 0;
        // Only the second byte needs checking for these cases; e.g. "\xED\xA0\x80" has d = 0xA0
        // and is refused.
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
            return false;
        i += more + 1;
    }
    return true;
}

// Bytes below 32 include tab, CR and LF, so a value that passes can't split a line; the cast keeps
// bytes from 0x80 up out of the test.
bool HasControl(const std::string& s) {
    for (char c : s)
        if (uint8_t(c) < 32 || c == 0x7F) return true;
    return false;
}

// A value of text that one line of the file can hold.
std::string TextError(const std::string& caption, const json& v) {
    // Checks run in this order and the first failure is returned; "" means the value is accepted.
    if (!v.is_string()) return caption + ": text expected";
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() > kMaxText) return caption + ": too long";
    if (HasControl(s)) return caption + ": control characters are not allowed";
    if (!ValidUtf8(s)) return caption + ": not UTF-8 text";
    return "";
}

// The stored text of a checked scalar value.
std::string StoredText(const TQLFConsoleField& f, const json& v) {
    // The value must already have passed QLFConsoleCheckFields for this type, since nlohmann's get
    // throws on a mismatched type; a Date arrives here as its normalised text and takes the
    // default branch.
    switch (f.type) {
        case T::Bool: return QLFIni::BoolToStr(v.get<bool>());
        case T::Int:
        case T::Int64:
        case T::Choice: return std::to_string(v.get<int64_t>());
        case T::Float: return QLFIni::FloatToStr(v.get<double>());
        default: return v.get<std::string>();
    }
}

// A missing key reads as the field's default text, which is then parsed by kind with the default
// as fallback; e.g. a user with no "Timeout" key shows 600.
json ValueOf(const TQLFConsoleField& f, const TQLFINIFile& ini, const std::string& section, const char* key) {
    std::string text;
    if (!ini.ReadValue(section, key, &text)) text = f.def;
    switch (f.type) {
        case T::Bool: return std::get<bool>(QLFParseAcctValue(TQLFAcctKeyKind::Bool, text, f.def));
        case T::Int:
        case T::Choice: return std::get<int32_t>(QLFParseAcctValue(TQLFAcctKeyKind::Int, text, f.def));
        case T::Int64: return std::get<int64_t>(QLFParseAcctValue(TQLFAcctKeyKind::Int64, text, f.def));
        case T::Float: return std::get<double>(QLFParseAcctValue(TQLFAcctKeyKind::Float, text, f.def));
        // The stored password never leaves; the page only learns whether one is set.
        case T::Password: return text.empty() ? "" : "set";
        case T::List: {
            json out = json::array();
            // A list is the section's numbered keys under the field's key, as QLFReadNumberedKeys
            // reads them.
            for (const std::string& s : QLFReadNumberedKeys(ini, section, key).Items) out.push_back(s);
            return out;
        }
        case T::Dirs: {
            TQLFDirAccessRightsList dirs;
            // The folder list is read from the section's own folder entries; key is not used here.
            QLFReadDirEntries(ini, section, dirs, nullptr);
            json out = json::array();
            for (const TQLFDirAccessRights& d : dirs.Entries)
                out.push_back({{"dir", d.sDir}, {"rights", d.GetAccessRightsAsStr()}});
            return out;
        }
        // Text, Date and Stat fields are returned as their stored text, unparsed.
        default: return text;
    }
}

// Rows sharing a name ("enabled", "passwordEnabled", "password") each have a key for only one
// kind, so every name is written at most once.
json AccountJson(TQLFAccountKind kind, const TQLFINIFile& ini, const std::string& section) {
    json out = json::object();
    for (const TQLFConsoleField& f : kFields)
        if (const char* key = QLFConsoleFieldKey(f, kind)) out[f.name] = ValueOf(f, ini, section, key);
    return out;
}

// Expects checked items, each an object with string "dir" and "rights"; the rights text becomes
// the class's set form.
TQLFDirAccessRightsList DirsOf(const json& v) {
    TQLFDirAccessRightsList out;
    for (const json& d : v)
        out.AddEntry(TQLFDirAccessRights(d["dir"].get<std::string>(),
                                         TQLFDirAccessRights::GetAccessRightsAsSetList(d["rights"].get<std::string>())));
    return out;
}

TQLFStringList ListOf(const json& v) {
    TQLFStringList out;
    for (const json& s : v) out.Add(s.get<std::string>());
    return out;
}

// The list fields every account kind keeps as members.
template <class A>
void SetLists(A& a, const char* key, const json& v) {
    // Every Dirs or List row in the table uses one of these three keys, and each replaces a whole
    // member list.
    if (std::strcmp(key, "Dir") == 0) a.Directories = DirsOf(v);
    if (std::strcmp(key, "IP") == 0) a.slIPAccessDenyList = ListOf(v);
    if (std::strcmp(key, "BannedFile") == 0) a.BannedFileList = ListOf(v);
}

}  // namespace

const std::vector<TQLFConsoleField>& QLFConsoleFields() { return kFields; }

// Linear scan for the first row with this name that has a key for the kind; this is how "enabled"
// resolves to the user row or the group row.
const TQLFConsoleField* QLFConsoleFindField(TQLFAccountKind kind, const std::string& name) {
    for (const TQLFConsoleField& f : kFields)
        if (name == f.name && QLFConsoleFieldKey(f, kind)) return &f;
    return nullptr;
}

// The field list the page builds its forms from, in table order, leaving out rows the kind has no
// key for.
json QLFConsoleFieldsJson(TQLFAccountKind kind) {
    json out = json::array();
    for (const TQLFConsoleField& f : kFields) {
        const char* key = QLFConsoleFieldKey(f, kind);
        if (!key) continue;
        json row = {{"name", f.name}, {"caption", f.caption}, {"type", TypeName(f.type)}, {"page", f.page}, {"key", key}};
        // Only fields with a real range send min and max.
        if (f.min != f.max) {
            row["min"] = f.min;
            row["max"] = f.max;
        }
        // choices holds "value=caption" pairs split by "|"; "2=Bytes over all Sessions" becomes
        // {"value":2,"caption":"Bytes over all Sessions"}.
        if (*f.choices) {
            json choices = json::array();
            for (const std::string& c : platform::text::Split(f.choices, '|')) {
                const size_t eq = c.find('=');
                choices.push_back({{"value", std::stoi(c.substr(0, eq))}, {"caption", c.substr(eq + 1)}});
            }
            row["choices"] = choices;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Returns the first reason a name is refused, or "" when it is accepted; the name is also the
// account's section name.
std::string QLFConsoleNameError(const std::string& name) {
    if (name.empty()) return "the name is empty";
    // The limit counts bytes, so fewer than 128 multi-byte characters can exceed it.
    if (name.size() > 128) return "the name is longer than 128 bytes";
    if (HasControl(name)) return "the name holds a control character";
    if (name.find_first_of("[]") != std::string::npos) return "the name may not hold \"[\" or \"]\"";
    if (name.front() == ' ' || name.back() == ' ') return "the name may not begin or end with a blank";
    if (!ValidUtf8(name)) return "the name is not UTF-8 text";
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return "the name may not hold \"/\" nor be \".\" or \"..\"";
    return "";
}

// The account saves itself into a scratch INI file under its name, and the fields are read back
// from that section.
json QLFConsoleUserJson(const TQLFUserAcct& a) {
    TQLFINIFile ini("");
    a.Save(ini);
    json out = AccountJson(TQLFAccountKind::User, ini, a.AccountName);
    // "name" is added after the table fields; QLFConsoleCheckFields skips it, so sending it back
    // changes nothing.
    out["name"] = a.AccountName;
    return out;
}

json QLFConsoleGroupJson(const TQLFGroupAcct& g) {
    TQLFINIFile ini("");
    g.Save(ini);
    json out = AccountJson(TQLFAccountKind::Group, ini, g.GroupName);
    out["name"] = g.GroupName;
    return out;
}

// Both outputs are reset first, and on an error clean can hold the fields already checked, so
// callers use clean only when the result is "". The first error found is returned.
std::string QLFConsoleCheckFields(TQLFAccountKind kind, const json& patch, json* clean,
                                  std::optional<std::string>* password) {
    *clean = json::object();
    password->reset();
    if (!patch.is_object()) return "a JSON object of fields is expected";
    for (const auto& [name, v] : patch.items()) {
        if (name == "name") continue;  // renaming has its own call
        const TQLFConsoleField* f = QLFConsoleFindField(kind, name);
        // Also reached for a field of the other kind, e.g. "homeIP" sent for a group.
        if (!f) return "unknown field \"" + name + "\"";
        const std::string cap = f->caption;
        switch (f->type) {
            // Stat fields refuse any value, even an unchanged one.
            case T::Stat: return cap + " is not changed here";
            case T::Bool:
                if (!v.is_boolean()) return cap + ": true or false expected";
                break;
            case T::Int:
            case T::Int64:
            case T::Choice:
                // E.g. maxUsers 70000 fails the range and gives "Max Simultaneous Logins: from 0
                // to 65535"; a float such as 5.5 fails here first.
                if (!v.is_number_integer()) return cap + ": a whole number expected";
                // JSON gives numbers from 0 up as unsigned: past INT64_MAX is out of every range.
                if (f->min != f->max && ((v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(kI64)) ||
                                         v.get<int64_t>() < f->min || v.get<int64_t>() > f->max))
                    return cap + ": from " + std::to_string(f->min) + " to " + std::to_string(f->max);
                break;
            case T::Float:
                // Any JSON number is accepted, integers included, as long as it is finite.
                if (!v.is_number() || !std::isfinite(v.get<double>())) return cap + ": a number expected";
                break;
            case T::Text: {
                std::string e = TextError(cap, v);
                if (!e.empty()) return e;
                break;
            }
            case T::Password: {
                std::string e = TextError(cap, v);
                if (!e.empty()) return e;
                // "set" is what a read shows: sent back unchanged, it changes nothing.
                const std::string& p = v.get_ref<const std::string&>();
                // A password never goes into clean; the continue skips the copy below and the
                // value is returned only through *password.
                if (p != "set") *password = p;
                continue;
            }
            // The date is parsed and written back in QLFDateTimeToStr's form, so clean holds the
            // text to store rather than what was sent.
            case T::Date: {
                double dt = 0;
                if (!v.is_string() || !QLFStrToDateTime(v.get<std::string>(), &dt))
                    return cap + ": a date \"yyyy-mm-dd\" or \"yyyy-mm-dd hh:nn:ss\" expected";
                (*clean)[name] = QLFDateTimeToStr(dt);
                continue;
            }
            case T::List: {
                // The item limit is checked before any item is looked at.
                if (!v.is_array() || v.size() > kMaxListItems) return cap + ": a list of text expected";
                json items = json::array();
                for (const json& s : v) {
                    std::string e = TextError(cap, s);
                    if (!e.empty()) return e;
                    const std::string t = platform::text::Trim(s.get<std::string>());
                    if (!t.empty()) items.push_back(t);  // an empty item would end the stored list
                }
                (*clean)[name] = items;
                continue;
            }
            case T::Dirs: {
                if (!v.is_array() || v.size() > kMaxListItems) return cap + ": a list of folders expected";
                json items = json::array();
                for (const json& d : v) {
                    // The keys are checked before d["dir"] is read, because operator[] on a const
                    // json object with a missing key is undefined behaviour.
                    if (!d.is_object() || !d.contains("dir") || !d.contains("rights"))
                        return cap + ": each folder needs \"dir\" and \"rights\"";
                    std::string e = TextError(cap, d["dir"]);
                    if (e.empty()) e = TextError(cap, d["rights"]);
                    if (!e.empty()) return e;
                    std::string dir = platform::text::Trim(d["dir"].get<std::string>());
                    // E.g. " /pub " trims to "/pub" and is stored as "/pub/"; "pub" or a blank
                    // entry is refused.
                    if (dir.empty() || dir[0] != '/') return cap + ": [" + dir + "] is not an absolute path";
                    if (dir.back() != '/') dir += '/';
                    const std::string rights = d["rights"].get<std::string>();
                    // Rights may hold only these letters and "-"; any other byte refuses the whole
                    // patch.
                    if (rights.find_first_not_of("RWDAMLSK-") != std::string::npos)
                        return cap + ": rights are letters of \"RWDAMLSK\"";
                    // Rights go through the set form and back, so the stored text is the form
                    // GetAccessRightsAsStr writes, whatever order or repeats were sent.
                    items.push_back({{"dir", dir},
                                     {"rights", TQLFDirAccessRights::GetAccessRightsAsStr(
                                                    TQLFDirAccessRights::GetAccessRightsAsSetList(rights))}});
                }
                (*clean)[name] = items;
                continue;
            }
        }
        (*clean)[name] = v;
    }
    // Every field was accepted; clean now holds each one except name and password.
    return "";
}

// Expects clean from QLFConsoleCheckFields for a user; names that are not user fields are passed
// over.
void QLFConsoleSetUserFields(TQLFUserAcct& a, const json& clean, const std::optional<std::string>& pass) {
    for (const auto& [name, v] : clean.items()) {
        const TQLFConsoleField* f = QLFConsoleFindField(TQLFAccountKind::User, name);
        if (!f) continue;
        // Lists and folders replace whole member lists rather than going through a single value.
        if (f->type == T::Dirs || f->type == T::List) {
            SetLists(a, f->userKey, v);
            continue;
        }
        // Each value becomes its stored text and is parsed back into the typed variant for its
        // kind; std::visit hands that typed value to SetValueByFieldName. E.g. maxUsers 5 gives
        // "5", then int32 5 under "MaxUsers".
        const std::string text = StoredText(*f, v);
        std::visit([&](auto&& typed) { a.SetValueByFieldName(f->userKey, typed); },
                   QLFParseAcctValue(StoredKind(f->type), text, f->def));
    }
    // The password is set last and only when a new one was given.
    if (pass) a.LoginPasswdValue = *pass;
}

void QLFConsoleSetGroupFields(TQLFGroupAcct& g, const json& clean, const std::optional<std::string>& pass) {
    // The lists are members; the rest goes through the group's own file form: saved,
    // changed there and read back, as a reload would read it.
    for (const auto& [name, v] : clean.items()) {
        const TQLFConsoleField* f = QLFConsoleFindField(TQLFAccountKind::Group, name);
        // Lists must be set before Save so the saved section carries them; set after it, the Load
        // below would put the old lists back.
        if (f && (f->type == T::Dirs || f->type == T::List)) SetLists(g, f->groupKey, v);
    }
    TQLFINIFile ini("");
    g.Save(ini);
    for (const auto& [name, v] : clean.items()) {
        const TQLFConsoleField* f = QLFConsoleFindField(TQLFAccountKind::Group, name);
        // Scalar values overwrite their keys in the saved section as text.
        if (f && f->type != T::Dirs && f->type != T::List) ini.WriteValue(g.GroupName, f->groupKey, StoredText(*f, v));
    }
    // A new password goes under the same "Pass" key the table gives the group password field.
    if (pass) ini.WriteValue(g.GroupName, "Pass", *pass);
    // Load rebuilds every group member from the changed section, so each value is parsed as a
    // reload would parse it.
    g.Load(g.GroupName, ini);
}

namespace {

// Sends the sink every key and value in the account's saved section; unless fresh, it also sends a
// value for each field key the save left out, so the sink gets every field.
void SectionKeys(TQLFAccountKind kind, const TQLFINIFile& ini, const std::string& s, const TQLFKeySink& set,
                 bool fresh) {
    for (const std::string& key : ini.SectionKeys(s)) {
        std::string_view v;
        // The view points into the INI file, so it is copied into a string before the sink gets
        // it.
        ini.ReadValue(s, key, &v);
        set(key, std::string(v));
    }
    if (fresh) return;
    for (const TQLFConsoleField& f : kFields) {
        const char* key = QLFConsoleFieldKey(f, kind);
        if (!key) continue;
        // E.g. a saved "IP0" and "IP1" give n = 2, and "IP2" is sent empty, which ends the list
        // there.
        if (f.type == T::Dirs || f.type == T::List) {
            // A list is read up to its first empty item.
            int n = 0;
            while (ini.ValueExists(s, key + std::to_string(n))) ++n;
            set(key + std::to_string(n), "");
        } else if (!ini.ValueExists(s, key)) {
            set(key, f.def);
        }
    }
}

}  // namespace

// The user is saved into a scratch INI file under its own name, and that section is listed.
void QLFConsoleUserKeys(const TQLFUserAcct& a, const TQLFKeySink& set, bool fresh) {
    TQLFINIFile ini("");
    a.Save(ini);
    SectionKeys(TQLFAccountKind::User, ini, a.AccountName, set, fresh);
}

// The group is saved into a scratch INI file under its group name, and that section is listed.
void QLFConsoleGroupKeys(const TQLFGroupAcct& g, const TQLFKeySink& set, bool fresh) {
    TQLFINIFile ini("");
    g.Save(ini);
    SectionKeys(TQLFAccountKind::Group, ini, g.GroupName, set, fresh);
}

// --- the pending set ----------------------------------------------------------------------------

void TQLFAccountEdits::Clear() {
    // Drops both indexes together with the edits they point at.
    FByName.clear();
    FByOrigin.clear();
    FEdits.clear();
}

// A deleted edit gives up its name but stays indexed by origin, so its live account stays hidden.
void TQLFAccountEdits::Index(Edit& e) {
    if (!e.deleted) FByName[e.name] = &e;
    if (!e.origin.empty()) FByOrigin[e.origin] = &e;
}

// An entry is erased only if it points at this edit, so another edit that holds the same name
// keeps its entry.
void TQLFAccountEdits::Unindex(const Edit& e) {
    auto n = FByName.find(e.name);
    if (n != FByName.end() && n->second == &e) FByName.erase(n);
    auto o = e.origin.empty() ? FByOrigin.end() : FByOrigin.find(e.origin);
    if (o != FByOrigin.end() && o->second == &e) FByOrigin.erase(o);
}

const TQLFAccountEdits::Edit* TQLFAccountEdits::ByName(const std::string& name) const {
    auto it = FByName.find(name);
    return it == FByName.end() ? nullptr : it->second;
}

const TQLFAccountEdits::Edit* TQLFAccountEdits::ByOrigin(const std::string& liveName) const {
    auto it = FByOrigin.find(liveName);
    return it == FByOrigin.end() ? nullptr : it->second;
}

// A name is taken by a pending edit or by a live account that no edit has taken over. E.g. after
// renaming live "bob" to "rob", FByOrigin holds "bob", so Exists("bob") is false and Exists("rob")
// is true.
bool TQLFAccountEdits::Exists(const std::string& name) const {
    if (FByName.count(name)) return true;
    // A live account of that name counts unless an edit moved it away or deleted it.
    const std::optional<std::string> live = FLive(name);
    return live && !FByOrigin.count(*live);
}

// Returns the edit for this name, or, when make is set, starts one from the live account. Returns
// null when no live account matches or an edit has already taken it over by a rename or deletion.
// The maps keep pointers to the edits, so FEdits must be a list, whose elements never move.
TQLFAccountEdits::Edit* TQLFAccountEdits::Working(const std::string& name, bool make) {
    auto it = FByName.find(name);
    if (it != FByName.end()) return it->second;
    const std::optional<std::string> live = FLive(name);
    if (!live || FByOrigin.count(*live) || !make) return nullptr;
    Edit& e = FEdits.emplace_back();
    e.origin = e.name = *live;
    Index(e);
    return &e;
}

// An empty origin marks an account made here; *status is written only on failure, 400 for a bad
// name and 409 for a taken one. The fields are stored as given, so they must already be checked.
std::string TQLFAccountEdits::Create(const std::string& name, const json& fields, std::optional<std::string> pass,
                                     int* status) {
    std::string why = QLFConsoleNameError(name);
    if (!why.empty()) {
        *status = 400;
        return why;
    }
    if (Exists(name)) {
        *status = 409;
        return "[" + name + "] exists already";
    }
    Edit& e = FEdits.emplace_back();
    e.name = name;
    e.fields = fields;
    e.pass = std::move(pass);
    Index(e);
    return "";
}

// update merges the fields: keys sent now win, and keys from earlier changes stay. E.g.
// {"timeout":60} then {"maxUsers":3} keeps both.
std::string TQLFAccountEdits::Change(const std::string& name, const json& fields, std::optional<std::string> pass,
                                     int* status) {
    Edit* e = Working(name, true);
    if (!e) {
        *status = 404;
        return "no account [" + name + "]";
    }
    // An earlier pending password stays unless a new one is given.
    e->fields.update(fields);
    if (pass) e->pass = std::move(pass);
    return "";
}

std::string TQLFAccountEdits::Rename(const std::string& from, const std::string& to, int* status) {
    std::string why = QLFConsoleNameError(to);
    if (!why.empty()) {
        *status = 400;
        return why;
    }
    // It looks without making an edit, so a rename that fails below leaves no empty edit behind.
    Edit* e = Working(from, false);
    const bool exists = e || Exists(from);
    if (!exists) {
        *status = 404;
        return "no account [" + from + "]";
    }
    // Another account of the new name; a change of case alone renames the same one.
    if (!platform::text::SameText(from, to) && Exists(to)) {
        *status = 409;
        return "[" + to + "] exists already";
    }
    if (!e) e = Working(from, true);
    // The edit is indexed again under its new name; its origin stays that of the live account.
    Unindex(*e);
    e->name = to;
    Index(*e);
    return "";
}

// Deletes a pending or live account by name; *status becomes 404 when no account of that name is
// found.
std::string TQLFAccountEdits::Delete(const std::string& name, int* status) {
    Edit* e = Working(name, true);
    if (!e) {
        *status = 404;
        return "no account [" + name + "]";
    }
    Unindex(*e);
    if (e->origin.empty()) {  // made here: nothing is left of it
        // The edit was unindexed above, so no map points at it once it is removed.
        FEdits.remove_if([e](const Edit& x) { return &x == e; });
        return "";
    }
    // A live account's edit is kept as a deletion: its name goes back to the origin, and its
    // fields and password are dropped. E.g. renaming "bob" to "rob" and then deleting "rob" leaves
    // a deleted edit named "bob".
    e->deleted = true;
    e->name = e->origin;
    e->fields = json::object();
    e->pass.reset();
    // Being deleted, the edit is indexed by origin only, so a later Create of the same name makes
    // a new edit.
    Index(*e);
    return "";
}
