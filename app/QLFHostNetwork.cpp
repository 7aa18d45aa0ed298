/*
 * Keeps the server's outward addressing in line with the settings and the machine. The NAT-PMP
 * mapper is rebuilt only when its gateway changes, and then the passive reply address is set from
 * a fixed setting, the fetched external address or the resolved dynamic host. The fetch runs on a
 * task worker and the host lookup on the loop's resolver, each guarded by a busy flag, and both
 * end by resetting the passive address. AddressCheck either rebinds the selected listeners one by
 * one or restarts the whole listener through the lifecycle.
 */
#include "app/QLFHostNetwork.h"

#include "monitor/QLFLoggingDebug.h"
#include "net/QLFAddressCheck.h"
#include "platform/http_post.h"
#include "platform/net_address.h"
#include "platform/netinfo.h"
#include "platform/resolver.h"
#include "platform/text.h"

namespace {
constexpr int kLookupTimeoutMs = 30000;
}

TQLFHostNetwork::TQLFHostNetwork(TQLFHostCore& core, TQLFHostLifecycle& life)
    : Endpoint(core.Loop), C(core), FLife(life) {
    FWorker = std::make_unique<platform::TaskWorker>(C.Loop, 2);
}

TQLFHostNetwork::~TQLFHostNetwork() { Shutdown(); }

void TQLFHostNetwork::Shutdown() {
    // Stops the fetch worker and cancels any outstanding host lookup; clearing FLookup makes a
    // later resolution message fail the id check in HandleMessage.
    if (FWorker) FWorker->Stop(0);
    if (FLookup) C.Loop.Names().Cancel(FLookup);
    FLookup = 0;
    if (C.Server) C.Server->FQLFNATPMP = nullptr;
    FNat.reset();  // its mappings are deleted as it goes
}

// --- settings ------------------------------------------------------------------------

void TQLFHostNetwork::ApplySettings() {
    ApplyNatPmp();
    ApplyPassiveAddress();
}

void TQLFHostNetwork::ApplyNatPmp() {
    TQLFSettings& s = C.Settings();
    std::string gateway;
    if (s.NATPMP_Enabled()) {
        gateway = platform::text::Trim(s.NATPMP_Gateway());
        // An empty gateway setting falls back to the machine's default IPv4 gateway; with NAT-PMP
        // off the gateway stays empty, which removes any mapper below.
        if (gateway.empty()) gateway = platform::DefaultGatewayIPv4();
    }
    // With the same gateway and a mapper already present, the existing mapper and its mappings are
    // kept rather than recreated on each settings change.
    if (FNat && gateway == FNatGateway) return;
    C.Server->FQLFNATPMP = nullptr;
    FNat.reset();
    FNatGateway = gateway;
    if (gateway.empty()) return;
    auto addr = platform::NetAddress::Parse(gateway);
    // Only a parsed, non-wildcard IPv4 gateway gets a mapper; an IPv6, wildcard or unparsable one
    // is logged and leaves the server without a mapper.
    if (!addr || addr->IsIPv6() || addr->IsWildcard()) {
        Log(QLFLogAction_NATPMP_Error, "NAT-PMP is on, but there is no IPv4 gateway to ask (gateway:[" + gateway +
                                           "]); no mapping will be requested.");
        return;
    }
    FNat = std::make_unique<TQLFNATPMP>(C.Loop, addr->Text());
    FNat->FQLFOnInfoNATPMP = [this](const std::string& m) { Log(QLFLogAction_NATPMP_Info, m); };
    FNat->FQLFOnErrorNATPMPUnableToCreateRule = [this](const std::string& m) { Log(QLFLogAction_NATPMP_Error, m); };
    if (QLFTraceOn()) FNat->OnTrace = [](const std::string& m) { QLFTrace(m); };
    C.Server->FQLFNATPMP = FNat.get();
    sGlobal_DefaultGateway = addr->Text();
}

void TQLFHostNetwork::ApplyPassiveAddress() {
    TQLFSettings& s = C.Settings();
    if (!s.PassiveEnabled()) {
        SetPassiveIP("");
        return;
    }
    const std::string fixed = platform::text::Trim(s.PassiveIPAddrFixedIP());
    SetPassiveIP(fixed.empty() || fixed == "0.0.0.0" ? sGlobal_ExternalIP : fixed);
    if (s.PassiveIPAddrDynIPEnabled() && !s.PassiveIPAddrDynIPHostname().empty()) DynHostTick();
}

void TQLFHostNetwork::SetPassiveIP(const std::string& ip) {
    // A passive reply carries four numbers: only a dotted address will do.
    auto a = platform::NetAddress::Parse(ip);
    C.Server->FPASV_IP = a && !a->IsIPv6() && !a->IsWildcard() ? a->Text() : "";
}

// --- external address ----------------------------------------------------------------------

void TQLFHostNetwork::RefreshExternalIP() {
    if (sGlobal_DefaultGateway == "0.0.0.0") sGlobal_DefaultGateway = platform::DefaultGatewayIPv4();
    const std::string url = platform::text::Trim(C.Settings().ExternalIP_URL());
    // FFetchBusy lets only one fetch run at a time; a refresh during a fetch is dropped, not
    // queued.
    if (url.empty() || FFetchBusy) return;  // no address service configured: nothing is asked
    Log(QLFLogAction_Firewall, "Preparing to obtain External-IP Address...");
    const std::string scheme = platform::UrlScheme(url);
    if (scheme != "http" && scheme != "https") {
        Log(QLFLogAction_Firewall, "ERROR in obtaining External-IP Address. Msg:[ExternalIP_URL must be an http:// "
                                   "or https:// address]");
        return;
    }
    Log(QLFLogAction_Firewall, "Fetching External-IP Address...");
    FFetchBusy = true;
    // The HTTP request runs on the worker with its cancel flag; the lambda it returns carries the
    // result back and makes all the state changes.
    const bool queued = FWorker->Submit([this, url](const std::atomic<bool>& cancel) -> platform::TaskWorker::Completion {
        platform::HttpPostResult r = platform::HttpGet(url, kLookupTimeoutMs, cancel);
        return [this, r] {
            FFetchBusy = false;
            if (r.transportError != 0)
                Log(QLFLogAction_Firewall, "ERROR in obtaining External-IP Address. Msg:[" + r.error + "]");
            else if (r.status != 200)
                Log(QLFLogAction_Firewall, "ERROR in obtaining External-IP Address. Msg:[HTTP status " +
                                               std::to_string(r.status) + "]");
            sGlobal_ExternalIP = r.transportError == 0 ? QLFParseExternalIPReply(r.status, r.body) : "0.0.0.0";
            Log(QLFLogAction_Firewall, "External-IP Address obtained of [" + sGlobal_ExternalIP + "]");
            ApplyPassiveAddress();
        };
    });
    // A refused submit leaves no completion to clear the busy flag, so it is cleared here.
    if (!queued) FFetchBusy = false;
}

// --- dynamic host --------------------------------------------------------------------------

void TQLFHostNetwork::DynHostTick() {
    TQLFSettings& s = C.Settings();
    const std::string host = platform::text::Trim(s.PassiveIPAddrDynIPHostname());
    // bGlobal_DynHostBusy stays set until the resolution message arrives, so ticks during a lookup
    // do nothing.
    if (bGlobal_DynHostBusy || host.empty() || !s.PassiveEnabled() || !s.PassiveIPAddrDynIPEnabled()) return;
    bGlobal_DynHostBusy = true;
    // The answer comes back to this endpoint as a kMsgDynHostResolved message carrying the lookup
    // id kept in FLookup.
    FLookup = C.Loop.Names().StartForward(host, EndpointId(), kMsgDynHostResolved);
}

void TQLFHostNetwork::HandleMessage(const platform::Message& msg) {
    if (msg.id != kMsgDynHostResolved || unsigned(msg.wParam) != FLookup) return;
    FLookup = 0;
    bGlobal_DynHostBusy = false;
    platform::LookupResult r;
    if (!C.Loop.Names().Take(unsigned(msg.wParam), &r)) return;
    std::string ip;
    // The first answer without a colon is taken, so an IPv4 address wins over any IPv6 ones listed
    // before it.
    for (const std::string& a : r.names)
        if (a.find(':') == std::string::npos) {
            ip = a;
            break;
        }
    if (r.error != 0 || ip.empty()) ip = sGlobal_ExternalIP;
    TQLFSettings& s = C.Settings();
    if (!s.PassiveEnabled() || !s.PassiveIPAddrDynIPEnabled()) return;  // turned off meanwhile
    if (s.PassiveIPAddrFixedIP() != ip) s.SetPassiveIPAddrFixedIP(ip);    // written only when it changed
    SetPassiveIP(ip == "0.0.0.0" ? "" : ip);
}

// --- listeners -----------------------------------------------------------------------------

std::vector<std::string> TQLFHostNetwork::MachineAddresses() { return platform::LocalIPv4Addresses(); }

std::string TQLFHostNetwork::ListenerDescription(bool countOnly) const {
    return QLFListenerDescription(C.Server->FAddrList, countOnly);
}

void TQLFHostNetwork::AddressCheck() {
    RefreshExternalIP();
    // The external address is refreshed on every check, but listeners are only touched while the
    // server is online.
    if (!FLife.IsActive()) return;
    TQLFSettings& s = C.Settings();
    QFTP_TFtpServer& srv = *C.Server;
    srv.FAddrList = s.MultiIP_IPsToBind().Items;
    // In selected-address mode the wanted set comes from the settings, and only its difference to
    // the current listeners is applied, socket by socket.
    if (s.MultiIP_ListenOnlyOnSelectedIPs()) {
        if (srv.ServerIP().empty()) return;
        const std::vector<std::string> listening = srv.ServerIP();
        QLFTrace("TQLFHostNetwork.AddressCheck()::listening:[", QLFListenerDescription(listening, false),
                 "] wanted:[", QLFListenerDescription(srv.FAddrList, false), "]");
        const TQLFListenerChanges ch = QLFListenerChangesFor(listening, srv.FAddrList);
        for (const std::string& ip : ch.release) {
            Log(QLFLogAction_INFO_SERVER, "Dynamic-IP: Settings has the IP:[" + ip +
                                              "] defined, but it is no longer bound to the interface on this "
                                              "computer.");
            srv.ReleaseServSocket(ip);
        }
        for (const std::string& ip : ch.add) {
            if (srv.NewServSocket(ip))
                Log(QLFLogAction_INFO_SERVER, "Dynamic-IP: A new IP:[" + ip +
                                                  "] has been newly bound to the interface on this computer, the "
                                                  "listener will now use it.");
            else
                Log(QLFLogAction_ERROR, "Dynamic-IP: A new IP:[" + ip +
                                            "] has been newly bound to the interface. However and error occurred "
                                            "when trying to use it.");
        }
        if (!ch.release.empty() || !ch.add.empty()) C.ServerAddressChanged();
        // Every listener gone: try to go online again rather than sit deaf.
        if (!FLife.IsActive()) FLife.Toggle();
        return;
    }
    const std::vector<std::string> now = MachineAddresses();
    TQLFStringList& last = s.DynIP_LastDetectedIPList();
    // Otherwise the machine's addresses are compared with the list saved at the last restart; a
    // mode switch forces one restart and clears its flag.
    if (bGlobal_MultiIPModeChanged) {
        bGlobal_MultiIPModeChanged = false;
        RestartListener();
    } else if (QLFMachineAddressesChanged(last.Items, now)) {
        last.Items = now;
        RestartListener();
    }
}

void TQLFHostNetwork::RestartListener() {
    Log(QLFLogAction_INFO_SERVER, "Dynamic-IP: IP address information has changed, restarting listener for server.");
    C.ServerAddressChanged();
    // The order of steps matters: listening stops first, clients get the 421 notice while still
    // connected, then all are dropped, the offline state is set, and Toggle(true) brings the
    // server back online on the new addresses.
    C.Server->Stop();
    FLife.InformClientsServerClosing("421 Quillfort FTP Server is restarting. Connection has been closed.");
    C.Server->DisconnectAll();
    FLife.OfflineStep();
    FLife.Toggle(true);
}
