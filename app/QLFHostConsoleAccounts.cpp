/*
 * Lets each console administrator stage changes to user and group accounts without touching the
 * live lists until an apply. FAdmins holds one pair of TQLFAccountEdits per administrator; list,
 * detail and clone views merge those edits over the live lists. Each edit names an account by its
 * current name and by origin, the live name it started from ("" for a new one). ApplyEdits checks
 * the whole set against the live lists, then changes them in place, groups before users. It
 * recomputes group membership, updates or ends the sessions concerned, and queues the file changes
 * on the write-behind writer. Password hashing, CSV preparation and backups run on a TaskWorker
 * and answer from a completion back on the loop.
 */
#include "app/QLFHostConsoleAccounts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <unordered_map>

#include "accounts/QLFImportCSV.h"
#include "accounts/QLFTypesAccountsMerge.h"
#include "accounts/QLFTypesAuth.h"
#include "config/QLFWriteBehind.h"
#include "migration/QLFBackup.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"

using nlohmann::json;
using Edit = TQLFAccountEdits::Edit;
using Kind = TQLFAccountKind;

namespace {

// The largest page the account lists return; bigger limits are cut to this.
constexpr size_t kMaxPage = 500;

// Invalid UTF-8 in account text is replaced instead of making dump throw; every answer is marked
// no-store.
void Send(const TQLFHttpReply& reply, const json& j, int status = 200) {
    TQLFHttpResponse r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    r.headers.push_back({"Cache-Control", "no-store"});
    reply.Send(std::move(r));
}

void SendError(const TQLFHttpReply& reply, int status, const std::string& message) {
    Send(reply, json{{"error", message}}, status);
}

// Same parsing as the console's own: empty, non-digit or over 12 digits gives def, and larger
// values are cut to max.
size_t ArgSize(const TQLFHttpRequest& req, const std::string& name, size_t def, size_t max) {
    const std::string v = req.Arg(name);
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return def;
    return std::min<size_t>(std::stoull(v), max);
}

// Case-insensitive substring test through SameText at each starting position; a needle longer than
// the text never matches.
bool ContainsText(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (platform::text::SameText(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

// "" for a live account without an edit; an edit with no origin is a new account; otherwise it is
// renamed or changed.
const char* StateOf(const Edit* e) {
    if (!e) return "";
    if (e->deleted) return "deleted";
    if (e->origin.empty()) return "created";
    return e->Renamed() ? "renamed" : "changed";
}

// A new account as the file would load a section of that name holding nothing.
std::unique_ptr<TQLFUserAcct> NewUser(TQLFUserAcctList* list, const std::string& name) {
    // Loading the name from an empty INI gives every field the value the loader uses for a missing
    // key.
    auto a = std::make_unique<TQLFUserAcct>(list);
    TQLFINIFile empty("");
    a->Load(name, empty);
    return a;
}

std::unique_ptr<TQLFGroupAcct> NewGroup(const std::string& name) {
    auto g = std::make_unique<TQLFGroupAcct>();
    TQLFINIFile empty("");
    g->Load(name, empty);
    return g;
}

// The first directory entry is the one shown as home; "" when there are none.
std::string HomeOf(const TQLFDirAccessRightsList& d) { return d.Entries.empty() ? "" : d.Entries[0].sDir; }

// The group is shown only while group membership is enabled.
json Row(const TQLFUserAcct& a, const Edit* e) {
    return json{{"name", a.AccountName},
                {"enabled", a.AccountEnabled},
                {"group", a.GroupMemberEnabled ? a.GroupMemberValue : ""},
                {"home", HomeOf(a.Directories)},
                {"state", StateOf(e)}};
}

json Row(const TQLFGroupAcct& g, const Edit* e) {
    return json{{"name", g.GroupName}, {"enabled", g.GroupEnabled}, {"home", HomeOf(g.Directories)}, {"state", StateOf(e)}};
}

// The index, a random number and up to 16 characters of the name. Callers loop until the name is
// free in the list.
std::string TempName(const std::string& base, size_t i) {
    static std::mt19937 random{std::random_device{}()};
    return "qf-console-rename-" + std::to_string(i) + "-" + std::to_string(random()) + "-" + base.substr(0, 16);
}

using Renames = std::vector<std::pair<std::string, std::string>>;

// One file's part of an apply, as the list changed: sections of removed accounts dropped,
// renamed ones renamed where they stand (through the list's own free names, so that two
// may swap), new ones added at the end where the list appended them; then the keys of
// every account made or changed.
template <class Find, class Keys>
void QueueSections(TQLFWriteBehind& w, const std::string& file, const TQLFAccountEdits& edits, const Renames& renames,
                   const Find& find, const Keys& keys) {
    // Sections of deleted accounts go first, so a name freed by a delete can be reused below.
    for (const Edit& e : edits.Edits())
        if (e.deleted) w.EraseSection(file, e.origin);
    // The renames in the order they were made in the list, both steps of each two-step rename
    // included.
    for (const auto& [from, to] : renames) w.RenameSection(file, from, to);
    for (const Edit& e : edits.Edits()) {
        // find looks the account up after the apply, by its final name.
        const auto* a = e.deleted ? nullptr : find(e.name);
        if (!a) continue;
        const bool fresh = e.origin.empty();
        // Erased before EnsureSection, so a new account starts from an empty section.
        if (fresh) w.EraseSection(file, e.name);  // nothing of an older section of that name stays
        // A renamed section missing from the file is made again: the account is in the list.
        if (fresh || e.Renamed()) w.EnsureSection(file, e.name);
        auto set = [&w, &file, &e](const std::string& key, const std::string& value) {
            w.SetKey(file, e.name, key, value);
        };
        // keys decides which keys to write; fresh tells it the section was just made.
        keys(*a, set, fresh);
    }
}

}  // namespace

// One administrator's staged changes, users and groups apart.
struct TQLFHostConsoleAccounts::Admin {
    TQLFAccountEdits users, groups;
};

TQLFHostConsoleAccounts::TQLFHostConsoleAccounts(TQLFHostCore& core, TQLFHostAccounts& accounts, TQLFConsole& console)
    : C(core), FAccounts(accounts), FWorker(std::make_unique<platform::TaskWorker>(core.Loop, 64)) {
    AddRoutes(console, Kind::User);
    AddRoutes(console, Kind::Group);
    // The routes are per administrator: c.admin selects whose staged changes are read or changed.
    console.AddRoute("GET", "/api/accounts/pending", [this](TQLFConsoleCall& c) { c.Json(PendingJson(c.admin)); });
    console.AddRoute("POST", "/api/accounts/apply", [this](TQLFConsoleCall& c) {
        int status = 200;
        const json answer = ApplyEdits(c.admin, &status);
        c.Json(answer, status);
    });
    console.AddRoute("POST", "/api/accounts/discard", [this](TQLFConsoleCall& c) {
        // Discard answers with how many edits were dropped and a pending count of 0.
        Admin& a = For(c.admin);
        const size_t n = a.users.Count() + a.groups.Count();
        a.users.Clear();
        a.groups.Clear();
        c.Json({{"discarded", n}, {"pending", 0}});
    });
    console.AddRoute("GET", "/api/backup", [this](TQLFConsoleCall& c) { Backup(c); });
}

// Stops the worker before the rest of this object goes, since its tasks capture this.
TQLFHostConsoleAccounts::~TQLFHostConsoleAccounts() { FWorker->Stop(0); }

// Made on an administrator's first request and kept for the object's lifetime.
TQLFHostConsoleAccounts::Admin& TQLFHostConsoleAccounts::For(const std::string& admin) {
    std::unique_ptr<Admin>& a = FAdmins[admin];
    if (!a) {
        // The live lists are looked up anew each time: a reload replaces them.
        auto user = [this](const std::string& n) -> std::optional<std::string> {
            TQLFUserAcct* u = nullptr;
            if (C.Users->GetAcctByAcctName(n, u)) return u->AccountName;
            return std::nullopt;
        };
        auto group = [this](const std::string& n) -> std::optional<std::string> {
            TQLFGroupAcct* g = nullptr;
            if (C.Groups->GetAcctByAcctName(n, g)) return g->GroupName;
            return std::nullopt;
        };
        a.reset(new Admin{TQLFAccountEdits(user), TQLFAccountEdits(group)});
    }
    return *a;
}

TQLFAccountEdits& TQLFHostConsoleAccounts::Edits(const std::string& admin, Kind kind) {
    Admin& a = For(admin);
    // Any kind other than User selects the groups.
    return kind == Kind::User ? a.users : a.groups;
}

// Lists each staged edit with its name, origin and state; pending is the sum for users and groups.
json TQLFHostConsoleAccounts::PendingJson(const std::string& admin) {
    Admin& a = For(admin);
    auto list = [](const TQLFAccountEdits& edits) {
        json out = json::array();
        for (const Edit& e : edits.Edits()) out.push_back({{"name", e.name}, {"origin", e.origin}, {"state", StateOf(&e)}});
        return out;
    };
    return json{{"pending", a.users.Count() + a.groups.Count()}, {"users", list(a.users)}, {"groups", list(a.groups)}};
}

// --- the working copy ------------------------------------------------------------------------

namespace {

// The account an edit (or none) makes of a live one or of nothing: one copy, never the list.
std::unique_ptr<TQLFUserAcct> WorkingUser(TQLFHostCore& C, const Edit* e, const std::string& liveName) {
    // With an edit, its origin decides the source; without one, liveName does.
    TQLFUserAcct* live = nullptr;
    const std::string origin = e ? e->origin : liveName;
    std::unique_ptr<TQLFUserAcct> a;
    // The source is a copy of the live account, defaults for a new one, or nothing. Nothing covers
    // an edit whose live account is gone and a call with neither an edit nor a live name.
    if (!origin.empty() && C.Users->GetAcctByAcctName(origin, live))
        a = live->GetCopyOfAccount(nullptr);
    else if (e && e->origin.empty())
        a = NewUser(nullptr, e->name);
    else
        return nullptr;
    // The staged name, fields and password go onto the copy only, never onto the list.
    if (e) {
        a->AccountName = e->name;
        QLFConsoleSetUserFields(*a, e->fields, e->pass);
    }
    return a;
}

// The same rules as WorkingUser, for groups.
std::unique_ptr<TQLFGroupAcct> WorkingGroup(TQLFHostCore& C, const Edit* e, const std::string& liveName) {
    TQLFGroupAcct* live = nullptr;
    const std::string origin = e ? e->origin : liveName;
    std::unique_ptr<TQLFGroupAcct> g;
    if (!origin.empty() && C.Groups->GetAcctByAcctName(origin, live))
        g = live->GetCopyOfAccount();
    else if (e && e->origin.empty())
        g = NewGroup(e->name);
    else
        return nullptr;
    if (e) {
        g->GroupName = e->name;
        QLFConsoleSetGroupFields(*g, e->fields, e->pass);
    }
    return g;
}

}  // namespace

json TQLFHostConsoleAccounts::Working(TQLFAccountEdits& edits, Kind kind, const std::string& name) const {
    // An edit matched by its current name wins over a live account.
    const Edit* e = edits.ByName(name);
    std::string live;
    if (!e) {
        TQLFUserAcct* u = nullptr;
        TQLFGroupAcct* g = nullptr;
        if (kind == Kind::User && C.Users->GetAcctByAcctName(name, u)) live = u->AccountName;
        if (kind == Kind::Group && C.Groups->GetAcctByAcctName(name, g)) live = g->GroupName;
        // A live name that is the origin of an edit (renamed or deleted) shows nothing. Live "bob"
        // renamed to "rob" gives null for "bob", while "rob" gives the working copy with origin
        // "bob".
        if (live.empty() || edits.ByOrigin(live)) return nullptr;
    }
    json out;
    if (kind == Kind::User) {
        auto a = WorkingUser(C, e, live);
        if (!a) return nullptr;
        out = QLFConsoleUserJson(*a);
    } else {
        auto g = WorkingGroup(C, e, live);
        if (!g) return nullptr;
        out = QLFConsoleGroupJson(*g);
    }
    out["state"] = StateOf(e);
    // origin is the live name this account came from, "" for one created here.
    out["origin"] = e ? e->origin : live;
    return out;
}

json TQLFHostConsoleAccounts::List(TQLFAccountEdits& edits, Kind kind, const std::string& q, size_t offset,
                                   size_t limit) const {
    // The live count is read per call, since a reload can replace the lists.
    const int n = kind == Kind::User ? C.Users->Count() : C.Groups->Count();
    json items = json::array();
    size_t total = 0;
    auto liveRow = [&](int i, const Edit* e) {
        if (kind == Kind::User) {
            // Rows without an edit come straight from the live account; edited rows from a working
            // copy.
            if (!e) return Row(*C.Users->GetAcctByIndex(i), nullptr);
            return Row(*WorkingUser(C, e, ""), e);
        }
        if (!e) return Row(*C.Groups->GetAcctByIndex(i), nullptr);
        return Row(*WorkingGroup(C, e, ""), e);
    };
    auto liveName = [&](int i) {
        return kind == Kind::User ? C.Users->GetAcctByIndex(i)->AccountName : C.Groups->GetAcctByIndex(i)->GroupName;
    };
    // When no search is asked and LiveEdits() is 0, the page is found by position.
    if (q.empty() && edits.LiveEdits() == 0) {
        // Nothing hides or renames a live account: the page is found by position.
        total = size_t(n) + edits.Count();
        for (size_t i = offset; i < size_t(n) && items.size() < limit; ++i) items.push_back(liveRow(int(i), nullptr));
        // An offset beyond the live accounts skips that many staged rows: offset 12 with 10 live
        // skips 2 and shows the third.
        size_t skip = offset > size_t(n) ? offset - size_t(n) : 0;
        for (const Edit& e : edits.Edits()) {
            if (items.size() >= limit) break;
            if (skip) {
                --skip;
                continue;
            }
            items.push_back(liveRow(-1, &e));
        }
    } else {
        // total counts every match; a row goes in the page only when its match index is at least
        // offset and the page has room.
        auto take = [&](const std::string& name) {
            if (!q.empty() && !ContainsText(name, q)) return false;
            const bool inPage = total >= offset && items.size() < limit;
            ++total;
            return inPage;
        };
        // Without edits of live accounts, the per-account lookup by origin is skipped.
        const bool edited = edits.LiveEdits() > 0;
        for (int i = 0; i < n; ++i) {
            const Edit* e = nullptr;
            if (edited) {
                e = edits.ByOrigin(liveName(i));
                // Deleted accounts vanish from the list and from total; renamed ones are matched
                // and shown by their new name.
                if (e && e->deleted) continue;
            }
            if (take(e ? e->name : liveName(i))) items.push_back(liveRow(i, e));
        }
        // New accounts come after all live ones, in the order they were staged.
        for (const Edit& e : edits.Edits())
            if (e.origin.empty() && take(e.name)) items.push_back(liveRow(-1, &e));
    }
    return json{{"total", total}, {"offset", offset}, {"items", std::move(items)}};
}

// --- routes ------------------------------------------------------------------------------------

void TQLFHostConsoleAccounts::WithPassword(
    TQLFConsoleCall& c, std::optional<std::string> password,
    std::function<void(const TQLFHttpReply& reply, std::optional<std::string> hash)> then) {
    // Without a password, then runs at once on the loop with nullopt.
    if (!password) return then(c.reply, std::nullopt);
    // Folded as a login folds what is typed when passwords ignore case, as SITE PSWD does.
    TQLFSettings& set = C.Settings();
    // The password is folded only when passwords ignore case and account passwords are not
    // encrypted.
    const bool ci = set.OptionsCaseInsensitivePasswd() && !set.OptionsEncryptAccountPasswds();
    // The slow hash runs off the loop; the edit is made (and checked again) once it is back.
    const TQLFHttpReply reply = c.reply;
    // reply and then are captured by value: the task and its completion outlive the call object c.
    const bool queued = FWorker->Submit([reply, then, pw = ci ? QLFFoldCase(*password) : *password](
                                            const std::atomic<bool>&) {
        std::string hash;
        try {
            // A hash that throws leaves hash empty, and the completion answers 500.
            hash = QLFPasswordHashNew(pw);
        } catch (const std::exception&) {
        }
        // The completion runs back on the loop, where then may touch the staged edits.
        return platform::TaskWorker::Completion([reply, then, hash] {
            if (hash.empty()) return SendError(reply, 500, "the password could not be hashed");
            then(reply, hash);
        });
    });
    // When the worker refuses the task, then never runs and the client gets 503.
    if (!queued) c.Error(503, "busy, try again");
}

void TQLFHostConsoleAccounts::AddRoutes(TQLFConsole& con, Kind kind) {
    // Users and groups share the same handlers; kind and base choose the list and the path.
    const std::string base = kind == Kind::User ? "/api/users" : "/api/groups";
    auto pendingOf = [this](const std::string& admin) {
        Admin& a = For(admin);
        return a.users.Count() + a.groups.Count();
    };
    // The answer of an edit: done, with the count the Apply button shows.
    auto done = [pendingOf](const std::string& admin) {
        // An error text wins, with its status; a success adds the administrator's pending count,
        // which the Apply button shows.
        return [pendingOf, admin](const TQLFHttpReply& reply, const std::string& why, int status, json j) {
            if (!why.empty()) return SendError(reply, status, why);
            j["pending"] = pendingOf(admin);
            Send(reply, j);
        };
    };

    con.AddRoute("GET", "/api/accounts/fields/" + std::string(kind == Kind::User ? "user" : "group"),
                 [kind](TQLFConsoleCall& c) { c.Json({{"fields", QLFConsoleFieldsJson(kind)}}); });

    // Only users can be imported.
    if (kind == Kind::User)
        con.AddRoute("POST", "/api/users/import", [this](TQLFConsoleCall& c) { Import(c); });

    con.AddRoute("GET", base, [this, kind, pendingOf](TQLFConsoleCall& c) {
        const std::string q = c.req.Arg("q");
        // The list is read through this administrator's edits, so staged changes show and other
        // administrators' do not.
        json page = List(Edits(c.admin, kind), kind, q, ArgSize(c.req, "offset", 0, SIZE_MAX),
                         ArgSize(c.req, "limit", 100, kMaxPage));
        page["pending"] = pendingOf(c.admin);
        c.Json(page);
    });

    con.AddRoute("GET", base + "/:name", [this, kind](TQLFConsoleCall& c) {
        // A renamed account answers under its new name only, and a deleted one gives 404.
        json j = Working(Edits(c.admin, kind), kind, c.Param("name"));
        if (j.is_null()) return c.Error(404, "no account [" + c.Param("name") + "]");
        c.Json(j);
    });

    con.AddRoute("POST", base, [this, kind, done](TQLFConsoleCall& c) {
        if (!c.body.is_object() || !c.body["name"].is_string()) return c.Error(400, "a name is required");
        const std::string name = c.body["name"].get<std::string>();
        std::string why = QLFConsoleNameError(name);
        if (!why.empty()) return c.Error(400, why);
        // Checked before hashing, so a taken name costs no hash; Create checks again when the hash
        // is back.
        if (Edits(c.admin, kind).Exists(name)) return c.Error(409, "[" + name + "] exists already");
        json clean;
        std::optional<std::string> password;
        // Fields are checked here on the loop; a password found among them is taken out to be
        // hashed.
        why = QLFConsoleCheckFields(kind, c.body, &clean, &password);
        if (!why.empty()) return c.Error(400, why);
        const std::string admin = c.admin;
        WithPassword(c, password, [this, kind, admin, name, clean, done](const TQLFHttpReply& reply,
                                                                          std::optional<std::string> hash) {
            int status = 400;
            // status stays 400 unless Create sets another; a new error text here still answers the
            // client.
            const std::string why = Edits(admin, kind).Create(name, clean, std::move(hash), &status);
            done(admin)(reply, why, status, {{"created", name}});
        });
    });

    con.AddRoute("PUT", base + "/:name", [this, kind, done](TQLFConsoleCall& c) {
        const std::string name = c.Param("name");
        json clean;
        std::optional<std::string> password;
        // Fields are checked before existence, so bad fields give 400 even for an unknown account.
        const std::string why = QLFConsoleCheckFields(kind, c.body, &clean, &password);
        if (!why.empty()) return c.Error(400, why);
        if (!Edits(c.admin, kind).Exists(name)) return c.Error(404, "no account [" + name + "]");
        const std::string admin = c.admin;
        WithPassword(c, password, [this, kind, admin, name, clean, done](const TQLFHttpReply& reply,
                                                                          std::optional<std::string> hash) {
            int status = 400;
            const std::string why = Edits(admin, kind).Change(name, clean, std::move(hash), &status);
            done(admin)(reply, why, status, {{"changed", name}});
        });
    });

    con.AddRoute("POST", base + "/:name/rename", [this, kind, done](TQLFConsoleCall& c) {
        const std::string from = c.Param("name");
        if (!c.body.is_object() || !c.body["to"].is_string()) return c.Error(400, "\"to\", the new name, is required");
        const std::string to = c.body["to"].get<std::string>();
        TQLFAccountEdits& edits = Edits(c.admin, kind);
        // A login name that was the account's name follows it.
        json was = kind == Kind::User ? Working(edits, kind, from) : json();
        int status = 400;
        std::string why = edits.Rename(from, to, &status);
        // Example: "bob" with login "Bob" renamed to "rob" gets login "rob"; a login that differs
        // from the old name stays.
        if (why.empty() && was.is_object() && platform::text::SameText(was.value("login", ""), from))
            why = edits.Change(to, {{"login", to}}, std::nullopt, &status);
        done(c.admin)(c.reply, why, status, {{"renamed", from}, {"to", to}});
    });

    con.AddRoute("POST", base + "/:name/clone", [this, kind, done](TQLFConsoleCall& c) {
        const std::string from = c.Param("name");
        if (!c.body.is_object() || !c.body["to"].is_string()) return c.Error(400, "\"to\", the new name, is required");
        const std::string to = c.body["to"].get<std::string>();
        TQLFAccountEdits& edits = Edits(c.admin, kind);
        // The source may be a staged edit or, without one, a live account found through Working.
        const Edit* e = edits.ByName(from);
        std::string live;
        if (!e) {
            json j = Working(edits, kind, from);
            if (j.is_null()) return c.Error(404, "no account [" + from + "]");
            // Working's origin gives the live name the copy is made from.
            live = j["origin"].get<std::string>();
        }
        // Every setting of the source; its statistics stay behind, its stored password comes along.
        json fields;
        std::optional<std::string> pass;
        // An edit whose live account another administrator has removed meanwhile has no source.
        if (kind == Kind::User) {
            auto a = WorkingUser(C, e, live);
            if (!a) return c.Error(409, "[" + from + "] was removed meanwhile");
            fields = QLFConsoleUserJson(*a);
            // The clone logs in under its new name.
            fields["login"] = to;
            if (!a->LoginPasswdValue.empty()) pass = a->LoginPasswdValue;
        } else {
            auto g = WorkingGroup(C, e, live);
            if (!g) return c.Error(409, "[" + from + "] was removed meanwhile");
            fields = QLFConsoleGroupJson(*g);
            if (!g->LoginPasswdValue.empty()) pass = g->LoginPasswdValue;
        }
        // Statistics and password fields are removed; the stored password travels apart in pass,
        // already in its stored form.
        for (const TQLFConsoleField& f : QLFConsoleFields())
            if (f.type == TQLFFieldType::Stat || f.type == TQLFFieldType::Password) fields.erase(f.name);
        json clean;
        std::optional<std::string> ignored;
        // The copied fields are checked like an administrator's input; a password cannot come out,
        // since its fields were removed.
        std::string why = QLFConsoleCheckFields(kind, fields, &clean, &ignored);
        // 409 stands when the fields fail the check and when Create gives no status of its own.
        int status = 409;
        if (why.empty()) why = edits.Create(to, clean, pass, &status);
        done(c.admin)(c.reply, why, status, {{"cloned", from}, {"to", to}});
    });

    con.AddRoute("DELETE", base + "/:name", [this, kind, done](TQLFConsoleCall& c) {
        int status = 400;
        // Deleting only stages the delete; the live account stays until an apply.
        const std::string why = Edits(c.admin, kind).Delete(c.Param("name"), &status);
        done(c.admin)(c.reply, why, status, {{"deleted", c.Param("name")}});
    });
}

// --- applying ----------------------------------------------------------------------------------

namespace {

// What an edit set may no longer do to the live list as it is now; "" when all fits.
template <class Find>
std::string Conflicts(const TQLFAccountEdits& edits, const Find& live, const char* what) {
    // An origin that no longer exists means another apply removed or renamed that account.
    for (const Edit& e : edits.Edits()) {
        if (!e.origin.empty() && !live(e.origin))
            return std::string("the ") + what + " [" + e.origin + "] was removed or renamed meanwhile";
        if (e.deleted) continue;
        // A live account holding the new name conflicts, unless it is itself the origin of one of
        // these edits. Swapping "a" and "b" passes; creating "ann" after another administrator
        // added "ann" does not.
        const std::optional<std::string> holder = live(e.name);
        if (holder && !edits.ByOrigin(*holder))
            return std::string("a ") + what + " named [" + e.name + "] was added meanwhile";
    }
    return "";
}

}  // namespace

json TQLFHostConsoleAccounts::ApplyEdits(const std::string& admin, int* status) {
    auto refuse = [status](const std::string& why) {
        *status = 409;
        return json{{"error", why}};
    };
    *status = 200;
    // The lists are not touched while a reload reads the files.
    if (FAccounts.Reloading()) return refuse("the account files are being reloaded; apply again in a moment");
    Admin& ad = For(admin);
    TQLFAccountEdits& users = ad.users;
    TQLFAccountEdits& groups = ad.groups;
    auto liveUser = [this](const std::string& n) -> std::optional<std::string> {
        TQLFUserAcct* a = nullptr;
        return C.Users->GetAcctByAcctName(n, a) ? std::optional<std::string>(a->AccountName) : std::nullopt;
    };
    auto liveGroup = [this](const std::string& n) -> std::optional<std::string> {
        TQLFGroupAcct* g = nullptr;
        return C.Groups->GetAcctByAcctName(n, g) ? std::optional<std::string>(g->GroupName) : std::nullopt;
    };
    // All or nothing: every edit must still fit the live lists before one is made.
    std::string why = Conflicts(groups, liveGroup, "group");
    if (why.empty()) why = Conflicts(users, liveUser, "user account");
    if (!why.empty()) return refuse(why + "; discard the changes or undo that one");
    // Counted before the edits are cleared at the end; with nothing staged, the answer returns at
    // once.
    const size_t applied = users.Count() + groups.Count();
    if (applied == 0) return json{{"applied", 0}, {"disconnected", 0}, {"pending", 0}};

    std::set<const TQLFUserAcct*> touchedUsers;
    std::set<const TQLFGroupAcct*> touchedGroups;
    std::vector<TQLFOnlineUser*> closed;  // sessions of deleted accounts
    bool groupNamesChanged = false;

    // (1) The edits onto the live lists, in place: groups first, as users name them.
    for (const Edit& e : groups.Edits()) {
        if (!e.deleted) continue;
        TQLFGroupAcct* g = nullptr;
        C.Groups->GetAcctByAcctName(e.origin, g);
        for (TQLFOnlineUser* u : C.Online.OnlineUserList)
            if (u->PQLFGroupAccount == g) {
                u->PQLFGroupAccount = nullptr;  // its members' sessions are set again below
                if (u->PQLFUserAccount) touchedUsers.insert(u->PQLFUserAccount);
            }
        C.Groups->RemoveAcctByAcctName(e.origin);
        groupNamesChanged = true;
    }
    // Renamed through free names first, so that two groups may swap theirs.
    std::unordered_map<std::string, std::optional<std::string>, QLFIni::FoldHash, QLFIni::FoldEqual> memberGroups;
    std::vector<std::pair<std::string, const Edit*>> parked;
    Renames groupRenames, userRenames;  // as made in the lists, for the files
    for (const Edit& e : groups.Edits()) {
        if (e.deleted || !e.Renamed()) continue;
        std::string tmp;
        TQLFGroupAcct* taken = nullptr;
        // A free temporary name is searched for each rename.
        do tmp = TempName(e.name, parked.size());
        while (C.Groups->GetAcctByAcctName(tmp, taken));
        // Each step is recorded only when the list accepted it, so the files replay the same
        // sequence.
        if (C.Groups->RenameAcct(e.origin, tmp)) groupRenames.emplace_back(e.origin, tmp);
        parked.emplace_back(tmp, &e);
        // Members follow the rename to the new name.
        memberGroups[e.origin] = e.name;
        groupNamesChanged = true;
    }
    // Second step: every parked group takes its final name, so "a"→"b" and "b"→"a" never collide.
    for (const auto& [tmp, e] : parked)
        if (C.Groups->RenameAcct(tmp, e->name)) groupRenames.emplace_back(tmp, e->name);
    // Members of a renamed group name the new one. Those of a group renamed, gone or added
    // (one a member named while it was missing is no member) get their group keys written.
    for (const Edit& e : groups.Edits())
        if (e.deleted || e.origin.empty()) memberGroups.try_emplace(e.name);
    std::vector<std::string> memberIDs;  // by ID, which outlives the users' deletes and renames
    if (!memberGroups.empty())
        for (int i = 0; i < C.Users->Count(); ++i) {
            TQLFUserAcct& a = *C.Users->GetAcctByIndex(i);
            if (a.GroupMemberValue.empty()) continue;
            auto it = memberGroups.find(a.GroupMemberValue);
            if (it == memberGroups.end()) continue;
            if (it->second) a.GroupMemberValue = *it->second;
            memberIDs.push_back(a.UniqueID);
        }
    // New groups join the list; changed ones take the staged fields and are marked for step (3).
    for (const Edit& e : groups.Edits()) {
        if (e.deleted) continue;
        TQLFGroupAcct* g = nullptr;
        if (e.origin.empty()) {
            auto fresh = NewGroup(e.name);
            QLFConsoleSetGroupFields(*fresh, e.fields, e.pass);
            C.Groups->AddAcctToList(std::move(fresh));
        } else if (C.Groups->GetAcctByAcctName(e.name, g)) {
            QLFConsoleSetGroupFields(*g, e.fields, e.pass);
            touchedGroups.insert(g);
        }
    }

    // Deleted users: their sessions give back their connection counts and are detached, and they
    // are queued to end in step (3).
    for (const Edit& e : users.Edits()) {
        if (!e.deleted) continue;
        TQLFUserAcct* a = nullptr;
        C.Users->GetAcctByAcctName(e.origin, a);
        for (TQLFOnlineUser* u : C.Online.OnlineUserList)
            if (u->PQLFUserAccount == a) {
                // Detached before the account goes: nothing may reach it through the session.
                u->DecrementCurrentConnByUserAndGroup();
                u->PQLFUserAccount = nullptr;
                u->PQLFGroupAccount = nullptr;
                closed.push_back(u);
            }
        C.Users->RemoveAcctByAcctName(e.origin);
    }
    parked.clear();
    // The same two-step rename for user accounts, with its own temporary names.
    for (const Edit& e : users.Edits()) {
        if (e.deleted || !e.Renamed()) continue;
        std::string tmp;
        do tmp = TempName(e.name, parked.size());
        while (C.Users->IsAcctExistByAcctName(tmp));
        if (C.Users->RenameAcct(e.origin, tmp)) userRenames.emplace_back(e.origin, tmp);
        parked.emplace_back(tmp, &e);
    }
    for (const auto& [tmp, e] : parked)
        if (C.Users->RenameAcct(tmp, e->name)) userRenames.emplace_back(tmp, e->name);
    for (const Edit& e : users.Edits()) {
        if (e.deleted) continue;
        TQLFUserAcct* a = nullptr;
        if (e.origin.empty()) {
            auto fresh = NewUser(C.Users.get(), e.name);
            QLFConsoleSetUserFields(*fresh, e.fields, e.pass);
            // A new account without a login name logs in under its account name.
            if (fresh->LoginNameValue.empty()) fresh->LoginNameValue = e.name;
            C.Users->AddAcctToList(std::move(fresh));
        } else if (C.Users->GetAcctByAcctName(e.name, a)) {
            QLFConsoleSetUserFields(*a, e.fields, e.pass);
            // Changed accounts are marked so that their sessions take the new values.
            C.Users->RefileAcct(*a);
            touchedUsers.insert(a);
        }
    }

    // (2) Each member's group-inherited values again.
    QLFApplyGroupMembership(*C.Users, *C.Groups);

    // (3) Sessions: those of deleted accounts end; the others of changed accounts take the
    // new values, and end when those no longer reach their home folder.
    std::vector<TQLFOnlineUser*> noHome;
    for (TQLFOnlineUser* u : C.Online.OnlineUserList) {
        TQLFUserAcct* a = u->PQLFUserAccount;
        QFTP_TFtpCtrlSocket* s = u->PFTPCtrlSocket;
        // Sessions detached above or not logged in are skipped.
        if (!a || !s || !s->Logged) continue;
        // When any group was deleted or renamed, every logged-in session is checked again.
        if (!touchedUsers.count(a) && !touchedGroups.count(u->PQLFGroupAccount) && !groupNamesChanged) continue;
        TQLFGroupAcct* member = a->GroupMemberEnabled ? QLFFindMemberGroup(*a, *C.Groups) : nullptr;
        // The group connection counts move with the session when its group changes, unless
        // Decremented() is true. The old count never goes below 0.
        if (member != u->PQLFGroupAccount && !u->Decremented()) {
            if (u->PQLFGroupAccount) u->PQLFGroupAccount->CurrentUser = std::max(0, u->PQLFGroupAccount->CurrentUser - 1);
            if (member) ++member->CurrentUser;
        }
        u->PQLFGroupAccount = member;
        u->FAccountName = a->AccountName;
        // The session takes the account merged with its group, speed limits included.
        const TQLFSessionSettings eff = QLFMergeSessionSettings(*a, member);
        u->ApplySessionSettings(eff);
        s->SetSpeedLimits(eff.SpeedLimitEnabled, eff.SpeedLimitDownloadValue, eff.SpeedLimitUploadValue);
        // A session whose folders are empty or no longer include its home folder is queued to end.
        if (u->Directories.GetEntryCount() == 0 || !u->Checks().CheckDIRAccess(s->HomeDir())) noHome.push_back(u);
    }
    // Logs the reason, answers the client with reply, aborts any transfer and closes the data and
    // control sockets.
    auto drop = [this](TQLFOnlineUser* u, const char* reply, const std::string& why) {
        QFTP_TFtpCtrlSocket* s = u->PFTPCtrlSocket;
        C.Log(s, QLFLogAction_INFO_SERVER, "Session " + u->FConnectionID + ": " + why);
        C.Reply(s, reply);
        s->SetAbortingTransfer(true);
        if (s->FDataSocket->State() != QFTP_wsClosed) s->FDataSocket->Close();
        s->Close();  // may end the session record at once: it is not touched after this
    };
    // Deleted accounts come first, so a session in both lists gets the deleted-account answer.
    std::vector<std::pair<TQLFOnlineUser*, bool>> ending;
    for (TQLFOnlineUser* u : closed) ending.emplace_back(u, true);
    for (TQLFOnlineUser* u : noHome) ending.emplace_back(u, false);
    std::set<const TQLFOnlineUser*> gone;
    // gone keeps a session from ending twice; sessions already without a socket are skipped and
    // not counted.
    for (const auto& [u, deleted] : ending) {
        if (!u->PFTPCtrlSocket || gone.count(u)) continue;
        gone.insert(u);
        if (deleted)
            drop(u, kClosedReply, "the account [" + u->FAccountName + "] was deleted by the administrator.");
        else
            drop(u, kNoHomeReply, "the account [" + u->FAccountName + "] no longer reaches its home folder.");
    }

    // (4) The files, written behind the loop section by section, in the order the lists
    // changed: the loop's part grows with the accounts changed, never with the file.
    {
        TQLFWriteBehind& w = *C.Writer;
        // Everything queued in this block is written together.
        const TQLFWriteBehind::Batch together(w);  // never a new section on disk without its keys
        // The groups' file first, then the users'.
        QueueSections(w, C.Groups->FileName, groups, groupRenames,
                      [this](const std::string& n) {
                          TQLFGroupAcct* g = nullptr;
                          return C.Groups->GetAcctByAcctName(n, g) ? g : nullptr;
                      },
                      [](const TQLFGroupAcct& g, const TQLFKeySink& set, bool fresh) {
                          QLFConsoleGroupKeys(g, set, fresh);
                      });
        QueueSections(w, C.Users->FileName, users, userRenames,
                      [this](const std::string& n) {
                          TQLFUserAcct* a = nullptr;
                          return C.Users->GetAcctByAcctName(n, a) ? a : nullptr;
                      },
                      [](const TQLFUserAcct& a, const TQLFKeySink& set, bool fresh) {
                          QLFConsoleUserKeys(a, set, fresh);
                      });
        // Found by ID after every rename, so the keys go under the account's final section name.
        for (const std::string& id : memberIDs) {
            TQLFUserAcct* a = nullptr;
            if (!C.Users->GetAcctByUniqueID(id, a)) continue;  // deleted in this apply
            w.SetKey(C.Users->FileName, a->AccountName, "GroupName", a->GroupMemberValue);
            w.SetKey(C.Users->FileName, a->AccountName, "EnableGroup", QLFIni::BoolToStr(a->GroupMemberEnabled));
        }
    }

    C.Log(nullptr, QLFLogAction_INFO,
          "Console: [" + admin + "] applied " + std::to_string(users.Count()) + " user account and " +
              std::to_string(groups.Count()) + " group change(s); " + std::to_string(gone.size()) +
              " session(s) disconnected");
    // The edits are cleared only after the lists, sessions and files have all been handled.
    users.Clear();
    groups.Clear();
    // pending is read again and is 0 after the clear.
    return json{{"applied", applied}, {"disconnected", gone.size()}, {"pending", PendingJson(admin)["pending"]}};
}

// --- import and backup -------------------------------------------------------------------------

void TQLFHostConsoleAccounts::Import(TQLFConsoleCall& c) {
    // The body must be the CSV file itself.
    if (c.req.body.empty()) return c.Error(400, "the body is empty: send the CSV file as it is");
    const TQLFHttpReply reply = c.reply;
    const std::string csv = c.req.body;
    // The passwords are hashed here, off the loop; the import itself then only stores them.
    const bool queued = FWorker->Submit([this, reply, csv](const std::atomic<bool>&) {
        std::string path;
        int err = 0;
        // A unique temporary file whose descriptor is closed; the hashed CSV then replaces it with
        // mode 0600.
        const int fd = platform::CreateTempFile(platform::TempDirectory(), "qfftpserver-import-", ".csv", &path, &err);
        bool ok = fd >= 0;
        if (ok) {
            close(fd);
            ok = platform::WriteFileAtomic(path, QLFHashCSVPasswords(csv), 0600, &err);
        }
        // Back on the loop, the import reads the file and it is deleted whether or not the import
        // worked.
        return platform::TaskWorker::Completion([this, reply, path, ok, err] {
            if (!ok) {
                // When no file could be written, any file already made is deleted before the 500.
                if (!path.empty()) platform::DeleteFileAt(path);
                return SendError(reply, 500, "cannot write a temporary file: " + platform::FileErrorText(err));
            }
            std::string report;
            const bool imported = FAccounts.ImportUsers(path, &report);
            platform::DeleteFileAt(path);
            // The import report is returned as a list of lines.
            Send(reply, {{"ok", imported}, {"report", platform::text::Lines(report)}});
        });
    });
    if (!queued) c.Error(503, "busy, try again");
}

void TQLFHostConsoleAccounts::Backup(TQLFConsoleCall& c) {
    // Pending writes reach the disk before the worker reads the files.
    C.Writer->Flush();  // the archive holds every change made so far
    const TQLFHttpReply reply = c.reply;
    const std::string storage = C.Files().StorageDir();
    const bool queued = FWorker->Submit([reply, storage](const std::atomic<bool>&) {
        std::string dir = platform::TempDirectory();
        if (!dir.empty() && dir.back() != '/') dir += '/';
        // mkdtemp needs a name ending in six X's, which it replaces to make the folder unique.
        dir += "qfftpserver-backup-XXXXXX";
        std::string archive, error, data;
        if (!mkdtemp(dir.data())) {
            error = "cannot make a temporary folder";
        } else {
            // The archive is read into memory, so it and the folder can be deleted before the
            // reply is sent.
            if (QLFBackupFiles(storage, dir + "/", "qfftpserver-BACKUP-", time(nullptr), &archive, &error) &&
                !platform::ReadWholeFile(archive, &data))
                error = "cannot read the archive back";
            if (!archive.empty()) platform::DeleteFileAt(archive);
            rmdir(dir.c_str());
        }
        return platform::TaskWorker::Completion([reply, archive, error, data] {
            // No data means no backup; error gives the reason.
            if (data.empty()) return SendError(reply, 500, "no backup: " + error);
            // Only the archive's file name goes into the download header, not its temporary path.
            const std::string file = archive.substr(archive.find_last_of('/') + 1);
            reply.Send(TQLFHttpResponse{200, "application/zip", data,
                                        {{"Content-Disposition", "attachment; filename=\"" + file + "\""},
                                         {"Cache-Control", "no-store"}}});
        });
    });
    // When the worker refuses the task, nothing is backed up and the client gets 503.
    if (!queued) c.Error(503, "busy, try again");
}
