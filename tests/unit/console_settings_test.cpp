// The Management pages' table and what a page may send back: every setting
// on one page, values checked by kind before anything is written, and the
// lists (events, scheduler, IP deny/access) read from JSON in full or not at all.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "console/QLFConsoleManagementJson.h"
#include "console/QLFConsoleSettingsPages.h"

namespace {

using nlohmann::json;

// Checks the page table against the settings. Page ids are unique, each parent is listed before
// its sub-pages, and each row's property is a real setting on a known page with a caption. Each
// setting has exactly one row, and its default passes its row's own check.
TEST(ConsoleSettingsPages, EveryKeyIsOnExactlyOnePageThatExists) {
    std::map<std::string, int> pageOf;
    std::set<std::string> pages;
    for (const TQLFConsolePage& p : QLFConsolePages()) {
        EXPECT_TRUE(pages.insert(p.id).second) << "page listed twice: " << p.id;
        // A parent comes before its sub-pages, so the tab lists them under it.
        if (*p.parent) {
            EXPECT_TRUE(pages.count(p.parent)) << p.id << " names the parent " << p.parent;
        }
    }
    for (const TQLFConsoleSettingRow& r : QLFConsoleSettingRows()) {
        // Rows are counted per property; a count above 1 means the setting appears on two pages.
        ++pageOf[r.property];
        EXPECT_TRUE(pages.count(r.page)) << r.property << " is on the unknown page " << r.page;
        EXPECT_NE(QLFConsoleFindSettingKey(r.property), nullptr) << r.property << " is not a setting";
        EXPECT_STRNE(r.caption, "") << r.property;
    }
    for (const TQLFSettingKey& k : TQLFSettings::Keys()) {
        EXPECT_EQ(pageOf[k.property], 1) << k.property;
        const TQLFConsoleSettingRow* r = QLFConsoleFindSettingRow(k.property);
        ASSERT_NE(r, nullptr) << k.property;
        // The default itself must pass the page's own check, or a page could not save it back.
        if (r->readOnly || QLFConsoleIsSecret(k, *r)) continue;
        // The default text goes through the same conversion as a stored value, then through the
        // same check a save would use.
        const json shown = QLFConsoleShownValue(k, *r, k.def, true);
        std::string stored, why;
        EXPECT_TRUE(QLFConsoleCheckValue(k, *r, shown, &stored, &why)) << why;
    }
    // The lookup above also adds every key to pageOf, so equal sizes mean no row names a property
    // outside the settings.
    EXPECT_EQ(pageOf.size(), TQLFSettings::Keys().size());
    // The server info panel opens these two by id.
    EXPECT_TRUE(pages.count("settings-general") && pages.count("settings-nat"));
    EXPECT_STREQ(QLFConsoleFindSettingRow("SystemControlPort")->page, "settings-general");
    EXPECT_STREQ(QLFConsoleFindSettingRow("PassivePortRangeStart")->page, "settings-nat");
}

TEST(ConsoleSettingsPages, ValuesAreCheckedByKind) {
    struct Case {
        const char* property;
        json value;
        const char* stored;  // nullptr: refused, and the reason holds `why`
        const char* why = "";
    };
    // Numbers may come as JSON numbers or number text, and 0 and 1 count as booleans. Lists are
    // joined with ";", and an item that holds ";" is quoted. Addresses are trimmed, and keys the
    // program keeps for itself are refused.
    const Case cases[] = {
        {"SystemControlPort", 2121, "2121"},
        {"SystemControlPort", "2121", "2121"},
        {"SystemControlPort", 0, nullptr, "from 1 to 65535"},
        {"SystemControlPort", 65536, nullptr, "from 1 to 65535"},
        {"SystemControlPort", 21.5, nullptr, "whole number"},
        {"SystemControlPort", true, nullptr, "whole number"},
        {"SystemMaxNumberOfUsers", 0, "0"},
        {"SystemMaxNumberOfUsers", -1, nullptr, "from 0"},
        {"AdvancedTransferThreads", -1, "-1"},
        {"SystemSMTPStartTLS", 2, "2"},
        {"SystemSMTPStartTLS", 3, nullptr, "from 0 to 2"},
        {"PassiveEnabled", true, "1"},
        {"PassiveEnabled", 0, "0"},
        {"PassiveEnabled", 2, nullptr, "true or false"},
        {"PassiveEnabled", "yes", nullptr, "true or false"},
        {"FtpsMinProtocol", "TLSv1.3", "TLSv1.3"},
        {"FtpsMinProtocol", "SSLv3", nullptr, "one of TLSv1.2, TLSv1.3"},
        {"SystemServerName", "My Server", "My Server"},
        {"SystemServerName", "My\r\n220 Server", nullptr, "one line"},
        {"SystemServerName", 7, nullptr, "a text"},
        {"PassiveIPAddrFixedIP", " 203.0.113.7 ", "203.0.113.7"},
        {"PassiveIPAddrFixedIP", "ftp.example.org", nullptr, "IPv4 address"},
        {"PassiveIPAddrFixedIP", "", nullptr, "IPv4 address"},
        {"NATPMP_Gateway", "", ""},
        {"NATPMP_Gateway", "192.0.2.1", "192.0.2.1"},
        {"ExternalIP_URL", "https://ip.example/", "https://ip.example/"},
        {"ExternalIP_URL", "ftp://ip.example/", nullptr, "http://"},
        {"MultiIP_IPMaskList", json::array({"127.0.0.1", "a;b"}), "127.0.0.1;\"a;b\""},
        {"MultiIP_IPMaskList", json::array(), ""},
        {"MultiIP_IPMaskList", "127.0.0.1", nullptr, "list of texts"},
        {"MultiIP_IPMaskList", json::array({1}), nullptr, "list of texts"},
        {"MultiIP_IPMaskList", json::array({"a\nb"}), nullptr, "one line"},
        {"LogScreen_LogWatchUpdateTimer", 2.5, "2.5"},
        {"LogScreen_LogWatchUpdateTimer", 0.05, nullptr, "from 0.1 to 60"},
        {"SystemSMTPLoginPass", "s3cret", "s3cret"},
        {"SystemSMTPLoginPass", "", ""},
        {"SystemSMTPLoginPass", 5, nullptr, "a text"},
        {"InternalEntropyKey", "00", nullptr, "kept by the program"},
        {"Window_Closed", false, nullptr, "kept by the program"},
    };
    for (const Case& c : cases) {
        const TQLFSettingKey* k = QLFConsoleFindSettingKey(c.property);
        const TQLFConsoleSettingRow* r = QLFConsoleFindSettingRow(c.property);
        ASSERT_TRUE(k && r) << c.property;
        // The text "untouched" makes it plain whether an accepted value wrote stored.
        std::string stored = "untouched", why;
        const bool ok = QLFConsoleCheckValue(*k, *r, c.value, &stored, &why);
        const std::string what = std::string(c.property) + " = " + c.value.dump();
        if (c.stored) {
            EXPECT_TRUE(ok) << what << ": " << why;
            EXPECT_EQ(stored, c.stored) << what;
        } else {
            EXPECT_FALSE(ok) << what;
            EXPECT_NE(why.find(c.why), std::string::npos) << what << ": " << why;
            // The reason must begin with the property's own name.
            EXPECT_EQ(why.rfind(c.property, 0), 0u) << "the reason names the property: " << why;
        }
    }
}

// The shown value comes from the stored text when present, otherwise from the default. An
// unreadable number falls back to the default, 21 here. List text is split at ";" outside quotes,
// and a secret shows only "set" or "not set".
TEST(ConsoleSettingsPages, ShownValuesComeFromTheFileOrTheDefaultAndHideSecrets) {
    struct Case {
        const char* property;
        const char* stored;
        bool present;
        json shown;
    };
    const Case cases[] = {
        {"PassiveEnabled", "0", true, false},
        {"PassiveEnabled", "", false, true},           // the default
        {"SystemControlPort", "2121", true, 2121},
        {"SystemControlPort", "twenty", true, 21},     // unreadable: the default, as the program reads it
        {"MultiIP_IPMaskList", "10.*;\"a;b\"", true, json::array({"10.*", "a;b"})},
        {"SystemSMTPLoginPass", "[0x01][0x02]", true, "set"},
        {"SystemSMTPLoginPass", "", false, "not set"},
        {"InternalEntropyKey", "0011223344", true, "set"},
    };
    for (const Case& c : cases) {
        const TQLFSettingKey* k = QLFConsoleFindSettingKey(c.property);
        const TQLFConsoleSettingRow* r = QLFConsoleFindSettingRow(c.property);
        ASSERT_TRUE(k && r) << c.property;
        EXPECT_EQ(QLFConsoleShownValue(*k, *r, c.stored, c.present), c.shown) << c.property << " " << c.stored;
    }
}

TEST(ConsoleSettingsPages, TheDataPortRangeMustNotEndBeforeItStarts) {
    std::map<std::string, std::string> v;
    // A property missing from the map reads as an empty string.
    auto valueOf = [&v](const std::string& p) { return v[p]; };
    std::string why;
    // An end equal to the start is allowed; only an end below the start is refused.
    for (auto [from, to, ok] : {std::tuple{"30000", "30100", true}, {"30000", "30000", true}, {"30100", "30000", false}}) {
        v["PassivePortRangeStart"] = from;
        v["PassivePortRangeEnd"] = to;
        EXPECT_EQ(QLFConsoleCheckTogether(valueOf, &why), ok) << from << "-" << to;
    }
    // why comes from the last pair, the refused one.
    EXPECT_NE(why.find("data-port range"), std::string::npos);
}

// --- events -------------------------------------------------------------------------------------

TEST(ConsoleEvents, AChangeIsTakenWholeOrNotAtAll) {
    // Each body is applied to a fresh entry with a known receiver. A refusal must leave that
    // receiver and both flags as they were, so an error in any part stops every part from being
    // written.
    struct Case {
        const char* what;
        json body;
        const char* why;  // nullptr: accepted
    };
    const Case cases[] = {
        {"mail on", {{"email", {{"on", true}, {"to", "ops@example.org"}, {"body", {"a %UNAME", "b"}}}}}, nullptr},
        {"mail without a receiver", {{"email", {{"on", true}, {"to", " "}}}}, "email.to"},
        {"a body line break", {{"email", {{"body", {"a\r\nRCPT TO:<x>"}}}}}, "email.body"},
        {"web with another scheme", {{"web", {{"on", true}, {"url", "file:///etc/passwd"}}}}, "web.url"},
        {"web method out of range", {{"web", {{"method", 3}}}}, "web.method"},
        {"program without a path", {{"exe", {{"on", true}, {"path", ""}}}}, "exe.path"},
        {"program mode out of range", {{"exe", {{"mode", 4}}}}, "exe.mode"},
        {"a toggle as text", {{"sound", {{"on", "yes"}}}}, "sound.on"},
        {"an unknown part", {{"sms", {{"on", true}}}}, "unknown field sms"},
        {"a part that is no object", {{"email", true}}, "email must be an object"},
    };
    for (const Case& c : cases) {
        // This event type is one that allows a reply, so only the checked fields decide each
        // outcome.
        TQLFEventMgrEntry e(QLFEventMgrType_OnAccountDisabled);
        e.FSMTP_TO = "before@example.org";
        std::string why;
        const bool ok = QLFConsoleApplyEventJson(c.body, e, &why);
        EXPECT_EQ(ok, c.why == nullptr) << c.what << ": " << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
            EXPECT_EQ(e.FSMTP_TO, "before@example.org") << c.what;  // a refusal changes nothing
            EXPECT_FALSE(e.FSMTP_Toggle || e.FIsEventSetByCustomer) << c.what;
        } else {
            // An accepted change marks the event as set by the customer.
            EXPECT_TRUE(e.FIsEventSetByCustomer) << c.what;
        }
    }
}

TEST(ConsoleEvents, RepliesOnlyWhereTheEventRepliesAndThePasswordNeverShows) {
    TQLFEventMgrEntry quiet(QLFEventMgrType_OnFileUploaded);  // notification only
    std::string why;
    // An event that only notifies takes no reply, and its JSON has no reply part at all.
    EXPECT_FALSE(QLFConsoleApplyEventJson({{"reply", {{"on", true}, {"lines", {"x"}}}}}, quiet, &why));
    EXPECT_FALSE(QLFConsoleEventJson(quiet).contains("reply"));

    TQLFEventMgrEntry disabled(QLFEventMgrType_OnAccountDisabled);
    ASSERT_TRUE(QLFConsoleApplyEventJson({{"reply", {{"on", true}, {"lines", {"Sorry %UNAME", "ask"}}}}}, disabled, &why))
        << why;
    EXPECT_EQ(disabled.FFTPReplyCustomStringList.Items, (std::vector<std::string>{"Sorry %UNAME", "ask"}));
    // The reply to a disabled account carries the FTP code 530.
    EXPECT_EQ(QLFConsoleEventJson(disabled)["reply"]["code"], "530");

    ASSERT_TRUE(QLFConsoleApplyEventJson({{"web", {{"password", "p4ss-w0rd"}}}}, disabled, &why));
    EXPECT_EQ(disabled.FHTTPFormPOST_Auth_Password, "p4ss-w0rd");
    const json shown = QLFConsoleEventJson(disabled);
    EXPECT_EQ(shown["web"]["password"], "set");
    // The password is kept in the entry but shown only as "set".
    EXPECT_EQ(shown.dump().find("p4ss-w0rd"), std::string::npos);
    // Left out, it stays; empty, it is gone.
    ASSERT_TRUE(QLFConsoleApplyEventJson({{"web", {{"user", "poster"}}}}, disabled, &why));
    EXPECT_EQ(disabled.FHTTPFormPOST_Auth_Password, "p4ss-w0rd");
    ASSERT_TRUE(QLFConsoleApplyEventJson({{"web", {{"password", ""}}}}, disabled, &why));
    // An empty password clears the stored one, so the page then reads "not set".
    EXPECT_EQ(QLFConsoleEventJson(disabled)["web"]["password"], "not set");
}

// --- scheduler ----------------------------------------------------------------------------------

TEST(ConsoleScheduler, EntriesFromAPage) {
    // The stored text is date, time, day and action, in that order. Without a date, 1970-01-01 is
    // used, and a 12-hour time is turned into 24-hour form. Day 8 needs a valid date. Day 9,
    // action 10 or -1, hour 24 and an action sent as text are refused.
    struct Case {
        json body;
        const char* text;  // the stored form, or nullptr when refused
    };
    const Case cases[] = {
        {{{"action", 3}, {"day", 0}, {"time", "14:30"}}, "1970-01-01,14:30:00,0,3"},
        {{{"action", 9}, {"day", 2}, {"time", "2:05:00 PM"}}, "1970-01-01,14:05:00,2,9"},
        {{{"action", 1}, {"day", 8}, {"time", "23:59"}, {"date", "2026-12-14"}}, "2026-12-14,23:59:00,8,1"},
        {{{"action", 1}, {"day", 8}, {"time", "23:59"}}, nullptr},                       // a date is needed
        {{{"action", 1}, {"day", 8}, {"time", "23:59"}, {"date", "2026-02-30"}}, nullptr},
        {{{"action", 10}, {"day", 0}, {"time", "10:00"}}, nullptr},
        {{{"action", -1}, {"day", 0}, {"time", "10:00"}}, nullptr},
        {{{"action", 0}, {"day", 9}, {"time", "10:00"}}, nullptr},
        {{{"action", 0}, {"day", 0}, {"time", "24:00"}}, nullptr},
        {{{"action", "0"}, {"day", 0}, {"time", "10:00"}}, nullptr},
    };
    for (const Case& c : cases) {
        TQLFSettingsSchedulerEntry e;
        std::string why;
        const bool ok = QLFConsoleScheduleFromJson(c.body, &e, &why);
        EXPECT_EQ(ok, c.text != nullptr) << c.body.dump() << ": " << why;
        if (!ok) continue;
        // A 12-hour "2:05:00 PM" is stored as "14:05:00".
        EXPECT_EQ(e.ToText(), c.text);
        // What the page is shown reads back as the same entry.
        TQLFSettingsSchedulerEntry again;
        // The JSON a page is shown must be accepted again and give the same stored text.
        ASSERT_TRUE(QLFConsoleScheduleFromJson(QLFConsoleScheduleJson(e), &again, &why)) << why;
        EXPECT_EQ(again.ToText(), e.ToText());
    }
}

// --- IP deny/access -----------------------------------------------------------------------------

TEST(ConsoleIPAccess, EntriesNeedTheirSignAndAReadablePattern) {
    // Entries start with "-", "+" or "!" followed by an IPv4 or IPv6 address or a host pattern. A
    // missing sign, a bare sign, an octet of 400, ":::" in IPv6, empty text and a line break are
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"-203.0.113.7", true},   {"+10.0.0.*", true},       {"!198.51.100.2", true},
        {"-*.example.org", true}, {"-2001:db8::1", true},    {"203.0.113.7", false},
        {"-", false},             {"-1.2.3.400", false},     {"-2001:db8:::1", false},
        {"", false},              {"-1.2.3.4\r\n+*", false},
    };
    for (const auto& [entry, ok] : cases) {
        std::string why;
        EXPECT_EQ(QLFConsoleCheckIPAccessEntry(entry, &why), ok) << entry << ": " << why;
        if (!ok) {
            // A refused entry always comes with a reason.
            EXPECT_FALSE(why.empty()) << entry;
        }
    }
}

}  // namespace
