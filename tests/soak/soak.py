#!/usr/bin/python3
"""A bounded soak of the server: a few hundred client sessions of every kind (bad logins,
listings, uploads, downloads, aborts, renames, deletes, folders, disconnects in the middle of
transfers) while the accounts and settings are reloaded and control switches come in. Then it
checks that nothing leaked, no upload was mangled, the counters agree with what the clients saw
and the server stops cleanly with no sanitizer report.

    /usr/bin/python3 tests/soak/soak.py path/to/qfftpserver

Environment: QF_SOAK_SECONDS (default 180), QF_SOAK_SESSIONS (300), QF_SOAK_WORKERS (24),
QF_SOAK_SEED (random), QF_SOAK_KEEP=1 keeps the work folder even when everything passed.
Pass or fail never depends on timing: every wait polls a condition, bounded.
"""

import collections
import ftplib
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import conftest  # noqa: E402  (start_server, control, stop_server, ...)

HOST = "127.0.0.1"
IO_TIMEOUT = 60.0          # one socket operation; a hang guard, a loaded sanitizer build is slow
IDLE_TIMEOUT = 60.0        # until the server reports no session after the clients are gone
FD_SETTLE_TIMEOUT = 30.0   # until the descriptor count is back
ACCOUNTS = 4
KIB, MIB = 1024, 1024 * 1024
# ASan keeps freed blocks in a quarantine before reusing them. Its default 256 MiB fills during
# the run and alone shows as about 400 MiB more RSS at the end (redzones, size classes), leak or
# not. The soak's server gets 32 MiB instead (still enough to catch a use shortly after a free),
# which the warm-up fills, so the start figure holds it. Measured: the release build ends 2 MiB
# above its start, the sanitized one 10 MiB; a leak of 220 KiB a session or 55 KiB a transfer
# goes past this bound over 300 sessions.
ASAN_QUARANTINE = "quarantine_size_mb=32"
RSS_SLACK = 64 * MIB

SEEDS = {"seed-big.bin": 6_000_000, "seed-mid.bin": 700_000, "seed-small.bin": 3_000}

TRANSFER_REPLY = re.compile(r"^(226 Transfer ok|226 File received ok\.|426 )")
ABOR_REPLY = "226 ABOR command successful."


class Unexpected(Exception):
    """Something a correct server would not have done; kind is the line it is counted under."""

    def __init__(self, kind, detail):
        super().__init__("%s: %s" % (kind, detail))
        self.kind, self.detail = kind, detail


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def content(seed, key, size):
    """The bytes of a file: known from the seed and its key alone, so nothing is kept in memory."""
    return random.Random("%s/%s" % (seed, key)).randbytes(size)


def abrupt_close(sock, reset):
    """Closes without goodbye; reset sends RST instead of FIN."""
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


# --- what the clients saw --------------------------------------------------------------------

class Book:
    """Everything the clients saw, under one lock: per-account counts, the expected state of
    every file and folder they touched, the outcomes and the errors."""

    def __init__(self, seed):
        self.seed = seed
        self.lock = threading.Lock()
        self.acct = [collections.Counter() for _ in range(ACCOUNTS)]
        # "u0/name" -> {"key", "full", "state": complete|partial|absent|unknown, "length"/"upper"}
        self.files = {}
        self.dirs = {}  # "u0/dir" -> True (must exist) / False (must not) / None (unknown)
        self.published = [[] for _ in range(ACCOUNTS)]  # (relpath, key, full, length), never changed
        self.outcomes = collections.Counter()
        self.errors = collections.Counter()
        self.error_details = []
        self.connections = 0
        self.sessions_done = 0

    def count(self, acct, **kw):
        with self.lock:
            for k, v in kw.items():
                self.acct[acct][k] += v

    def outcome(self, what):
        with self.lock:
            self.outcomes[what] += 1

    def error(self, kind, detail):
        with self.lock:
            self.errors[kind] += 1
            if len(self.error_details) < 40:
                self.error_details.append("%s: %s" % (kind, detail))

    def set_file(self, path, **rec):
        with self.lock:
            self.files[path] = rec

    def file(self, path):
        with self.lock:
            return dict(self.files[path])

    def set_dir(self, path, must):
        with self.lock:
            self.dirs[path] = must

    def publish(self, acct, path, key, full, length):
        with self.lock:
            self.published[acct].append((path, key, full, length))

    def pick_published(self, acct, rng):
        with self.lock:
            pool = list(self.published[acct])
        return rng.choice(pool) if pool else None

    def total(self, what):
        with self.lock:
            return sum(a[what] for a in self.acct)


# --- one client session ------------------------------------------------------------------------

OPS = ["upload", "short_upload", "download", "list", "abort_download", "abort_upload",
       "close_download", "reset_upload", "rename", "delete", "folder",
       "disconnect_upload", "disconnect_download", "bad_login"]
WEIGHTS = [16, 5, 16, 12, 6, 6, 6, 4, 6, 6, 5, 3, 3, 4]


class Session:
    def __init__(self, book, server, sid, rng, acct=None):
        self.book = book
        self.server = server
        self.sid = sid
        self.rng = rng
        self.acct = rng.randrange(ACCOUNTS) if acct is None else acct
        self.user = "u%d" % self.acct
        self.password = "pw-%d" % self.acct
        self.f = None
        self.n = 0
        self.mine = []      # own complete files, free to rename or delete
        self.partials = []  # own interrupted uploads
        self.readable = []  # (relpath, key, full, length) this session may download
        self.gone = []      # own files deleted or renamed away

    # -- helpers

    def rel(self, name):
        return "%s/%s" % (self.user, name)

    def new_name(self, what, folder=""):
        self.n += 1
        return "%ss%04d-%02d-%s.bin" % (folder + "/" if folder else "", self.sid, self.n, what)

    def reply(self):
        return self.f.getmultiline()

    def expect(self, got, prefix, kind):
        if not got.startswith(prefix):
            raise Unexpected(kind, "session %d: expected %s, got %r" % (self.sid, prefix, got))
        return got

    def cmd(self, line, prefix, kind):
        self.f.putcmd(line)
        return self.expect(self.reply(), prefix, kind)

    def connect(self):
        self.f = ftplib.FTP()
        with self.book.lock:
            self.book.connections += 1
        welcome = self.f.connect(HOST, self.server.port, timeout=IO_TIMEOUT)
        self.expect(welcome, "220 ", "greeting")

    def login(self):
        self.cmd("USER " + self.user, "331", "USER")
        self.cmd("PASS " + self.password, "230", "login")
        self.book.count(self.acct, logins=1)

    def bad_login(self):
        """A wrong password on a fresh connection: refused, and the connection stays usable."""
        extra = ftplib.FTP()
        with self.book.lock:
            self.book.connections += 1
        try:
            self.expect(extra.connect(HOST, self.server.port, timeout=IO_TIMEOUT), "220 ", "greeting")
            extra.putcmd("USER " + self.user)
            self.expect(extra.getmultiline(), "331", "USER")
            extra.putcmd("PASS wrong-%d" % self.rng.randrange(1 << 30))
            self.expect(extra.getmultiline(), "530 ", "bad password not refused")
            self.book.count(self.acct, bad_logins=1)
            self.book.outcome("bad password refused (530)")
            extra.putcmd("QUIT")
            self.expect(extra.getmultiline(), "221", "QUIT")
        finally:
            extra.close()

    def data_cmd(self, line):
        """Opens the data connection for line and reads the 150."""
        try:
            return self.f.transfercmd(line)
        except ftplib.Error as e:
            raise Unexpected("refused transfer", "session %d: %s: %s" % (self.sid, line, e))

    def upload_size(self):
        r = self.rng.random()
        if r < 0.45:
            return self.rng.randrange(0, 64 * KIB)
        if r < 0.8:
            return self.rng.randrange(64 * KIB, MIB)
        return self.rng.randrange(MIB, 4 * MIB)

    def send(self, conn, data, upto, sent):
        """Sends data[sent:upto] in random chunks; the path's upper bound grows before each chunk."""
        while sent < upto:
            step = min(upto - sent, self.rng.choice((16 * KIB, 64 * KIB, 256 * KIB)))
            self.book.count(self.acct, up_sent_upper=step)
            self.cur_upper = sent + step
            conn.sendall(data[sent:sent + step])
            sent += step
        return sent

    def recv(self, conn, want):
        """Reads until want bytes (None: the end)."""
        got = bytearray()
        while want is None or len(got) < want:
            chunk = conn.recv(256 * KIB if want is None else min(256 * KIB, want - len(got)))
            if not chunk:
                break
            got += chunk
        return got

    def abor(self, telnet):
        """Sends ABOR, as ftplib's abort() does (telnet interrupt and urgent sync) or plainly."""
        if telnet:
            self.f.sock.sendall(b"\xff\xf4\xff", socket.MSG_OOB)
            self.f.sock.sendall(b"\xf2ABOR\r\n")
        else:
            self.f.sock.sendall(b"ABOR\r\n")

    def abor_replies(self):
        """The transfer's final reply and the ABOR's, in whichever order they come."""
        transfer = None
        while True:
            r = self.reply()
            if r == ABOR_REPLY:
                if transfer is None:
                    # The ABOR answered first: the transfer's own reply follows.
                    transfer = self.reply()
                break
            if transfer is not None or not TRANSFER_REPLY.match(r):
                raise Unexpected("reply around ABOR", "session %d: %r" % (self.sid, r))
            transfer = r
        if not TRANSFER_REPLY.match(transfer):
            raise Unexpected("reply around ABOR", "session %d: %r" % (self.sid, transfer))
        return transfer

    def pick_download(self):
        own = [r for r in self.readable if self.book.file(r[0])["state"] == "complete"]
        if own and self.rng.random() < 0.6:
            return self.rng.choice(own)
        return self.book.pick_published(self.acct, self.rng)

    def path_arg(self, rel):
        return rel.split("/", 1)[1]

    # -- uploads

    def start_upload(self, name):
        key = "%d-%s" % (self.sid, name)
        full = self.upload_size()
        data = content(self.book.seed, key, full)
        self.book.set_file(self.rel(name), key=key, full=full, state="partial", upper=0)
        self.book.count(self.acct, stor_started=1)
        self.cur_upper = 0
        conn = self.data_cmd("STOR " + name)
        return key, full, data, conn

    def interrupted(self, name, key, full):
        """The file of an upload that did not complete: absent or a prefix of what was sent."""
        self.book.set_file(self.rel(name), key=key, full=full, state="partial", upper=self.cur_upper)
        self.partials.append(self.rel(name))

    def op_upload(self, folder="", short=False):
        name = self.new_name("up", folder)
        key, full, data, conn = self.start_upload(name)
        try:
            upto = self.rng.randrange(0, full + 1) if short else full
            sent = self.send(conn, data, upto, 0)
            conn.close()
            reply = self.expect(self.reply(), "226 File received ok.", "upload not completed")
        except BaseException:
            conn.close()
            self.interrupted(name, key, full)
            raise
        self.book.set_file(self.rel(name), key=key, full=full, state="complete", length=sent)
        self.book.count(self.acct, up_complete=1, up_complete_bytes=sent)
        self.book.outcome("upload ended early by closing the data connection (226)" if short else "upload (226)")
        rec = (self.rel(name), key, full, sent)
        self.readable.append(rec)
        if not folder and self.rng.random() < 0.25:
            self.book.publish(self.acct, *rec)  # others may read it; never changed again
        elif not folder:
            self.mine.append(self.rel(name))
        return self.rel(name)

    def op_short_upload(self):
        return self.op_upload(short=True)

    def op_abort_upload(self):
        name = self.new_name("abor")
        key, full, data, conn = self.start_upload(name)
        try:
            self.send(conn, data, self.rng.randrange(0, full + 1), 0)
            self.abor(self.rng.random() < 0.5)
            # Not closed before the replies: an end of the data before the ABOR is read
            # would be a complete upload.
            transfer = self.abor_replies()
            if not transfer.startswith("426 "):
                raise Unexpected("upload survived ABOR", "session %d: %r" % (self.sid, transfer))
            self.book.count(self.acct, up_aborted_seen=1)
            self.book.outcome("upload aborted by ABOR (426 + 226)")
        finally:
            conn.close()
            self.interrupted(name, key, full)

    def op_reset_upload(self):
        name = self.new_name("rst")
        key, full, data, conn = self.start_upload(name)
        try:
            self.send(conn, data, self.rng.randrange(0, full + 1), 0)
        finally:
            abrupt_close(conn, True)
            self.interrupted(name, key, full)
        r = self.reply()
        if r.startswith("426 "):
            self.book.outcome("upload reset by the client (426)")
        elif r.startswith("226 "):
            self.book.outcome("upload reset by the client, all data already in (226)")
        elif r.startswith("425 "):
            # Reset before the server saw its active connection complete: it never started.
            self.book.outcome("upload reset by the client before it started (425)")
        else:
            raise Unexpected("reply to a reset upload", "session %d: %r" % (self.sid, r))

    def op_disconnect_upload(self):
        name = self.new_name("gone")
        key, full, data, conn = self.start_upload(name)
        try:
            sent = self.send(conn, data, self.rng.randrange(0, full + 1), 0)
            self.drop_control()
            # Sometimes more data after the control connection is gone.
            if self.rng.random() < 0.5:
                try:
                    self.send(conn, data, min(full, sent + 256 * KIB), sent)
                except OSError:
                    pass
        finally:
            abrupt_close(conn, self.rng.random() < 0.5)
            self.interrupted(name, key, full)
        self.book.outcome("control connection dropped during an upload")
        return "ended"

    # -- downloads

    def start_download(self, target):
        rel, key, full, length = target
        self.book.count(self.acct, retr_started=1, retr_size_upper=length)
        return self.data_cmd("RETR " + self.path_arg(rel)), content(self.book.seed, key, full)[:length]

    def check_prefix(self, got, want, what):
        if bytes(got) != want[:len(got)]:
            raise Unexpected("downloaded data differs",
                             "session %d: %s: %d bytes received" % (self.sid, what, len(got)))

    def op_download(self):
        target = self.pick_download()
        if target is None:
            return self.op_upload()
        conn, want = self.start_download(target)
        try:
            got = self.recv(conn, None)
        finally:
            conn.close()
        self.expect(self.reply(), "226 Transfer ok", "download not completed")
        if bytes(got) != want:
            raise Unexpected("downloaded data differs", "session %d: %s: %d bytes of %d" % (
                self.sid, target[0], len(got), len(want)))
        self.book.count(self.acct, down_complete=1, down_complete_bytes=len(got))
        self.book.outcome("download (226, identical)")

    def op_abort_download(self):
        target = self.pick_download()
        if target is None:
            return self.op_upload()
        conn, want = self.start_download(target)
        try:
            got = self.recv(conn, self.rng.randrange(0, len(want) + 1))
            self.check_prefix(got, want, target[0])
            self.abor(self.rng.random() < 0.5)
            if self.rng.random() < 0.5:
                conn.close()  # else left unread: the server must not wait for it
            transfer = self.abor_replies()
        finally:
            conn.close()
        if transfer.startswith("426 "):
            self.book.count(self.acct, down_failed_seen=1)
            self.book.outcome("download aborted by ABOR (426 + 226)")
        else:
            self.book.outcome("download done before its ABOR (226 + 226)")

    def op_close_download(self):
        target = self.pick_download()
        if target is None:
            return self.op_upload()
        conn, want = self.start_download(target)
        try:
            got = self.recv(conn, self.rng.randrange(0, len(want) + 1))
            self.check_prefix(got, want, target[0])
        finally:
            abrupt_close(conn, self.rng.random() < 0.5)
        r = self.reply()
        if r.startswith("426 "):
            self.book.count(self.acct, down_failed_seen=1)
            self.book.outcome("download cut by closing the data connection (426)")
        elif r.startswith("226 Transfer ok"):
            self.book.outcome("download cut after all data was sent (226)")
        elif r.startswith("425 "):
            self.book.outcome("download cut before it started (425)")
        else:
            raise Unexpected("reply to a cut download", "session %d: %r" % (self.sid, r))

    def op_disconnect_download(self):
        target = self.pick_download()
        if target is None:
            return self.op_disconnect_upload()
        conn, want = self.start_download(target)
        try:
            got = self.recv(conn, self.rng.randrange(0, len(want) + 1))
            self.check_prefix(got, want, target[0])
            self.drop_control()
        finally:
            abrupt_close(conn, self.rng.random() < 0.5)
        self.book.outcome("control connection dropped during a download")
        return "ended"

    def drop_control(self):
        f, self.f = self.f, None
        try:
            f.file.close()
        except OSError:
            pass
        abrupt_close(f.sock, self.rng.random() < 0.5)

    # -- the rest

    def op_list(self):
        kind = self.rng.choice(("LIST", "NLST", "MLSD"))
        lines = []
        self.expect(self.f.retrlines(kind, lines.append), "226", kind)
        names = {}
        for line in lines:
            if kind == "NLST":
                names[line] = None
            elif kind == "MLSD":
                facts, _, name = line.partition(" ")
                size = re.search(r"(?:^|;)size=(\d+);", facts)
                names[name] = int(size.group(1)) if size else None
            else:
                parts = line.split(None, 8)
                if len(parts) == 9:
                    names[parts[8]] = int(parts[4])
        for rel in self.mine + self.gone + [r[0] for r in self.readable if r[0].count("/") == 1]:
            rec = self.book.file(rel)
            name = rel.split("/", 1)[1]
            if rec["state"] == "complete":
                if name not in names:
                    raise Unexpected("listing misses a file", "session %d: %s: %s" % (self.sid, kind, name))
                if names[name] is not None and names[name] != rec["length"]:
                    raise Unexpected("listing shows a wrong size", "session %d: %s: %s %d, not %d" % (
                        self.sid, kind, name, names[name], rec["length"]))
            elif rec["state"] == "absent" and name in names:
                raise Unexpected("listing shows a deleted file", "session %d: %s: %s" % (self.sid, kind, name))
        self.book.outcome("listing " + kind)

    def op_rename(self):
        if not self.mine:
            return self.op_upload()
        rel = self.mine.pop(self.rng.randrange(len(self.mine)))
        rec = self.book.file(rel)
        new = self.rel(self.new_name("ren"))
        self.book.set_file(rel, **dict(rec, state="unknown"))
        self.cmd("RNFR " + self.path_arg(rel), "350", "RNFR")
        self.book.set_file(new, **dict(rec, state="unknown"))
        self.cmd("RNTO " + self.path_arg(new), "250", "RNTO")
        self.book.set_file(rel, **dict(rec, state="absent"))
        self.book.set_file(new, **rec)
        self.gone.append(rel)
        self.mine.append(new)
        self.readable = [(new,) + r[1:] if r[0] == rel else r for r in self.readable]
        self.book.outcome("rename (350 + 250)")

    def op_delete(self):
        if self.partials and (not self.mine or self.rng.random() < 0.5):
            rel = self.partials.pop(self.rng.randrange(len(self.partials)))
            rec = self.book.file(rel)
            self.book.set_file(rel, **dict(rec, state="unknown"))
            r = self.cmd("DELE " + self.path_arg(rel), "", "DELE")
            if not (r.startswith("250") or r.startswith("550")):
                raise Unexpected("DELE", "session %d: %r" % (self.sid, r))
            self.book.set_file(rel, **dict(rec, state="absent"))
            self.book.outcome("delete of an interrupted upload (%s)" % r[:3])
            return
        if not self.mine:
            return self.op_upload()
        rel = self.mine.pop(self.rng.randrange(len(self.mine)))
        rec = self.book.file(rel)
        self.book.set_file(rel, **dict(rec, state="unknown"))
        self.cmd("DELE " + self.path_arg(rel), "250", "DELE")
        self.book.set_file(rel, **dict(rec, state="absent"))
        self.readable = [r for r in self.readable if r[0] != rel]
        self.gone.append(rel)
        self.book.outcome("delete (250)")

    def op_folder(self):
        self.n += 1
        d = "d%04d-%02d" % (self.sid, self.n)
        rel = self.rel(d)
        self.book.set_dir(rel, None)
        self.cmd("MKD " + d, "257", "MKD")
        self.book.set_dir(rel, True)
        self.book.outcome("MKD (257)")
        inside = []
        for _ in range(self.rng.randrange(0, 3)):
            inside.append(self.op_upload(folder=d))
        if self.rng.random() < 0.25:
            return  # kept with what it holds
        if inside:
            self.cmd("RMD " + d, "550", "RMD of a folder with files")
            self.book.outcome("RMD of a folder with files refused (550)")
            for f in inside:
                rec = self.book.file(f)
                self.book.set_file(f, **dict(rec, state="unknown"))
                self.cmd("DELE " + self.path_arg(f), "250", "DELE")
                self.book.set_file(f, **dict(rec, state="absent"))
            self.readable = [r for r in self.readable if r[0] not in inside]
        self.book.set_dir(rel, None)
        self.cmd("RMD " + d, "250", "RMD")
        self.book.set_dir(rel, False)
        self.book.outcome("RMD (250)")

    def op_bad_login(self):
        self.bad_login()

    # -- the whole session

    def run(self, ops=None):
        self.connect()
        if self.rng.random() < 0.3:
            # A wrong password on this connection first; the right one must still work.
            self.cmd("USER " + self.user, "331", "USER")
            self.cmd("PASS nope", "530 ", "bad password not refused")
            self.book.count(self.acct, bad_logins=1)
            self.book.outcome("bad password refused (530)")
        self.login()
        self.f.set_pasv(self.rng.random() < 0.8)
        self.cmd("TYPE I", "200", "TYPE")
        if ops is None:
            ops = self.rng.choices(OPS, WEIGHTS, k=self.rng.randint(3, 9))
        for op in ops:
            if getattr(self, "op_" + op)() == "ended":
                return
        self.cmd("QUIT", "221", "QUIT")
        self.f.close()
        self.f = None

    def close(self):
        if self.f is not None:
            try:
                self.f.close()
            except OSError:
                pass


def run_session(book, server, sid, ops=None, acct=None):
    s = Session(book, server, sid, random.Random("%s:%d" % (book.seed, sid)), acct)
    try:
        s.run(ops)
    except Unexpected as e:
        book.error(e.kind, e.detail)
    except (socket.timeout, TimeoutError) as e:
        book.error("client timed out", "session %d: %r" % (sid, e))
    except (OSError, EOFError, ftplib.Error) as e:
        book.error("connection failed: " + type(e).__name__, "session %d: %r" % (sid, e))
    except Exception as e:  # the soak's own fault: still counted, never silent
        book.error("client crashed: " + type(e).__name__, "session %d: %s" % (sid, traceback.format_exc()))
    finally:
        s.close()
        with book.lock:
            book.sessions_done += 1


# --- the server --------------------------------------------------------------------------------

def fd_list(pid):
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def status(srv):
    r = conftest.control(srv, "-status")
    if r.returncode != 0:
        raise Unexpected("-status failed", "exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return dict((k.strip(), v.strip()) for k, _, v in (l.partition(":") for l in r.stdout.decode().splitlines()[1:]))


def sessions_online(srv):
    return int(status(srv)["sessions"].split()[0])


def poll(pred, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def wait_idle(srv):
    return poll(lambda: sessions_online(srv) == 0, IDLE_TIMEOUT)


def steady_fds(pid):
    """The descriptor count once three readings in a row agree (bounded)."""
    readings = []

    def steady():
        readings.append(len(fd_list(pid)))
        return len(readings) >= 3 and len(set(readings[-3:])) == 1

    poll(steady, 10.0)
    return readings[-1]


class Disturber(threading.Thread):
    """Every period: a SIGHUP (accounts and settings reloaded), and half a period later a
    harmless control switch, in turn."""

    SWITCHES = ("-status", "-reload-settings", "-reload", "-status")

    def __init__(self, book, srv, period):
        super().__init__(daemon=True)
        self.book, self.srv, self.period = book, srv, period
        self.stop = threading.Event()
        self.sighups = 0
        self.switches = collections.Counter()
        self.rss = []  # (seconds, KiB): for the figures only

    def run(self):
        i = 0
        while not self.stop.wait(self.period / 2):
            if i % 2 == 0:
                self.srv.process.send_signal(signal.SIGHUP)
                self.sighups += 1
            else:
                switch = self.SWITCHES[(i // 2) % len(self.SWITCHES)]
                try:
                    r = conftest.control(self.srv, switch)
                    if r.returncode != 0:
                        self.book.error("control switch failed", "%s: exit %d: %s" % (
                            switch, r.returncode, r.stderr.decode(errors="replace")))
                except Exception as e:
                    self.book.error("control switch failed", "%s: %r" % (switch, e))
                self.switches[switch] += 1
            if i % 4 == 0:
                try:
                    self.rss.append((time.monotonic(), rss_kib(self.srv.process.pid)))
                except OSError:
                    pass
            i += 1


def num(v):
    return int(float(v or 0))


# --- the checks --------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failed = []

    def check(self, ok, message):
        if not ok:
            self.failed.append(message)
        return ok


def check_disk(book, homes, checks):
    """Every file a client knows of is as it should be, and nothing else is there."""
    seen_files, seen_dirs = set(), set()
    for root, dirs, files in os.walk(homes):
        for d in dirs:
            seen_dirs.add(os.path.relpath(os.path.join(root, d), homes))
        for f in files:
            seen_files.add(os.path.relpath(os.path.join(root, f), homes))
    counts = collections.Counter()
    for rel, rec in sorted(book.files.items()):
        path = os.path.join(homes, rel)
        state = rec["state"]
        if state == "unknown":
            counts["unknown"] += 1
            continue
        present = rel in seen_files
        if state == "absent":
            checks.check(not present, "a deleted or renamed file is still there: %s" % rel)
            counts["absent"] += 1
            continue
        data = open(path, "rb").read() if present else None
        want = content(book.seed, rec["key"], rec["full"])
        if state == "complete":
            counts["complete"] += 1
            if checks.check(present, "a completed upload is missing: %s" % rel):
                checks.check(data == want[:rec["length"]], "a completed upload differs on disk: %s "
                             "(%d bytes, %d uploaded)" % (rel, len(data), rec["length"]))
        elif state == "partial":
            if not present:
                counts["partial, absent"] += 1
                continue
            counts["partial, a prefix"] += 1
            checks.check(len(data) <= rec["upper"] and data == want[:len(data)],
                         "an interrupted upload is not a prefix of what was sent: %s (%d bytes, at most %d sent)"
                         % (rel, len(data), rec["upper"]))
    known = set(book.files)
    for rel in sorted(seen_files - known):
        checks.check(False, "a file no client made: %s" % rel)
    for rel, must in sorted(book.dirs.items()):
        if must is not None:
            checks.check((rel in seen_dirs) == must, "folder %s should %sexist" % (rel, "" if must else "not "))
    for rel in sorted(seen_dirs - set(book.dirs) - {"u%d" % a for a in range(ACCOUNTS)}):
        checks.check(False, "a folder no client made: %s" % rel)
    return counts


def check_counters(book, users_ini, main_ini, final_status, checks):
    """The server's counters against what the clients saw. The server counts a transfer when
    its data connection ends, aborted or not, so what clients saw complete is a lower bound
    and what they started (bytes handed to the socket, sizes asked for) an upper one."""
    users = conftest.read_ini(users_ini)
    sums = collections.Counter()
    for a in range(ACCOUNTS):
        seen, st = book.acct[a], users.get("u%d" % a, {})
        name = "u%d" % a
        got = {k: num(st.get("Stat_" + k)) for k in ("Login", "KBUp", "KBDown", "FilesUp", "FilesDown",
                                                       "FailedUp", "FailedDown")}
        for k, v in got.items():
            sums[k] += v
        checks.check(got["Login"] == seen["logins"], "%s: the server counted %d logins, the clients made %d"
                     % (name, got["Login"], seen["logins"]))
        # Stat_KBUp and Stat_KBDown hold bytes despite their names.
        checks.check(seen["up_complete_bytes"] <= got["KBUp"] <= seen["up_sent_upper"],
                     "%s: %d bytes up counted, outside [%d completed, %d sent]"
                     % (name, got["KBUp"], seen["up_complete_bytes"], seen["up_sent_upper"]))
        checks.check(seen["down_complete_bytes"] <= got["KBDown"] <= seen["retr_size_upper"],
                     "%s: %d bytes down counted, outside [%d completed, %d asked for]"
                     % (name, got["KBDown"], seen["down_complete_bytes"], seen["retr_size_upper"]))
        checks.check(seen["up_complete"] <= got["FilesUp"] - got["FailedUp"] and got["FilesUp"] <= seen["stor_started"],
                     "%s: %d uploads (%d failed) counted; clients completed %d of %d started"
                     % (name, got["FilesUp"], got["FailedUp"], seen["up_complete"], seen["stor_started"]))
        checks.check(got["FailedUp"] >= seen["up_aborted_seen"], "%s: %d failed uploads counted, clients saw %d aborted"
                     % (name, got["FailedUp"], seen["up_aborted_seen"]))
        checks.check(seen["down_complete"] <= got["FilesDown"] - got["FailedDown"]
                     and got["FilesDown"] <= seen["retr_started"],
                     "%s: %d downloads (%d failed) counted; clients completed %d of %d started"
                     % (name, got["FilesDown"], got["FailedDown"], seen["down_complete"], seen["retr_started"]))
        checks.check(got["FailedDown"] >= seen["down_failed_seen"],
                     "%s: %d failed downloads counted, clients saw %d"
                     % (name, got["FailedDown"], seen["down_failed_seen"]))
    # The server's own totals: the same bytes as the accounts', the logins the clients made.
    stats = conftest.read_ini(main_ini).get("Stats", {})
    up, down = num(final_status["bytes up"]), num(final_status["bytes down"])
    checks.check(up == sums["KBUp"] == num(stats.get("Upl")),
                 "bytes up: -status %d, accounts %d, saved %s" % (up, sums["KBUp"], stats.get("Upl")))
    checks.check(down == sums["KBDown"] == num(stats.get("Dl")),
                 "bytes down: -status %d, accounts %d, saved %s" % (down, sums["KBDown"], stats.get("Dl")))
    logins = book.total("logins")
    checks.check(num(stats.get("ConnectionsAccepted")) == logins,
                 "the server counted %s logins, the clients made %d" % (stats.get("ConnectionsAccepted"), logins))
    # Every client connection, and the readiness probe of the start.
    total = num(stats.get("ConnectionsTotal"))
    checks.check(book.connections <= total <= book.connections + conftest.START_ATTEMPTS,
                 "the server counted %d connections, the clients opened %d" % (total, book.connections))
    return sums, stats


def sanitizer_lines(log_text):
    return [l for l in log_text.splitlines()
            if re.search(r"Sanitizer|runtime error:|^SUMMARY: |^==\d+==", l)]


# --- main --------------------------------------------------------------------------------------

def write_site(work, seed):
    homes = work / "homes"
    st = work / "storage"
    st.mkdir(parents=True)
    users = ""
    for a in range(ACCOUNTS):
        home = homes / ("u%d" % a)
        home.mkdir(parents=True)
        users += "[u%d]\r\nPass=pw-%d\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (a, a, home)
    (st / "qfftpserver-users.ini").write_text(users)
    # Deletions really delete (no recycle bin to account for); no web console, whose fixed
    # port could meet another server on the machine.
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n[Console]\r\nEnabled=0\r\n")
    return homes, st


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: soak.py path/to/qfftpserver")
    binary = os.path.abspath(sys.argv[1])
    os.environ["QF_SERVER_BIN"] = binary
    asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=1")
    if "quarantine_size_mb" not in asan:
        asan += ":" + ASAN_QUARANTINE
    os.environ["ASAN_OPTIONS"] = asan
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    seconds = env_int("QF_SOAK_SECONDS", 180)
    total_sessions = env_int("QF_SOAK_SESSIONS", 300)
    workers = env_int("QF_SOAK_WORKERS", 24)
    seed = env_int("QF_SOAK_SEED", random.SystemRandom().randrange(1 << 31))
    print("soak: %s, seed %d (QF_SOAK_SEED), %d sessions within %d s, %d at once"
          % (binary, seed, total_sessions, seconds, workers), flush=True)

    work = pathlib.Path(tempfile.mkdtemp(prefix="qf-soak-"))
    homes, st = write_site(work, seed)
    book = Book(seed)
    for a in range(ACCOUNTS):
        for name, size in SEEDS.items():
            (homes / ("u%d" % a) / name).write_bytes(content(seed, name, size))
            book.files["u%d/%s" % (a, name)] = dict(key=name, full=size, state="complete", length=size)
            book.published[a].append(("u%d/%s" % (a, name), name, size, size))
    checks = Checks()
    started = time.monotonic()
    try:
        srv = conftest.start_server(work / "server", storage=st)
    except BaseException as e:  # conftest fails through pytest's exceptions
        print("soak: FAILED: the server did not start: %s (work folder kept: %s)" % (e, work))
        return 1
    pid = srv.process.pid
    disturber = None
    fd_start = fd_end = rss_start = rss_end = final_status = None
    served = False
    soak_seconds = 0.0
    try:
        # A warm-up first, so that what the server opens once on first use (the transfer
        # pumps' threads and their descriptors) is in the start figures.
        warm = [threading.Thread(target=run_session, args=(book, srv, -1 - i, ops, i)) for i, ops in enumerate([
            ["upload", "download", "list", "abort_download", "rename", "folder", "delete", "bad_login"],
            ["download", "abort_upload", "close_download", "reset_upload", "upload", "list"]])]
        for t in warm:
            t.start()
        for t in warm:
            t.join()
        srv.process.send_signal(signal.SIGHUP)
        for switch in Disturber.SWITCHES:
            checks.check(conftest.control(srv, switch).returncode == 0, "warm-up switch %s failed" % switch)
        checks.check(wait_idle(srv), "sessions still online after the warm-up")
        fd_start = steady_fds(pid)
        fds_start = fd_list(pid)
        rss_start = rss_kib(pid)
        print("start: %d descriptors, RSS %.1f MiB" % (fd_start, rss_start / 1024), flush=True)

        disturber = Disturber(book, srv, env_int("QF_SOAK_SIGNAL_EVERY", 3))
        disturber.start()
        deadline = time.monotonic() + seconds
        sids = iter(range(total_sessions))
        sids_lock = threading.Lock()

        # Sessions are spread over most of the time rather than run in one burst: a soak is
        # also about what happens with time (ticks, write-behind, reloads between sessions).
        pace = seconds * 0.85 / max(1, total_sessions)
        soak_start = time.monotonic()

        def worker():
            while time.monotonic() < deadline:
                with sids_lock:
                    sid = next(sids, None)
                if sid is None:
                    return
                wait = soak_start + sid * pace - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                run_session(book, srv, sid)

        pool = [threading.Thread(target=worker, daemon=True) for _ in range(workers)]
        for t in pool:
            t.start()
        reported = 0
        # Every socket operation has its own time-out; this only bounds clients that hang.
        hard_stop = deadline + 10 * IO_TIMEOUT
        while any(t.is_alive() for t in pool) and time.monotonic() < hard_stop:
            time.sleep(0.5)
            if book.sessions_done >= reported + 50:
                reported = book.sessions_done
                print("  %d sessions done, %.0f s" % (reported, time.monotonic() - started), flush=True)
        checks.check(not any(t.is_alive() for t in pool), "clients still running long past the deadline")
        disturber.stop.set()
        disturber.join(conftest.IO_TIMEOUT * 4)
        soak_seconds = time.monotonic() - started

        checks.check(srv.process.poll() is None, "the server died during the soak (exit %r)" % srv.process.poll())
        checks.check(wait_idle(srv), "sessions still online %d s after the clients left" % IDLE_TIMEOUT)
        try:
            with book.lock:
                book.connections += 1
            conftest.assert_served(srv)
            served = True
        except BaseException as e:
            checks.check(False, "the server no longer answers: %s" % e)
        checks.check(wait_idle(srv), "the last check's session still online")
        poll(lambda: len(fd_list(pid)) == fd_start, FD_SETTLE_TIMEOUT)
        fds_end = fd_list(pid)
        fd_end = len(fds_end)
        extra = {fd: fds_end[fd] for fd in set(fds_end) - set(fds_start)}
        checks.check(fd_end == fd_start, "descriptors: %d at the start, %d at the end; new: %s"
                     % (fd_start, fd_end, sorted(extra.items())[:20]))
        rss_end = rss_kib(pid)
        checks.check(rss_end * KIB <= rss_start * KIB + RSS_SLACK, "RSS grew from %.1f MiB to %.1f MiB (bound: +%d MiB)"
                     % (rss_start / 1024, rss_end / 1024, RSS_SLACK // MIB))
        final_status = status(srv)
    except BaseException:
        checks.check(False, "the soak stopped: " + traceback.format_exc())
    finally:
        if disturber is not None:
            disturber.stop.set()
        rc = conftest.stop_server(srv)
    checks.check(rc == 0, "the server's exit code after SIGTERM: %r (None: it hung and was killed)" % rc)
    reports = sanitizer_lines(conftest.server_log(srv))
    checks.check(not reports, "sanitizer report in the server's output:\n    " + "\n    ".join(reports[:30]))

    disk = check_disk(book, homes, checks)
    sums = collections.Counter()
    if final_status is not None:
        sums, _ = check_counters(book, st / "qfftpserver-users.ini", st / "qfftpserver.ini", final_status, checks)
    refused = 0
    for p in st.glob("*.log"):
        with open(p, "rb") as f:
            refused += sum(1 for l in f if b"SERVER-TO-CLIENT" in l and b"530 Login or Password incorrect" in l)
    bad = book.total("bad_logins")
    checks.check(refused == bad, "the server's log has %d refused passwords, the clients saw %d" % (refused, bad))
    for kind, n in sorted(book.errors.items()):
        checks.check(False, "clients saw %d x %s" % (n, kind))

    # --- the figures
    t = book.total
    mib = lambda kib: "%.1f MiB" % (kib / 1024) if kib is not None else "?"
    print()
    print("sessions:     %d of %d (+2 warm-up), %d client connections, %d workers, %.0f s, seed %d"
          % (book.sessions_done - 2, total_sessions, book.connections, workers, soak_seconds, seed))
    print("logins:       %d, %d wrong passwords refused" % (t("logins"), bad))
    print("uploads:      %d complete (%.1f MiB) of %d started, %d aborted by ABOR; server: %d (%d failed), %.1f MiB"
          % (t("up_complete"), t("up_complete_bytes") / MIB, t("stor_started"), t("up_aborted_seen"),
             sums["FilesUp"], sums["FailedUp"], sums["KBUp"] / MIB))
    print("downloads:    %d complete (%.1f MiB) of %d started, %d cut (426); server: %d (%d failed), %.1f MiB"
          % (t("down_complete"), t("down_complete_bytes") / MIB, t("retr_started"), t("down_failed_seen"),
             sums["FilesDown"], sums["FailedDown"], sums["KBDown"] / MIB))
    print("files:        " + ", ".join("%s %d" % kv for kv in sorted(disk.items())))
    print("outcomes:")
    for what, n in sorted(book.outcomes.items()):
        print("  %6d  %s" % (n, what))
    print("client errors: %s" % (", ".join("%s %d" % kv for kv in sorted(book.errors.items())) or "none"))
    for d in book.error_details[:20]:
        print("    " + d)
    if disturber is not None:
        print("reloads:      %d SIGHUP; switches %s" % (
            disturber.sighups, ", ".join("%s %d" % kv for kv in sorted(disturber.switches.items()))))
    print("descriptors:  %s at the start, %s at the end" % (fd_start, fd_end))
    print("RSS:          %s at the start, %s at the end (bound: +%d MiB)"
          % (mib(rss_start), mib(rss_end), RSS_SLACK // MIB))
    if disturber is not None and disturber.rss:
        t0 = disturber.rss[0][0]
        samples = disturber.rss[::max(1, len(disturber.rss) // 12)]
        print("RSS on the way (s MiB): " + ", ".join("%.0f %.0f" % (t - t0, k / 1024) for t, k in samples))
    print("server:       exit %r, %s, answered at the end: %s"
          % (rc, "SANITIZER REPORT" if reports else "no sanitizer report", "yes" if served else "NO"))
    if checks.failed:
        print("\nsoak: FAILED (work folder kept: %s)" % work)
        for m in checks.failed:
            print("  - " + m)
        return 1
    print("\nsoak: passed")
    if os.environ.get("QF_SOAK_KEEP") == "1":
        print("work folder: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
