"""vxi11_raw - a raw ONC RPC / VXI-11 client for protocol-level tests.

Written from the public standards only: XDR (RFC 4506), ONC RPC version 2
(RFC 5531, record marking in section 11), the portmapper (RFC 1833) and the
VXI-11 TCP/IP Instrument Protocol (programs DEVICE_CORE 0x0607AF,
DEVICE_ASYNC 0x0607B0 and DEVICE_INTR 0x0607B1, all version 1).

Unlike a VISA library, nothing here is checked before it is sent: a test
chooses the xid, the RPC version, the program, version and procedure, the
credentials and verifier (any flavour, any length), the argument bytes and
where a record is cut into fragments, so that a server's handling of outside
input can be exercised. Replies are parsed completely and every length read
is bounded by the bytes received.

Pieces:
  XdrPacker / XdrUnpacker   XDR encoding (RFC 4506 section 4)
  build_call / parse_reply  RPC call and reply messages (RFC 5531 section 9)
  RecordStream              record marking over TCP (RFC 5531 section 11)
  RpcTcpClient              one TCP connection, calls by xid
  CoreClient                the core channel procedures (VXI-11 B.6)
  AbortClient               device_abort on the abort channel (VXI-11 B.5)
  InterruptListener         a DEVICE_INTR server over TCP and UDP that
                            records the handles of device_intr_srq calls
  portmap_getport           GETPORT over TCP or UDP (RFC 1833 section 3.2)
  wait_served               the wait of every harness until a started
                            instrument serves VXI-11 (its device takes a link);
                            `vxi11_raw.py PID` runs it for the shell harnesses

Standard library only (/usr/bin/python3 on Debian 12).
"""

import collections
import faulthandler
import itertools
import os
import queue
import random
import select
import socket
import struct
import sys
import threading
import time

# --- program numbers and procedures -------------------------------------

PMAP_PROG, PMAP_VERS, PMAP_PORT = 100000, 2, 111
PMAPPROC_NULL, PMAPPROC_GETPORT = 0, 3
IPPROTO_TCP, IPPROTO_UDP = 6, 17

DEVICE_CORE, DEVICE_CORE_VERSION = 0x0607AF, 1
DEVICE_ASYNC, DEVICE_ASYNC_VERSION = 0x0607B0, 1
DEVICE_INTR, DEVICE_INTR_VERSION = 0x0607B1, 1

# DEVICE_CORE procedures (VXI-11 B.6)
CREATE_LINK = 10
DEVICE_WRITE = 11
DEVICE_READ = 12
DEVICE_READSTB = 13
DEVICE_TRIGGER = 14
DEVICE_CLEAR = 15
DEVICE_REMOTE = 16
DEVICE_LOCAL = 17
DEVICE_LOCK = 18
DEVICE_UNLOCK = 19
DEVICE_ENABLE_SRQ = 20
DEVICE_DOCMD = 22
DESTROY_LINK = 23
CREATE_INTR_CHAN = 25
DESTROY_INTR_CHAN = 26
# DEVICE_ASYNC and DEVICE_INTR procedures
DEVICE_ABORT = 1
DEVICE_INTR_SRQ = 30

# Device_Flags (VXI-11 B.5.3)
FLAG_WAITLOCK = 0x01
FLAG_END = 0x08
FLAG_TERMCHRSET = 0x80

# device_read reasons (VXI-11 B.6.4)
REASON_REQCNT = 0x01
REASON_CHR = 0x02
REASON_END = 0x04

# Device_ErrorCode values (VXI-11 B.5.4)
ERR_NONE = 0
ERR_SYNTAX = 1
ERR_NOT_ACCESSIBLE = 3
ERR_INVALID_LINK = 4
ERR_PARAMETER = 5
ERR_NO_CHANNEL = 6
ERR_NOT_SUPPORTED = 8
ERR_OUT_OF_RESOURCES = 9
ERR_LOCKED = 11
ERR_NO_LOCK = 12
ERR_IO_TIMEOUT = 15
ERR_IO_ERROR = 17
ERR_INVALID_ADDRESS = 21
ERR_ABORT = 23
ERR_CHANNEL_EXISTS = 29

# Device_AddrFamily
DEVICE_TCP, DEVICE_UDP = 0, 1

# --- RPC message constants (RFC 5531 section 9) ---------------------------

CALL, REPLY = 0, 1
MSG_ACCEPTED, MSG_DENIED = 0, 1
SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR = range(6)
RPC_MISMATCH, AUTH_ERROR = 0, 1
AUTH_NONE, AUTH_SYS, AUTH_SHORT = 0, 1, 2

LAST_FRAGMENT = 0x80000000


class ProtocolError(Exception):
    """The peer sent bytes that are not a well-formed message."""


# --- XDR (RFC 4506) --------------------------------------------------------

class XdrPacker:
    """Appends XDR items to a byte buffer (RFC 4506 section 4)."""

    def __init__(self):
        self._parts = []

    def uint(self, value):
        self._parts.append(struct.pack(">I", value & 0xFFFFFFFF))
        return self

    def int(self, value):
        self._parts.append(struct.pack(">i", value))
        return self

    def bool(self, value):
        return self.uint(1 if value else 0)

    def fixed_opaque(self, data):
        """Fixed-length opaque: the bytes and zero padding to 4 (section 4.9)."""
        data = bytes(data)
        self._parts.append(data + b"\0" * (-len(data) % 4))
        return self

    def opaque(self, data, declared_length=None):
        """Variable-length opaque (section 4.10). A declared_length different
        from len(data) sends a length that does not match the bytes."""
        data = bytes(data)
        self.uint(len(data) if declared_length is None else declared_length)
        return self.fixed_opaque(data)

    def string(self, text):
        return self.opaque(text.encode("latin-1") if isinstance(text, str) else text)

    def raw(self, data):
        self._parts.append(bytes(data))
        return self

    def bytes(self):
        return b"".join(self._parts)


class XdrUnpacker:
    """Reads XDR items from a byte string; never reads past its end."""

    def __init__(self, data):
        self._data = bytes(data)
        self._pos = 0

    def _take(self, count):
        if count < 0 or self._pos + count > len(self._data):
            raise ProtocolError(
                "XDR item of %d bytes at offset %d runs past the %d bytes received"
                % (count, self._pos, len(self._data)))
        chunk = self._data[self._pos:self._pos + count]
        self._pos += count
        return chunk

    def uint(self):
        return struct.unpack(">I", self._take(4))[0]

    def int(self):
        return struct.unpack(">i", self._take(4))[0]

    def bool(self):
        value = self.uint()
        if value not in (0, 1):
            raise ProtocolError("XDR bool holds %d" % value)
        return value == 1

    def opaque(self, limit=None):
        length = self.uint()
        if limit is not None and length > limit:
            raise ProtocolError("opaque of %d bytes over its limit %d" % (length, limit))
        data = self._take(length)
        pad = self._take(-length % 4)
        if pad.strip(b"\0"):
            raise ProtocolError("non-zero XDR padding")
        return data

    def remaining(self):
        return len(self._data) - self._pos

    def rest(self):
        return self._take(self.remaining())

    def done(self):
        if self.remaining():
            raise ProtocolError("%d bytes left after the last item" % self.remaining())


# --- RPC messages (RFC 5531 section 9) -------------------------------------

def build_call(xid, prog, vers, proc, args=b"", rpcvers=2,
               cred=(AUTH_NONE, b""), verf=(AUTH_NONE, b""),
               cred_length=None, verf_length=None):
    """An RPC call message. cred and verf are (flavour, body); a *_length
    sends a body length that differs from the body's bytes."""
    p = XdrPacker().uint(xid).uint(CALL).uint(rpcvers).uint(prog).uint(vers).uint(proc)
    p.uint(cred[0]).opaque(cred[1], cred_length)
    p.uint(verf[0]).opaque(verf[1], verf_length)
    return p.raw(args).bytes()


def auth_sys_body(stamp=0, machine="bench", uid=0, gid=0, gids=()):
    """An AUTH_SYS credential body (RFC 5531 appendix A)."""
    p = XdrPacker().uint(stamp).string(machine).uint(uid).uint(gid).uint(len(gids))
    for g in gids:
        p.uint(g)
    return p.bytes()


class RpcReply:
    """A parsed reply. Fields that the reply's kind does not carry are None.

    reply_stat     MSG_ACCEPTED or MSG_DENIED
    accept_stat    for an accepted reply: SUCCESS, PROC_UNAVAIL, ...
    reject_stat    for a denied reply: RPC_MISMATCH or AUTH_ERROR
    low, high      the version range of PROG_MISMATCH / RPC_MISMATCH
    auth_stat      for AUTH_ERROR
    verf           (flavour, body) of an accepted reply
    body           XdrUnpacker over the results of a SUCCESS reply
    """

    def __init__(self, xid):
        self.xid = xid
        self.reply_stat = None
        self.accept_stat = None
        self.reject_stat = None
        self.low = self.high = None
        self.auth_stat = None
        self.verf = None
        self.body = None
        self.raw = b""

    @property
    def success(self):
        return self.reply_stat == MSG_ACCEPTED and self.accept_stat == SUCCESS

    def __repr__(self):
        return ("RpcReply(xid=%#x, reply_stat=%r, accept_stat=%r, reject_stat=%r, "
                "low=%r, high=%r, auth_stat=%r)" % (
                    self.xid, self.reply_stat, self.accept_stat, self.reject_stat,
                    self.low, self.high, self.auth_stat))


def parse_reply(data):
    """Parses an RPC reply message (RFC 5531 section 9, struct rpc_msg)."""
    u = XdrUnpacker(data)
    reply = RpcReply(u.uint())
    reply.raw = bytes(data)
    mtype = u.uint()
    if mtype != REPLY:
        raise ProtocolError("message type %d where a reply was expected" % mtype)
    reply.reply_stat = u.uint()
    if reply.reply_stat == MSG_ACCEPTED:
        flavour = u.uint()
        reply.verf = (flavour, u.opaque(400))
        reply.accept_stat = u.uint()
        if reply.accept_stat == SUCCESS:
            reply.body = XdrUnpacker(u.rest())
        elif reply.accept_stat == PROG_MISMATCH:
            reply.low, reply.high = u.uint(), u.uint()
            u.done()
        elif reply.accept_stat in (PROG_UNAVAIL, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR):
            u.done()
        else:
            raise ProtocolError("accept_stat %d" % reply.accept_stat)
    elif reply.reply_stat == MSG_DENIED:
        reply.reject_stat = u.uint()
        if reply.reject_stat == RPC_MISMATCH:
            reply.low, reply.high = u.uint(), u.uint()
        elif reply.reject_stat == AUTH_ERROR:
            reply.auth_stat = u.uint()
        else:
            raise ProtocolError("reject_stat %d" % reply.reject_stat)
        u.done()
    else:
        raise ProtocolError("reply_stat %d" % reply.reply_stat)
    return reply


def parse_call(data):
    """Parses an RPC call message; returns (xid, rpcvers, prog, vers, proc,
    cred, verf, args bytes). For the interrupt listener."""
    u = XdrUnpacker(data)
    xid = u.uint()
    mtype = u.uint()
    if mtype != CALL:
        raise ProtocolError("message type %d where a call was expected" % mtype)
    rpcvers, prog, vers, proc = u.uint(), u.uint(), u.uint(), u.uint()
    cred = (u.uint(), u.opaque(400))
    verf = (u.uint(), u.opaque(400))
    return xid, rpcvers, prog, vers, proc, cred, verf, u.rest()


def build_accepted_reply(xid, accept_stat=SUCCESS, results=b""):
    """An accepted reply with an AUTH_NONE verifier."""
    return XdrPacker().uint(xid).uint(REPLY).uint(MSG_ACCEPTED).uint(AUTH_NONE) \
        .opaque(b"").uint(accept_stat).raw(results).bytes()


# --- record marking (RFC 5531 section 11) ---------------------------------

def frame_record(payload, fragments=None):
    """The bytes of one record. fragments lists the fragment sizes (a 0 is
    an empty fragment); the last one carries the last-fragment bit. The
    sizes must add up to len(payload); None sends one fragment."""
    if fragments is None:
        fragments = [len(payload)]
    if sum(fragments) != len(payload):
        raise ValueError("fragment sizes %r do not add up to %d" % (fragments, len(payload)))
    out, pos = [], 0
    for i, size in enumerate(fragments):
        mark = size | (LAST_FRAGMENT if i == len(fragments) - 1 else 0)
        out.append(struct.pack(">I", mark))
        out.append(payload[pos:pos + size])
        pos += size
    return b"".join(out)


class RecordStream:
    """Records over one TCP socket: sends whole or in chosen pieces, and
    reads records fragment by fragment."""

    def __init__(self, sock, max_record=1 << 24):
        self.sock = sock
        self.max_record = max_record
        # Bytes received of a record not yet complete: a read that runs out
        # of time inside a record leaves them to the next read, which goes
        # on from there.
        self._pending = bytearray()

    def send_record(self, payload, fragments=None, chunks=None, pause=0.0):
        """Sends one record. chunks cuts the framed bytes (record marks
        included) into send() calls of these sizes, the rest in one more;
        pause is slept between them so that they arrive apart."""
        self.send_raw(frame_record(payload, fragments), chunks, pause)

    def send_raw(self, data, chunks=None, pause=0.0):
        if not chunks:
            self.sock.sendall(data)
            return
        pos = 0
        for size in chunks:
            if pos >= len(data):
                break
            self.sock.sendall(data[pos:pos + size])
            pos += size
            if pause:
                time.sleep(pause)
        if pos < len(data):
            self.sock.sendall(data[pos:])

    def _fill(self, count, deadline):
        """Receives until `count` bytes are pending (never more)."""
        while len(self._pending) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("record not complete in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(count - len(self._pending))
            if not chunk:
                raise ConnectionError("peer closed the connection inside a record"
                                      if self._pending else "peer closed the connection")
            self._pending += chunk

    def recv_record(self, timeout=10.0):
        """Reads fragments until the last one; returns the record's bytes.
        Raises ConnectionError when the peer closes, socket.timeout when
        the record is not complete in time (what has come of it is kept
        for the next call)."""
        deadline = time.monotonic() + timeout
        record = bytearray()
        at = 0
        while True:
            self._fill(at + 4, deadline)
            mark = struct.unpack_from(">I", self._pending, at)[0]
            size = mark & ~LAST_FRAGMENT
            if len(record) + size > self.max_record:
                raise ProtocolError("record over %d bytes" % self.max_record)
            self._fill(at + 4 + size, deadline)
            record += self._pending[at + 4:at + 4 + size]
            at += 4 + size
            if mark & LAST_FRAGMENT:
                del self._pending[:at]
                return bytes(record)


# --- an RPC client over TCP ------------------------------------------------

_xid_source = itertools.count(random.randrange(1, 1 << 30))


def next_xid():
    return next(_xid_source) & 0xFFFFFFFF


class RpcTcpClient:
    """One TCP connection to one program and version. call() sends and
    waits; send_call()/recv_reply() let a test keep a call outstanding."""

    def __init__(self, host, port, prog, vers, timeout=10.0):
        self.prog, self.vers, self.timeout = prog, vers, timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.stream = RecordStream(self.sock)
        self._early = {}

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_call(self, proc, args=b"", xid=None, prog=None, vers=None, rpcvers=2,
                  cred=(AUTH_NONE, b""), verf=(AUTH_NONE, b""),
                  cred_length=None, verf_length=None,
                  fragments=None, chunks=None, pause=0.0):
        """Sends a call; returns its xid. Every header field may be chosen,
        the declared lengths of credential and verifier too."""
        xid = next_xid() if xid is None else xid
        msg = build_call(xid, self.prog if prog is None else prog,
                         self.vers if vers is None else vers, proc, args,
                         rpcvers=rpcvers, cred=cred, verf=verf,
                         cred_length=cred_length, verf_length=verf_length)
        self.stream.send_record(msg, fragments=fragments, chunks=chunks, pause=pause)
        return xid

    def send_calls(self, calls):
        """Sends calls, (proc, args) pairs, in one send; returns their xids.
        The server finds each call waiting when the one before it ends,
        however slowly this client runs after the send: the send buffer is
        made large enough to take them all at once."""
        xids = []
        data = bytearray()
        for proc, args in calls:
            xids.append(next_xid())
            data += frame_record(build_call(xids[-1], self.prog, self.vers, proc, args))
        if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < 2 * len(data):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * len(data))
        self.stream.send_raw(bytes(data))
        return xids

    def recv_reply(self, xid=None, timeout=None):
        """The reply to xid (None: the next reply). Replies to other xids
        that arrive first are kept for their own recv_reply."""
        if xid is not None and xid in self._early:
            return self._early.pop(xid)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            reply = parse_reply(self.stream.recv_record(max(0.0, deadline - time.monotonic())))
            if xid is None or reply.xid == xid:
                return reply
            self._early[reply.xid] = reply

    def call(self, proc, args=b"", timeout=None, **kw):
        xid = self.send_call(proc, args, **kw)
        return self.recv_reply(xid, timeout)


def _results(reply, what):
    if not reply.success:
        raise ProtocolError("%s: %r" % (what, reply))
    return reply.body


# --- the VXI-11 core channel (VXI-11 B.6) ---------------------------------

CreateLinkResp = collections.namedtuple("CreateLinkResp", "error lid abortPort maxRecvSize")
WriteResp = collections.namedtuple("WriteResp", "error size")
ReadResp = collections.namedtuple("ReadResp", "error reason data")
ReadStbResp = collections.namedtuple("ReadStbResp", "error stb")
DocmdResp = collections.namedtuple("DocmdResp", "error data_out trailing")


def pack_create_link(client_id=0, lock_device=False, lock_timeout=0, device="inst0"):
    return XdrPacker().int(client_id).bool(lock_device).uint(lock_timeout) \
        .string(device).bytes()


def pack_write(lid, data, io_timeout=10000, lock_timeout=0, flags=FLAG_END):
    return XdrPacker().int(lid).uint(io_timeout).uint(lock_timeout).int(flags) \
        .opaque(data).bytes()


def pack_read(lid, request_size=4096, io_timeout=10000, lock_timeout=0, flags=0,
              term_char=0):
    # char termChar is an XDR int (rpcgen's xdr_char)
    return XdrPacker().int(lid).uint(request_size).uint(io_timeout) \
        .uint(lock_timeout).int(flags).int(term_char).bytes()


def pack_generic(lid, flags=0, lock_timeout=0, io_timeout=10000):
    return XdrPacker().int(lid).int(flags).uint(lock_timeout).uint(io_timeout).bytes()


def pack_lock(lid, flags=0, lock_timeout=0):
    return XdrPacker().int(lid).int(flags).uint(lock_timeout).bytes()


def pack_enable_srq(lid, enable, handle):
    return XdrPacker().int(lid).bool(enable).opaque(handle).bytes()


def pack_docmd(lid, cmd, data_in=b"", flags=0, io_timeout=10000, lock_timeout=0,
               network_order=True, datasize=1):
    return XdrPacker().int(lid).int(flags).uint(io_timeout).uint(lock_timeout) \
        .int(cmd).bool(network_order).int(datasize).opaque(data_in).bytes()


def pack_remote_func(host_addr, host_port, prog=DEVICE_INTR, vers=DEVICE_INTR_VERSION,
                     family=DEVICE_TCP):
    """Device_RemoteFunc; host_addr is a dotted IPv4 address or an int
    (unsigned short hostPort is a whole XDR word)."""
    if isinstance(host_addr, str):
        host_addr = struct.unpack(">I", socket.inet_aton(host_addr))[0]
    return XdrPacker().uint(host_addr).uint(host_port).uint(prog).uint(vers) \
        .uint(family).bytes()


def unpack_error(body):
    error = body.int()
    body.done()
    return error


class CoreClient(RpcTcpClient):
    """The DEVICE_CORE channel. Each helper sends one call and returns the
    decoded result; the *_send forms leave the reply to recv_*."""

    def __init__(self, host, port, timeout=10.0):
        super().__init__(host, port, DEVICE_CORE, DEVICE_CORE_VERSION, timeout)

    def create_link(self, device="inst0", client_id=0, lock_device=False, lock_timeout=0):
        b = _results(self.call(CREATE_LINK, pack_create_link(
            client_id, lock_device, lock_timeout, device)), "create_link")
        resp = CreateLinkResp(b.int(), b.int(), b.uint(), b.uint())
        b.done()
        return resp

    def device_write(self, lid, data, io_timeout=10000, lock_timeout=0, flags=FLAG_END):
        return self.recv_write(self.device_write_send(lid, data, io_timeout, lock_timeout, flags))

    def device_write_send(self, lid, data, io_timeout=10000, lock_timeout=0, flags=FLAG_END):
        if isinstance(data, str):
            data = data.encode("latin-1")
        return self.send_call(DEVICE_WRITE, pack_write(lid, data, io_timeout, lock_timeout, flags))

    def recv_write(self, xid, timeout=None):
        b = _results(self.recv_reply(xid, timeout), "device_write")
        resp = WriteResp(b.int(), b.uint())
        b.done()
        return resp

    def device_read(self, lid, request_size=4096, io_timeout=10000, lock_timeout=0,
                    flags=0, term_char=0):
        return self.recv_read(self.device_read_send(
            lid, request_size, io_timeout, lock_timeout, flags, term_char))

    def device_read_send(self, lid, request_size=4096, io_timeout=10000, lock_timeout=0,
                         flags=0, term_char=0):
        return self.send_call(DEVICE_READ, pack_read(
            lid, request_size, io_timeout, lock_timeout, flags, term_char))

    def recv_read(self, xid, timeout=None):
        b = _results(self.recv_reply(xid, timeout), "device_read")
        resp = ReadResp(b.int(), b.int(), b.opaque())
        b.done()
        return resp

    def abort_read(self, xid, lid, abort_port, round_seconds=0.5, hang_seconds=60.0):
        """Ends the outstanding device_read `xid` of link `lid` with
        device_abort on the abort channel at `abort_port`; returns the
        read's result. device_abort ends a call the server has begun: one
        sent before that (a starved server may not have taken the read off
        its connection yet) finds nothing to end, so the abort is sent again
        every `round_seconds` until the read returns. Each abort must be
        accepted (ProtocolError otherwise); `hang_seconds` bounds a hang."""
        deadline = time.monotonic() + hang_seconds
        with AbortClient(self.sock.getpeername()[0], abort_port) as aborter:
            while True:
                error = aborter.device_abort(lid)
                if error != ERR_NONE:
                    raise ProtocolError("device_abort of link %#x: error %d" % (lid, error))
                try:
                    return self.recv_read(xid, timeout=round_seconds)
                except socket.timeout:
                    if time.monotonic() >= deadline:
                        raise

    def query(self, lid, text, io_timeout=10000):
        """device_write with END, then device_reads until END; returns
        the answer's bytes. Raises on an error code."""
        w = self.device_write(lid, text, io_timeout=io_timeout)
        if w.error:
            raise ProtocolError("device_write error %d" % w.error)
        answer = b""
        while True:
            r = self.device_read(lid, io_timeout=io_timeout)
            if r.error:
                raise ProtocolError("device_read error %d" % r.error)
            answer += r.data
            if r.reason & REASON_END:
                return answer

    def device_readstb(self, lid, flags=0, lock_timeout=0, io_timeout=10000):
        b = _results(self.call(DEVICE_READSTB, pack_generic(lid, flags, lock_timeout,
                                                            io_timeout)), "device_readstb")
        # unsigned char stb is an XDR unsigned int (rpcgen's xdr_u_char)
        resp = ReadStbResp(b.int(), b.uint())
        b.done()
        return resp

    def _generic(self, proc, lid, flags=0, lock_timeout=0, io_timeout=10000):
        return unpack_error(_results(self.call(proc, pack_generic(
            lid, flags, lock_timeout, io_timeout)), "procedure %d" % proc))

    def device_trigger(self, lid, **kw):
        return self._generic(DEVICE_TRIGGER, lid, **kw)

    def device_clear(self, lid, **kw):
        return self._generic(DEVICE_CLEAR, lid, **kw)

    def device_remote(self, lid, **kw):
        return self._generic(DEVICE_REMOTE, lid, **kw)

    def device_local(self, lid, **kw):
        return self._generic(DEVICE_LOCAL, lid, **kw)

    def device_lock(self, lid, flags=0, lock_timeout=0, timeout=None):
        return self.recv_error(self.device_lock_send(lid, flags, lock_timeout), timeout)

    def device_lock_send(self, lid, flags=0, lock_timeout=0):
        return self.send_call(DEVICE_LOCK, pack_lock(lid, flags, lock_timeout))

    def recv_error(self, xid, timeout=None):
        return unpack_error(_results(self.recv_reply(xid, timeout), "reply %#x" % xid))

    def device_unlock(self, lid):
        return unpack_error(_results(self.call(DEVICE_UNLOCK, XdrPacker().int(lid).bytes()),
                                     "device_unlock"))

    def device_enable_srq(self, lid, enable, handle=b""):
        return unpack_error(_results(self.call(DEVICE_ENABLE_SRQ, pack_enable_srq(
            lid, enable, handle)), "device_enable_srq"))

    def device_docmd(self, lid, cmd, data_in=b"", **kw):
        b = _results(self.call(DEVICE_DOCMD, pack_docmd(lid, cmd, data_in, **kw)),
                     "device_docmd")
        error, data_out = b.int(), b.opaque()
        # What follows the results in the record (a server may pad it).
        return DocmdResp(error, data_out, b.rest())

    def destroy_link(self, lid):
        return unpack_error(_results(self.call(DESTROY_LINK, XdrPacker().int(lid).bytes()),
                                     "destroy_link"))

    def create_intr_chan(self, host_addr, host_port, family=DEVICE_TCP,
                         prog=DEVICE_INTR, vers=DEVICE_INTR_VERSION):
        return unpack_error(_results(self.call(CREATE_INTR_CHAN, pack_remote_func(
            host_addr, host_port, prog, vers, family)), "create_intr_chan"))

    def destroy_intr_chan(self):
        return unpack_error(_results(self.call(DESTROY_INTR_CHAN), "destroy_intr_chan"))


class AbortClient(RpcTcpClient):
    """The DEVICE_ASYNC channel on the abortPort that create_link gave."""

    def __init__(self, host, port, timeout=10.0):
        super().__init__(host, port, DEVICE_ASYNC, DEVICE_ASYNC_VERSION, timeout)

    def device_abort(self, lid):
        return unpack_error(_results(self.call(DEVICE_ABORT, XdrPacker().int(lid).bytes()),
                                     "device_abort"))


# --- the interrupt channel's far end (VXI-11 B.7) -------------------------

class InterruptListener:
    """A DEVICE_INTR server on loopback, over TCP and UDP (ephemeral ports,
    tcp_port and udp_port). Each device_intr_srq call is answered with an
    accepted, void reply and its handle is put on the queue `handles`
    as (transport, handle, xid). Calls to other programs or procedures are
    answered PROG_UNAVAIL / PROC_UNAVAIL and counted in `rejected`."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.handles = queue.Queue()
        self.rejected = []
        self.tcp_connections = 0
        self._stop = threading.Event()
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((host, 0))
        self._tcp.listen(8)
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind((host, 0))
        self.tcp_port = self._tcp.getsockname()[1]
        self.udp_port = self._udp.getsockname()[1]
        self._threads = [threading.Thread(target=self._serve_tcp, daemon=True),
                         threading.Thread(target=self._serve_udp, daemon=True)]
        self._conns = []
        for t in self._threads:
            t.start()

    def close(self):
        self._stop.set()
        for s in [self._tcp, self._udp] + self._conns:
            try:
                s.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_handle(self, timeout=10.0):
        """The next (transport, handle, xid); raises queue.Empty on time-out."""
        return self.handles.get(timeout=timeout)

    def _answer(self, data, transport):
        try:
            xid, rpcvers, prog, vers, proc, _cred, _verf, args = parse_call(data)
        except ProtocolError:
            return None
        if rpcvers != 2:
            return XdrPacker().uint(xid).uint(REPLY).uint(MSG_DENIED).uint(RPC_MISMATCH) \
                .uint(2).uint(2).bytes()
        if prog != DEVICE_INTR:
            self.rejected.append((transport, prog, vers, proc))
            return build_accepted_reply(xid, PROG_UNAVAIL)
        if vers != DEVICE_INTR_VERSION:
            self.rejected.append((transport, prog, vers, proc))
            return build_accepted_reply(xid, PROG_MISMATCH,
                                        XdrPacker().uint(1).uint(1).bytes())
        if proc == 0:
            return build_accepted_reply(xid)
        if proc != DEVICE_INTR_SRQ:
            self.rejected.append((transport, prog, vers, proc))
            return build_accepted_reply(xid, PROC_UNAVAIL)
        try:
            u = XdrUnpacker(args)
            handle = u.opaque()
            u.done()
        except ProtocolError:
            self.rejected.append((transport, prog, vers, proc))
            return build_accepted_reply(xid, GARBAGE_ARGS)
        self.handles.put((transport, handle, xid))
        return build_accepted_reply(xid)

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._tcp], [], [], 0.2)
                if not ready:
                    continue
                conn, _ = self._tcp.accept()
            except OSError:
                return
            self.tcp_connections += 1
            self._conns.append(conn)
            threading.Thread(target=self._serve_tcp_connection, args=(conn,),
                             daemon=True).start()

    def _serve_tcp_connection(self, conn):
        stream = RecordStream(conn, max_record=1 << 16)
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([conn], [], [], 0.2)
                if not ready:
                    continue
                record = stream.recv_record(timeout=10)
            except (OSError, ValueError, ProtocolError):
                break
            answer = self._answer(record, "tcp")
            if answer is None:
                break
            try:
                stream.send_record(answer)
            except OSError:
                break
        conn.close()

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._udp], [], [], 0.2)
                if not ready:
                    continue
                data, peer = self._udp.recvfrom(65536)
            except OSError:
                return
            answer = self._answer(data, "udp")
            if answer is not None:
                try:
                    self._udp.sendto(answer, peer)
                except OSError:
                    pass


# --- the portmapper (RFC 1833) --------------------------------------------

def portmap_getport(host, prog, vers, prot=IPPROTO_TCP, transport="tcp",
                    pm_port=PMAP_PORT, timeout=5.0):
    """GETPORT (procedure 3 of program 100000 version 2) over TCP or UDP;
    returns the port, 0 when the mapping is unknown."""
    args = XdrPacker().uint(prog).uint(vers).uint(prot).uint(0).bytes()
    reply = portmap_call(host, PMAPPROC_GETPORT, args, transport, pm_port, timeout)
    b = _results(reply, "GETPORT")
    port = b.uint()
    b.done()
    return port


def portmap_call(host, proc, args=b"", transport="tcp", pm_port=PMAP_PORT, timeout=5.0):
    """One call to the portmapper; returns the RpcReply."""
    if transport == "tcp":
        with RpcTcpClient(host, pm_port, PMAP_PROG, PMAP_VERS, timeout) as c:
            return c.call(proc, args)
    xid = next_xid()
    msg = build_call(xid, PMAP_PROG, PMAP_VERS, proc, args)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(msg, (host, pm_port))
        deadline = time.monotonic() + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data, _ = s.recvfrom(65536)
            reply = parse_reply(data)
            if reply.xid == xid:
                return reply


# --- what the test scripts share --------------------------------------------

WATCHDOG_SECONDS = 240


def start_watchdog(name, on_expiry=None):
    """Ends the whole process (exit 3) after NV_E2E_SECONDS (default
    WATCHDOG_SECONDS): a test script's hang bound over all its calls, should
    one of them never return. with_instrument.sh sets NV_E2E_SECONDS to what
    is left of its own bound. On expiry every thread's stack is printed, then
    `on_expiry` runs (a script stops the server it started there)."""
    seconds = int(os.environ.get("NV_E2E_SECONDS", WATCHDOG_SECONDS))

    def expire():
        sys.stderr.write("%s: watchdog: still running after %d s\n" % (name, seconds))
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        if on_expiry is not None:
            on_expiry()
        os._exit(3)
    t = threading.Timer(seconds, expire)
    t.daemon = True
    t.start()


def _crowd_member(worker, index, args, results):
    def progress():
        results.put((index, False, None))
    try:
        outcome = worker(progress, *args)
    except Exception as e:  # reported to the test, which fails on it
        outcome = ("%s: %s" % (type(e).__name__, e), 0)
    results.put((index, True, outcome))


def run_crowd(worker, arguments, stall_seconds):
    """Runs worker(progress, *args) for each tuple of `arguments` at once,
    each in a forked process of its own (clients that share nothing but the
    instrument). A worker calls progress() now and then and returns
    (problem or None, a count of its own); an exception it raises is its
    problem. Returns the outcomes in the order of `arguments` and the time
    the crowd took. AssertionError when no worker made progress for
    `stall_seconds`: a hang bound, as the crowd's pace follows the machine's."""
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    workers = [ctx.Process(target=_crowd_member, args=(worker, n, args, results))
               for n, args in enumerate(arguments)]
    start = time.monotonic()
    for w in workers:
        w.start()
    outcomes = {}
    try:
        while len(outcomes) < len(workers):
            try:
                index, ended, outcome = results.get(timeout=stall_seconds)
            except queue.Empty:
                raise AssertionError("no client made progress for %g s; ended: %s"
                                     % (stall_seconds, sorted(outcomes))) from None
            if ended:
                outcomes[index] = outcome
    except BaseException:
        for w in workers:
            w.kill()
        raise
    finally:
        for w in workers:
            w.join(5)
            if w.is_alive():
                w.kill()
    return [outcomes[n] for n in range(len(workers))], time.monotonic() - start


def process_alive(pid):
    """An `alive` for wait_served: true while process `pid` runs (a zombie
    that its parent has not reaped yet has ended)."""
    def alive():
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            return False
        # The state follows the command's closing parenthesis.
        return stat[stat.rfind(")") + 1:].split()[:1] not in (["Z"], ["X"])
    return alive


def alive_from_environment():
    """The `alive` of the instrument with_instrument.sh started (its
    NV3318_PID); None outside it."""
    pid = os.environ.get("NV3318_PID")
    return process_alive(int(pid)) if pid else None


def wait_link(host, port, deadline, device="inst0", alive=None):
    """Waits until `device` accepts a link on the core channel at `port`;
    returns the id of that first link (destroyed again). The instrument maps
    the core channel as its VXI-11 transport comes up and opens the device a
    moment later: until then create_link answers error 21, and on a busy
    machine "a moment" can outlast a client's first calls. `alive` (or None)
    as for wait_served."""
    last = None
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            raise RuntimeError("the instrument ended before %s accepted a link" % device)
        try:
            with CoreClient(host, port, timeout=max(1.0, deadline - time.monotonic())) as c:
                link = c.create_link(device)
                if link.error == ERR_NONE:
                    c.destroy_link(link.lid)
                    return link.lid
                if link.error != ERR_INVALID_ADDRESS:
                    raise RuntimeError("create_link %s: error %d" % (device, link.error))
                last = "error 21"
        except (OSError, ProtocolError) as e:
            last = e
        time.sleep(0.05)
    raise RuntimeError("%s accepts no link (%s)" % (device, last))


def wait_served(alive, pm_port=PMAP_PORT, host="127.0.0.1", seconds=60):
    """Waits until the instrument serves VXI-11: asks the portmapper at
    host:pm_port for DEVICE_CORE until it maps a port, then waits until the
    device inst0 accepts a link there (wait_link). `alive()` tells whether
    the instrument still runs (None for a server that is not ours to watch):
    the wait ends as soon as it has ended. `seconds` is a hang bound.
    Returns (the core channel's port, the id of that first link, destroyed
    again); RuntimeError when the instrument ended or the bound passed."""
    deadline = time.monotonic() + seconds
    last = "no answer yet"
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            raise RuntimeError("the instrument ended before it served VXI-11")
        try:
            port = portmap_getport(host, DEVICE_CORE, DEVICE_CORE_VERSION, pm_port=pm_port,
                                   timeout=max(0.1, min(2.0, deadline - time.monotonic())))
            if port:
                return port, wait_link(host, port, deadline, alive=alive)
            last = "DEVICE_CORE not mapped yet"
        except (OSError, ProtocolError) as e:
            last = e
        time.sleep(0.05)
    raise RuntimeError("VXI-11 not served at %s (portmapper port %d) within %g s (%s)"
                       % (host, pm_port, seconds, last))


def wait_for_core_port(pid, host="127.0.0.1", seconds=60):
    """The VXI-11 core channel's TCP port once the instrument of process
    `pid` serves it (wait_served); SystemExit when the process ends or
    `seconds` pass."""
    try:
        return wait_served(process_alive(pid), host=host, seconds=seconds)[0]
    except RuntimeError as e:
        raise SystemExit("nv3318: %s" % e)


if __name__ == "__main__":
    # vxi11_raw.py PID: the shell harnesses' wait until the instrument of
    # process PID serves VXI-11 (exit status 1 with the reason otherwise).
    if len(sys.argv) != 2:
        raise SystemExit("usage: vxi11_raw.py PID")
    wait_for_core_port(int(sys.argv[1]))
