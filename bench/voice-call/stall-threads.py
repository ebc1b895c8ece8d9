#!/usr/bin/env python3
# Holds some threads of a process for a while and lets them go again, the rest of the process
# running on: the threads whose name (/proc/PID/task/TID/comm) is one of NAMES, each stopped with
# ptrace's PTRACE_SEIZE and PTRACE_INTERRUPT (no signal reaches the process), released with
# PTRACE_DETACH. Prints the thread ids held and how long, in ms, as one JSON line. Needs root
# (or the right to trace the process).
#
#   stall-threads.py PID MS NAME...      e.g. stall-threads.py 1234 120 threaded-ml
import ctypes
import json
import os
import sys
import time

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, tid):
    if libc.ptrace(request, tid, None, None) != 0:
        raise OSError(ctypes.get_errno(), f"ptrace {request:#x} on {tid}: {os.strerror(ctypes.get_errno())}")


def main():
    pid, ms, names = int(sys.argv[1]), float(sys.argv[2]), set(sys.argv[3:])
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() in names:
                    tids.append(int(tid))
        except OSError:
            pass
    held = []
    start = time.monotonic()
    try:
        for tid in tids:
            ptrace(PTRACE_SEIZE, tid)
            held.append(tid)
            ptrace(PTRACE_INTERRUPT, tid)
        for tid in held:
            os.waitpid(tid, WALL)
        stopped = time.monotonic()
        time.sleep(max(0.0, ms / 1000.0 - (stopped - start)))
    finally:
        for tid in held:
            try:
                ptrace(PTRACE_DETACH, tid)
            except OSError as e:
                print(e, file=sys.stderr)
    print(json.dumps({"tids": held, "ms": round((time.monotonic() - start) * 1000.0, 1)}))


main()
