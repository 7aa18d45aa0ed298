// The INI reader under arbitrary file bytes (UTF-8 with or without a byte order mark,
// UTF-16 either way round, lines of any kind), as the settings, users and groups files.
// Besides not failing: a file saved and read again saves the same, and the file written
// in pieces is the text saved whole.
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFTypesINIStorage.h"
#include "config/QLFTypesSettings.h"
#include "fuzz_support.h"

using qffuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string dir = qffuzz::ScratchDir();
    const std::string file = dir + "in.ini", copy = dir + "out.ini";
    qffuzz::WriteFile(file, raw);

    {
        TQLFINIFile ini(file);
        const std::string saved = ini.SaveToText();
        TQLFINIFile again("");
        again.LoadFromText(saved);
        Check(again.SaveToText() == saved, "a saved file read again saves differently");
        Check(!ini.SavesAsLoaded() || saved == raw, "a file said to save as loaded saves differently");
        int err = 0;
        Check(ini.SaveToFile(copy, 0600, &err), "the file could not be written");
        Check(qffuzz::ReadFile(copy) == saved, "the file written differs from the text saved");
        // Every value the sections hold can be read and set again, and sections renamed and dropped.
        for (const std::string& section : ini.Sections()) {
            for (const std::string& key : ini.SectionKeys(section)) {
                std::string value;
                Check(ini.ReadValue(section, key, &value), "a key listed cannot be read");
                ini.WriteValue(section, key, value + "x");
            }
            ini.RenameSection(section, section + "~");
        }
        const std::vector<std::string> renamed = ini.Sections();
        if (!renamed.empty()) ini.EraseSection(renamed.front());
        again.LoadFromText(ini.SaveToText());
    }
    {
        TQLFSettings settings(nullptr, file, nullptr);
        for (const TQLFSettingKey& k : TQLFSettings::Keys()) {
            TQLFStringList list;
            switch (k.kind) {
                case TQLFSettingKey::Bool: settings.INIReadBool(k.section, k.key, false); break;
                case TQLFSettingKey::Int: settings.INIReadInteger(k.section, k.key, 0); break;
                case TQLFSettingKey::Float: settings.INIReadFloat(k.section, k.key, 0); break;
                case TQLFSettingKey::List: settings.INIReadStrings(k.section, k.key, list); break;
                default: settings.INIReadString(k.section, k.key, ""); break;
            }
        }
    }
    {
        // The lists write the file back with the IDs they gave: a copy, read each time anew.
        qffuzz::WriteFile(copy, raw);
        std::vector<std::string> errors;
        TQLFGroupAcctList groups(copy);
        groups.Load(&errors);
        TQLFINIFile out("");
        for (int i = 0; i < groups.Count(); ++i) groups.GetAcctByIndex(i)->Save(out);
        qffuzz::WriteFile(copy, raw);
        TQLFUserAcctList users(false, copy);
        users.Load(&errors);
        for (int i = 0; i < users.Count(); ++i) users.GetAcctByIndex(i)->Save(out);
        out.SaveToText();
    }
    return 0;
}
