// The bulk import of users from a comma-separated file over arbitrary files, into a list
// that already holds accounts. What it takes saves and loads back as the same accounts; a
// line split and joined again splits the same. (The passwords' slow hashing is left out:
// it sees only what the import already checked.)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "accounts/QLFImportCSV.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFTypesINIStorage.h"
#include "fuzz_support.h"

namespace {

using qffuzz::Check;

std::vector<std::string> Names(const TQLFUserAcctList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetAcctByIndex(i)->AccountName);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string csv(reinterpret_cast<const char*>(data), size);
    const std::string dir = qffuzz::ScratchDir();
    const std::string in = dir + "in.csv", usersFile = dir + "users.ini";
    qffuzz::WriteFile(in, csv);

    TQLFUserAcctList users(false, usersFile);
    for (const char* name : {"ann", "bob"}) {
        auto a = std::make_unique<TQLFUserAcct>(&users);
        a->AccountName = a->LoginNameValue = name;
        users.AddAcctToList(std::move(a));
    }
    TQLFImportCSVUsers importer(users);
    importer.DDF_CreateList();
    if (importer.ValidateHeader(in)) {
        importer.PrepCounts(in);
        importer.Import(in);
        // Errors are counted per fault (a record may have two), accounts per record.
        Check(importer.CountAdded() + importer.CountModified() <= importer.CountAll(), "more accounts than records");
    }
    // What the import made is an account list like any other.
    TQLFINIFile out("");
    for (int i = 0; i < users.Count(); ++i) users.GetAcctByIndex(i)->Save(out);
    qffuzz::WriteFile(usersFile, out.SaveToText());
    TQLFUserAcctList again(false, usersFile);
    std::vector<std::string> errors;
    if (!again.Load(&errors))
        for (const std::string& e : errors) std::fprintf(stderr, "import_csv: %s\n", e.c_str());
    Check(errors.empty(), "the saved list does not load");
    Check(errors.empty(), "the saved list loads with errors");
    Check(Names(again) == Names(users), "the saved list loads other accounts");

    // Each line as the importer splits it.
    size_t start = 0;
    for (int lines = 0; start <= csv.size() && lines < 64; ++lines) {
        const size_t end = std::min(csv.find('\n', start), csv.size());
        const std::vector<std::string> fields = QLFSplitCSVLine(csv.substr(start, end - start));
        Check(QLFSplitCSVLine(QLFJoinCSVLine(fields)) == fields, "a joined line splits differently");
        start = end + 1;
    }
    return 0;
}
