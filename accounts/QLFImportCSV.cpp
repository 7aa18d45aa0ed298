/*
 * Parses comma-separated text and feeds it, record by record, into typed field lists. A data
 * definition names the fields and gives each a typed default. ValidateHeader maps the header's
 * columns onto copies of those definitions, and Import splits each later line, types every cell
 * against its column (an empty cell takes the default) and hands the typed record to the derived
 * ProcessRecordFunc. The file is read once per name, and its lines are shared by ValidateHeader,
 * PrepCounts and Import; Import needs the header list that ValidateHeader builds. The user
 * importer checks a record's lists before touching an account, then creates or updates the account
 * and queues typed passwords, which HashPasswords hashes across all cores afterwards.
 */
#include "accounts/QLFImportCSV.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "accounts/QLFTypesAccessRights.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesAuth.h"
#include "config/QLFTypesINIStorage.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace text = platform::text;

const char* QLFImportCSVTypeText(TQLFImportCSVTypes t) {
    static const char* const kTexts[] = {"INTEGER", "STRING", "FLOAT", "BOOLEAN", "UNKNOWN"};
    // Any value past qlfuitUNKNOWN yields "UNKNOWN" instead of reading past the table.
    return kTexts[t <= qlfuitUNKNOWN ? t : qlfuitUNKNOWN];
}

// --- one field ----------------------------------------------------------------------

TQLFImportCSVRecord::TQLFImportCSVRecord(std::string sFieldName, TQLFImportValue vDefault, bool bMandatory)
    : FFieldName(std::move(sFieldName)), FFieldDefault(vDefault), FFieldValue(vDefault), FMandatory(bMandatory) {
    // The table is indexed by the variant's alternative, so its order must follow TQLFImportValue:
    // monostate, int32_t, std::string, double, bool. A monostate default makes a field that
    // accepts no value at all.
    static const TQLFImportCSVTypes kByIndex[] = {qlfuitUNKNOWN, qlfiutINT, qlfiutSTRING, qlfiutFLOAT, qlfiutBOOL};
    FFieldType = kByIndex[FFieldDefault.index()];
}

bool TQLFImportCSVRecord::IsValueTypeOK(const std::string& s, TQLFImportValue* v) const {
    // An empty cell fails for integers, floats and booleans alike, while a string field accepts
    // any text, the empty one included.
    switch (FFieldType) {
        case qlfiutINT: {
            int32_t i;
            if (s.empty() || !QLFIni::StrToInt(s, &i)) return false;
            *v = i;
            return true;
        }
        case qlfiutSTRING: *v = s; return true;
        case qlfiutFLOAT: {
            double d;
            if (s.empty() || !QLFIni::StrToFloat(s, &d)) return false;
            *v = d;
            return true;
        }
        case qlfiutBOOL: {
            // Case is ignored, so "true", "True" and "1" give true, and "0" or "FALSE" give false.
            const std::string u = text::ToUpper(s);
            if (u != "0" && u != "1" && u != "TRUE" && u != "FALSE") return false;
            *v = u == "1" || u == "TRUE";
            return true;
        }
        default: return false;
    }
}

std::string TQLFImportCSVRecord::DefaultAsText() const {
    switch (FFieldType) {
        // This is the text that ValidateRecord types in place of an empty cell, so each case must
        // produce something IsValueTypeOK accepts for the same type.
        case qlfiutINT: return std::to_string(std::get<int32_t>(FFieldDefault));
        case qlfiutSTRING: return std::get<std::string>(FFieldDefault);
        case qlfiutFLOAT: return QLFIni::FloatToStr(std::get<double>(FFieldDefault));
        case qlfiutBOOL: return std::get<bool>(FFieldDefault) ? "1" : "0";
        default: return "";
    }
}

// --- field lists --------------------------------------------------------------------

void TQLFImportCSVRecordList::Clear() {
    FEntries.clear();
    FIndex.clear();
}

bool TQLFImportCSVRecordList::GetEntryByIndex(int i, TQLFImportCSVRecord*& entry) const {
    // Also rejects -1, so a failed GetIDXFromFieldName can be passed straight in, as
    // ValidateHeader and ProcessRecordFunc do.
    if (i < 0 || i >= Count()) return false;
    entry = FEntries[size_t(i)].get();
    return true;
}

int TQLFImportCSVRecordList::GetIDXFromFieldName(const std::string& sFieldName) const {
    auto it = FIndex.find(text::ToUpper(sFieldName));
    return it == FIndex.end() ? -1 : it->second;
}

TQLFImportCSVRecord& TQLFImportCSVRecordList::AddDDFEntry(const std::string& sFieldName, TQLFImportValue vDefault,
                                                          bool bMandatory) {
    return Add(TQLFImportCSVRecord(sFieldName, std::move(vDefault), bMandatory));
}

TQLFImportCSVRecord& TQLFImportCSVRecordList::Add(const TQLFImportCSVRecord& copy) {
    // Count() before push_back is the new entry's index. emplace keeps an existing key, so with
    // two entries of one name the lookup keeps finding the first, while both stay in FEntries.
    FIndex.emplace(text::ToUpper(copy.FieldName()), Count());  // the first of a name is the one found
    // Entries are held by pointer, so pointers from GetEntryByIndex stay valid as the vector
    // grows.
    FEntries.push_back(std::make_unique<TQLFImportCSVRecord>(copy));
    return *FEntries.back();
}

// --- splitting ----------------------------------------------------------------------

std::vector<std::string> QLFSplitCSVLine(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    auto skipBlanks = [&] {
        while (i < n && text::IsSpace(line[i])) ++i;
    };
    skipBlanks();
    // A blank or empty line gives no fields at all, not one empty field.
    if (i == n) return out;
    for (;;) {
        std::string field;
        // Inside quotes, commas and blanks are kept. A quote followed by another quote adds one
        // quote, a single quote ends the field, and without a closing quote the field runs to the
        // end of the line. Example: `a, "x""y" ,` splits into a, x"y and an empty last field.
        if (i < n && line[i] == '"') {
            for (++i; i < n; ++i) {
                if (line[i] == '"') {
                    if (i + 1 < n && line[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    field += line[i];
                }
            }
        } else {
            while (i < n && line[i] != ',' && !text::IsSpace(line[i])) field += line[i++];
        }
        out.push_back(std::move(field));
        skipBlanks();
        if (i >= n) break;
        // Text right after a closing quote that is neither a comma nor a blank starts a new field,
        // so `"a"b` gives two fields. `a,,b` gives three fields with an empty middle one.
        if (line[i] == ',') {
            ++i;
            skipBlanks();
            if (i >= n) {  // a trailing comma ends in an empty field
                out.emplace_back();
                break;
            }
        }
        // otherwise a blank ended an unquoted field: the next one starts here
    }
    return out;
}

std::string QLFJoinCSVLine(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Every field is quoted and its inner quotes are doubled, so QLFSplitCSVLine reads the
        // line back into the same fields, empty ones included. No fields give an empty line.
        out += i ? ",\"" : "\"";
        for (char c : fields[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += '"';
    }
    return out;
}

namespace {

bool IsSalted(const std::string& stored) { return QLFPasswordFormOf(stored, false) == TQLFPasswordForm::Salted; }

// Runs work(i) for i in [0, n) on every core.
template <class F>
void OnAllCores(size_t n, F work) {
    // One atomic counter hands out the indices, so each i runs exactly once, on whichever thread
    // takes it. work must tolerate running at the same time for different i.
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i; (i = next++) < n;) work(i);
    };
    // hardware_concurrency may return 0, hence the floor of 1. There are never more threads than
    // items, and the calling thread is one of them; with n = 0 nothing runs and no thread starts.
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(loop);
    loop();
    for (std::thread& t : pool) t.join();
}

std::vector<std::string> SplitLines(std::string data) {
    // The UTF-8 byte order mark is dropped so it does not stick to the first header name.
    if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
    return text::Lines(data);
}

}  // namespace

std::string QLFHashCSVPasswords(const std::string& csv) {
    std::vector<std::string> lines = SplitLines(csv);
    if (lines.empty()) return csv;
    const std::vector<std::string> header = QLFSplitCSVLine(lines[0]);
    // col == header.size() means not found, and the loop keeps the last column named PASS in any
    // case.
    size_t col = header.size();
    for (size_t i = 0; i < header.size(); ++i)
        if (text::ToUpper(header[i]) == "PASS") col = i;
    if (col == header.size()) return csv;
    std::vector<std::vector<std::string>> rows(lines.size());
    std::vector<size_t> todo;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Blank lines stay as empty rows and come out as empty lines, so line positions are kept.
        if (text::Trim(lines[i]).empty()) continue;
        rows[i] = QLFSplitCSVLine(lines[i]);
        // Only rows with exactly the header's field count are hashed, and only when the value is
        // non-empty and IsSalted rejects it. Other rows are still written back quoted, with their
        // field count unchanged.
        if (rows[i].size() == header.size() && !rows[i][col].empty() && !IsSalted(rows[i][col])) todo.push_back(i);
    }
    // Each task writes only the password cell of its own row.
    OnAllCores(todo.size(), [&](size_t k) { rows[todo[k]][col] = QLFPasswordHashNew(rows[todo[k]][col]); });
    // Lines keep their places, so the server's record numbers are the file's.
    std::string out = lines[0] + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i)
        out += (rows[i].empty() ? std::string() : QLFJoinCSVLine(rows[i])) + "\r\n";
    return out;
}

// --- the importer -------------------------------------------------------------------

void TQLFImportCSV::CountsReset() { FCountInFile = FCountAll = FCountAdded = FCountModified = FCountError = 0; }

bool TQLFImportCSV::ReadLines(const std::string& sFile) {
    // A file already read under the same name is not read again, so ValidateHeader, PrepCounts and
    // Import share these lines.
    if (FFileRead == sFile) return true;
    std::string data;
    if (!platform::ReadWholeFile(sFile, &data)) return false;
    FLines = SplitLines(std::move(data));
    FFileRead = sFile;
    return true;
}

bool TQLFImportCSV::ValidateHeader(const std::string& sFile) {
    // A file that exists but cannot be read gets the same message.
    if (!platform::FileExists(sFile) || !ReadLines(sFile)) {
        AddError("ERROR: File Does Not Exist. sFile:[" + sFile + "]");
        return false;
    }
    if (FLines.empty() || FLines[0].empty()) {
        AddError("ERROR: No lines read from file.");
        return false;
    }
    const std::vector<std::string> header = QLFSplitCSVLine(FLines[0]);
    if (header.empty()) {
        AddError("ERROR: First Line does not contain any CSV values.");
        return false;
    }
    bool ok = true;
    FHeaderRecordFieldList.Clear();
    // Header columns map onto copies of their definitions, in the file's order. A column with an
    // unknown or repeated name is left out of FHeaderRecordFieldList, so the list no longer
    // matches the column count, and Import then refuses every record for its field count. All
    // problems are reported before returning, not just the first.
    for (const std::string& name : header) {
        TQLFImportCSVRecord* def = nullptr;
        if (!FDataDefinitionFieldList.GetEntryByIndex(FDataDefinitionFieldList.GetIDXFromFieldName(name), def)) {
            AddError("ERROR: Invalid Field-Name:[" + name + "]");
            ok = false;
            continue;
        }
        if (FHeaderRecordFieldList.GetIDXFromFieldName(name) >= 0) {
            AddError("ERROR: Field-Name appears twice in the header:[" + name + "]");
            ok = false;
            continue;
        }
        FHeaderRecordFieldList.Add(*def);
    }
    for (int i = 0; i < FDataDefinitionFieldList.Count(); ++i) {
        TQLFImportCSVRecord* def = nullptr;
        FDataDefinitionFieldList.GetEntryByIndex(i, def);
        if (def->Mandatory() && FHeaderRecordFieldList.GetIDXFromFieldName(def->FieldName()) < 0) {
            AddError("ERROR: Mandatory field not present:[" + def->FieldName() + "]");
            ok = false;
        }
    }
    return ok;
}

void TQLFImportCSV::PrepCounts(const std::string& sFile) {
    CountsReset();
    // Every line counts here, the header and blank lines included.
    if (ReadLines(sFile)) FCountInFile = int32_t(FLines.size());
}

bool TQLFImportCSV::ValidateRecord() {
    bool ok = true;
    // Cells pair up with the header list by position; Import has already made the two lengths
    // equal.
    for (int i = 0; i < FHeaderRecordFieldList.Count() && i < int(FPendingRecord_FieldsAsStrList.size()); ++i) {
        TQLFImportCSVRecord* field = nullptr;
        FHeaderRecordFieldList.GetEntryByIndex(i, field);
        std::string value = FPendingRecord_FieldsAsStrList[size_t(i)];
        // An empty cell takes the field's default, so an empty "Timeout" is typed as "600", while
        // an empty string field stays empty.
        if (value.empty()) value = field->DefaultAsText();
        TQLFImportValue typed;
        if (!field->IsValueTypeOK(value, &typed)) {
            AddError("Value:[" + value + "] does not match the field-type:[" + field->GetValueTypeAsStr() +
                     "] for the field-name:[" + field->FieldName() + "]");
            ok = false;
            continue;
        }
        // Only cells that typed correctly are added, so a failed record is incomplete, and
        // ProcessRecord does not pass it on.
        FPendingRecord_FieldsAsObj.AddDDFEntry(field->FieldName(), field->FieldDefault(), field->Mandatory())
            .SetValue(std::move(typed));
    }
    return ok;
}

void TQLFImportCSV::ProcessRecord(int iRecordNo) {
    if (!ValidateRecord()) {
        AddError("ERROR: TQLFImportCSV.ProcessRecord()");
        ++FCountError;  // counted, so the report's errors add up with what was refused
        return;
    }
    try {
        // Any return other than 0 or 1 counts as an error. An exception from the handler is caught
        // and counted the same way, so one record cannot stop the import.
        switch (ProcessRecordFunc(iRecordNo)) {
            case 0: ++FCountAdded; break;
            case 1: ++FCountModified; break;
            default: ++FCountError; break;
        }
    } catch (...) {
        AddError("ERROR: TQLFImportCSV.ProcessRecord()");
        ++FCountError;
    }
}

void TQLFImportCSV::Import(const std::string& sFile) {
    // Only the error list is cleared here. The info list and the counts carry over until
    // CountsReset or PrepCounts.
    FErrorList.clear();
    int lineNo = 0;
    if (ReadLines(sFile)) {
        const int fields = FHeaderRecordFieldList.Count();
        for (size_t i = 1; i < FLines.size(); ++i) {
            ++lineNo;
            if (text::Trim(FLines[i]).empty()) continue;
            FPendingRecord_FieldsAsObj.Clear();
            FPendingRecord_FieldsAsStrList = QLFSplitCSVLine(FLines[i]);
            // Records are numbered as the lines after the header, empty ones included.
            if (int(FPendingRecord_FieldsAsStrList.size()) == fields) {
                ProcessRecord(lineNo);
                // FCountAll counts every record with the right field count, failed ones included.
                // A line with the wrong count is an error but not a record.
                ++FCountAll;
            } else {
                AddError("ERROR: The number of fields in record #" + std::to_string(lineNo) +
                         " does not match the header-record-count:[" + std::to_string(fields) + "]");
                ++FCountError;
            }
        }
    }
    // The summary is written even when the file could not be read, and then shows zero counts.
    AddInfo("COMPLETE: File:[" + sFile + "] ");
    AddInfo("COMPLETE: Lines:[" + std::to_string(lineNo) + "]. Records:[" + std::to_string(FCountAll) + "] Added:[" +
            std::to_string(FCountAdded) + "] Modified:[" + std::to_string(FCountModified) + "] Errors:[" +
            std::to_string(FCountError) + "]");
}

// --- user accounts ------------------------------------------------------------------

bool TQLFImportCSVUsers::DDF_CreateList() {
    // Header names are matched against these without regard to case, so "enabled" finds "Enabled".
    // Only ACCOUNTNAME is mandatory. The defaults are what an empty cell takes; a column left out
    // of the header is not set by the import at all.
    DDF_ClearList();
    const std::string empty;
    // The lambdas fix each default's alternative (std::string, bool or int32_t), which fixes the
    // field's type. ProcessRecordFunc reads numbers back with std::get<int32_t>, so num must keep
    // that parameter type.
    auto str = [&](const char* n, bool mandatory = false) { DDF_AddEntry(n, empty, mandatory); };
    auto on = [&](const char* n, bool def) { DDF_AddEntry(n, def, false); };
    auto num = [&](const char* n, int32_t def) { DDF_AddEntry(n, def, false); };
    str("ACCOUNTNAME", true);
    str("ACCESSRIGHTS_PACKED");
    str("BANNEDFILES_PACKED");
    str("IPACLLIST_PACKED");
    on("Enabled", true);
    on("EnableLogin", true);
    str("Login");
    on("EnablePass", true);
    str("Pass");
    on("EnableGroup", false);
    str("GroupName");
    on("By-Pass_MaxUser", false);
    on("Hide hidden Files", false);
    on("TimeOutEnabled", true);
    num("Timeout", 600);
    on("EnableMaxUsers", false);
    num("MaxUsers", 0);
    on("EnableMaxConPerIP", false);
    num("MaxConPerIP", 1);
    on("ShowLoginMsg", false);
    str("LoginMsgFile");
    on("ShowChangeDirMsg", false);
    str("ChgDirMsgFile");
    on("RelativePath", false);
    str("Home-IP");
    on("AllowNoop", true);
    on("AllowChangePassword", false);
    on("EnableSITECHAT", false);
    on("EnableSITEWHO", false);
    on("AddLinks", false);
    on("AddLinkFromFile", false);
    str("LinksFile");
    on("ResolveLNK", true);
    on("AddHomeLink", false);
    on("TreatLinksAs", false);
    on("RatioEnabled", false);
    num("RatioMethod", 0);
    num("RatioDown", 1);
    num("RatioUp", 1);
    num("RatioCredit", 0);
    on("QuotaEnabled", false);
    num("QuotaCurrent", 0);
    num("QuotaMax", 0);
    on("MaxSpeedEnabled", false);
    num("MaxSpeedRcv", 15360);
    num("MaxSpeedSnd", 15360);
    num("DefaultGroupRatioCredit", -1);
    num("DefaultGroupQuotaCredit", -1);
    on("UseGroupHomeDir", false);
    for (const char* info : {"Info_Name", "Info_Address", "Info_City", "Info_PhoneHome", "Info_PhoneWork", "Info_Fax",
                             "Info_Email", "Info_Notes"})
        str(info);
    return true;
}

namespace {

// A list field: items split at ";" (blanks and control characters end an unquoted item too).
std::vector<std::string> Items(const std::string& packed) {
    std::vector<std::string> out;
    std::string item;
    bool quoted = false, have = false;
    for (char c : packed) {
        // A quote toggles quoting and is not kept. Between quotes, ";" and blanks belong to the
        // item, so "\"a b\";c" gives "a b" and "c". Empty items, "" included, are dropped.
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (!quoted && (c == ';' || text::IsSpace(c))) {
            if (have && !item.empty()) out.push_back(item);
            item.clear();
            have = false;
        } else {
            item += c;
            have = true;
        }
    }
    if (have && !item.empty()) out.push_back(item);
    return out;
}

}  // namespace

uint8_t TQLFImportCSVUsers::ProcessRecordFunc(int iRecordNo) {
    const std::string where = "Record #" + std::to_string(iRecordNo) + ": ";
    const TQLFImportCSVRecordList& rec = FPendingRecord_FieldsAsObj;
    TQLFImportCSVRecord* nameField = nullptr;
    rec.GetEntryByIndex(rec.GetIDXFromFieldName("ACCOUNTNAME"), nameField);
    // A missing ACCOUNTNAME entry leaves nameField null and gives an empty name, which is refused
    // just below.
    const std::string name = nameField ? text::Trim(std::get<std::string>(nameField->FieldValue())) : "";
    // The name becomes a section header of the users file.
    if (name.empty() || name.find_first_of("[]\r\n") != std::string::npos) {
        AddError("ERROR: " + where + "the account name [" + name + "] is empty or holds \"[\", \"]\" or a line break");
        return 2;
    }
    // The name is marked as seen before the other checks, so every later record with the same name
    // in any case is refused, even when this one fails. FSeen is kept across Import calls on the
    // same object.
    if (!FSeen.insert(text::ToUpper(name)).second) {
        AddError("ERROR: " + where + "the account [" + name + "] appears earlier in the file; this record is skipped");
        return 2;
    }
    // Every list field is checked before the account is touched, so a failed record changes nothing.
    TQLFDirAccessRightsList dirs;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    bool failed = false;
    for (int i = 0; i < rec.Count(); ++i) {
        TQLFImportCSVRecord* f = nullptr;
        rec.GetEntryByIndex(i, f);
        const std::string& field = f->FieldName();
        if (field == "ACCESSRIGHTS_PACKED") {
            if (!dirs.MakeAccessRightsFromPackedString(std::get<std::string>(f->FieldValue()))) {
                AddError("ERROR: " + where +
                         "Mismatched set of Access-Rights; must be in the format \"c:\\somedrive;RWDAMLSK;"
                         "c:\\anotherpath;RWD\"");
                failed = true;
            }
            // As the users file reads them back: an absolute folder each, on one line.
            for (const TQLFDirAccessRights& d : dirs.Entries) {
                const std::string dir = text::Trim(d.sDir);
                if (dir.empty() || dir[0] != '/' || dir.find_first_of("\r\n") != std::string::npos) {
                    AddError("ERROR: " + where + "the folder [" + d.sDir + "] is not an absolute path");
                    failed = true;
                }
            }
        } else if (field == "BANNEDFILES_PACKED" || field == "IPACLLIST_PACKED") {
            std::vector<std::string> items = Items(std::get<std::string>(f->FieldValue()));
            // An empty cell is an error here, so once these columns are in the header, each record
            // must fill them.
            if (items.empty()) {
                AddError("ERROR: " + where + "No information was found in the field:[" + field + "]");
                failed = true;
            }
            lists.emplace_back(field, std::move(items));
        }
    }
    // No account has been changed yet when this returns.
    if (failed) return 2;

    TQLFUserAcct* acct = nullptr;
    const bool existed = FQLFUserAcctList.GetAcctByAcctName(name, acct);
    std::unique_ptr<TQLFUserAcct> fresh;
    if (!existed) {
        // The new account stays owned by fresh until AddAcctToList takes it.
        fresh = std::make_unique<TQLFUserAcct>(&FQLFUserAcctList);
        fresh->AccountName = name;
        acct = fresh.get();
    }
    for (int i = 0; i < rec.Count(); ++i) {
        TQLFImportCSVRecord* f = nullptr;
        rec.GetEntryByIndex(i, f);
        const std::string& field = f->FieldName();
        const TQLFImportValue& v = f->FieldValue();
        // These three are applied elsewhere: the name when a new account is made, and the two
        // lists after this loop.
        if (field == "ACCOUNTNAME" || field == "BANNEDFILES_PACKED" || field == "IPACLLIST_PACKED") continue;
        if (field == "ACCESSRIGHTS_PACKED") {
            acct->Directories = dirs;
        } else if (field == "Pass") {
            // The stored password is cleared now and the typed text queued. It is set only when
            // HashPasswords runs, and stays empty when the cell was empty.
            acct->LoginPasswdValue.clear();
            if (!std::get<std::string>(v).empty()) FPasswords.emplace_back(acct, std::get<std::string>(v));
        } else if (field == "QuotaCurrent" || field == "QuotaMax" || field == "DefaultGroupQuotaCredit") {
            // These three are passed as int64_t and DefaultGroupRatioCredit as double, although
            // the file types them as int32_t. Every other field goes by its value's alternative.
            acct->SetValueByFieldName(field, int64_t(std::get<int32_t>(v)));
        } else if (field == "DefaultGroupRatioCredit") {
            acct->SetValueByFieldName(field, double(std::get<int32_t>(v)));
        } else if (std::holds_alternative<std::string>(v)) {
            acct->SetValueByFieldName(field, std::get<std::string>(v));
        } else if (std::holds_alternative<bool>(v)) {
            acct->SetValueByFieldName(field, std::get<bool>(v));
        } else if (std::holds_alternative<int32_t>(v)) {
            acct->SetValueByFieldName(field, std::get<int32_t>(v));
        }
    }
    // An empty Login column is the default, not "no name": the account logs in by its own name.
    if (acct->LoginNameValue.empty()) acct->LoginNameValue = name;
    for (auto& [field, items] : lists) {
        // Each list replaces the account's list entirely.
        TQLFStringList& target = field == "BANNEDFILES_PACKED" ? acct->BannedFileList : acct->slIPAccessDenyList;
        target.Clear();
        for (std::string& item : items) target.Add(item);
    }
    if (existed) {
        // An existing account is refiled in the list rather than added, and counts as modified.
        FQLFUserAcctList.RefileAcct(*acct);
        return 1;
    }
    if (!FQLFUserAcctList.AddAcctToList(std::move(fresh))) {
        // The queued password points at the account that AddAcctToList refused. It can only be the
        // last entry, because Pass occurs at most once per record, as the header refuses repeated
        // names.
        if (!FPasswords.empty() && FPasswords.back().first == acct) FPasswords.pop_back();
        AddError("ERROR: " + where + "the account [" + name + "] could not be added");
        return 2;
    }
    return 0;
}

void TQLFImportCSVUsers::HashPasswords() {
    // Entries are hashed in parallel, each writing its own account's field. A value IsSalted
    // accepts, such as one QLFHashCSVPasswords produced, is stored as it is. The queue is emptied
    // afterwards, so a second call does nothing.
    OnAllCores(FPasswords.size(), [&](size_t i) {
        const std::string& typed = FPasswords[i].second;
        FPasswords[i].first->LoginPasswdValue = IsSalted(typed) ? typed : QLFPasswordHashNew(typed);
    });
    FPasswords.clear();
}
