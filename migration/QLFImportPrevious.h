// An earlier installation's settings, users, groups and interface files,
// found in the places earlier versions kept them and copied into the current
// storage directory.
#pragma once

#include <string>
#include <vector>

class TQLFFiles;

struct TQLFImportSource {
    std::string sLabel;  // "2013", "2.3 aka CLASSIC", "User-Defined Location"
    std::string sMain, sUsers, sGroups, sUI;  // sUI empty: the source has none
};

// The places in the order they are tried; the default storage directory
// first, and only while another one is in use.
std::vector<TQLFImportSource> QLFImportSources(const TQLFFiles& files);
// A folder the administrator names: the current file names, then the classic ones.
std::vector<TQLFImportSource> QLFImportSourcesIn(const std::string& dir);
bool QLFImportSourceExists(const TQLFImportSource& src);
// What the confirmation shows: version, path, the account counts, the files, and a note or warning.
std::vector<std::string> QLFDescribeImportSource(const TQLFImportSource& src);
// Copies the source's files over those of the storage directory (each written whole, then renamed).
bool QLFCopyImportSource(const TQLFImportSource& src, const std::string& storageDir, std::string* error);
