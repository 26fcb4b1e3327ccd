#!/usr/bin/python3
"""No virtual-card port may be reachable from another machine.

  loopback_test.py bench WORKDIR   while the card bench of WORKDIR runs: every TCP or UDP socket
                                   that a pcscd of this machine or the bench's simulated-fob
                                   daemon listens on, and every listener on a port of the bench's
                                   readers, in the machine's network namespace and in theirs
  loopback_test.py system          pcscd started as the machine starts it (no -c: the reader
                                   configuration in /etc/reader.conf.d), in a private network and
                                   mount namespace beside any pcscd that runs

A socket passes when it is bound to a loopback address, or (bench only) when its namespace has
no interface but loopback, so that its wildcard address is 127.0.0.1 alone. The sockets come from
`ss -H -l -t -u -n -p`, the interfaces from `ip -o link`. Exit status 1 on a reachable socket.
"""

import ipaddress
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READER_CONF = os.path.join(HERE, "vpcd.reader.conf")
VPCD_SLOTS = 2  # readers per vpcd entry, on the entry's port and the next


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def in_netns(pid, args):
    """args run in the network namespace of process pid (None: this process's)."""
    return run(args if pid is None else ["nsenter", f"--net=/proc/{pid}/ns/net", *args])


def netns_id(pid):
    return os.readlink(f"/proc/{pid}/ns/net")


def card_ports():
    with open(READER_CONF, encoding="utf-8") as f:
        text = f.read()
    ports = set()
    for value in re.findall(r"^\s*DEVICENAME\s+\S*:(\S+)\s*$", text, re.M):
        base = int(value, 0)
        ports.update(range(base, base + VPCD_SLOTS))
    if not ports:
        sys.exit(f"no DEVICENAME with a port in {READER_CONF}")
    return ports


def listeners(pid):
    """(protocol, address, port, owner pids, line) of each listening socket in pid's namespace."""
    result = []
    for line in in_netns(pid, ["ss", "-H", "-l", "-t", "-u", "-n", "-p"]).splitlines():
        fields = line.split()
        if len(fields) < 6:
            continue
        address, _, port = fields[4].rpartition(":")
        owners = {int(p) for p in re.findall(r"pid=(\d+)", line)}
        result.append((fields[0], address, int(port) if port.isdigit() else None, owners, line))
    return result


def is_loopback(address):
    host = address.strip("[]").split("%")[0]
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return False  # "*" and the like: every address
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_loopback


def only_loopback_interface(pid):
    names = [line.split(":")[1].strip().split("@")[0]
             for line in in_netns(pid, ["ip", "-o", "link", "show"]).splitlines()]
    return names == ["lo"]


def pcscd_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm", encoding="utf-8") as f:
                    if f.read().strip() == "pcscd":
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def read_pid(path):
    try:
        with open(path, encoding="utf-8") as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def check_bench(work):
    ports = card_ports()
    bench = {name: read_pid(os.path.join(work, f"{name}.pid")) for name in ("pcscd", "fobd")}
    for name, pid in bench.items():
        if pid is None:
            print(f"FAIL: the bench's {name} is not running ({work}/{name}.pid)")
            return 1
    owners = set(pcscd_pids()) | set(bench.values())
    # One process per namespace to look into: this machine's own first.
    namespaces = {netns_id("self"): None}
    for pid in sorted(owners):
        namespaces.setdefault(netns_id(pid), pid)
    failures, seen_ports = [], set()
    for ns, pid in namespaces.items():
        isolated = only_loopback_interface(pid)
        print(f"namespace {ns}{'' if pid is None else f' (of pid {pid})'}: "
              f"{'loopback only' if isolated else 'has interfaces besides loopback'}")
        for proto, address, port, pids, line in listeners(pid):
            if not (pids & owners or port in ports):
                continue
            if port in ports and pids & owners:
                seen_ports.add(port)
            ok = is_loopback(address) or isolated
            print(f"  {'ok  ' if ok else 'OPEN'} {line}")
            if not ok:
                failures.append(f"{proto} {address}:{port} {' '.join(line.split()[6:])}")
    missing = ports - seen_ports
    if missing:
        # Without them the check saw none of the readers' sockets and would pass on nothing.
        print(f"FAIL: no listener of the bench on the reader ports {sorted(missing)}")
        return 1
    if failures:
        print("FAIL: reachable from other machines:\n  " + "\n  ".join(failures))
        return 1
    print(f"pass: the reader ports {sorted(ports)} and every socket of pcscd and fobd "
          "take connections from loopback only")
    return 0


def check_system():
    with tempfile.TemporaryDirectory(prefix="pn-system-pcscd-") as tmp:
        run_dir = os.path.join(tmp, "run")
        os.mkdir(run_dir)
        os.makedirs("/run/pcscd", exist_ok=True)
        log = open(os.path.join(tmp, "pcscd.log"), "w+", encoding="utf-8")
        # unshare and sh exec in place: the pid is pcscd's.
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             f"mount --bind '{run_dir}' /run/pcscd && exec pcscd --foreground"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            # pcscd makes its socket after it has started the readers of its configuration.
            comm = os.path.join(run_dir, "pcscd.comm")
            deadline = time.monotonic() + 10
            while not os.path.exists(comm) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if not os.path.exists(comm):
                log.seek(0)
                print(f"FAIL: pcscd with the system's configuration did not start:\n{log.read()}")
                return 1
            failures = []
            for proto, address, port, pids, line in listeners(proc.pid):
                if proc.pid not in pids:
                    continue
                ok = is_loopback(address)
                print(f"  {'ok  ' if ok else 'OPEN'} {line}")
                if not ok:
                    failures.append(f"{proto} {address}:{port}")
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
    if failures:
        conf = sorted(os.listdir("/etc/reader.conf.d")) if os.path.isdir("/etc/reader.conf.d") else []
        print("FAIL: pcscd started with the system's configuration listens on "
              f"{', '.join(failures)} (files in /etc/reader.conf.d: {', '.join(conf) or 'none'}; "
              "scripts/setup.sh moves vpcd's entry away)")
        return 1
    print("pass: pcscd with the system's configuration listens on no address but loopback")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "bench":
        return check_bench(os.path.abspath(sys.argv[2]))
    if len(sys.argv) == 2 and sys.argv[1] == "system":
        return check_system()
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
