"""Logger factory of the host application.

get_logger() gives a standard logging.Logger (default name "kavu.host") at
INFO level. Records propagate to the root logger, so whatever logging
configuration the process has (logging.basicConfig, uvicorn, pytest's
caplog) sees them; only while the root logger has no handler at all does a
fallback handler write them to standard error, so INFO lines are never lost
and never printed twice.
"""

import logging
import sys

DEFAULT_NAME = "kavu.host"
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _FallbackHandler(logging.StreamHandler):
    def emit(self, record):
        if logging.getLogger().handlers:
            return  # the root logger's handlers take it
        super(_FallbackHandler, self).emit(record)


def get_logger(name=None):
    logger = logging.getLogger(name or DEFAULT_NAME)
    if not any(isinstance(h, _FallbackHandler) for h in logger.handlers):
        handler = _FallbackHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(_FORMAT))
        logger.addHandler(handler)
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.INFO)
    return logger
