/*
 * Writes a debug trace file of framed records and rotates it into numbered, zipped files. A
 * process-wide tracer sits behind a mutex and an atomic "on" flag. TQLFLoggingDebug decides from
 * command-line switches and settings whether to trace at all, then builds each message as a text
 * record with type, time, process, thread and host. It hands the record to TQLFLoggingCodeSite,
 * which writes it with a magic and length header, starts the next numbered file once a size limit
 * would be passed, and compresses the old one. INI files are copied into the trace with
 * password-like values masked.
 */
#include "monitor/QLFLoggingDebug.h"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "config/QLFTypesFiles.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

#ifndef QF_VERSION
#define QF_VERSION "0.0.0"
#endif

// Set only by QLFSetGlobalTracer, from whether the tracer it installs is logging at that moment;
// relaxed order, so it is a quick check and not a guard for the pointer.
std::atomic<bool> gQLFTraceOn{false};

namespace {

std::mutex gTracerMutex;  // guards the global pointer while it is replaced
std::unique_ptr<TQLFLoggingDebug> gTracer;

constexpr uint32_t kRecordMagic = 0x7F000004;

// Always writes least-significant byte first, whatever the host order; 0x7F000004 becomes the
// bytes 04 00 00 7F.
void PutLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::string Timestamp() {
    auto now = std::chrono::system_clock::now();
    time_t secs = std::chrono::system_clock::to_time_t(now);
    // Milliseconds past the whole second: an epoch count ending in ...1234 ms gives 234, written
    // as ".234".
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    tm t{};
    // localtime_r writes into the caller's tm, so concurrent callers do not share a static buffer.
    localtime_r(&secs, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, ms);
    return buf;
}

// Case-insensitive: "Password", "SMTPPass" and "ftp_passwd" all match on "pass"; besides those,
// only the exact key "lastdata1" counts.
bool IsSecretKey(const std::string& key) {
    const std::string k = platform::text::ToLower(key);
    return k.find("pass") != std::string::npos || k == "lastdata1";
}

}  // namespace

// --- the global ----------------------------------------------------------------------

void QLFSetGlobalTracer(std::unique_ptr<TQLFLoggingDebug> tracer) {
    // Holding the lock while the old tracer is destroyed keeps QLFTraceSend from using it at the
    // same time.
    std::lock_guard<std::mutex> lock(gTracerMutex);
    gTracer = std::move(tracer);
    gQLFTraceOn.store(gTracer && gTracer->IsLogging(), std::memory_order_relaxed);
}

TQLFLoggingDebug* QLFGlobalTracer() { return gTracer.get(); }

void QLFTraceSend(const std::string& msg) {
    std::lock_guard<std::mutex> lock(gTracerMutex);
    if (gTracer) gTracer->Send(msg);
}

// Splits the text at each '\n' and keeps each line's own ending. For example, "AdminPassword =
// x\r\n" becomes "AdminPassword =*****\r\n", with the spacing before '=' kept. Lines without '='
// and section headers starting with '[' pass through unchanged.
std::string QLFMaskIniSecrets(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        // line[0] is in bounds here because finding '=' means the line is not empty.
        if (eq != std::string::npos && line[0] != '[') {
            if (IsSecretKey(platform::text::TrimBlanks(line.substr(0, eq)))) {
                std::string ending = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? "\r\n"
                                     : !line.empty() && line.back() == '\n'                          ? "\n"
                                                                                                      : "";
                line = line.substr(0, eq + 1) + "*****" + ending;
            }
        }
        out += line;
    }
    return out;
}

// --- the file writer ---------------------------------------------------------------------

TQLFLoggingCodeSite::TQLFLoggingCodeSite(const std::string& baseFileName, int64_t rotateAfterBytes,
                                         std::function<void(const std::string&)> onInfoOrError)
    : sBaseFileName(baseFileName), iRotateAfterXSizeInBYTES(rotateAfterBytes), FOnInfoOrError(std::move(onInfoOrError)) {
    // The first record goes to the first free numbered slot; if none opens, fd_ stays -1 and every
    // Write returns false.
    OpenNext();
}

TQLFLoggingCodeSite::~TQLFLoggingCodeSite() { Close(); }

void TQLFLoggingCodeSite::Report(const std::string& msg) {
    if (FOnInfoOrError) FOnInfoOrError(msg);
}

// Safe to call twice: fd_ is reset to -1, which Write and later Close calls treat as no open file.
void TQLFLoggingCodeSite::Close() {
    if (fd_ >= 0) platform::FileClose(fd_);
    fd_ = -1;
}

bool TQLFLoggingCodeSite::Compress(const std::string& file) {
    const std::string zipName = file + ".ZIP";
    Report("DEBUG-LOGGING: Compressing logfile:[" + file + "] into zipfile:[" + zipName + "]");
    auto started = std::chrono::steady_clock::now();
    int err = 0;
    zip_t* z = zip_open(zipName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    if (!src || zip_file_add(z, platform::ExtractFileName(file).c_str(), src, ZIP_FL_OVERWRITE) < 0) {
        if (src) zip_source_free(src);
        zip_discard(z);
        return false;
    }
    // zip_close writes the archive and frees the handle on success; on failure the handle is still
    // live and must be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "DEBUG-LOGGING: Time to Compress:[%.1f seconds]", secs);
    Report(buf);
    platform::DeleteFileAt(file);
    return true;
}

bool TQLFLoggingCodeSite::OpenNext() {
    Close();
    const std::string dir = platform::IncludeTrailingSlash(platform::ExtractFileDir(sBaseFileName));
    std::string base = platform::ExtractFileName(sBaseFileName), ext;
    // A dot at position 0 is not an extension, so ".trace" stays the whole base name.
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        ext = base.substr(dot);
        base.resize(dot);
    }
    platform::ForceDirectories(dir);
    // Slots are named base-01.ext to base-99.ext, then base-100.ext up to base-999.ext.
    for (int n = 1; n <= 999; ++n) {
        char num[8];
        std::snprintf(num, sizeof num, "-%02d", n);
        const std::string name = dir + base + num + ext;
        const bool plain = platform::FileExists(name), zipped = platform::FileExists(name + ".ZIP");
        // A plain file with no zip beside it is compressed first. If that fails, the plain file
        // remains and the check below skips the slot, so an existing trace is never appended to.
        if (plain && !zipped) Compress(name);  // a file left by an earlier run
        if (platform::FileExists(name) || platform::FileExists(name + ".ZIP")) continue;
        int err = 0;
        fd_ = platform::FileOpenAppend(name, &err);
        if (fd_ < 0) return false;
        sCurrLogFileName = name;
        size_ = 0;
        Report("DEBUG-LOGGING: Writing to logfile:[" + name + "]");
        return true;
    }
    return false;
}

// Each record is framed as 4 bytes of kRecordMagic, then the text length as 4 little-endian bytes,
// then the text, so a reader can walk the file record by record.
bool TQLFLoggingCodeSite::Write(const std::string& text) {
    std::string record;
    record.reserve(text.size() + 8);
    PutLE32(record, kRecordMagic);
    PutLE32(record, uint32_t(text.size()));
    record += text;
    // Requiring size_ > 0 means a record larger than the limit is still written into a fresh file
    // instead of rotating on every call. With a limit of 1000, size_ 990 and a 20-byte record,
    // 1010 > 1000 starts the next file.
    if (fd_ >= 0 && size_ > 0 && size_ + int64_t(record.size()) > iRotateAfterXSizeInBYTES) {
        Report("DEBUG-LOGGING: Filesize of [" + std::to_string(size_) +
               "] surpassed. Rotating to new logfile and compressing previous logfile.");
        const std::string full = sCurrLogFileName;
        // The file must be closed before Compress reads and then deletes it.
        Close();
        Compress(full);
        OpenNext();
    }
    if (fd_ < 0) return false;
    long n = platform::FileWrite(fd_, record.data(), long(record.size()));
    // A short or failed write is reported and returns false without adding to size_, so the count
    // only includes bytes that were confirmed written.
    if (n != long(record.size())) {
        Report("DEBUG-LOGGING: Error in writing [" + std::to_string(record.size()) + "] bytes, only [" +
               std::to_string(n < 0 ? 0 : n) + "] could be written to logfile:[" + sCurrLogFileName + "]");
        return false;
    }
    size_ += n;
    return true;
}

// --- the tracer --------------------------------------------------------------------------

TQLFLoggingDebug::TQLFLoggingDebug(bool noUI, bool bForce, const TQLFFiles* files,
                                   const std::vector<std::string>& args, int64_t rotateBytes)
    : bNoUIOutput(noUI) {
    // Matches "-name" or "/name" with any case, so "/DEBUG" and "-debug" both count; a value such
    // as "-debug=x" does not.
    auto hasSwitch = [&](const char* name) {
        for (const std::string& a : args)
            if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && platform::text::SameText(a.substr(1), name))
                return true;
        return false;
    };
    const bool remote = hasSwitch("remotedebug") || (files && files->IsRemoteDebugON());
    // Without a switch, a setting or bForce, the constructor stops here, FIsLogging stays false
    // and Emit drops everything.
    if (!(bForce || remote || hasSwitch("debug"))) return;
    std::string path;
    // The "debug-log" path is used only if its directory exists or can be created; otherwise the
    // path comes from the files' settings location, and with no files object tracing stays off.
    if (QLFFindSwitchValue(args, "debug-log", &path) && !path.empty() &&
        platform::ForceDirectories(platform::ExtractFileDir(path))) {
        sLogFile = path;
    } else if (files) {
        sLogFile = files->GetFilePath(QLFFileLogDebug, QLFFileLocationAPPDATA);
    } else {
        return;
    }
    sLogDir = platform::ExtractFileDir(sLogFile);
    FQLFLoggingCodeSite = std::make_unique<TQLFLoggingCodeSite>(sLogFile, rotateBytes, [this](const std::string& m) {
        if (OnInfoOrError) OnInfoOrError(m);
    });
    // Must be set before the Send calls below, because Emit returns at once while FIsLogging is
    // false.
    FIsLogging = true;
    Send("Quillfort FTP Server 2014");
    Send("Version", std::string(QF_VERSION));
    const std::string exe = platform::ExecutableDir() + platform::ExecutableBaseName();
    Send(std::string("Quillfort FTP Server v") + QF_VERSION + " (" + platform::ExtractFileName(exe) + ")");
    if (files) {
        static const std::pair<TQLFFileType, const char*> kIni[] = {
            {QLFFileSettingsMain, "INI-MAIN"}, {QLFFileSettingsUI, "INI-UI"},
            {QLFFileSettingsUsers, "INI-USERS"}, {QLFFileSettingsGroups, "INI-GROUPS"}};
        // Each of the four settings files goes through SendIniFile, so secret values are masked
        // before they reach the trace.
        for (const auto& [kind, label] : kIni)
            SendIniFile(std::string("QLFInit_CodeSite_SendINIFiles()::") + label,
                        files->GetFilePath(kind, QLFFileLocationAPPDATA));
    }
    if (!bNoUIOutput)
        FStartupNotice =
            remote ? "Quillfort FTP Server is unable to connect to the remote debugging server.\r\n\r\nThe program "
                     "will run as normal, but detailed debugging information can not be sent to our support "
                     "department."
                   : "Debug tracing is on. Trace file: " + FQLFLoggingCodeSite->CurrentFileName();
}

TQLFLoggingDebug::~TQLFLoggingDebug() {
    // Taking FMutex makes the writer wait for any Emit that is writing before the writer is
    // destroyed.
    std::lock_guard<std::mutex> lock(FMutex);
    FQLFLoggingCodeSite.reset();
}

std::string TQLFLoggingDebug::CurrentFile() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FQLFLoggingCodeSite ? FQLFLoggingCodeSite->CurrentFileName() : "";
}

// The type numbers used by the senders are: 0 for text, 1 for name/value, 4 for exception, 5 for
// OS error, 6 for hex and 7 for an INI file. OnSendMsg may claim a message by setting handled, and
// then nothing is written. The record is built without the lock; only the write to the file is
// serialized.
void TQLFLoggingDebug::Emit(int type, const std::string& text, const std::string& details) {
    if (!FIsLogging) return;
    if (OnSendMsg) {
        bool handled = false;
        OnSendMsg(text, handled);
        if (handled) return;
    }
    std::ostringstream id;
    id << std::this_thread::get_id();
    std::string rec;
    rec.reserve(text.size() + details.size() + 128);
    rec.append("Type: ").append(std::to_string(type)).append("\nTime: ").append(Timestamp());
    rec.append("\nPID: ").append(std::to_string(platform::ProcessId())).append("\nThread: ").append(id.str());
    rec.append("\nComputer: ").append(platform::LocalHostName()).append("\nApp: qfftpserver\nText: ").append(text);
    if (!details.empty()) rec.append("\nDetails: ").append(details);
    std::lock_guard<std::mutex> lock(FMutex);
    if (FQLFLoggingCodeSite) FQLFLoggingCodeSite->Write(rec);
}

void TQLFLoggingDebug::Send(const std::string& msg) { Emit(0, msg, ""); }
void TQLFLoggingDebug::Send(const std::string& name, const std::string& value) { Emit(1, name, value); }
void TQLFLoggingDebug::SendException(const std::string& what) { Emit(4, "EXCEPTION: " + what, ""); }
// Details become the code followed by the platform's text for it.
void TQLFLoggingDebug::SendWinError(const std::string& msg, int code) {
    Emit(5, msg, std::to_string(code) + " " + platform::FileErrorText(code));
}

void TQLFLoggingDebug::SendMemoryAsHex(const std::string& name, const void* data, size_t len) {
    std::string hex;
    const auto* p = static_cast<const uint8_t*>(data);
    char b[4];
    for (size_t i = 0; i < len; ++i) {
        // "%02X " is three characters plus the terminator, which exactly fills b[4]; the bytes
        // {0x0A, 0xFF} give "0A FF ".
        std::snprintf(b, sizeof b, "%02X ", p[i]);
        hex += b;
    }
    Emit(6, name, hex);
}

void TQLFLoggingDebug::SendIniFile(const std::string& name, const std::string& path) {
    std::string text;
    // A missing or unreadable file is traced as "(<path> not found)" instead of being skipped.
    if (!platform::ReadWholeFile(path, &text)) text = "(" + path + " not found)";
    Emit(7, name, QLFMaskIniSecrets(text));
}
