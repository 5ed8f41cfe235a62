"""uvicorn's HTTP protocols with bounds on slow clients.

    uvicorn app:app --app-dir host --http http_protocol:HttpToolsProtocol
    uvicorn app:app --app-dir host --http http_protocol:H11Protocol

uvicorn bounds the idle time between two requests of a connection
(--timeout-keep-alive) and nothing else: a connection that sends its request
head one byte at a time, or none at all, stays open for good, and an answer
that its client does not read stays in the worker's memory for good. These
classes add two settings, read when the module is imported:

    KAVU_HEADER_TIMEOUT  seconds from a connection's first byte (or from its
                         opening) to the end of its request head (10); on a
                         kept-alive connection the clock starts again with the
                         next request's first byte. Past it the connection is
                         closed.
    KAVU_SEND_TIMEOUT    seconds an answer may wait in the worker's write buffer
                         (above its high-water mark) without the client taking
                         any of it (30); then the connection is aborted and the
                         buffer freed. A slow client that keeps reading is
                         never cut off.

0 turns either off.

    KAVU_ACCESS_LOG_BATCH  1 (the default): the access log's lines are made
                         and written by access_log.AccessLog, the lines of
                         one turn of the event loop together; 0: by uvicorn's
                         logger, one write per request. The lines are the same.

    KAVU_RAW_LANE      1 (the default): with the httptools parser, each connection
                         is served through kavu.tile_gate.tile_raw_lane, which
                         answers the fast lane's tile hits under this protocol
                         (the same bytes and access-log line) and hands it
                         everything else in order; 0: this protocol alone.

A client may send requests back to back without reading the answers
(pipelining). uvicorn's httptools protocol reads on after every answer and
keeps every request it has parsed, so such a client grows the worker's
memory by thousands of queued requests; here reading stays paused while
requests wait, and a connection with more than MAX_PIPELINED waiting is
aborted (browsers and HTTP libraries do not pipeline). Everything else is
uvicorn's own behaviour.
"""

import os

from access_log import AccessLog
from uvicorn.protocols.http.h11_impl import H11Protocol as _H11Protocol

try:
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol as _HttpToolsProtocol
except ImportError:  # httptools not installed: only the h11 class is offered
    _HttpToolsProtocol = None


def _seconds(name, default):
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = float(raw)
    except ValueError:
        raise ValueError("%s must be a number of seconds, not %r" % (name, raw)) from None
    if value < 0:
        raise ValueError("%s must not be negative, not %r" % (name, raw))
    return value


HEADER_TIMEOUT = _seconds("KAVU_HEADER_TIMEOUT", 10.0)
SEND_TIMEOUT = _seconds("KAVU_SEND_TIMEOUT", 30.0)
ACCESS_LOG_BATCH = os.environ.get("KAVU_ACCESS_LOG_BATCH", "1").strip().lower() not in ("0", "false", "no", "off")
RAW_LANE = os.environ.get("KAVU_RAW_LANE", "1").strip().lower() not in ("0", "false", "no", "off")
MAX_PIPELINED = 32

_NO_CYCLE = object()


class _SlowClientBounds(object):
    """Mixed into a uvicorn HTTP protocol (before it in the bases)."""

    header_timeout = HEADER_TIMEOUT
    send_timeout = SEND_TIMEOUT

    def __init__(self, *args, **kwargs):
        super(_SlowClientBounds, self).__init__(*args, **kwargs)
        self._header_timer = None
        self._head_of = _NO_CYCLE   # the request cycle that was current when the clock started
        self._send_timer = None
        self._unsent = 0
        if self.access_log and ACCESS_LOG_BATCH:
            self.access_logger = AccessLog.for_loop(self.access_logger, self.loop)

    # -- the request head

    def connection_made(self, transport):
        super(_SlowClientBounds, self).connection_made(transport)
        self._start_header_clock()

    def data_received(self, data):
        if self._header_timer is None and (self.cycle is None or self.cycle.response_complete):
            self._start_header_clock()  # the first byte of the next request
        super(_SlowClientBounds, self).data_received(data)
        if self._header_timer is not None and self.cycle is not self._head_of:
            self._stop_header_clock()  # a new request cycle: its head is complete

    def _start_header_clock(self):
        if self.header_timeout > 0:
            self._head_of = self.cycle
            self._header_timer = self.loop.call_later(self.header_timeout, self._header_timed_out)

    def _stop_header_clock(self):
        if self._header_timer is not None:
            self._header_timer.cancel()
            self._header_timer = None

    def _header_timed_out(self):
        self._header_timer = None
        if self.cycle is self._head_of and not self.transport.is_closing():
            self.transport.close()

    # -- the answer

    def pause_writing(self):
        super(_SlowClientBounds, self).pause_writing()
        if self.send_timeout > 0 and self._send_timer is None:
            self._watch_send(self.transport.get_write_buffer_size())

    def resume_writing(self):
        super(_SlowClientBounds, self).resume_writing()
        self._stop_send_clock()

    def _watch_send(self, unsent):
        self._unsent = unsent
        self._send_timer = self.loop.call_later(self.send_timeout, self._send_checked)

    def _send_checked(self):
        self._send_timer = None
        unsent = self.transport.get_write_buffer_size()
        if unsent == 0:
            return
        if unsent < self._unsent:
            self._watch_send(unsent)  # the client took some: a new period
            return
        self.transport.abort()  # drops the buffer; connection_lost follows

    def _stop_send_clock(self):
        if self._send_timer is not None:
            self._send_timer.cancel()
            self._send_timer = None

    def connection_lost(self, exc):
        self._stop_header_clock()
        self._stop_send_clock()
        super(_SlowClientBounds, self).connection_lost(exc)


class H11Protocol(_SlowClientBounds, _H11Protocol):
    pass


if _HttpToolsProtocol is not None:
    class HttpToolsProtocol(_SlowClientBounds, _HttpToolsProtocol):
        _pipeline_overflowed = False

        def on_headers_complete(self):
            super(HttpToolsProtocol, self).on_headers_complete()
            if len(self.pipeline) > MAX_PIPELINED:
                self._pipeline_overflowed = True  # the parser is mid-chunk: abort once it returns

        def data_received(self, data):
            super(HttpToolsProtocol, self).data_received(data)
            if self._pipeline_overflowed and not self.transport.is_closing():
                self.pipeline.clear()
                self.transport.abort()

        def on_response_complete(self):
            super(HttpToolsProtocol, self).on_response_complete()
            if self.pipeline and not self.transport.is_closing():
                self.flow.pause_reading()  # uvicorn read on: not before the queue is served

        def connection_lost(self, exc):
            self.pipeline.clear()
            super(HttpToolsProtocol, self).connection_lost(exc)


    def _raw_lane_factory():
        if not RAW_LANE:
            return None
        try:
            from kavu.tile_gate import tile_raw_lane
        except ImportError:  # no kavu, or one without the raw lane
            return None
        return tile_raw_lane

    _raw_lane = []  # [tile_raw_lane or None], found on the first connection

    def HttpToolsLaneProtocol(config, server_state, app_state, _loop=None):
        """uvicorn's protocol factory: HttpToolsProtocol under the raw lane (KAVU_RAW_LANE)."""
        protocol = HttpToolsProtocol(config=config, server_state=server_state, app_state=app_state, _loop=_loop)
        if not _raw_lane:
            _raw_lane.append(_raw_lane_factory())
        wrap = _raw_lane[0]
        return protocol if wrap is None else wrap(protocol)
