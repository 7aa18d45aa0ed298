// HASH, RANG and OPTS HASH (draft-bryan-ftp-hash): a file's digest, computed on
// the hash threads. The session's later commands wait in its line buffer until
// the reply has gone out, so replies keep the order of the commands.
#include <cerrno>

#include "ftp/qftp_ftpsrv.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// A byte position: decimal digits only, and few enough that no sum of two overflows.
bool ParseOffset(const std::string& s, int64_t* v) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoll(s);
    return true;
}

}  // namespace

QFTP_THashPool* QFTP_TFtpServer::Hashers() {
    if (!FHashers) FHashers = std::make_unique<QFTP_THashPool>(Loop(), 0);
    return FHashers.get();
}

void QFTP_TFtpServer::CommandHASH(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    // A range is for the next HASH only, whatever becomes of it.
    const int64_t rangeStart = Client->RangeStart, rangeEnd = Client->RangeEnd;
    Client->RangeStart = Client->RangeEnd = -1;
    if (FHashMaxBytes <= 0) {
        Answer = "502 HASH is turned off on this server.";
        return;
    }
    if (Params.empty()) {
        Answer = "501 Bad or missing parameters.";
        return;
    }
    std::string path = ResolvePath(Client, Params, nullptr);
    const platform::PathFacts facts = Client->FactsOf(path);
    // RETR's own decision: nothing is hashed that the session could not download.
    if (!Validate(FOnValidateGet, Client, path, true) || facts.kind == platform::PathKind::Other) {
        Answer = "550 Cannot HASH. No permission.";
        return;
    }
    if (facts.kind != platform::PathKind::File) {
        Answer = "550 '" + Params + "' : No Such File.";
        return;
    }
    int err = 0;
    auto job = std::make_shared<QFTP_THashJob>();
    job->file = platform::FileOpen(path, platform::FileOpenMode::Read, &err);
    if (job->file < 0) {
        Answer = "550 Cannot open '" + Params + "': " + platform::FileErrorText(err);
        return;
    }
    const int64_t size = platform::FileSize(job->file);
    job->algo = Client->HashAlgo;
    job->start = rangeStart >= 0 ? rangeStart : 0;
    job->length = rangeStart >= 0 ? rangeEnd - rangeStart + 1 : size;
    if (rangeStart >= 0 && rangeEnd >= size) {
        Answer = "556 Range " + std::to_string(rangeStart) + "-" + std::to_string(rangeEnd) + " lies beyond the end of '" +
                 Params + "' (" + std::to_string(size) + " bytes).";
        return;
    }
    if (job->length > FHashMaxBytes) {
        Answer = "556 '" + Params + "': " + std::to_string(job->length) + " bytes to hash, more than the " +
                 std::to_string(FHashMaxBytes) + " this server hashes at once.";
        return;
    }
    // Positions of the first and the last byte; an empty file is "0-0".
    Client->HashReply = std::string(QFTP_HashName(job->algo)) + " " + std::to_string(job->start) + "-" +
                        std::to_string(job->length > 0 ? job->start + job->length - 1 : job->start) + " ";
    Client->HashName = Params;
    Client->HashJob = job;
    Client->HoldCommands(true);
    Hashers()->Start(std::move(job), EndpointId(), {FTPSRV_HASH_DONE, Client->FID, 0});
}

void QFTP_TFtpServer::HashDone(QFTP_TFtpCtrlSocket* Client) {
    std::shared_ptr<QFTP_THashJob> job = std::move(Client->HashJob);
    if (!job) return;
    if (job->error == 0)
        SendAnswer(Client, "213 " + Client->HashReply + job->hex + " " + Client->HashName);
    else
        SendAnswer(Client, "451 HASH of '" + Client->HashName + "' failed: " + platform::FileErrorText(job->error));
    Client->HoldCommands(false);
}

// RANG start end: bytes start to end, both included, for the next HASH.
void QFTP_TFtpServer::CommandRANG(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    Client->RangeStart = Client->RangeEnd = -1;
    if (FHashMaxBytes <= 0) {
        Answer = "502 HASH is turned off on this server.";
        return;
    }
    const std::vector<std::string> t = text::Tokens(text::TrimBlanks(Params));
    int64_t start = 0, end = 0;
    if (t.size() != 2 || !ParseOffset(t[0], &start) || !ParseOffset(t[1], &end) || end < start) {
        Answer = "501 RANG needs a start and an end byte position, the end not before the start.";
        return;
    }
    Client->RangeStart = start;
    Client->RangeEnd = end;
    Answer = "350 Restarting at " + std::to_string(start) + ". End byte range at " + std::to_string(end) + ".";
}

void QFTP_TFtpServer::OptsHash(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words, std::string& Answer) {
    QFTP_THashAlgo algo = Client->HashAlgo;
    if (FHashMaxBytes <= 0) {
        Answer = "501 Option not understood.";
    } else if (words.size() > 1 && !QFTP_HashByName(words[1], &algo)) {
        Answer = "501 Unknown algorithm, current selection not changed.";
    } else {
        Client->HashAlgo = algo;  // "OPTS HASH" alone only tells the selection
        Answer = std::string("200 ") + QFTP_HashName(algo);
    }
}
