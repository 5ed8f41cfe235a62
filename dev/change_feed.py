"""Install or remove kavu's change feed on a database (scripts/change_feed.sh runs this).

    python dev/change_feed.py install [--dsn postgresql://user@host/db]
    python dev/change_feed.py remove  [--dsn ...]
    python dev/change_feed.py status  [--dsn ...]

The DSN defaults to DATABASE_URL. kavu.tile_gate must be importable, with the
host's modules (host/) on the path, as the app has them; the triggers go on
the tables of its LAYER_CONFIG.
"""

import argparse
import asyncio
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(os.path.dirname(HERE), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)


async def _status(dsn):
    import asyncpg

    conn = await asyncpg.connect(dsn)
    try:
        installed = await conn.fetchval("SELECT to_regclass('\"kavu_feed\".\"change_queue\"') IS NOT NULL")
        if not installed:
            return "not installed"
        triggers = await conn.fetchval("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'kavu_feed_%'")
        queued = await conn.fetchval('SELECT count(*) FROM "kavu_feed"."change_queue"')
        return "installed: %d triggers, %d change(s) queued" % (triggers, queued)
    finally:
        await conn.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("action", choices=["install", "remove", "status"])
    ap.add_argument("--dsn", default=os.environ.get("DATABASE_URL"),
                    help="the database (default: DATABASE_URL)")
    args = ap.parse_args(argv)
    if not args.dsn:
        ap.error("give --dsn or set DATABASE_URL")
    import kavu.tile_gate as tile_gate

    dsn = args.dsn.replace("postgresql+asyncpg://", "postgresql://", 1)
    if args.action == "install":
        layers = asyncio.run(tile_gate.install_change_feed(dsn))
        print("change feed installed on %d layer(s)" % layers)
    elif args.action == "remove":
        asyncio.run(tile_gate.remove_change_feed(dsn))
        print("change feed removed")
    else:
        print(asyncio.run(_status(dsn)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
