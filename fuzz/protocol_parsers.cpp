// The small parsers of outside input that live apart from a session: numeric addresses
// (listener lists, PORT/EPRT targets, address rules), the facts of OPTS MLST, the TLS
// session-reuse word, an address lookup's answer and a router's NAT-PMP reply. The first
// byte chooses the parser; what each accepts must come back the same through its printer.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ftp/qftp_facts.h"
#include "ftp/qftp_tls.h"
#include "fuzz_support.h"
#include "net/QLFAddressCheck.h"
#include "net/QLFTypesNATPMP.h"
#include "platform/net_address.h"

using qffuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            if (auto a = platform::NetAddress::Parse(text, 21)) {
                auto b = platform::NetAddress::Parse(a->Text(), 21);
                Check(b && b->Text() == a->Text(), "an address printed does not parse as itself");
                platform::CanonicalAddress(text);
            }
            break;
        case 1: {
            const QFTP_TMlstFacts facts = QFTP_ParseMlstFacts(text);
            Check(facts <= QFTP_kAllMlstFacts, "facts beyond those known");
            Check(QFTP_ParseMlstFacts(QFTP_MlstFactList(facts)) == facts, "the facts listed parse otherwise");
            QFTP_MlstFeature(facts);
            break;
        }
        case 2: {
            QFTP_TTlsReuse reuse;
            QFTP_ParseTlsReuse(text, &reuse);
            break;
        }
        case 3: {
            const std::string ip = QLFParseExternalIPReply(data[0] & 0x80 ? 404 : 200, text);
            Check(ip == "0.0.0.0" || platform::NetAddress::Parse(ip).has_value(), "an answer gave no address");
            break;
        }
        default: {
            TQLFNATPMP::Reply r;
            if (TQLFNATPMP::ParseMapReply(text, &r)) Check(r.version >= 0 && r.opcode >= 0, "a reply half read");
            break;
        }
    }
    return 0;
}
