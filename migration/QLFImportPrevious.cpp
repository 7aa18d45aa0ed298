/*
 * Lists the places where earlier installations kept their settings, users, groups and interface
 * files, describes one for confirmation, and copies it into the storage directory. Each place is a
 * TQLFImportSource of four paths built by QLFImportSources or QLFImportSourcesIn.
 * QLFImportSourceExists tells whether any of those files is on disk, and QLFDescribeImportSource
 * counts the accounts in the users and groups files. QLFCopyImportSource writes each file found
 * under the current file name of its kind. Classic sources carry no interface file, so their sUI
 * is empty and is skipped throughout.
 */
#include "migration/QLFImportPrevious.h"

#include <cstring>

#include "config/QLFTypesFiles.h"
#include "config/QLFTypesINIStorage.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// Sections of an INI file: its accounts; a missing file has none.
int Sections(const std::string& path) {
    std::string data;
    // A missing or unreadable file counts as zero accounts, which turns the description's note
    // into its warning.
    if (!platform::FileExists(path) || !platform::ReadWholeFile(path, &data)) return 0;
    int n = 0;
    for (const std::string& line : platform::text::Lines(data)) {
        const std::string t = platform::text::Trim(line);
        // A trimmed line opening with '[' and holding a ']' counts as a section: "[alice]" counts,
        // while "[" or a key line does not.
        n += t.size() > 1 && t.front() == '[' && t.find(']') != std::string::npos;
    }
    return n;
}

TQLFImportSource At(const TQLFFiles& f, const char* label, TQLFFileLocation where, bool classic) {
    // Classic versions used other file names and had no interface file, hence the empty fifth
    // path.
    if (classic)
        return {label, f.GetFilePath(QLFFileClassicSettingsMain, where), f.GetFilePath(QLFFileClassicSettingsUsers, where),
                f.GetFilePath(QLFFileClassicSettingsGroups, where), ""};
    return {label, f.GetFilePath(QLFFileSettingsMain, where), f.GetFilePath(QLFFileSettingsUsers, where),
            f.GetFilePath(QLFFileSettingsGroups, where), f.GetFilePath(QLFFileSettingsUI, where)};
}

// An empty folder stays empty, so its paths become bare file names relative to the working folder.
std::string Dir(std::string d) { return d.empty() || d.back() == '/' ? d : d + "/"; }

}  // namespace

std::vector<TQLFImportSource> QLFImportSources(const TQLFFiles& f) {
    std::vector<TQLFImportSource> out;
    const std::string def = Dir(f.PlannedDefaultStorageDir());
    // Both sides get a trailing slash, so "/a" and "/a/" count as one folder. When they match, the
    // default folder is the current one, and offering it would import files onto themselves.
    if (Dir(f.PlannedStorageDir()) != def) {
        using F = TQLFFiles;
        out.push_back({"2014 (Default Path)", def + F::FileName(QLFFileSettingsMain), def + F::FileName(QLFFileSettingsUsers),
                       def + F::FileName(QLFFileSettingsGroups), def + F::FileName(QLFFileSettingsUI)});
    }
    out.push_back(At(f, "2013", QLFFileLocationV2013LocalAPPData, false));
    out.push_back(At(f, "2012", QLFFileLocationV2012LocalAPPData, false));
    out.push_back(At(f, "2011", QLFFileLocationV2011LocalAPPData, false));
    out.push_back(At(f, "2010", QLFFileLocationV2010LocalAPPData, false));
    // Two 2010 places share a label and differ only in location.
    out.push_back(At(f, "2010", QLFFileLocationV2010ProgramFiles, false));
    out.push_back(At(f, "2.3 aka CLASSIC", QLFFileLocationV23, true));
    out.push_back(At(f, "2.3.1.26 aka CLASSIC", QLFFileLocationV23126, true));
    out.push_back(At(f, "2.2x aka CLASSIC", QLFFileLocationV221, true));
    return out;
}

std::vector<TQLFImportSource> QLFImportSourcesIn(const std::string& dirArg) {
    using F = TQLFFiles;
    const std::string d = Dir(dirArg);
    const char* label = "User-Defined Location";
    // Both name sets in one folder: the current names first, then the classic ones, which have no
    // interface file.
    return {{label, d + F::FileName(QLFFileSettingsMain), d + F::FileName(QLFFileSettingsUsers),
             d + F::FileName(QLFFileSettingsGroups), d + F::FileName(QLFFileSettingsUI)},
            {label, d + F::FileName(QLFFileClassicSettingsMain), d + F::FileName(QLFFileClassicSettingsUsers),
             d + F::FileName(QLFFileClassicSettingsGroups), ""}};
}

bool QLFImportSourceExists(const TQLFImportSource& s) {
    // True as soon as any one of the four files exists; an empty path is never checked.
    for (const std::string* p : {&s.sMain, &s.sUsers, &s.sGroups, &s.sUI})
        if (!p->empty() && platform::FileExists(*p)) return true;
    return false;
}

std::vector<std::string> QLFDescribeImportSource(const TQLFImportSource& s) {
    const int users = Sections(s.sUsers), groups = Sections(s.sGroups);
    std::vector<std::string> out = {"//Version", std::string(TQLFFiles::kProductName) + " Version: " + s.sLabel,
                                    "//Path", platform::ExtractFileDir(s.sMain), "//Accounts",
                                    "Users\t" + platform::ExtractFileName(s.sUsers) + "\t# Accounts:" + std::to_string(users),
                                    "Groups\t" + platform::ExtractFileName(s.sGroups) + "\t# Accounts:" + std::to_string(groups),
                                    "//Files", "Settings\t" + platform::ExtractFileName(s.sMain)};
    if (!s.sUI.empty()) out.push_back("User-Interface\t" + platform::ExtractFileName(s.sUI));
    // The note or the warning depends only on the total: 2 users and 0 groups give the note, 0 and
    // 0 the warning.
    out.push_back(users + groups > 0
                      ? "NOTE: This will copy the files into the new version. The original files will not be changed or "
                        "modified. In fact, you can even run the two versions side-by-side on the same computer."
                      : "WARNING: There are 0 (ZERO) User/Group Accounts found in these files. Please re-check the "
                        "location you specified for these files and search your computer for other copies.");
    return out;
}

bool QLFCopyImportSource(const TQLFImportSource& s, const std::string& storageDir, std::string* error) {
    using F = TQLFFiles;
    const std::string d = Dir(storageDir);
    // Each file lands under the current name of its kind, so classic file names are replaced by
    // current ones in the copy.
    const std::pair<const std::string*, TQLFFileType> copies[] = {{&s.sMain, QLFFileSettingsMain},
                                                                  {&s.sUsers, QLFFileSettingsUsers},
                                                                  {&s.sGroups, QLFFileSettingsGroups},
                                                                  {&s.sUI, QLFFileSettingsUI}};
    bool ok = true;
    for (const auto& [from, kind] : copies) {
        std::string data;
        // A file the source lacks is skipped without error, leaving the storage directory's own
        // file of that kind in place.
        if (from->empty() || !platform::FileExists(*from)) continue;
        int err = 0;
        // err is set by whichever call failed. The failure is recorded and the loop goes on, so
        // one bad file does not stop the rest.
        if (!platform::ReadWholeFile(*from, &data, &err) || !platform::WriteFileAtomic(d + F::FileName(kind), data, 0600, &err)) {
            *error += (error->empty() ? "" : "; ") + *from + ": " + std::strerror(err);
            ok = false;
        }
    }
    return ok;
}
