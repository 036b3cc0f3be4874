"""The camera's side of NAT traversal: the public mapping of a media socket
as a classic STUN server (RFC 3489) sees it, and the refresh that keeps
the mapping open.  Used only when the camera is given a STUN server."""
import logging
import os
import select
import socket
import struct
import time

log = logging.getLogger("camsim.stun")
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001


def parse_server(text):
    """(address, port) from "host[:port]"; the name is resolved once."""
    host, _, port = text.partition(":")
    return socket.gethostbyname(host), int(port or 3478)


def request():
    """(transaction id, encoded binding request without attributes)."""
    tid = os.urandom(16)
    return tid, struct.pack("!HH", BINDING_REQUEST, 0) + tid


def read_mapping(data, tid):
    """The (address, port) of a binding response to transaction tid, or None.
    Classic STUN (RFC 3489): the MAPPED-ADDRESS attribute."""
    if len(data) < 20:
        return None
    mtype, length = struct.unpack_from("!HH", data, 0)
    if mtype != BINDING_RESPONSE or data[4:20] != tid or 20 + length > len(data):
        return None
    pos = 20
    while pos + 4 <= 20 + length:
        atype, alen = struct.unpack_from("!HH", data, pos)
        value = data[pos + 4:pos + 4 + alen]
        if atype == MAPPED_ADDRESS and alen == 8 and value[1] == 1:
            port, = struct.unpack_from("!H", value, 2)
            return socket.inet_ntoa(value[4:8]), port
        pos += 4 + alen
    return None


def mapping(sock, server, tries=4, wait=0.2):
    """Asks the server for the socket's public mapping from the socket itself
    (before its media thread runs); None when it does not answer."""
    for attempt in range(tries):
        tid, req = request()
        try:
            sock.sendto(req, server)
        except OSError as e:
            log.warning("STUN request to %s:%d failed: %s", server[0], server[1], e)
            return None
        end = time.monotonic() + wait * (2 ** attempt)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                break
            data, src = sock.recvfrom(2048)
            if src == server:
                got = read_mapping(data, tid)
                if got:
                    return got
    log.warning("no STUN answer from %s:%d", server[0], server[1])
    return None


def refresh(sock, server):
    """One binding request that keeps the socket's mapping toward the server open
    (the answer arrives on the media thread, which ignores it)."""
    try:
        sock.sendto(request()[1], server)
    except OSError as e:
        log.debug("STUN refresh to %s:%d failed: %s", server[0], server[1], e)
