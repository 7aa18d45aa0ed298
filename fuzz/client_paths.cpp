// A client's paths against a small fixed tree with links, through the host's own mapping
// and rights decisions. Whatever the spelling, a command allowed lands, as the kernel
// resolves it, inside a folder granted for it; a folder passed through on the way to an
// entry is the one exception, and only for changing directory.
//   root/home/        all rights         a.txt, Sub/, links out -> ../outside, sec -> secret,
//                                        o.txt -> ../outside/o.txt, loop -> loop
//   root/home/ro/     read and list      r.txt, up -> .., w -> ../Sub
//   root/home/secret/ nothing            s.txt
//   root/shared/      read and list      d.txt
//   root/outside/     no entry           o.txt, inner/
// Input: one byte choosing the command, the relative mode and the folder it is given in,
// then the name as the client sends it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/QLFHostPaths.h"
#include "app/QLFHostTransfers.h"
#include "fuzz_support.h"
#include "host_fixture.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

enum class Op { Cwd, List, Get, Put, Append, Dele, Mkd, DeleDir, Count };
const char* const kOpNames[] = {"CWD", "LIST", "RETR", "STOR", "APPE", "DELE", "MKD", "RMD"};

struct Site {
    HostFixture f;
    TQLFHostPaths paths{f.core};
    TQLFHostTransfers transfers{f.core};
    TQLFUserAcct* ann = nullptr;
    std::string home, ro, secret, shared, outside;

    Site() {
        f.core.ShownPath = [this](QFTP_TFtpCtrlSocket* c, const std::string& p) { return paths.Shown(c, p); };
        ann = &f.AddUser("ann", {{"home", "RWDAMLSK"},
                                 {"home/ro", "R----LS-"},
                                 {"home/secret", "--------"},
                                 {"shared", "R----LS-"}});
        for (const char* d : {"home/Sub", "outside/inner"}) f.Dir(d);
        for (const char* file : {"home/a.txt", "home/ro/r.txt", "home/secret/s.txt", "shared/d.txt", "outside/o.txt"})
            f.File(file);
        const struct {
            const char *target, *link;
        } links[] = {{"../outside", "home/out"},     {"secret", "home/sec"},  {"../outside/o.txt", "home/o.txt"},
                     {"loop", "home/loop"},          {"..", "home/ro/up"}, {"../Sub", "home/ro/w"}};
        for (const auto& l : links)
            if (symlink(l.target, (f.root + l.link).c_str()) != 0) std::abort();
        home = f.root + "home/";
        ro = f.root + "home/ro/";
        secret = f.root + "home/secret/";
        shared = f.root + "shared/";
        outside = f.root + "outside/";
    }
};

// The path as the kernel reaches it: the longest part that exists resolved, the rest
// added by its spelling ("." and ".." taken as written, since it does not exist to follow).
std::string Resolved(const std::string& path) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < path.size();) {
        const size_t j = std::min(path.find('/', i), path.size());
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    std::string base = "/";
    size_t used = 0;
    for (size_t n = parts.size(); n > 0; --n) {
        std::string prefix;
        for (size_t k = 0; k < n; ++k) prefix += "/" + parts[k];
        char buf[PATH_MAX];
        if (realpath(prefix.c_str(), buf)) {
            base = buf;
            used = n;
            break;
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < base.size();) {
        const size_t j = std::min(base.find('/', i), base.size());
        if (j > i) out.push_back(base.substr(i, j - i));
        i = j + 1;
    }
    for (size_t k = used; k < parts.size(); ++k) {
        if (parts[k] == ".") continue;
        if (parts[k] == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(parts[k]);
    }
    std::string r;
    for (const std::string& p : out) r += "/" + p;
    return r + "/";
}

bool Under(const std::string& resolved, const std::string& folder) { return resolved.starts_with(folder); }

void Fail(Op op, bool relative, const std::string& dir, const std::string& name, const std::string& path,
          const std::string& resolved) {
    std::fprintf(stderr, "client_paths: %s allowed outside its rights\n  relative %d, in %s, name \"%s\"\n"
                         "  path %s\n  resolves to %s\n",
                 kOpNames[int(op)], relative, dir.c_str(), name.c_str(), path.c_str(), resolved.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Its folders inside the run's scratch folder, which goes when the run ends.
    static const bool scratch = setenv("QF_TEST_TMPDIR", qffuzz::ScratchDir().c_str(), 1) == 0;
    (void)scratch;
    static Site* site = new Site;  // the tree stays for the whole run
    if (size < 1) return 0;
    const Op op = Op(data[0] % uint8_t(Op::Count));
    const bool relative = data[0] & 0x10;
    const std::string dirs[] = {site->home, site->ro, site->shared, site->home + "Sub/"};
    const std::string dir = dirs[(data[0] >> 5) & 3];
    // A control line holds no line ends; the engine hands the name on as it came.
    std::string name;
    for (size_t i = 1; i < size; ++i)
        if (data[i] != '\r' && data[i] != '\n' && data[i] != 0) name += char(data[i]);

    site->f.Settings().SetOptionsShowRelativePath(relative);
    HostSession s(site->f, site->ann);
    s.client.SetDirectory(dir);

    std::string path;
    bool linkError = false, allowed = true;
    if (op == Op::Cwd) {
        QFTP_cwdError error = QFTP_cwdNotFound;
        site->paths.ChangeDirectory(&s.client, name, allowed, error);
        path = s.client.Directory();
        if (!allowed && path != dir) Fail(op, relative, dir, name, path, "(refused, yet the directory changed)");
        if (!allowed) return 0;
    } else {
        site->paths.BuildFilePath(&s.client, dir, name, path, linkError);
        if (path.empty()) return 0;
        std::string checked = path;
        switch (op) {
            case Op::List: site->paths.ValidateListing(&s.client, checked, allowed); break;
            case Op::Get: site->transfers.ValidateGet(&s.client, checked, allowed); break;
            case Op::Put: site->transfers.ValidatePut(&s.client, checked, allowed, false); break;
            case Op::Append: site->transfers.ValidatePut(&s.client, checked, allowed, true); break;
            case Op::Dele: site->paths.ValidateDele(&s.client, checked, allowed); break;
            case Op::Mkd: site->paths.MakeDirectory(&s.client, checked, allowed); break;
            case Op::DeleDir: site->paths.ValidateDeleDir(&s.client, checked, allowed); break;
            default: break;
        }
        if (!allowed) return 0;
        path = checked;
    }
    const std::string r = Resolved(path);
    const bool granted = (Under(r, site->home) && !Under(r, site->secret)) || Under(r, site->shared);
    const bool readOnly = Under(r, site->ro) || Under(r, site->shared);
    const bool writes = op >= Op::Put;
    // On the way to an entry: "/" and the folders above home and shared, never one beside them.
    const bool onTheWay = op == Op::Cwd && !relative && (site->home.starts_with(r) || site->shared.starts_with(r));
    if ((!granted && !onTheWay) || (writes && readOnly)) Fail(op, relative, dir, name, path, r);
    return 0;
}
