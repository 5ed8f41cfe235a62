"""The host app for bench/soak.py, with one extra route that looks inside the worker.

    uvicorn soak_app:app --app-dir bench   (host/ and kavu on PYTHONPATH)

GET /_soak/memory answers the worker's own figures: resident memory, open
descriptors, gc counts and objects, the allocator's arena bytes, and with
?trim=1 the resident memory after glibc's malloc_trim(0). With the
environment variable SOAK_TRACEMALLOC=1 tracemalloc runs from start-up and
the answer also holds the ten places whose traced memory grew most since
the previous call.
"""

import ctypes
import gc
import os
import sys
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host"))

if os.environ.get("SOAK_TRACEMALLOC") == "1":
    tracemalloc.start(8)

import app as host_app  # noqa: E402

app = host_app.app
_libc = ctypes.CDLL("libc.so.6")
_previous = {"snapshot": None}


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def arena_bytes():
    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]
    try:
        _libc.mallinfo2.restype = Mallinfo2
        info = _libc.mallinfo2()
        return {"arena": info.arena, "in_use": info.uordblks, "free": info.fordblks, "mmapped": info.hblkhd}
    except AttributeError:
        return {}


@app.get("/_soak/memory", include_in_schema=False)
async def memory(trim: int = 0):
    answer = {"pid": os.getpid(), "rss_kib": rss_kib(), "fds": len(os.listdir("/proc/self/fd")),
              "gc_counts": list(gc.get_count()), "gc_objects": len(gc.get_objects()),
              "python_blocks": sys.getallocatedblocks(), "malloc": arena_bytes()}
    if trim:
        gc.collect()
        _libc.malloc_trim(0)
        answer["rss_kib_after_trim"] = rss_kib()
    if tracemalloc.is_tracing():
        snapshot = tracemalloc.take_snapshot()
        if _previous["snapshot"] is not None:
            top = snapshot.compare_to(_previous["snapshot"], "traceback")[:10]
            answer["grew_most"] = [{"kib": round(s.size_diff / 1024.0, 1), "count": s.count_diff,
                                    "where": [str(fr) for fr in s.traceback[-3:]]} for s in top]
        _previous["snapshot"] = snapshot
        answer["traced_kib"] = tracemalloc.get_traced_memory()[0] // 1024
    return answer
