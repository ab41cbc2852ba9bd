#!/usr/bin/env python3
"""Writes a "show ip route" listing of N routes for the router double, in the
layout of tests/views/route_table_support.hpp (the same lines for the same N),
so that bench scripts need no bench build to get a large table.

  route_table.py N FILE
"""
import sys

LEGEND = ("Codes: K - kernel route, C - connected, L - local, S - static,\n"
          "       R - RIP, O - OSPF, I - IS-IS, B - BGP, E - EIGRP, N - NHRP,\n"
          "       T - Table, v - VNC, V - VNC-Direct, A - Babel, F - PBR,\n"
          "       f - OpenFabric, t - Table-Direct,\n"
          "       > - selected route, * - FIB route, q - queued, r - rejected, b - backup\n"
          "       t - trapped, o - offload failure\n"
          "\n")


def line(i):
    a, b, c = (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff
    k = i % 8
    if k == 0:
        return f"C>* 10.{a}.{b}.0/24 is directly connected, eth{c % 8}, 01:02:{c % 60:02}\n"
    if k == 1:
        return f"S>* 172.{a}.{b}.0/24 [1/0] via 10.0.{c}.1, eth0, weight 1, 2d03h{c % 60:02}m\n"
    if k == 2:
        return f"B>* 100.{a}.{b}.0/22 [20/0] via 192.0.2.{c}, eth1, weight 1, 1w2d03h\n"
    if k == 3:
        return (f"O>* 10.{a}.{b}.{c}/32 [110/20] via 10.255.0.1, eth2, weight 1, 00:{c % 60:02}:10\n"
                "  *                      via 10.255.0.2, eth3, weight 1, 00:10:10\n")
    if k == 4:
        return f"B   198.{a}.{b}.0/24 [200/0] via 203.0.113.{c} (recursive), weight 1, 3d01h\n"
    if k == 5:
        return f"K>* 0.{a}.{b}.0/24 [0/0] via 10.0.0.1, eth4 onlink, 00:00:{c % 60:02}\n"
    if k == 6:
        return f"L>* 10.{a}.{b}.1/32 is directly connected, eth5, 05:06:07\n"
    return f"O   10.{a}.{b}.0/24 [110/10] is directly connected, eth6 inactive, weight 1, 1d00h\n"


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    n = int(argv[1])
    with open(argv[2], "w") as f:
        f.write(LEGEND)
        step = 65536
        for start in range(0, n, step):
            f.write("".join(line(i) for i in range(start, min(n, start + step))))


if __name__ == "__main__":
    main(sys.argv)
