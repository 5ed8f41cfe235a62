"""HTTP conventions of the host application, one environment variable each.

    CORS_ORIGINS     comma-separated origins allowed to call the app from a
                     browser page of another origin ("*" for any); unset or
                     empty: no CORS headers at all, and a preflight OPTIONS
                     is answered 405 as by any route without OPTIONS.
                     scripts/serve.sh sets it to the app's own origin.
    CORS_MAX_AGE     seconds a browser may keep a preflight answer (600).
    GZIP_LEVEL       gzip level 1-9 for answers to clients that send
                     "Accept-Encoding: gzip" (6); 0 turns compression off.
    GZIP_MIN_SIZE    bodies shorter than this many bytes go uncompressed (500).

The settings are read when the app is made (create_app), so a test or a
host can make apps with other settings side by side.
"""

import os
from typing import Mapping, NamedTuple, Optional, Tuple


class HttpSettings(NamedTuple):
    cors_origins: Tuple[str, ...] = ()
    cors_max_age: int = 600
    gzip_level: int = 6
    gzip_min_size: int = 500

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "HttpSettings":
        env = os.environ if environ is None else environ
        defaults = cls()
        origins = tuple(o.strip().rstrip("/") for o in env.get("CORS_ORIGINS", "").split(",") if o.strip())
        level = _int(env, "GZIP_LEVEL", defaults.gzip_level)
        if not 0 <= level <= 9:
            raise ValueError("GZIP_LEVEL must be 0 (off) to 9, not %d" % level)
        return cls(cors_origins=origins,
                   cors_max_age=_int(env, "CORS_MAX_AGE", defaults.cors_max_age),
                   gzip_level=level,
                   gzip_min_size=_int(env, "GZIP_MIN_SIZE", defaults.gzip_min_size))


def _int(env: Mapping[str, str], name: str, default: int) -> int:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        return int(raw)
    except ValueError:
        raise ValueError("%s must be a whole number, not %r" % (name, raw)) from None
