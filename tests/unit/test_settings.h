// Settings over a file in a temporary storage directory, for the tests of
// everything that keeps its state in the main settings file.
#pragma once

#include <memory>
#include <string>

#include "config/QLFTypesFiles.h"
#include "config/QLFTypesSettings.h"
#include "test_files.h"

namespace testfiles {

struct SettingsFixture {
    TempDir dir;
    TQLFFiles files{{"--storagepath=" + dir.path}, false};
    std::unique_ptr<TQLFSettings> s = Make();
    std::unique_ptr<TQLFSettings> Make() {
        return std::make_unique<TQLFSettings>(nullptr, files.GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA),
                                              &files);
    }
    std::string FileText() { return Read(s->FileName()); }
};

}  // namespace testfiles
