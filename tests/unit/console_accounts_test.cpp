// The console's account pages underneath: the name rules, the field table
// against the users and groups files, the checks of values from outside, and
// the set of unapplied changes over a live list.
#include <gtest/gtest.h>

#include <set>

#include "console/QLFConsoleAccounts.h"

using nlohmann::json;
using T = TQLFFieldType;

namespace {

// Markup, quotes, backslashes, UTF-8 letters, dots inside a name, "@" and "%" are all accepted.
// Names are refused only for what the users file or an address path cannot hold.
TEST(ConsoleAccountNames, RefusesWhatTheFileOrTheAddressesCannotHold) {
    // An empty reason means accepted.
    for (const char* ok : {"bob", "Bob Smith", "<script>alert('x')<\\script>\"q\"", "caf\xC3\xA9", "a.b", "x@y", "%41"})
        EXPECT_EQ(QLFConsoleNameError(ok), "") << ok;
    const struct {
        std::string name, why;
    } refused[] = {
        {"", "empty"},
        {std::string(129, 'x'), "longer"},
        {"a\x01" "b", "control"},
        {"tab\tname", "control"},
        {"line\nbreak", "control"},
        {"del\x7f", "control"},
        {"[x", "\"[\""},
        {"x]", "\"[\""},
        {" lead", "blank"},
        {"trail ", "blank"},
        {"caf\xC3", "UTF-8"},
        {"\xC0\xAF", "UTF-8"},         // an over-long "/"
        {"\xED\xA0\x80", "UTF-8"},     // a surrogate
        {"\xF4\x90\x80\x80", "UTF-8"}, // past U+10FFFF
        {"a/b", "\"/\""},
        {"..", "\"/\""},
        {".", "\"/\""},
    };
    // Only a key word of each reason has to appear in it, so the wording around that word can
    // change.
    for (const auto& r : refused) EXPECT_NE(QLFConsoleNameError(r.name).find(r.why), std::string::npos) << r.name;
    // Together with the 129-byte case above, this puts the limit at exactly 128 bytes.
    EXPECT_EQ(QLFConsoleNameError(std::string(128, 'x')), "");
}

// A value unlike the field's default, of its type.
json OtherValue(const TQLFConsoleField& f) {
    // Builds a value of the field's own type that differs from its default, so the round trip
    // cannot pass just by falling back to the default.
    switch (f.type) {
        // A default text of "1" gives false, and anything else gives true.
        case T::Bool: return std::string(f.def) != "1";
        // With min 0 and max 10 this gives 2. Where min equals max, 7 is used instead.
        case T::Int: return f.min == f.max ? 7 : f.min + 2;
        case T::Int64: return int64_t(123456789012);
        case T::Float: return 2.5;
        case T::Text: return "some text";
        // The full date-and-time form is given because that is what the check returns; a date
        // alone is widened to midnight.
        case T::Date: return "2031-05-06 07:08:09";
        case T::Choice: return 2;
        case T::List: return json::array({"-10.0.0.*", "*.exe"});
        // Directories are given with a trailing slash and eight-letter rights, the form the check
        // hands back, so the cleaned value equals the input.
        case T::Dirs: return json::array({{{"dir", "/srv/a/"}, {"rights", "R----LS-"}}, {{"dir", "/srv/b/"}, {"rights", "RWDAMLSK"}}});
        // Other types get null. The round-trip test skips Stat and Password fields before it gets
        // here.
        default: return nullptr;
    }
}

// The field's default as the API shows it.
json DefaultValue(const TQLFConsoleField& f) {
    // Converts the field's default text into the JSON the API would show. "1" becomes true for
    // Bool, numbers are parsed, and lists start empty whatever def holds. std::stoll and std::stod
    // throw on text that is not a number.
    switch (f.type) {
        case T::Bool: return std::string(f.def) == "1";
        case T::Int:
        case T::Int64:
        case T::Choice: return std::stoll(f.def);
        case T::Float: return std::stod(f.def);
        case T::List:
        case T::Dirs: return json::array();
        default: return f.def;
    }
}

// Lets one test body run over both users and groups: the kind selects keys and checks, what labels
// failures, and roundTrip does the kind-specific set, save and load.
struct KindCase {
    TQLFAccountKind kind;
    const char* what;
    // Sets fields on a fresh account, saves it, loads it back: its JSON and the stored section.
    json (*roundTrip)(const json& fields, const std::optional<std::string>& pass, TQLFINIFile& ini);
};

// Only what Save writes into ini survives, because the account is read back into a fresh object.
// The caller also gets ini so it can look at the raw keys.
json UserRoundTrip(const json& fields, const std::optional<std::string>& pass, TQLFINIFile& ini) {
    TQLFUserAcct a(nullptr);
    a.AccountName = "acct";
    QLFConsoleSetUserFields(a, fields, pass);
    a.Save(ini);
    TQLFUserAcct back(nullptr);
    // The section is found under "acct", the same name given to the account before the save.
    back.Load("acct", ini);
    return QLFConsoleUserJson(back);
}

json GroupRoundTrip(const json& fields, const std::optional<std::string>& pass, TQLFINIFile& ini) {
    TQLFGroupAcct g;
    g.GroupName = "acct";
    QLFConsoleSetGroupFields(g, fields, pass);
    g.Save(ini);
    TQLFGroupAcct back;
    back.Load("acct", ini);
    return QLFConsoleGroupJson(back);
}

// Both kinds are run through every field test.
const KindCase kKinds[] = {{TQLFAccountKind::User, "user", UserRoundTrip},
                           {TQLFAccountKind::Group, "group", GroupRoundTrip}};

// For each kind, each stored field is set first to another value and then to its default. Each
// value passes the check and a save and load. The value read back must equal the cleaned value,
// and a changed scalar must appear under its own key.
TEST(ConsoleAccountFields, EveryFieldIsStoredUnderItsKeyAndReadBack) {
    for (const KindCase& k : kKinds) {
        std::set<std::string> names;
        for (const TQLFConsoleField& f : QLFConsoleFields()) {
            const char* key = QLFConsoleFieldKey(f, k.kind);
            // A null key means the field does not belong to this kind; a group, for example, has
            // no login key. Stat fields and the password are left to other tests.
            if (!key || f.type == T::Stat || f.type == T::Password) continue;
            // A repeated name would mean two keys compete for one JSON field.
            EXPECT_TRUE(names.insert(f.name).second) << k.what << " field named twice: " << f.name;
            for (const json& value : {OtherValue(f), DefaultValue(f)}) {
                const json fields = {{f.name, value}};
                json clean;
                std::optional<std::string> pw;
                // The cleaned value, not the raw one, is what gets saved, since the check may
                // normalise it.
                ASSERT_EQ(QLFConsoleCheckFields(k.kind, fields, &clean, &pw), "") << k.what << " " << f.name;
                // Each value gets its own fresh file, so a key written for the earlier value
                // cannot satisfy the later lookup.
                TQLFINIFile ini("");
                json back;
                ASSERT_NO_THROW(back = k.roundTrip(clean, std::nullopt, ini)) << k.what << " " << f.name;
                // A login name left empty loads as the account's name, as the file defines it.
                const json expected = std::string(f.name) == "login" && value == "" ? json("acct") : clean[f.name];
                // The expected value comes from the cleaned JSON, so only storage and loading are
                // tested here, not normalisation.
                EXPECT_EQ(back[f.name], expected) << k.what << " " << f.name << " = " << value;
                // Only a changed scalar is required under its key. Default values and lists are
                // not looked up there.
                if (f.type == T::Dirs || f.type == T::List || value == DefaultValue(f)) continue;
                std::string stored;
                EXPECT_TRUE(ini.ReadValue("acct", key, &stored)) << k.what << " key " << key;
            }
        }
    }
}

// The password text is written to the "Pass" key exactly as given. A read shows only "set" or "",
// never the stored form.
TEST(ConsoleAccountFields, ThePasswordIsStoredAsGivenAndNeverShown) {
    for (const KindCase& k : kKinds) {
        TQLFINIFile ini("");
        // The text stands for an already hashed form; the helper stores it without hashing it
        // again.
        const json back = k.roundTrip(json::object(), std::string("$pbkdf2-sha256$1$00$00"), ini);
        std::string stored;
        ASSERT_TRUE(ini.ReadValue("acct", "Pass", &stored)) << k.what;
        EXPECT_EQ(stored, "$pbkdf2-sha256$1$00$00");
        EXPECT_EQ(back["password"], "set") << k.what;
        // The whole dump is searched, so the stored form must not leak through any other field
        // either.
        EXPECT_EQ(back.dump().find("pbkdf2"), std::string::npos) << k.what;
        TQLFINIFile none("");
        // With no password given, the read shows an empty string rather than "set".
        EXPECT_EQ(k.roundTrip(json::object(), std::nullopt, none)["password"], "") << k.what;
    }
}

// Each kind has its own table. Names are shared, but the stored keys can differ, as with timeout
// under "Timeout" for users and "TimeOut" for groups.
TEST(ConsoleAccountFields, TheTableTheyShowHasEachKindsFields) {
    const json users = QLFConsoleFieldsJson(TQLFAccountKind::User);
    const json groups = QLFConsoleFieldsJson(TQLFAccountKind::Group);
    // Returns false both when the name is missing and when its key differs, which is enough for
    // the login check on groups.
    auto has = [](const json& t, const std::string& name, const std::string& key) {
        for (const json& f : t)
            if (f["name"] == name) return f["key"] == key;
        return false;
    };
    EXPECT_TRUE(has(users, "login", "Login"));
    EXPECT_FALSE(has(groups, "login", "Login"));
    EXPECT_TRUE(has(users, "timeout", "Timeout"));
    EXPECT_TRUE(has(groups, "timeout", "TimeOut"));
    EXPECT_TRUE(has(groups, "notes", "Notes"));
    for (const json& f : users) {
        // Every user field must carry a caption for the page to show.
        EXPECT_FALSE(f["caption"].get<std::string>().empty());
        if (f["type"] == "choice") {
            // A choice field needs one caption per value from min to max; min 0 and max 2, for
            // example, need 3.
            EXPECT_EQ(f["choices"].size(), f["max"].get<int>() - f["min"].get<int>() + 1);
        }
    }
}

TEST(ConsoleAccountFields, ValuesFromOutsideAreCheckedAndNormalised) {
    // Each patch is checked as a user's. why names a word that must appear in the refusal, or is
    // empty for a patch that is accepted.
    const struct {
        json patch;
        std::string why;  // "" when accepted
    } cases[] = {
        {{{"timeout", "600"}}, "whole number"},
        {{{"timeout", 1.5}}, "whole number"},
        {{{"timeout", -1}}, "from 0"},
        {{{"maxUsers", 65536}}, "to 65535"},
        {{{"ratioUp", 0}}, "from 1"},
        {{{"quotaMax", 18446744073709551615ull}}, "from 0"},
        {{{"enabled", 1}}, "true or false"},
        {{{"login", "a\rb"}}, "control"},
        {{{"login", 5}}, "text expected"},
        {{{"contactNotes", std::string(5000, 'x')}}, "too long"},
        {{{"nosuch", 1}}, "unknown field"},
        {{{"notes", "x"}}, "unknown field"},  // a group's field
        {{{"statLogins", 1}}, "not changed"},
        {{{"expireDate", "tomorrow"}}, "date"},
        {{{"folders", json::array({{{"dir", "rel/path"}, {"rights", "R"}}})}}, "absolute"},
        {{{"folders", json::array({{{"dir", "/x"}, {"rights", "RX"}}})}}, "letters"},
        {{{"folders", json::array({{{"dir", "/x"}}})}}, "\"rights\""},
        {{{"ipRules", "1.2.3.4"}}, "list"},
        {{{"ipRules", json::array({"ok", "bad\x01"})}}, "control"},
        {json::array(), "object"},
        {{{"timeout", 900}, {"name", "ignored"}}, ""},
    };
    // The cases show numbers must be JSON numbers, not text such as "600". "notes" is a group
    // field, so a user refuses it. An unknown "name" next to a valid field is ignored, not
    // refused.
    for (const auto& c : cases) {
        json clean;
        std::optional<std::string> pw;
        // Each case starts from empty outputs, so nothing carries over from the case before it.
        const std::string why = QLFConsoleCheckFields(TQLFAccountKind::User, c.patch, &clean, &pw);
        if (c.why.empty())
            EXPECT_EQ(why, "") << c.patch;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.patch << " -> " << why;
    }
    json clean;
    std::optional<std::string> pw;
    // One patch exercises every normalisation at once. A directory is trimmed and given a trailing
    // slash, and "LR" becomes the eight-position rights "R----L--". Rules are trimmed and empty
    // ones dropped, a bare date gains "00:00:00", and the password goes to pw.
    ASSERT_EQ(QLFConsoleCheckFields(TQLFAccountKind::User,
                                    {{"folders", json::array({{{"dir", " /srv/x "}, {"rights", "LR"}}})},
                                     {"ipRules", json::array({" -1.2.3.4 ", "", "+5.6.7.8"})},
                                     {"expireDate", "2030-01-02"},
                                     {"password", "new pw"}},
                                    &clean, &pw),
              "");
    EXPECT_EQ(clean["folders"], json::array({{{"dir", "/srv/x/"}, {"rights", "R----L--"}}}));
    EXPECT_EQ(clean["ipRules"], json::array({"-1.2.3.4", "+5.6.7.8"}));
    EXPECT_EQ(clean["expireDate"], "2030-01-02 00:00:00");
    EXPECT_FALSE(clean.contains("password"));  // the caller hashes it; the patch never holds it
    EXPECT_EQ(pw, "new pw");
    // What a read shows as the password, sent back, is no new one.
    ASSERT_EQ(QLFConsoleCheckFields(TQLFAccountKind::User, {{"password", "set"}}, &clean, &pw), "");
    // pw held "new pw" from the call above, so the check must also reset the out value when no new
    // password is given.
    EXPECT_FALSE(pw.has_value());
}

// The account is first saved whole. Then only the pairs QLFConsoleUserKeys yields are written over
// that same section. Loading it must give exactly the new account, so those pairs must also reset
// values a full save would leave out.
TEST(ConsoleAccountFields, KeysSetInPlaceOverOlderOnesLoadTheAccountAsItIs) {
    TQLFUserAcct was(nullptr);
    was.AccountName = "acct";
    json clean;
    std::optional<std::string> pw;
    ASSERT_EQ(QLFConsoleCheckFields(TQLFAccountKind::User,
                                    {{"requireTLS", true}, {"timeoutEnabled", false}, {"login", "custom"},
                                     {"folders", json::array({{{"dir", "/a"}, {"rights", "R"}}, {{"dir", "/b"}, {"rights", "W"}},
                                                              {{"dir", "/c"}, {"rights", "L"}}})},
                                     {"ipRules", json::array({"-1.1.1.1", "-2.2.2.2"})},
                                     {"bannedFiles", json::array({"*.exe", "*.bat"})},
                                     {"contactNotes", "note"}, {"quotaEnabled", true}, {"linksFile", "/l.txt"}},
                                    &clean, &pw),
              "");
    // The first state sets non-defaults everywhere, with three folders, two rules, two banned
    // names, custom login and text fields.
    QLFConsoleSetUserFields(was, clean, std::string("$pbkdf2-sha256$1$00$00"));
    TQLFINIFile file("");
    was.Save(file);

    // Back to defaults, shorter lists, emptied text: what the save now leaves out must not stay behind.
    TQLFUserAcct now = was;
    // The second patch undoes each field of the first: defaults, fewer list items and emptied
    // texts.
    ASSERT_EQ(QLFConsoleCheckFields(TQLFAccountKind::User,
                                    {{"requireTLS", false}, {"timeoutEnabled", true}, {"login", "acct"},
                                     {"folders", json::array({{{"dir", "/b"}, {"rights", "RW"}}})},
                                     {"ipRules", json::array()}, {"bannedFiles", json::array({"*.com"})},
                                     {"contactNotes", ""}, {"quotaEnabled", false}, {"linksFile", ""}},
                                    &clean, &pw),
              "");
    QLFConsoleSetUserFields(now, clean, std::string());
    // Keys are written over the existing section without clearing it. Any old entry that no key
    // overwrites would reload.
    QLFConsoleUserKeys(now, [&](const std::string& key, const std::string& value) { file.WriteValue("acct", key, value); });
    TQLFUserAcct back(nullptr);
    back.Load("acct", file);
    EXPECT_EQ(QLFConsoleUserJson(back), QLFConsoleUserJson(now));
    // Three folders shrink to one, so the entries after the first must no longer load.
    EXPECT_EQ(back.Directories.GetEntryCount(), 1);
    // The two old banned names must be gone and only the new one left.
    EXPECT_EQ(back.BannedFileList.Items, std::vector<std::string>{"*.com"});
    EXPECT_TRUE(back.LoginPasswdValue.empty());
}

// --- the pending set ------------------------------------------------------------------------

struct ConsoleAccountEdits : ::testing::Test {
    // These names stand for accounts that already exist outside the pending edits.
    std::vector<std::string> live = {"Ann", "Bob", "Cy"};
    // The lookup matches names without regard to case and returns the live spelling, or nullopt
    // when no live account has that name.
    TQLFAccountEdits edits{[this](const std::string& n) -> std::optional<std::string> {
        for (const std::string& l : live)
            if (platform::text::SameText(l, n)) return l;
        return std::nullopt;
    }};
};

// The steps run in order and each depends on the state the earlier ones left. The status is
// compared only when a reason comes back: 409 for a name in use, 400 for a bad name, 404 for one
// that is not there.
TEST_F(ConsoleAccountEdits, TheWorkingCopyOverTheLiveList) {
    enum Op { Create, Change, Rename, Delete };
    const struct {
        Op op;
        std::string a, b;
        int status;  // 0: done
    } steps[] = {
        {Create, "ANN", "", 409},      // names compare without regard to case
        {Create, "dee", "", 0},
        {Create, "Dee", "", 409},
        {Create, "bad]", "", 400},
        {Change, "bob", "", 0},        // an edit of the live Bob, under its own name
        {Change, "nobody", "", 404},
        {Rename, "bob", "ann", 409},
        {Rename, "bob", "Robert", 0},
        {Create, "BOB", "", 0},        // the name Bob left is free
        {Rename, "nobody", "x", 404},
        {Rename, "robert", "ROBERT", 0},  // a change of case renames the same one
        {Rename, "dee", "dora", 0},
        {Delete, "dora", "", 0},       // made here: nothing of it is left
        {Delete, "cy", "", 0},
        {Delete, "cy", "", 404},
        {Create, "cy", "", 0},         // a new account where a deleted one was
        {Rename, "ann", "ann2", 0},
        {Rename, "ann2", "Ann", 0},    // back to its own name: an edit with no rename
    };
    for (const auto& s : steps) {
        int status = 0;
        std::string why;
        switch (s.op) {
            case Create: why = edits.Create(s.a, {{"enabled", true}}, std::nullopt, &status); break;
            case Change: why = edits.Change(s.a, {{"timeout", 5}}, std::nullopt, &status); break;
            case Rename: why = edits.Rename(s.a, s.b, &status); break;
            case Delete: why = edits.Delete(s.a, &status); break;
        }
        // An empty reason counts as status 0, whatever the call wrote to status.
        EXPECT_EQ(why.empty() ? 0 : status, s.status) << s.a << " " << s.b << ": " << why;
    }
    struct Seen {
        std::string origin, name, state;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& e : edits.Edits())
        seen.push_back({e.origin, e.name, e.deleted ? "deleted" : e.Renamed() ? "renamed" : e.origin.empty() ? "new" : "changed"});
    // Dee never appears because it was created, renamed and deleted here. The rest follow the
    // order in which each edit was first made: Bob's change comes first and Ann's rename last.
    const std::vector<Seen> expected = {
        {"Bob", "ROBERT", "renamed"}, {"", "BOB", "new"}, {"Cy", "Cy", "deleted"}, {"", "cy", "new"}, {"Ann", "Ann", "changed"}};
    EXPECT_EQ(seen, expected);
    // Bob, Cy and Ann are the edits with a live origin, which makes 3.
    EXPECT_EQ(edits.LiveEdits(), 3u);
    // Exists looks at the working copy. "robert" is renamed Bob, "bob" is the new BOB, "CY" is the
    // new cy, and dee ended deleted as dora.
    EXPECT_TRUE(edits.Exists("robert"));
    EXPECT_TRUE(edits.Exists("bob"));
    EXPECT_TRUE(edits.Exists("CY"));
    EXPECT_FALSE(edits.Exists("dee"));
    EXPECT_EQ(edits.ByOrigin("bob")->name, "ROBERT");
    // The timeout change made on bob stays with the edit through its renames.
    EXPECT_EQ(edits.ByName("ROBERT")->fields, json({{"timeout", 5}}));
    EXPECT_EQ(edits.ByName("cy")->origin, "");
    // Clear drops every edit, so Exists falls back on the live list, where Bob still is, and no
    // edit is found by origin.
    edits.Clear();
    EXPECT_TRUE(edits.Empty());
    EXPECT_TRUE(edits.Exists("bob"));
    EXPECT_EQ(edits.ByOrigin("Bob"), nullptr);
}

// Later changes to the same account merge into its single edit. A delete then keeps the edit under
// its origin but empties it.
TEST_F(ConsoleAccountEdits, ChangesGatherOnOneEditAndADeleteDropsThem) {
    int status = 0;
    ASSERT_EQ(edits.Change("ann", {{"timeout", 5}}, std::nullopt, &status), "");
    // "ANN" reaches the same edit as "ann" because names compare without regard to case.
    ASSERT_EQ(edits.Change("ANN", {{"enabled", false}, {"timeout", 9}}, std::string("hash"), &status), "");
    ASSERT_EQ(edits.Count(), 1u);
    // The later timeout of 9 replaces 5, and enabled is added next to it.
    EXPECT_EQ(edits.ByName("ann")->fields, json({{"timeout", 9}, {"enabled", false}}));
    EXPECT_EQ(edits.ByName("ann")->pass, "hash");
    ASSERT_EQ(edits.Delete("ann", &status), "");
    const auto* e = edits.ByOrigin("Ann");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->deleted);
    EXPECT_TRUE(e->fields.empty());
    EXPECT_FALSE(e->pass.has_value());
    // A deleted edit is found only by its origin, not by its name.
    EXPECT_EQ(edits.ByName("ann"), nullptr);
}

}  // namespace
