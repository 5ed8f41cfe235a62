"""uvicorn's access log with less work per request: the same lines, in batches.

uvicorn logs each answer through the "uvicorn.access" logger: a LogRecord,
uvicorn's AccessFormatter (which copies the record), the handler's lock, and a
write and flush of the stream, per request. AccessLog stands in for that
logger in the protocols of http_protocol.py. Where the logger is configured as
uvicorn configures it (one StreamHandler with the AccessFormatter of uvicorn's
own format, without colours or filters), it formats the line itself (the same
text the formatter gives) and writes the lines of one turn of the event loop
together, once that turn ends (and at exit); on a terminal in uvicorn's
colours, as its formatter colours them. Any other configuration (a
--log-config of the host's, a filter, more handlers) gets every call passed to
the logger unchanged.
"""

import atexit
import logging
import sys
import traceback

import click
from uvicorn.logging import AccessFormatter

# The call uvicorn's protocols make, and the format of uvicorn's own config.
UVICORN_ACCESS_MESSAGE = '%s - "%s %s HTTP/%s" %d'
UVICORN_ACCESS_FORMAT = '%(levelprefix)s %(client_addr)s - "%(request_line)s" %(status_code)s'
# After the level name: ":", blanks to 8 columns, then the format's own blank.
_AFTER_LEVEL = ":" + " " * (8 - len("INFO")) + " "
# A turn of a loaded loop holds a few dozen answers; beyond this many the
# lines are written at once.
MAX_BATCH = 256



class AccessLog(object):
    """The access logger of the protocols of one event loop (see for_loop)."""

    _of_loop = {}

    @classmethod
    def for_loop(cls, logger, loop):
        key = (id(loop), logger.name)
        log = cls._of_loop.get(key)
        if log is None or log.loop is not loop or log.logger is not logger:
            log = cls._of_loop[key] = cls(logger, loop)
        return log

    def __init__(self, logger, loop):
        self.logger = logger
        self.loop = loop
        self.name = logger.name
        self._lines = []
        self._flush_pending = False
        self._checked = None  # (handlers list, handler, formatter) found plain
        atexit.register(self.flush)

    def __getattr__(self, name):  # anything else of a logger
        return getattr(self.logger, name)

    def _plain_handler(self):
        """The one StreamHandler when the logger is configured as uvicorn does, else None."""
        logger = self.logger
        handlers = logger.handlers
        if len(handlers) != 1:
            return None
        handler = handlers[0]
        checked = self._checked
        if checked is not None and checked[0] is handlers and checked[1] is handler \
                and checked[2] is handler.formatter:
            return handler
        formatter = handler.formatter
        plain = (type(handler) is logging.StreamHandler and type(formatter) is AccessFormatter
                 and formatter._fmt == UVICORN_ACCESS_FORMAT
                 and not handler.filters and not logger.filters and not logger.propagate
                 and handler.level <= logging.INFO)
        self._checked = (handlers, handler, formatter) if plain else None
        if plain:
            self._colours = formatter.use_colors
            self._prefix = formatter.color_level_name("INFO", logging.INFO) if self._colours else "INFO"
            self._prefix += _AFTER_LEVEL
            self._status_text = {}  # the formatter's "200 OK", by status
        return handler if plain else None

    def info(self, msg, *args, **kwargs):
        handler = self._plain_handler() if msg == UVICORN_ACCESS_MESSAGE and len(args) == 5 and not kwargs else None
        if handler is None:
            self.logger.info(msg, *args, **kwargs)
            return
        if not self.logger.isEnabledFor(logging.INFO):
            return
        client_addr, method, full_path, http_version, status_code = args
        status = self._status_text.get(status_code)
        if status is None:
            status = self._status_text[status_code] = handler.formatter.get_status_code(int(status_code))
        request_line = "%s %s HTTP/%s" % (method, full_path, http_version)
        if self._colours:
            request_line = click.style(request_line, bold=True)
        self._lines.append('%s%s - "%s" %s%s' % (self._prefix, client_addr, request_line, status, handler.terminator))
        if len(self._lines) >= MAX_BATCH:
            self.flush()
        elif not self._flush_pending:
            self._flush_pending = True
            self.loop.call_soon(self.flush)

    def flush(self):
        self._flush_pending = False
        if not self._lines:
            return
        text, self._lines = "".join(self._lines), []
        handler = self._plain_handler()
        if handler is None:  # reconfigured meanwhile: what is batched still goes to its stream
            handler = self._checked_stream_handler()
        if handler is None:
            return
        handler.acquire()
        try:
            handler.stream.write(text)
            handler.flush()
        except Exception:
            if logging.raiseExceptions:
                sys.stderr.write("--- Logging error (access log) ---\n")
                traceback.print_exc(file=sys.stderr)
        finally:
            handler.release()

    def _checked_stream_handler(self):
        handlers = [h for h in self.logger.handlers if isinstance(h, logging.StreamHandler)]
        return handlers[0] if handlers else None
