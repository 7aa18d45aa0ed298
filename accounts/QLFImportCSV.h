// Bulk import from a comma-separated file: a data definition (field names,
// types, defaults, which are mandatory), the header and record checks, and a
// record handler per derived importer; information and error lines and the
// counts of what happened. TQLFImportCSVUsers imports user accounts.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>


class TQLFUserAcctList;
class TQLFUserAcct;

enum TQLFImportCSVTypes : uint8_t { qlfiutINT, qlfiutSTRING, qlfiutFLOAT, qlfiutBOOL, qlfuitUNKNOWN };
const char* QLFImportCSVTypeText(TQLFImportCSVTypes t);

// A value of a field: its alternative fixes the field's type.
using TQLFImportValue = std::variant<std::monostate, int32_t, std::string, double, bool>;

// One field of a definition or of a record.
class TQLFImportCSVRecord {
public:
    TQLFImportCSVRecord(std::string sFieldName, TQLFImportValue vDefault, bool bMandatory);

    const std::string& FieldName() const { return FFieldName; }
    TQLFImportCSVTypes FieldType() const { return FFieldType; }
    const TQLFImportValue& FieldValue() const { return FFieldValue; }
    const TQLFImportValue& FieldDefault() const { return FFieldDefault; }
    bool Mandatory() const { return FMandatory; }
    void SetValue(TQLFImportValue v) { FFieldValue = std::move(v); }

    bool IsValueTypeOK(const std::string& sFieldValue, TQLFImportValue* vFieldValueAsType) const;
    const char* GetValueTypeAsStr() const { return QLFImportCSVTypeText(FFieldType); }
    // The default as the file would write it ("600", "1", "").
    std::string DefaultAsText() const;

private:
    std::string FFieldName;
    TQLFImportValue FFieldDefault;
    TQLFImportCSVTypes FFieldType;
    TQLFImportValue FFieldValue;
    bool FMandatory;
};

class TQLFImportCSVRecordList {
public:
    void Clear();
    int Count() const { return int(FEntries.size()); }
    bool GetEntryByIndex(int iIDX, TQLFImportCSVRecord*& entry) const;
    int GetIDXFromFieldName(const std::string& sFieldName) const;  // without regard to case; -1 when absent
    TQLFImportCSVRecord& AddDDFEntry(const std::string& sFieldName, TQLFImportValue vDefault, bool bMandatory);
    TQLFImportCSVRecord& Add(const TQLFImportCSVRecord& copy);

private:
    std::vector<std::unique_ptr<TQLFImportCSVRecord>> FEntries;
    std::unordered_map<std::string, int> FIndex;  // upper-case name
};

// One line of a file split as comma-separated text: double quotes group (a
// doubled one stands for one), and an unquoted field also ends at a blank.
std::vector<std::string> QLFSplitCSVLine(const std::string& line);
// The fields as one line again, each quoted.
std::string QLFJoinCSVLine(const std::vector<std::string>& fields);
// The file with every value of its "Pass" column replaced by its salted hash
// (values already in that form stay), hashed across the processor's cores;
// the rest stays as split and quoted again. Lets the slow part of an import run
// before the file reaches the server. Unchanged when there is no such column.
std::string QLFHashCSVPasswords(const std::string& csv);

class TQLFImportCSV {
public:
    TQLFImportCSV() = default;
    virtual ~TQLFImportCSV() = default;

    void CountsReset();
    void DDF_ClearList() { FDataDefinitionFieldList.Clear(); }
    virtual bool DDF_CreateList() { return true; }
    void DDF_AddEntry(const std::string& sFieldName, TQLFImportValue vDefault, bool bMandatory) {
        FDataDefinitionFieldList.AddDDFEntry(sFieldName, std::move(vDefault), bMandatory);
    }

    // Reads the file (a UTF-8 byte order mark dropped, CR LF or LF) and checks its header.
    bool ValidateHeader(const std::string& sFile);
    void PrepCounts(const std::string& sFile);
    void Import(const std::string& sFile);

    const TQLFImportCSVRecordList& DataDefinitionFieldList() const { return FDataDefinitionFieldList; }
    const TQLFImportCSVRecordList& PendingRecord_FieldsAsObj() const { return FPendingRecord_FieldsAsObj; }
    const std::vector<std::string>& InfoList() const { return FInfoList; }
    const std::vector<std::string>& ErrorList() const { return FErrorList; }
    int32_t CountInFile() const { return FCountInFile; }
    int32_t CountAll() const { return FCountAll; }
    int32_t CountAdded() const { return FCountAdded; }
    int32_t CountModified() const { return FCountModified; }
    int32_t CountError() const { return FCountError; }

protected:
    // 0 added, 1 modified, 2 error; the record's number for error lines.
    virtual uint8_t ProcessRecordFunc(int iRecordNo) = 0;
    void AddInfo(const std::string& s) { FInfoList.push_back(s); }
    void AddError(const std::string& s) { FErrorList.push_back(s); }

    TQLFImportCSVRecordList FDataDefinitionFieldList;
    TQLFImportCSVRecordList FHeaderRecordFieldList;
    TQLFImportCSVRecordList FPendingRecord_FieldsAsObj;
    std::vector<std::string> FPendingRecord_FieldsAsStrList;

private:
    bool ReadLines(const std::string& sFile);
    bool ValidateRecord();
    void ProcessRecord(int iRecordNo);

    std::string FFileRead;
    std::vector<std::string> FLines;
    std::vector<std::string> FInfoList, FErrorList;
    int32_t FCountInFile = 0, FCountAll = 0, FCountAdded = 0, FCountModified = 0, FCountError = 0;
};

// Imports into a user list; the caller saves the list once, after the whole file.
class TQLFImportCSVUsers : public TQLFImportCSV {
public:
    explicit TQLFImportCSVUsers(TQLFUserAcctList& list) : FQLFUserAcctList(list) {}
    bool DDF_CreateList() override;
    bool Abort() const { return FAbort; }
    void SetAbort(bool v) { FAbort = v; }
    // The passwords of the imported records, as the salted slow hash every stored password
    // is; slow by design, so spread over the processor's cores. Call after Import.
    void HashPasswords();

protected:
    uint8_t ProcessRecordFunc(int iRecordNo) override;

private:
    TQLFUserAcctList& FQLFUserAcctList;
    bool FAbort = false;
    std::set<std::string> FSeen;  // upper-case names of this file's records
    std::vector<std::pair<TQLFUserAcct*, std::string>> FPasswords;  // typed, waiting for HashPasswords
};
