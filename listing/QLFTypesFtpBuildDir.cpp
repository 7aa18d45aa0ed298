/*
 * Builds the text of LIST, NLST and MLSD for one folder, and MLST's single line. QLFBuildListing
 * splits the path into folder and mask and checks the list right. It then takes a snapshot from
 * the shared cache or builds one with BuildSnapshot. The snapshot holds every line in one string,
 * folders before files, with offsets per line. Extra entries are gathered next: the folder's own
 * symbolic links (AddFolderLinks) and the session's virtual folders
 * (OnFtpServer_BuildDirectory_VFS_ShortCuts). Render merges them into the sorted lines and drops
 * hidden or invisible folders. A cached snapshot keeps hidden entries, so each session filters its
 * own copy.
 */
#include "listing/QLFTypesFtpBuildDir.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "accounts/QLFFileMasks.h"
#include "listing/QLFTypesFtpMachineFacts.h"
#include "platform/dir_list.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// Indexed by tm_mon, which localtime_r keeps in 0..11.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// An entry modified within this many days before now shows "hh:nn" instead of its year.
constexpr int64_t kRecentDays = 180;

// An empty path stays empty, so callers can still test for "no folder" after adding the slash.
std::string Slash(const std::string& p) { return p.empty() ? p : platform::IncludeTrailingSlash(p); }

// Locale order first; byte order among names the locale ranks equal, so the
// result never depends on the sort's stability.
int Coll(const char* a, const char* b) {
    int c = std::strcoll(a, b);
    return c != 0 ? c : std::strcmp(a, b);
}

// A CR or LF in a name would forge lines of the listing.
bool Listable(std::string_view name) { return name.find_first_of("\r\n") == std::string_view::npos; }

// Only these three endings set the x bits of a file's long line.
bool IsExecutableName(const std::string& name) {
    return text::EndsWithText(name, ".exe") || text::EndsWithText(name, ".com") || text::EndsWithText(name, ".bat");
}

// Left-pads to width and never truncates. For example, v=7, width 2, pad '0' gives "07", and a
// size of 12345 at width 11 gives six blanks then "12345". A 24-byte buffer holds any int64_t in
// decimal, sign included.
void AppendPadded(std::string& out, int64_t v, int width, char pad) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int n = int(r.ptr - buf); n < width; ++n) out += pad;
    out.append(buf, r.ptr);
}

// The reference "now" of one listing, split once.
struct TNow {
    int64_t t = 0;
    int year = 0;
    // If localtime_r fails, year stays 0, so the same-year test never matches and only the day
    // count decides between time and year.
    explicit TNow(int64_t now) : t(now) {
        time_t tt = time_t(now);
        struct tm tm{};
        if (localtime_r(&tt, &tm)) year = tm.tm_year + 1900;
    }
};

// Writes the mode, the fixed link count and owner, the size, then " Mon DD " followed by the time
// or year, ending in a blank so the name can follow directly.
void AppendLongText(std::string& out, bool isDir, bool exec, int64_t size, int64_t mtime, const TNow& now) {
    out += isDir ? "drwxr-xr-x" : exec ? "-rwxr-xr-x" : "-rw-r--r--";
    out += "   1 ftp      ftp   ";
    AppendPadded(out, size, 11, ' ');
    time_t tt = time_t(mtime);
    struct tm tm{};
    if (!localtime_r(&tt, &tm)) {
        out += " Jan 01  1980 ";
        return;
    }
    out += ' ';
    out += kMonths[tm.tm_mon];
    out += ' ';
    AppendPadded(out, tm.tm_mday, 2, '0');
    out += ' ';
    // A future mtime always shows the year. A past one shows the time if it falls in now's
    // calendar year or is under 180 whole days old. For example, a file 10 days old shows "hh:nn",
    // while one 200 days old shows "hh:nn" only when it is still in the same year.
    const bool recent = mtime <= now.t && (tm.tm_year + 1900 == now.year || (now.t - mtime) / 86400 < kRecentDays);
    if (recent) {
        AppendPadded(out, tm.tm_hour, 2, '0');
        out += ':';
        AppendPadded(out, tm.tm_min, 2, '0');
    } else {
        // The year is padded to 5, the width of "hh:nn", so the name column lines up either way.
        AppendPadded(out, tm.tm_year + 1900, 5, ' ');
    }
    out += ' ';
}

// An entry that depends on the session: a symbolic link or a virtual folder.
struct TExtra {
    // The name as sent: lower-cased when asked for, and with " -> target" appended for a link
    // drawn as one.
    std::string sName;
    std::string sDiskName;  // the name in the file system, for the rights of a folder
    // Everything before the name: long text, link text, MLSD facts, or empty for NLST.
    std::string sText;
    // Chooses the group: folders are merged among folder lines, everything else among files.
    bool bIsDir = false;
};

// Facts of one MLSD entry; perm only when someone decides it and the session chose it.
void AppendMachineText(std::string& out, const char* type, const platform::DirEntry& st, const std::string& path,
                       bool isDir, const TQLFListOptions& o) {
    // A perm fact is asked for only when FPerm is set and the session chose that fact; a null perm
    // pointer leaves it out.
    if (o.FPerm && QFTP_HasFact(o.iFacts, QFTP_factPerm)) {
        const std::string perm = o.FPerm(path, isDir);
        QLFAppendMachineFacts(out, type, st, &perm, o.iFacts);
    } else {
        QLFAppendMachineFacts(out, type, st, nullptr, o.iFacts);
    }
}

// Where entries of the protected installation folder fall within one folder.
struct TProtected {
    // bAll is set when, with bProtectChildren, the listed folder is the protected one or lies
    // below it; the whole listing is then empty.
    bool bAll = false;
    // The protected folder's name when it is a direct child of the listed folder. For example,
    // folder "/srv/" with "/srv/app" gives rest "app/", whose only slash is last, so sName is
    // "app". "/srv/a/b" gives "a/b/" and no name.
    std::string sName;
    TProtected(const std::string& folder, const TQLFListOptions& o) {
        if (o.sProtectedDir.empty()) return;
        const std::string p = Slash(o.sProtectedDir);
        if (o.bProtectChildren && folder.compare(0, p.size(), p) == 0) {
            bAll = true;
        } else if (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0) {
            std::string rest = p.substr(folder.size());
            if (rest.find('/') == rest.size() - 1) sName = rest.substr(0, rest.size() - 1);
        }
    }
};

// Enumerates and formats the folder; null when it cannot be read.
std::shared_ptr<TQLFDirSnapshot> BuildSnapshot(const std::string& folder, const std::string& mask,
                                               TQLFListFormat format, bool keepHidden, const TQLFListOptions& o,
                                               const TNow& now) {
    // Returns an empty snapshot, not null, when the folder is wholly protected, so the caller
    // sends an empty listing.
    auto snap = std::make_shared<TQLFDirSnapshot>();
    const bool detailed = format != TQLFListFormat::Names;
    const bool machine = format == TQLFListFormat::Machine;
    // Only LIST's long format counts as detailed here; MLSD lines carry facts instead.
    snap->bDetailed = format == TQLFListFormat::Long;
    snap->bLowerCase = o.bLowerCase;
    const TProtected prot(folder, o);
    if (prot.bAll) return snap;
    const bool anyName = mask == "*";
    std::vector<platform::DirEntry> entries;
    // Filters while enumerating: names with CR or LF, hidden names unless kept, the protected
    // child, and then the mask. A "*" mask skips the matcher.
    auto accept = [&](std::string_view name) {
        if (!Listable(name) || (!keepHidden && name[0] == '.')) return false;
        if (!prot.sName.empty() && name == prot.sName) return false;
        return anyName || QLFMatchesMask(std::string(name), mask);
    };
    // Null tells the caller the folder is missing or unreadable.
    if (!platform::ListDirectory(folder, detailed, accept, &entries)) return nullptr;

    std::vector<uint32_t> dirs, files;
    size_t nameBytes = 0;
    // Links go to slLinks and never become lines: their targets and rights are judged per session
    // in AddFolderLinks. Their moved-from entries stay in place, so indices into entries remain
    // valid.
    for (uint32_t i = 0; i < entries.size(); ++i) {
        platform::DirEntry& e = entries[i];
        if (e.kind == platform::DirEntryKind::Link) {
            snap->slLinks.push_back(std::move(e.name));
            continue;
        }
        nameBytes += e.name.size();
        (e.kind == platform::DirEntryKind::Directory ? dirs : files).push_back(i);
    }
    // Indexed like entries, so nameOf(i) works for any index.
    std::vector<std::string> shown;  // lower-cased names, when asked for
    if (o.bLowerCase)
        for (const platform::DirEntry& e : entries) shown.push_back(text::ToLower(e.name));
    auto nameOf = [&](uint32_t i) -> const std::string& { return o.bLowerCase ? shown[i] : entries[i].name; };
    auto byName = [&](uint32_t a, uint32_t b) { return Coll(nameOf(a).c_str(), nameOf(b).c_str()) < 0; };
    // Sorting by the sent name keeps the order consistent with the lower-cased text Render
    // binary-searches.
    std::sort(dirs.begin(), dirs.end(), byName);
    std::sort(files.begin(), files.end(), byName);

    const size_t count = dirs.size() + files.size();
    // A rough per-line estimate: about 110 bytes of facts, 60 of long text, or just CR LF, plus
    // the names.
    snap->sLines.reserve(nameBytes + count * (machine ? 110 : detailed ? 60 : 2));
    // A regular file's rights are its folder's: the first one's perm serves them all.
    const bool wantPerm = machine && o.FPerm && QFTP_HasFact(o.iFacts, QFTP_factPerm);
    // Asked once, from the first regular file, and reused for every later file.
    std::string filePerm;
    bool filePermKnown = false;
    snap->Lines.reserve(count);
    snap->iDirCount = dirs.size();
    if (o.bLowerCase) snap->slDiskNames.reserve(count);
    // Folders are written first, so lines [0, iDirCount) are folders; Render relies on this split.
    for (const std::vector<uint32_t>* group : {&dirs, &files})
        for (uint32_t i : *group) {
            const platform::DirEntry& e = entries[i];
            const bool isDir = e.kind == platform::DirEntryKind::Directory;
            TQLFDirSnapshot::TLine line;
            // iOffset, iNameOffset and iLength let Render copy runs of lines and read a line's
            // name.
            line.iOffset = snap->sLines.size();
            line.bIsHidden = e.name[0] == '.';
            snap->bHasHidden |= line.bIsHidden;
            if (machine) {
                const std::string* perm = nullptr;
                std::string dirPerm;
                if (wantPerm && isDir) {
                    // A folder's perm is asked per folder, with its trailing slash.
                    dirPerm = o.FPerm(folder + e.name + "/", true);
                    perm = &dirPerm;
                } else if (wantPerm) {
                    if (!filePermKnown) filePerm = o.FPerm(folder + e.name, false);
                    filePermKnown = true;
                    perm = &filePerm;
                }
                QLFAppendMachineFacts(snap->sLines, isDir ? "dir" : "file", e, perm, o.iFacts);
            } else if (detailed) {
                AppendLongText(snap->sLines, isDir, !isDir && IsExecutableName(e.name), isDir ? 0 : e.size, e.mtime,
                               now);
            }
            // Relative to the line's own start.
            line.iNameOffset = uint32_t(snap->sLines.size() - line.iOffset);
            snap->sLines += nameOf(i);
            // Kept only when lower-casing, so DiskName can still reach the real folder by line
            // index.
            if (o.bLowerCase) snap->slDiskNames.push_back(e.name);
            snap->sLines += "\r\n";
            line.iLength = uint32_t(snap->sLines.size() - line.iOffset);
            snap->Lines.push_back(line);
        }
    return snap;
}

std::string ShowPath(const std::string& physical, const TQLFListOptions& o) {
    return o.FShowPath ? o.FShowPath(physical) : physical;
}

// Keeps the trailing slash. For example, "/srv/ftp/a.txt" gives "/srv/ftp/", and "/a" gives "/".
std::string ParentOf(const std::string& resolved) {
    size_t slash = resolved.rfind('/');
    return slash == 0 ? "/" : resolved.substr(0, slash + 1);
}

// The folder's own symbolic links, judged for this session.
void AddFolderLinks(const TQLFDirSnapshot& snap, const std::string& folder, TQLFListFormat format,
                    const TQLFListOptions& o, const TNow& now, std::vector<TExtra>* out) {
    // With FLinkAllowed unset, no link is shown.
    if (snap.slLinks.empty() || !o.FLinkAllowed) return;
    platform::PathResolver resolver;
    for (const std::string& name : snap.slLinks) {
        // Needed because a cached snapshot keeps hidden link names.
        if (!o.bShowHidden && name[0] == '.') continue;
        const std::string target = resolver.Resolve(folder + name);
        platform::DirEntry st;
        if (target.empty() || !platform::StatFollow(target, &st)) continue;  // dangling or looping
        const bool isDir = st.kind == platform::DirEntryKind::Directory;
        // Such links already arrive among Links as virtual folders.
        if (isDir && o.bLinksAsVirtualFolders) continue;
        // A file target is judged by the folder that holds it.
        if (!o.FLinkAllowed(isDir ? Slash(target) : ParentOf(target))) continue;
        TExtra x;
        x.sDiskName = name;
        x.sName = o.bLowerCase ? text::ToLower(name) : name;
        if (format == TQLFListFormat::Machine) {
            AppendMachineText(x.sText, isDir ? "dir" : "file", st, isDir ? Slash(target) : target, isDir, o);
            x.bIsDir = isDir;
            out->push_back(std::move(x));
            continue;
        }
        // NLST leaves sText empty, so bIsDir is false and the name goes among the files.
        if (format == TQLFListFormat::Names) {
            // Names only: among the files.
        } else if (!isDir) {
            AppendLongText(x.sText, false, IsExecutableName(x.sName), st.size, st.mtime, now);
        } else if (o.bTreatAsLinks) {
            // The link text starts with 'l', so a link is merged among the files.
            x.sText = kQLFLinkText;
            x.sName += " -> " + ShowPath(Slash(target), o);
        } else {
            AppendLongText(x.sText, true, false, 0, st.mtime, now);
        }
        // Only a long folder line starts with 'd'.
        x.bIsDir = !x.sText.empty() && x.sText[0] == 'd';
        out->push_back(std::move(x));
    }
}

// The session's virtual folders that show in this folder.
void OnFtpServer_BuildDirectory_VFS_ShortCuts(const std::string& folder, const std::string& mask,
                                              TQLFListFormat format, const TQLFListOptions& o, const TNow& now,
                                              std::vector<TExtra>* out) {
    // The virtual folders of the home folder show differently when the listed folder is home
    // itself.
    const bool atHome = !o.sHomeDir.empty() && folder == Slash(o.sHomeDir);
    // Only the folder's own links are checked for duplicate names; two virtual folders with one
    // name are both shown.
    const size_t own = out->size();  // the folder's own links, already there
    auto shownAlready = [&](const std::string& name) {
        auto same = [&](const TExtra& x) { return x.sDiskName == name; };
        return std::any_of(out->begin(), out->begin() + long(own), same);
    };
    for (const TQLFListLink& link : o.Links) {
        if (link.FLinkOSName.empty() || !QLFMatchesMask(link.FLinkOSName, mask) || shownAlready(link.FLinkOSName))
            continue;
        const bool toHome = !link.FLinkOSPath.empty() && link.FLinkOSPath[0] == '~';
        const std::string target = toHome ? o.sHomeDir : link.FLinkOSPath;
        // An unset FLinkAllowed refuses every virtual folder, and each refusal is reported.
        if (!o.FLinkAllowed || !o.FLinkAllowed(target)) {
            if (o.FOnLinkRefused) o.FOnLinkRefused(link);
            continue;
        }
        // A virtual folder pointing at the current folder is not listed inside it.
        if (!o.sCurrentDir.empty() && Slash(o.sCurrentDir) == Slash(link.FLinkOSPath)) continue;
        // This simplifies to: shown when bTreatAsLinks, when listing home, or when the link leads
        // home. It is skipped only for a non-home link, drawn as a folder, outside home.
        if (!(o.bTreatAsLinks || (toHome && !atHome) || (atHome && !o.bTreatAsLinks))) continue;
        TExtra x;
        x.sDiskName = link.FLinkOSName;
        x.sName = o.bLowerCase ? text::ToLower(link.FLinkOSName) : link.FLinkOSName;
        platform::DirEntry st;
        if (format == TQLFListFormat::Machine) {
            // A virtual folder is a folder here, whatever LIST draws it as; one whose
            // target is gone has no facts but its kind.
            const bool found = platform::StatFollow(target, &st);
            // A missing target is still reported as a folder, with its kind forced so the facts
            // say so.
            const bool isDir = !found || st.kind == platform::DirEntryKind::Directory;
            if (!found) st.kind = platform::DirEntryKind::Directory;
            AppendMachineText(x.sText, isDir ? "dir" : "file", st, isDir ? Slash(target) : target, isDir, o);
            x.bIsDir = isDir;
            out->push_back(std::move(x));
            continue;
        }
        if (format == TQLFListFormat::Names) {
            // Names only: among the files.
        } else if (toHome || o.bTreatAsLinks) {
            x.sText = kQLFLinkText;
            if (!toHome) x.sName += " -> " + ShowPath(link.FLinkOSPath, o);
        } else if (platform::StatFollow(target, &st)) {
            const bool isDir = st.kind == platform::DirEntryKind::Directory;
            AppendLongText(x.sText, isDir, false, isDir ? 0 : st.size, st.mtime, now);
        } else {
            // This text starts with 'd', so the entry sits among the folders.
            x.sText = kQLFMissingDirText;
        }
        x.bIsDir = !x.sText.empty() && x.sText[0] == 'd';
        out->push_back(std::move(x));
    }
}

// Writes the snapshot's lines with the session's filters, and the extra
// entries at their sorted places (found by binary search, so a listing with
// a few links costs no more collation calls than one without).
std::string Render(const TQLFDirSnapshot& snap, std::vector<TExtra> extras, const std::string& folder,
                   const TQLFListOptions& o) {
    auto byName = [](const TExtra& a, const TExtra& b) { return Coll(a.sName.c_str(), b.sName.c_str()) < 0; };
    // Folders are moved first and each group is sorted by the same Coll as the snapshot, so the
    // order matches the lines the merge walks.
    auto firstFile = std::stable_partition(extras.begin(), extras.end(), [](const TExtra& x) { return x.bIsDir; });
    std::sort(extras.begin(), firstFile, byName);
    std::sort(firstFile, extras.end(), byName);

    const bool filterHidden = !o.bShowHidden && snap.bHasHidden;
    const bool filterDirs = bool(o.FDirVisible) && snap.iDirCount > 0;
    // Nothing to merge or filter: the snapshot's text is returned as a copy.
    if (extras.empty() && !filterHidden && !filterDirs) return snap.sLines;

    std::string out;
    size_t extraBytes = 0;
    for (const TExtra& x : extras) extraBytes += x.sText.size() + x.sName.size() + 2;
    out.reserve(snap.sLines.size() + extraBytes);

    auto visibleDir = [&](const std::string& diskName) {
        return !o.FDirVisible || o.FDirVisible(folder + diskName + "/");
    };
    auto skipped = [&](size_t i, bool dirGroup) {
        const TQLFDirSnapshot::TLine& l = snap.Lines[i];
        if (filterHidden && l.bIsHidden) return true;
        // The visibility callback applies only to folder lines, and is asked with the real disk
        // name.
        return dirGroup && filterDirs && !visibleDir(snap.DiskName(i));
    };
    auto write = [&](size_t a, size_t b) {  // lines [a, b) lie back to back in sLines
        if (b > a)
            out.append(snap.sLines, snap.Lines[a].iOffset,
                       snap.Lines[b - 1].iOffset + snap.Lines[b - 1].iLength - snap.Lines[a].iOffset);
    };
    auto it = extras.begin();
    for (const bool dirGroup : {true, false}) {
        const size_t to = dirGroup ? snap.iDirCount : snap.Lines.size();
        // i is the next line to examine; run is where the pending unwritten run of kept lines
        // starts.
        size_t i = dirGroup ? 0 : snap.iDirCount, run = i;
        auto advanceTo = [&](size_t upto) {
            for (; i < upto; ++i)
                if (skipped(i, dirGroup)) {
                    write(run, i);
                    run = i + 1;
                }
            write(run, upto);
            run = upto;
        };
        for (; it != extras.end() && it->bIsDir == dirGroup; ++it) {
            // An upper bound: an extra sorts after any line that compares equal. The search starts
            // at i because extras are sorted, so a later extra never lands before an earlier one.
            size_t lo = i, hi = to;  // the first line that sorts after this entry
            while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                if (Coll(it->sName.c_str(), std::string(snap.Name(snap.Lines[mid])).c_str()) < 0)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            advanceTo(lo);
            // sDiskName is used because sName may be lower-cased or carry " -> target".
            if (it->bIsDir && !visibleDir(it->sDiskName)) continue;
            out += it->sText;
            out += it->sName;
            out += "\r\n";
        }
        // Flushes the group's lines after its last extra, so the folder group is complete before
        // any file is written.
        advanceTo(to);
    }
    return out;
}

// MLSD's first lines: the folder itself, and its parent where the session may see it.
std::string FolderLines(const std::string& folder, const TQLFListOptions& o) {
    // The "cdir" line is omitted when the folder cannot be stat'ed; "/" (size 1 or less) has no
    // parent line.
    std::string out;
    platform::DirEntry st;
    if (platform::StatFollow(folder, &st)) {
        AppendMachineText(out, "cdir", st, folder, true, o);
        out += ".\r\n";
    }
    if (folder.size() <= 1) return out;
    // Strips the trailing slash first. For example, "/srv/ftp/" becomes "/srv/ftp", whose parent
    // is "/srv/".
    const std::string parent = ParentOf(folder.substr(0, folder.size() - 1));
    if ((!o.FDirVisible || o.FDirVisible(parent)) && platform::StatFollow(parent, &st)) {
        AppendMachineText(out, "pdir", st, parent, true, o);
        out += "..\r\n";
    }
    return out;
}

// The protected installation folder, or with bProtectChildren anything below it.
bool Protected(const std::string& path, const TQLFListOptions& o) {
    // For example, with sProtectedDir "/opt/app", the path "/opt/app" matches, and "/opt/app/x"
    // matches only with bProtectChildren.
    if (o.sProtectedDir.empty()) return false;
    const std::string p = Slash(o.sProtectedDir);
    const std::string q = Slash(path);
    return q == p || (o.bProtectChildren && q.compare(0, p.size(), p) == 0);
}

}  // namespace

// For example, "-la /pub" gives switch "-la", folder "/pub" and long format, while "-a" alone
// gives an empty folder. MLSD returns before bCacheable is set, so it is never cacheable.
TQLFListRequest QLFParseListParams(const std::string& Params, TQLFListFormat Format) {
    TQLFListRequest r;
    r.Format = Format;
    r.bDetailed = Format != TQLFListFormat::Names;
    if (Format == TQLFListFormat::Machine) {
        r.sParamDir = text::Trim(Params);
        return r;
    }
    if (!Params.empty() && Params[0] == '-') {
        size_t blank = Params.find(' ');
        r.sParamSW = Params.substr(0, blank);
        r.sParamDir = blank == std::string::npos ? "" : text::Trim(Params.substr(blank + 1));
    } else {
        r.sParamDir = text::Trim(Params);
    }
    if (r.sParamSW.find_first_of("lL") != std::string::npos) {
        r.bDetailed = true;
        r.Format = TQLFListFormat::Long;
    }
    // Any argument at all, switch or folder, keeps the listing out of the cache.
    r.bCacheable = r.bDetailed && Params.empty();
    return r;
}

// Exposes AppendLongText for one entry, with the executable guess applied to files only.
std::string QLFLongText(bool bIsDir, const std::string& sName, int64_t iSize, int64_t tModified, int64_t tNow) {
    std::string out;
    AppendLongText(out, bIsDir, !bIsDir && IsExecutableName(sName), iSize, tModified, TNow(tNow));
    return out;
}

// Returns nothing when FLinkAllowed is unset or the folder cannot be read. Only links whose
// resolved target is a folder, and is allowed, are kept, with the target's trailing slash.
std::vector<TQLFListLink> QLFFolderLinks(const std::string& sDir, const TQLFPathPredicate& FLinkAllowed) {
    std::vector<TQLFListLink> links;
    std::vector<platform::DirEntry> entries;
    const std::string folder = Slash(sDir);
    if (!FLinkAllowed || !platform::ListDirectory(folder, false, Listable, &entries)) return links;
    platform::PathResolver resolver;
    for (const platform::DirEntry& e : entries) {
        if (e.kind != platform::DirEntryKind::Link) continue;
        const std::string target = resolver.Resolve(folder + e.name);
        if (target.empty() || platform::GetPathKind(target) != platform::PathKind::Directory) continue;
        if (FLinkAllowed(Slash(target))) links.push_back({e.name, Slash(target)});
    }
    return links;
}

TQLFListing QLFBuildListing(const std::string& sPath, const std::string& Params, const TQLFListOptions& Opts,
                            TQLFListFormat Format) {
    TQLFListing result;
    // bCanList stays false for a path refused earlier.
    if (sPath.empty()) return result;
    const TQLFListRequest req = QLFParseListParams(Params, Format);
    const size_t slash = sPath.rfind('/');
    if (slash == std::string::npos) return result;
    const std::string folder = sPath.substr(0, slash + 1);
    const std::string mask = slash + 1 < sPath.size() ? sPath.substr(slash + 1) : "*";

    result.bCanList = !platform::IsDeviceFile(sPath) && (!Opts.FCanList || Opts.FCanList(folder));
    if (!result.bCanList) return result;

    const TNow now(Opts.tNow != 0 ? Opts.tNow : int64_t(std::time(nullptr)));
    TQLFDirCacheList* cache = Opts.pCache;
    // Evicts before a possible add, and only when this folder would be a new entry.
    if (cache && cache->Count() >= Opts.iCacheMaxDirs && !cache->IsPathCached(folder)) cache->DeleteLessUsedCachedDir();

    // Only a bare LIST of the whole folder is read from or kept in the cache.
    const bool cacheable = cache && req.bCacheable && mask == "*";
    TQLFDirSnapshotPtr snap;
    std::shared_ptr<TQLFDirSnapshot> own;  // built for this listing alone
    if (cacheable) {
        snap = cache->GotListFromCache(folder);
        if (snap && snap->bLowerCase != Opts.bLowerCase) snap = nullptr;  // option changed since: build afresh
        result.bFromCache = snap != nullptr;
    }
    if (!snap) {
        // A cached listing keeps hidden entries: each session filters them when it is sent.
        own = BuildSnapshot(folder, mask, req.Format, cacheable || Opts.bShowHidden, Opts, now);
        if (!own) return result;  // missing or unreadable: an empty listing
        snap = own;
        // Once the snapshot is cached, own is cleared so its text is copied below rather than
        // moved out of the shared snapshot.
        if (cacheable && !cache->IsPathCached(folder)) {
            cache->AddNewCache(folder, Opts.iCacheExpiresMinutes, snap);
            own = nullptr;
        }
    }

    std::vector<TExtra> extras;
    AddFolderLinks(*snap, folder, req.Format, Opts, now, &extras);
    OnFtpServer_BuildDirectory_VFS_ShortCuts(folder, mask, req.Format, Opts, now, &extras);
    // Nothing to merge or filter: a snapshot built for this call gives up its text without a copy.
    const bool asBuilt = extras.empty() && !(snap->bHasHidden && !Opts.bShowHidden) && !Opts.FDirVisible;
    result.sText = own && asBuilt ? std::move(own->sLines) : Render(*snap, std::move(extras), folder, Opts);
    // The "." and ".." lines appear only when no mask was given.
    if (req.Format == TQLFListFormat::Machine && mask == "*") result.sText.insert(0, FolderLines(folder, Opts));
    return result;
}

// An empty name after the last slash means a folder. A file must not be a device, and the stat'ed
// kind must agree with the trailing slash; otherwise the result is empty. The line carries no CR
// LF.
TQLFListing QLFBuildMachineEntry(const std::string& sPath, const std::string& sShownName, bool bCurrent,
                                 const TQLFListOptions& Opts) {
    TQLFListing result;
    const size_t slash = sPath.rfind('/');
    if (sPath.empty() || slash == std::string::npos) return result;
    const std::string folder = sPath.substr(0, slash + 1);
    const std::string name = sPath.substr(slash + 1);
    const bool isDir = name.empty();
    // LIST of a folder asks about the folder, LIST of a file about the file's folder.
    result.bCanList = (isDir || !platform::IsDeviceFile(sPath)) && (!Opts.FCanList || Opts.FCanList(folder));
    if (!result.bCanList || Protected(sPath, Opts)) return result;
    if (!isDir && (!Listable(name) || (!Opts.bShowHidden && name[0] == '.'))) return result;
    platform::DirEntry st;
    if (!platform::StatFollow(sPath, &st) || (st.kind == platform::DirEntryKind::Directory) != isDir) return result;
    AppendMachineText(result.sText, isDir ? (bCurrent ? "cdir" : "dir") : "file", st, sPath, isDir, Opts);
    result.sText += sShownName;
    return result;
}
