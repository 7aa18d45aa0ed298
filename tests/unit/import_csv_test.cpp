// Bulk import of user accounts from CSV: the splitting, the header and record
// checks with their lines, and what the accounts become.
#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/QLFImportCSV.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "test_files.h"

namespace {

// Fields split on commas. Double quotes group a field that may hold commas, and a doubled quote
// inside stands for one quote. Outside quotes a blank also ends a field and surrounding blanks are
// dropped, so "John Smith,x" gives three fields. A trailing comma adds an empty last field, while
// an empty line gives no fields.
TEST(QLFSplitCSVLine, QuotesCommasAndBlanks) {
    struct Case {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,c", {"a", "", "c"}},
        {"a,b,", {"a", "b", ""}},
        {"\"Smith, John\",\"say \"\"hi\"\"\"", {"Smith, John", "say \"hi\""}},
        {"John Smith,x", {"John", "Smith", "x"}},  // an unquoted blank ends the field
        {"  a , b  ", {"a", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFSplitCSVLine(c.line), c.want) << c.line;
}

// Only the Pass column is rewritten with a pbkdf2-sha256 hash, and a value already in that form is
// passed through. Other fields are quoted again where needed. The UTF-8 byte-order mark is dropped
// and every line ends in CRLF. Blank lines are kept so that record numbers in later errors still
// match the file. A lone field comes back quoted.
TEST(QLFHashCSVPasswords, HashesThePassColumnOnlyAndKeepsTheLines) {
    // Already in hashed form, so it must come back unchanged rather than be hashed a second time.
    const std::string salted = "$pbkdf2-sha256$20000$00$11";
    const std::string out =
        QLFHashCSVPasswords("\xEF\xBB\xBF"
                            "AccountName,pass,Info_Name\r\nann,\"a, b\",\"Ann \"\"A\"\"\"\r\n\r\nbob," +
                            salted + ",x\nshort\n");
    std::vector<std::string> lines;
    // Splits on CRLF only. A last line without CRLF would be lost, so the count of 5 also shows
    // that every line ends in CRLF.
    for (size_t p = 0, e; (e = out.find("\r\n", p)) != std::string::npos; p = e + 2) lines.push_back(out.substr(p, e - p));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "AccountName,pass,Info_Name");
    const std::vector<std::string> ann = QLFSplitCSVLine(lines[1]);
    ASSERT_EQ(ann.size(), 3u);
    EXPECT_TRUE(ann[1].starts_with("$pbkdf2-sha256$")) << ann[1];
    EXPECT_EQ(ann[2], "Ann \"A\"");
    EXPECT_EQ(lines[2], "");  // lines keep their numbers
    EXPECT_EQ(QLFSplitCSVLine(lines[3]), (std::vector<std::string>{"bob", salted, "x"}));
    EXPECT_EQ(lines[4], "\"short\"");  // the server reports its field count
    // Without a Pass column the text is returned untouched, LF line ends included.
    EXPECT_EQ(QLFHashCSVPasswords("ACCOUNTNAME\nann\n"), "ACCOUNTNAME\nann\n");  // no Pass column
}

// Runs one import into a fresh users list whose file sits in a temporary folder. The steps run in
// a fixed order: field list, header check, counting pass, import, then password hashing. A failed
// header check stops before any record is read.
struct Import {
    testfiles::TempDir tmp;
    TQLFUserAcctList users{false, tmp / "users.ini"};
    std::unique_ptr<TQLFImportCSVUsers> importer;
    bool headerOk = false;

    void Run(const std::string& csv) {
        testfiles::Write(tmp / "in.csv", csv);
        importer = std::make_unique<TQLFImportCSVUsers>(users);
        importer->DDF_CreateList();
        headerOk = importer->ValidateHeader(tmp / "in.csv");
        if (!headerOk) return;
        importer->PrepCounts(tmp / "in.csv");
        importer->Import(tmp / "in.csv");
        importer->HashPasswords();
    }
    std::string Errors() const {
        std::string all;
        for (const std::string& e : importer->ErrorList()) all += e + "\n";
        return all;
    }
    std::vector<int> Counts() const {
        return {importer->CountAll(), importer->CountAdded(), importer->CountModified(), importer->CountError()};
    }
    TQLFUserAcct* Acct(const std::string& name) const {
        TQLFUserAcct* a = nullptr;
        return users.GetAcctByAcctName(name, a) ? a : nullptr;
    }
};

TEST(TQLFImportCSVUsers, HeaderErrorsAreAllReportedAndStopTheImport) {
    struct Case {
        const char* csv;
        std::vector<std::string> errors;
    } cases[] = {
        {"Pass,Login\r\nx,y\r\n", {"ERROR: Mandatory field not present:[ACCOUNTNAME]"}},
        {"accountname,Colour,Size\n", {"ERROR: Invalid Field-Name:[Colour]", "ERROR: Invalid Field-Name:[Size]"}},
        {"", {"ERROR: No lines read from file."}},
        {"\n", {"ERROR: No lines read from file."}},
    };
    for (const Case& c : cases) {
        Import im;
        im.Run(c.csv);
        EXPECT_FALSE(im.headerOk) << c.csv;
        EXPECT_EQ(im.importer->ErrorList(), c.errors) << c.csv;
        EXPECT_EQ(im.users.Count(), 0);
    }
    // A missing file fails the header check, and its path appears in the first error.
    Import missing;
    missing.importer = std::make_unique<TQLFImportCSVUsers>(missing.users);
    missing.importer->DDF_CreateList();
    EXPECT_FALSE(missing.importer->ValidateHeader(missing.tmp / "none.csv"));
    EXPECT_EQ(missing.importer->ErrorList()[0], "ERROR: File Does Not Exist. sFile:[" + missing.tmp / "none.csv" + "]");
}

// Records are numbered from the line after the header, with the blank line counted, so dan is #5.
// Each bad record adds its own error and is refused whole. An account name seen earlier in the
// file is an error, not a modification. An empty Timeout takes 600.
TEST(TQLFImportCSVUsers, BadRecordsGiveTheirLineAndChangeNothing) {
    Import im;
    im.Run("\xEF\xBB\xBF"
           "AccountName,Enabled,Timeout,BANNEDFILES_PACKED,ACCESSRIGHTS_PACKED,QuotaMax\r\n"
           "ann,1,,*.exe,/srv/ann;RWDAMLSK,0\r\n"          // fine; an empty Timeout takes 600
           "bob,yes,10,*.exe,/srv/bob;RWD,0\r\n"           // a Boolean that is not one
           "cat,1,10,,/srv/cat;RWD,0\r\n"                  // an empty packed list
           "\r\n"                                          // skipped
           "dan,1,10,*.exe,/srv/dan,0\r\n"                 // rights without their pair
           "eve,1,10,*.exe\r\n"                            // too few fields
           "John Smith,1,10,*.exe,/srv/js;R,0\r\n"         // a blank splits the name: too many
           "ann,0,10,*.exe,/srv/ann;R,0\r\n"               // ann again
           "[evil],1,10,*.exe,/srv/e;R,0\r\n"              // a section header in a name
           "fay,1,10,*.exe,/srv/fay;R,4294967296\r\n"     // beyond a 32-bit integer
           "gus,1,10,*.exe,/srv/g;R;srv/gus;R,0\r\n");    // a folder the users file would refuse
    ASSERT_TRUE(im.headerOk) << im.Errors();
    const std::string errors = im.Errors();
    for (const char* want : {
             "Value:[yes] does not match the field-type:[BOOLEAN] for the field-name:[Enabled]",
             "ERROR: Record #3: No information was found in the field:[BANNEDFILES_PACKED]",
             "ERROR: Record #5: Mismatched set of Access-Rights; must be in the format",
             "ERROR: The number of fields in record #6 does not match the header-record-count:[6]",
             "ERROR: The number of fields in record #7 does not match the header-record-count:[6]",
             "ERROR: Record #8: the account [ann] appears earlier in the file",
             "ERROR: Record #9: the account name [[evil]] is empty or holds",
             "Value:[4294967296] does not match the field-type:[INTEGER] for the field-name:[QuotaMax]",
             "ERROR: Record #11: the folder [srv/gus] is not an absolute path"})
        EXPECT_NE(errors.find(want), std::string::npos) << want << "\n" << errors;
    // Only the first ann is stored. No partial account is written for any refused record.
    EXPECT_EQ(im.users.Count(), 1);
    ASSERT_TRUE(im.Acct("ann"));
    EXPECT_EQ(im.Acct("ann")->TweakTimeOutValue, 600);
    EXPECT_TRUE(im.Acct("ann")->AccountEnabled);  // the later "ann,0" changed nothing
    // Lines:[11] counts every data line, the blank one included. Records:[8] leaves out the two
    // lines with the wrong field count, which still count among the 9 errors.
    EXPECT_EQ(im.Counts(), (std::vector<int>{8, 1, 0, 9}));
    EXPECT_EQ(im.importer->InfoList().back(),
              "COMPLETE: Lines:[11]. Records:[8] Added:[1] Modified:[0] Errors:[9]");
}

// An empty Login takes the account name, and Pass is stored hashed. The packed rights list with
// two folder pairs gives two entries, and the IP list splits on ';' with its order kept. A quoted
// Info_Name keeps its comma. MaxSpeedEnabled accepts TRUE and false and sets SpeedLimitEnabled.
TEST(TQLFImportCSVUsers, AddsThenModifiesAndStoresPasswordsHashed) {
    Import im;
    const std::string csv =
        "ACCOUNTNAME,Pass,Login,ACCESSRIGHTS_PACKED,IPACLLIST_PACKED,Info_Name,MaxSpeedEnabled\n"
        "ann,s3cret,,/srv/ann;RWDAMLSK;/srv/pub;RL,-*;+10.*,\"Ann, the first\",TRUE\n"
        "bob,pw,bobby,/srv/bob;RW,+*,Bob,false\n";
    im.Run(csv);
    ASSERT_TRUE(im.headerOk) << im.Errors();
    EXPECT_EQ(im.Counts(), (std::vector<int>{2, 2, 0, 0})) << im.Errors();
    TQLFUserAcct* ann = im.Acct("ann");
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->LoginNameValue, "ann");  // no Login given: the account's own name
    EXPECT_TRUE(ann->LoginPasswdValue.starts_with("$pbkdf2-sha256$")) << ann->LoginPasswdValue;
    EXPECT_EQ(ann->Directories.GetEntryCount(), 2);
    EXPECT_EQ(ann->slIPAccessDenyList.Items, (std::vector<std::string>{"-*", "+10.*"}));
    EXPECT_EQ(ann->UserInf.Name, "Ann, the first");
    EXPECT_TRUE(ann->SpeedLimitEnabled);
    EXPECT_EQ(im.Acct("bob")->LoginNameValue, "bobby");

    // MakeCopy puts the first run's accounts into the second list, so both records match existing
    // accounts and count as modified rather than added.
    Import again;  // the same file over the accounts it made
    again.users.MakeCopy(im.users);
    again.Run(csv);
    EXPECT_EQ(again.Counts(), (std::vector<int>{2, 0, 2, 0}));
    EXPECT_EQ(again.users.Count(), 2);
}

}  // namespace
