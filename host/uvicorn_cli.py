"""uvicorn's command line, serving with the slow-client bounds of http_protocol.py.

    python host/uvicorn_cli.py app:app --app-dir host --http httptools ...

Takes every option of `python -m uvicorn`; `--http httptools` and `--http h11`
(and `auto`, which picks one of them) run http_protocol.py's classes, which
bound the time to read a request head (KAVU_HEADER_TIMEOUT) and the time an
unread answer may hold the worker's memory (KAVU_SEND_TIMEOUT); under httptools
each connection runs through kavu's raw lane (KAVU_RAW_LANE).

uvicorn's command line offers only its own protocol names, so the names are
pointed at the bounded classes here. Worker processes (--workers) are
spawned and import this file again before they load their configuration,
so each of them serves with the same classes.
"""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import uvicorn.config  # noqa: E402

import http_protocol  # noqa: E402

uvicorn.config.HTTP_PROTOCOLS["h11"] = "http_protocol:H11Protocol"
if hasattr(http_protocol, "HttpToolsProtocol"):
    uvicorn.config.HTTP_PROTOCOLS["httptools"] = "http_protocol:HttpToolsLaneProtocol"
    uvicorn.config.HTTP_PROTOCOLS["auto"] = "http_protocol:HttpToolsLaneProtocol"
else:
    uvicorn.config.HTTP_PROTOCOLS["auto"] = "http_protocol:H11Protocol"

if __name__ == "__main__":
    from uvicorn.main import main

    sys.exit(main())
