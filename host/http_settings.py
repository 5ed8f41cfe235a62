"""HTTP conventions of the host application, one environment variable each.

    CORS_ORIGINS     comma-separated origins allowed to call the app from a
                     browser page of another origin ("*" for any); unset or
                     empty: no CORS headers at all, and a preflight OPTIONS
                     is answered 405 as by any route without OPTIONS.
                     scripts/serve.sh sets it to the app's own origin.
    CORS_MAX_AGE     seconds a browser may keep a preflight answer (600).
    GZIP_LEVEL       gzip level 1-9 for answers to clients that send
                     "Accept-Encoding: gzip"; 0 or unset: no compression.
                     scripts/serve.sh sets 6.
    GZIP_MIN_SIZE    bodies shorter than this many bytes go uncompressed (500).
    MAX_URL_LENGTH   a request whose path and query are longer (in bytes as
                     sent) is answered 414 before routing (8192; url_limit.py).

The settings are read when the app is made (create_app), so a test or a
host can make apps with other settings side by side.
"""

import os
from typing import Mapping, NamedTuple, Optional, Tuple


class HttpSettings(NamedTuple):
    cors_origins: Tuple[str, ...] = ()
    cors_max_age: int = 600
    gzip_level: int = 0
    gzip_min_size: int = 500
    max_url_length: int = 8192

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "HttpSettings":
        env = os.environ if environ is None else environ
        defaults = cls()
        origins = tuple(o.strip().rstrip("/") for o in env.get("CORS_ORIGINS", "").split(",") if o.strip())
        level = _int(env, "GZIP_LEVEL", defaults.gzip_level)
        if not 0 <= level <= 9:
            raise ValueError("GZIP_LEVEL must be 0 (off) to 9, not %d" % level)
        max_url_length = _int(env, "MAX_URL_LENGTH", defaults.max_url_length)
        if max_url_length < 1:
            raise ValueError("MAX_URL_LENGTH must be at least 1, not %d" % max_url_length)
        return cls(cors_origins=origins,
                   cors_max_age=_int(env, "CORS_MAX_AGE", defaults.cors_max_age),
                   gzip_level=level,
                   gzip_min_size=_int(env, "GZIP_MIN_SIZE", defaults.gzip_min_size),
                   max_url_length=max_url_length)

    def fast_lane_conventions(self) -> dict:
        """The tile fast lane's description of these conventions, for its place in front of them."""
        from cors import cors_conventions
        return dict(cors_conventions(self.cors_origins), max_url_length=self.max_url_length,
                    gzip_level=self.gzip_level, gzip_min_size=self.gzip_min_size)


def _int(env: Mapping[str, str], name: str, default: int) -> int:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        return int(raw)
    except ValueError:
        raise ValueError("%s must be a whole number, not %r" % (name, raw)) from None
