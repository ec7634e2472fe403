#!/usr/bin/python3
"""vxi11_link_ids.py NV3318 [--links N] [--starts N] - how hard a VXI-11
link id is to guess: opens N links (create_link, then destroy_link, one
core connection) on each of a few fresh starts of the instrument, and
estimates the entropy of the ids from how often each of their 32 bits is set.

Printed per bit position: the share of ids with the bit set; then two
estimates, both summed over the bits as if they were independent (they are
drawn so: the rand-range draws behind an id are independent, and each bit is
one draw's bit or the OR of two):
  - Shannon entropy, sum of H(p): the bits a brute-force search needs on
    average;
  - min-entropy, sum of -log2(max(p, 1 - p)): the chance of the single most
    likely id, 2^-bits, which a third party tries first.
An even bit gives 1 bit to both; a bit set in 3 of 4 ids 0.81 and 0.42.
Duplicate ids among all those seen are counted too.

Runs as root in a network namespace of its own (loopback only), where the
instrument's portmapper can bind port 111, on a scratch instance; the whole
run is bounded by NV_BENCH_SECONDS (300). Not a test: figures for the README.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import vxi11_raw as v  # noqa: E402


def collect(nv3318, links):
    """The lids of `links` links on a freshly started instrument."""
    work = tempfile.mkdtemp(prefix="nv3318-lids.")
    log = open(os.path.join(work, "nv3318.log"), "w")
    proc = subprocess.Popen([nv3318, "--instance", os.path.join(work, "instance"),
                             "--net", "loopback"], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        v.wait_served(lambda: proc.poll() is None)
        port = v.portmap_getport("127.0.0.1", v.DEVICE_CORE, v.DEVICE_CORE_VERSION)
        lids = []
        with v.CoreClient("127.0.0.1", port) as core:
            for _ in range(links):
                made = core.create_link()
                if made.error != 0:
                    raise SystemExit("create_link: error %d" % made.error)
                lids.append(made.lid & 0xFFFFFFFF)
                core.destroy_link(made.lid)
        return lids
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def binary_entropy(p):
    return 0.0 if p in (0.0, 1.0) else -(p * math.log2(p) + (1 - p) * math.log2(1 - p))


def main():
    parser = argparse.ArgumentParser(
        description="Estimates the entropy of the instrument's VXI-11 link ids.")
    parser.add_argument("nv3318", help="the instrument's executable")
    parser.add_argument("--links", type=int, default=5000,
                        help="links per start (default %(default)s)")
    parser.add_argument("--starts", type=int, default=4,
                        help="starts of the instrument (default %(default)s)")
    args = parser.parse_args()
    if args.links < 1 or args.starts < 1:
        parser.error("--links and --starts must be at least 1")
    nv3318 = os.path.abspath(args.nv3318)

    if not os.environ.get("NV_BENCH_IN_NETNS"):
        if os.getuid() != 0:
            sys.exit("vxi11_link_ids.py: needs root (a network namespace with port 111)")
        os.environ["NV_BENCH_IN_NETNS"] = "1"
        script = 'ip link set lo up && exec /usr/bin/python3 "$@"'
        seconds = os.environ.get("NV_BENCH_SECONDS", "300")
        os.execvp("timeout", ["timeout", "--kill-after=5", seconds,
                              "unshare", "--net", "--", "bash", "-c", script, "vxi11_link_ids",
                              os.path.abspath(__file__), nv3318, "--links", str(args.links),
                              "--starts", str(args.starts)])

    lids = []
    for _ in range(args.starts):
        lids += collect(nv3318, args.links)
    n = len(lids)
    shares = [sum((lid >> bit) & 1 for lid in lids) / n for bit in range(32)]
    print("%d link ids from %d starts" % (n, args.starts))
    print("share of ids with the bit set, bit 31 first:")
    for high in range(31, -1, -8):
        row = " ".join("%.2f" % shares[b] for b in range(high, high - 8, -1))
        print("  bits %2d-%2d: %s" % (high, high - 7, row))
    shannon = sum(binary_entropy(p) for p in shares)
    smallest = sum(-math.log2(max(p, 1 - p)) for p in shares)
    print("Shannon entropy: %.1f bits" % shannon)
    print("min-entropy: %.1f bits (the most likely id: 1 in %.3g)" % (smallest, 2 ** smallest))
    print("duplicate ids: %d" % (n - len(set(lids))))


if __name__ == "__main__":
    main()
