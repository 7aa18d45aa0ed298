"""The server and the network around it: router port mappings (NAT-PMP) asked of a fake
gateway on loopback, the external address from a fake lookup service, the dynamic host,
and a listener set of several addresses that follows an edited settings file."""

import ftplib
import http.server
import re
import socket
import struct
import threading

import pytest

from conftest import _free_port, ask, control, server_log, stop_server, wait_for

GATEWAY = "127.0.0.51"  # a loopback address of its own: the fake router's port 5351 is fixed


class FakeGateway:
    """A NAT-PMP router on GATEWAY:5351. mode: "grant" maps each port as asked,
    "silent" never answers, "noisy" first sends replies that must be ignored (from
    another port, for another internal port) and then the real one."""

    def __init__(self, mode="grant"):
        self.mode = mode
        self.requests = []  # (opcode, internal, external, lifetime)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind((GATEWAY, 5351))
        except OSError as e:
            self.sock.close()
            pytest.skip("cannot bind the fake gateway on %s:5351: %s" % (GATEWAY, e))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((GATEWAY, 0))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) != 12:
                continue
            _, op, _, internal, external, lifetime = struct.unpack("!BBHHHI", data)
            self.requests.append((op, internal, external, lifetime))
            if self.mode == "silent":
                continue
            reply = struct.pack("!BBHIHHI", 0, 128 + op, 0, 1000, internal, external, lifetime)
            if self.mode == "noisy":
                # Another port of the gateway, offering another external port: not the router's answer.
                self.other.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, 1000, internal, 9, lifetime), peer)
                # The right port, but for another request.
                self.sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, 1000, internal ^ 1, 9, lifetime), peer)
            self.sock.sendto(reply, peer)

    def lifetimes_for(self, port):
        return [r[3] for r in self.requests if r[1] == port]

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        self.other.close()


@pytest.fixture
def gateway_factory():
    made = []

    def make(mode="grant"):
        g = FakeGateway(mode)
        made.append(g)
        return g

    yield make
    for g in made:
        g.close()


def nat_site(own_server, tmp_path, low, high):
    st = tmp_path / "st"
    st.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (home / "a.txt").write_bytes(b"hello")
    (st / "qfftpserver-users.ini").write_text("[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    (st / "qfftpserver.ini").write_text(
        "[FtpServer]\r\nNATPMP_Enabled=1\r\nNATPMP_Gateway=%s\r\nPASV_LowPort=%d\r\nPASV_HighPort=%d\r\n"
        % (GATEWAY, low, high))
    return own_server(storage=st)


def passive_port(reply):
    nums = [int(n) for n in re.search(r"\(([\d,]+)\)", reply).group(1).split(",")]
    return nums[4] * 256 + nums[5]


def free_range(n):
    """n consecutive ports nobody listens on now (a fresh passive range)."""
    for _ in range(50):
        start = _free_port()
        if start + n > 65535:
            continue
        ok = True
        for p in range(start, start + n):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
                    break
        if ok:
            return start, start + n - 1
    pytest.skip("no free port range")


@pytest.mark.parametrize("mode", ["grant", "noisy"])
def test_router_maps_the_listener_and_passive_ports_and_shutdown_deletes_them(
        own_server, tmp_path, gateway_factory, mode):
    gw = gateway_factory(mode)
    low, high = free_range(3)
    srv = nat_site(own_server, tmp_path, low, high)
    info = "FIREWALL-NAT-PMP-INFO: NAT/Router successfully port-mapped tcp/ip port:[%d] (on WAN)."
    wait_for(lambda: info % srv.port in server_log(srv), "the listener's mapping")
    assert (2, srv.port, srv.port, 3600) in gw.requests

    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=10)
    f.login("bob", "secret")
    port = passive_port(f.sendcmd("PASV"))
    assert low <= port <= high
    wait_for(lambda: info % port in server_log(srv), "the passive port's mapping")
    assert (2, port, port, 3600) in gw.requests
    assert "suggested using" not in server_log(srv)  # the stray replies were not taken
    f.quit()

    assert stop_server(srv) == 0
    # RFC 6886: lifetime 0 and external port 0 delete a mapping.
    wait_for(lambda: (2, srv.port, 0, 0) in gw.requests and (2, port, 0, 0) in gw.requests,
             "the deletions at shutdown")


def test_an_unanswered_request_stops_further_requests_without_delaying_replies(
        own_server, tmp_path, gateway_factory):
    gw = gateway_factory("silent")
    low, high = free_range(4)
    srv = nat_site(own_server, tmp_path, low, high)
    wait_for(lambda: gw.lifetimes_for(srv.port), "the listener's request")
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=10)
    f.login("bob", "secret")
    # The router has not answered and the wait is not over, yet the reply is already here.
    first = passive_port(f.sendcmd("PASV"))
    refused = ("FIREWALL-NAT-PMP-ERROR: NAT/Router refused (or does not support NAT-PMP) to open the tcp/ip "
               "port:[%d] (on WAN)." % srv.port)
    assert refused not in server_log(srv)
    assert f.nlst() == ["a.txt"]
    wait_for(lambda: refused in server_log(srv), "the failed request's line", timeout=30)
    asked = len(gw.requests)
    # From now on nothing is sent and nothing more is logged.
    second = passive_port(f.sendcmd("PASV"))
    assert f.sendcmd("NOOP").startswith("200")
    f.quit()
    assert len(gw.requests) == asked
    assert server_log(srv).count("FIREWALL-NAT-PMP-ERROR") == 1
    assert "port:[%d]" % second not in server_log(srv).split(refused)[1]


class AddressService:
    """A plain-text external address service on loopback."""

    def __init__(self, answer):
        self.answer = answer
        self.hits = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits += 1
                body = outer.answer.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/ip" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def address_service():
    svc = AddressService("203.0.113.7\n")
    yield svc
    svc.close()


def pasv_from_elsewhere(srv):
    """The passive reply to a client that is not this machine's own 127.0.0.1."""
    f = ftplib.FTP(source_address=("127.0.0.2", 0))
    f.connect(srv.host, srv.port, timeout=10)
    try:
        f.login("bob", "secret")
        return f.sendcmd("PASV")
    finally:
        f.close()


def site(own_server, tmp_path, settings):
    st = tmp_path / "st"
    st.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (st / "qfftpserver-users.ini").write_text("[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\n" + settings)
    return own_server(storage=st), st


def test_passive_replies_announce_the_external_address_and_follow_its_changes(
        own_server, tmp_path, address_service):
    srv, _ = site(own_server, tmp_path, "PASV_Mode=1\r\nPASV_ModeIP=0.0.0.0\r\nExternalIP_URL=%s\r\n"
                  % address_service.url)
    wait_for(lambda: "External-IP Address obtained of [203.0.113.7]" in server_log(srv), "the external address")
    assert pasv_from_elsewhere(srv).startswith("227 Entering Passive Mode (203,0,113,7,")

    address_service.answer = "198.51.100.9"
    r = control(srv, "-check-addresses")
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: "External-IP Address obtained of [198.51.100.9]" in server_log(srv), "the new address")
    assert pasv_from_elsewhere(srv).startswith("227 Entering Passive Mode (198,51,100,9,")

    # An answer that is not one dotted address never reaches a reply.
    address_service.answer = "1.2.3.4\r\n227 x"
    control(srv, "-check-addresses")
    wait_for(lambda: "External-IP Address obtained of [0.0.0.0]" in server_log(srv), "the refused answer")
    assert pasv_from_elsewhere(srv).startswith("227 Entering Passive Mode (127,0,0,1,")
    # Our own machine's client is always sent to the local address.
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=10)
    f.login("bob", "secret")
    assert f.sendcmd("PASV").startswith("227 Entering Passive Mode (127,0,0,1,")
    f.quit()


def test_nothing_is_looked_up_or_mapped_unless_configured(own_server, tmp_path, address_service, gateway_factory):
    gw = gateway_factory("grant")
    srv, _ = site(own_server, tmp_path, "PASV_Mode=1\r\n")
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=10)
    f.login("bob", "secret")
    f.sendcmd("PASV")
    f.quit()
    control(srv, "-check-addresses")
    assert address_service.hits == 0 and gw.requests == []
    assert "External-IP" not in server_log(srv) and "NAT-PMP" not in server_log(srv)


def test_dynamic_host_name_is_resolved_into_the_passive_address(own_server, tmp_path):
    srv, st = site(own_server, tmp_path, "PASV_Mode=1\r\nPASV_Dynamic=1\r\nPASV_Hostname=localhost\r\n"
                   "PASV_ModeIP=0.0.0.0\r\n")
    wait_for(lambda: "PASV_ModeIP=127.0.0.1" in (st / "qfftpserver.ini").read_text(), "the resolved address stored")
    assert pasv_from_elsewhere(srv).startswith("227 Entering Passive Mode (127,0,0,1,")


def connects(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
            return s.recv(200).startswith(b"220")
        except OSError:
            return False


def set_listen_ips(st, ips):
    path = st / "qfftpserver.ini"
    text = path.read_bytes().decode("latin-1")
    text = re.sub(r"IPs=[^\r\n]*", "IPs=" + ips, text)
    path.write_bytes(text.encode("latin-1"))


def test_listener_set_describes_itself_and_rebinds_without_dropping_sessions(own_server, tmp_path):
    has_v6 = socket.has_ipv6
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        has_v6 = False
    ips = "127.0.0.1;127.0.0.2" + (";::1" if has_v6 else "")
    srv, st = site(own_server, tmp_path, "[Multi-Homed IP]\r\nListen_OnSelectedIP=1\r\nIPs=%s\r\n" % ips)
    listed = ips.replace(";", ",")
    assert ("listening to IP:%s on tcp/ip port:%d" % (listed, srv.port)) in server_log(srv)
    for host in ips.split(";"):
        assert connects(host, srv.port), host

    f = ftplib.FTP()
    f.connect("127.0.0.1", srv.port, timeout=10)
    f.login("bob", "secret")
    # The edit comes after the server's own start-up writes, as an administrator's would.
    wait_for(lambda: "Port=%d" % srv.port in (st / "qfftpserver.ini").read_text(), "the stored settings")
    set_listen_ips(st, "127.0.0.1" + (";::1" if has_v6 else ""))
    r = control(srv, "-reload-settings")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Multi-Homed IP/IPs" in r.stdout.decode()
    assert ("Dynamic-IP: Settings has the IP:[127.0.0.2] defined, but it is no longer bound to the interface "
            "on this computer.") in server_log(srv)
    assert not connects("127.0.0.2", srv.port)
    assert connects("127.0.0.1", srv.port)
    assert f.sendcmd("NOOP").startswith("200")  # the session on the address kept is still there

    set_listen_ips(st, ips)
    assert control(srv, "-reload-settings").returncode == 0
    assert ("Dynamic-IP: A new IP:[127.0.0.2] has been newly bound to the interface on this computer, the "
            "listener will now use it.") in server_log(srv)
    assert connects("127.0.0.2", srv.port)
    assert ask(f, "NOOP").startswith("200")
    f.quit()
