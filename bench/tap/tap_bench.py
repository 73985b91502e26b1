#!/usr/bin/env python3
"""Machine to machine through real TAP devices, side by side.

Builds three "machines" (network namespaces A, B and S, the server) on one
bridge, and measures iperf3 A->B through each path in one run:

  underlay       A -> B over the bridge itself
  socat          a TCP relay on S in the middle (TCP tests only)
  openvpn-gcm    OpenVPN in TAP mode, AES-256-GCM, server on S, client-to-client
  openvpn-none   the same with no cipher, as a floor
  n2n            n2n edges on A and B via the supernode on S; the direct path
                 between the edges is blocked so every frame goes through S
  orblat-http    orblat clients on A and B, orblat-server on S, plain HTTP
  orblat-https   the same over HTTPS
  orblat-http-1f, orblat-https-1f
                 the same with -large-frames=false: one frame at a time, no
                 TCP offloads on the clients' devices

Tests: TCP one stream, TCP four streams, UDP 64-byte datagrams and UDP
datagrams filling the 1400-byte MTU, both at a fixed offered rate. For each,
the CPU seconds per GB moved of the server-side process and of each client
(user + system time from /proc/<pid>/stat around the test).

Run as root. Installs openvpn, n2n, iperf3 and socat from Debian when they are
missing. Ends only the processes it started (by pid) and removes the
namespaces it made, also on Ctrl-C or failure.

  sudo bench/tap/tap_bench.py [--build build] [--seconds 5] [--paths orblat-http,openvpn-gcm]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ALL_PATHS = ["underlay", "socat", "openvpn-gcm", "openvpn-none", "n2n", "orblat-http", "orblat-https",
             "orblat-http-1f", "orblat-https-1f"]
TESTS = ["tcp1", "tcp4", "udp64", "udp1400"]
MTU = 1400
UDP_RATE = {"udp64": "200M", "udp1400": "2G"}
UDP_LEN = {"udp64": 64, "udp1400": MTU - 28}

PREFIX = "tb%d" % os.getpid()
NS = {k: "%s-%s" % (PREFIX, k) for k in ("br", "s", "a", "b")}
UNDER = {"s": "10.99.0.1", "a": "10.99.0.2", "b": "10.99.0.3"}
TICKS = os.sysconf("SC_CLK_TCK")

started = []  # Popen objects of every process this script started
made_ns = []
tmpdir = None


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s%s" % (cmd, r.stdout, r.stderr))
    return r.stdout


def nsx(ns, cmd):
    return "ip netns exec %s %s" % (NS[ns], cmd)


def start(ns, argv, logname):
    """Starts argv inside namespace ns; `ip netns exec` execs, so the pid is the program's."""
    out = open(os.path.join(tmpdir, logname), "w")
    p = subprocess.Popen(["ip", "netns", "exec", NS[ns]] + argv, stdout=out, stderr=subprocess.STDOUT,
                         start_new_session=True)
    p.logname = logname
    started.append(p)
    return p


def stop(p, grace=3.0):
    if p.poll() is None:
        try:
            os.kill(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
    if p in started:
        started.remove(p)


def cleanup():
    for p in list(started):
        try:
            stop(p)
        except Exception as e:  # keep cleaning
            log("stopping pid", p.pid, e)
    for n in reversed(made_ns):
        sh(["ip", "netns", "del", n], check=False)
    made_ns.clear()


def on_signal(sig, frame):
    raise KeyboardInterrupt()


def cpu_seconds(pid):
    """User + system time of pid, its waited-for children and its live descendants
    (socat serves each connection in a child of its own)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    # fields[0] is the state (field 3); utime, stime, cutime, cstime are fields 14-17
    total = sum(int(x) for x in fields[11:15]) / TICKS
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        tasks = []
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                total += sum(cpu_seconds(int(c)) for c in f.read().split())
        except FileNotFoundError:
            pass
    return total


def wait_for(what, fn, timeout=40.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            v = fn()
            if v:
                return v
        except Exception:
            pass
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what)


def ensure_packages():
    need = [pkg for pkg, prog in (("openvpn", "openvpn"), ("n2n", "edge"), ("iperf3", "iperf3"), ("socat", "socat"))
            if not shutil.which(prog) and not os.path.exists("/usr/sbin/" + prog)]
    if need:
        log("installing", " ".join(need))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + need, check=True, env=env,
                       stdout=subprocess.DEVNULL)


def make_network():
    for k in ("br", "s", "a", "b"):
        sh(["ip", "netns", "add", NS[k]])
        made_ns.append(NS[k])
        sh(nsx(k, "ip link set lo up"))
    sh(nsx("br", "ip link add br0 type bridge"))
    sh(nsx("br", "ip link set br0 up"))
    for k in ("s", "a", "b"):
        sh("ip -n %s link add p%s type veth peer name eth0 netns %s" % (NS["br"], k, NS[k]))
        sh(nsx("br", "ip link set p%s master br0" % k))
        sh(nsx("br", "ip link set p%s up" % k))
        sh(nsx(k, "ip addr add %s/24 dev eth0" % UNDER[k]))
        sh(nsx(k, "ip link set eth0 up"))
    wait_for("the underlay", lambda: subprocess.run(nsx("a", "ping -c1 -W1 " + UNDER["b"]), shell=True,
                                                     capture_output=True).returncode == 0)


def overlay_addr(ns, dev):
    out = sh(nsx(ns, "ip -o -4 addr show dev %s" % dev), check=False)
    at = out.find("inet ")
    if at < 0:
        return None
    return out[at + 5:out.index("/", at)]


def pings(ns, addr):
    return subprocess.run(nsx(ns, "ping -c1 -W1 " + addr), shell=True, capture_output=True).returncode == 0


# ---- paths: each answers (target address, port, {role: Popen}) and a teardown ----

def path_underlay():
    return UNDER["b"], 5201, {}, lambda: None


def path_socat():
    p = start("s", ["socat", "TCP-LISTEN:5301,reuseaddr,fork", "TCP:%s:5201" % UNDER["b"]], "socat.log")
    wait_for("socat", lambda: "5301" in sh(nsx("s", "ss -ltn"), check=False))
    return UNDER["s"], 5301, {"server": p}, lambda: stop(p)


def make_pki():
    d = os.path.join(tmpdir, "pki")
    if os.path.exists(d):
        return d
    os.makedirs(d)
    o = lambda *a: sh(["openssl"] + list(a))
    o("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
      "-subj", "/CN=bench-ca", "-keyout", d + "/ca.key", "-out", d + "/ca.crt")
    for name in ("server", "client"):
        o("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
          "-keyout", "%s/%s.key" % (d, name), "-out", "%s/%s.csr" % (d, name))
        ext = "%s/%s.ext" % (d, name)
        with open(ext, "w") as f:
            usage = "serverAuth" if name == "server" else "clientAuth"
            f.write("keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%s\n" % usage)
        o("x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
          "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", "%s/%s.crt" % (d, name))
    return d


def path_openvpn(cipher):
    d = make_pki()
    common = ["openvpn", "--dev", "ovpn0", "--dev-type", "tap", "--proto", "udp", "--tun-mtu", str(MTU),
              "--ca", d + "/ca.crt", "--data-ciphers", cipher, "--verb", "1"]
    if cipher == "none":
        common += ["--auth", "none"]
    srv = start("s", common + ["--local", UNDER["s"], "--port", "1194", "--server", "10.201.0.0", "255.255.255.0",
                               "--client-to-client", "--duplicate-cn", "--dh", "none",
                               "--cert", d + "/server.crt", "--key", d + "/server.key", "--keepalive", "10", "60"],
                "openvpn-server-%s.log" % cipher)
    time.sleep(1)
    roles = {"server": srv}
    for k in ("a", "b"):
        roles["client " + k.upper()] = start(k, common + ["--client", "--remote", UNDER["s"], "1194", "--nobind",
                                                          "--cert", d + "/client.crt", "--key", d + "/client.key"],
                                             "openvpn-%s-%s.log" % (k, cipher))
        wait_for("openvpn client " + k, lambda: overlay_addr(k, "ovpn0"))
    target = overlay_addr("b", "ovpn0")
    wait_for("openvpn path", lambda: pings("a", target))
    return target, 5201, roles, lambda: [stop(p) for p in roles.values()]


def path_n2n():
    sn = start("s", ["supernode", "-l", "7654"], "supernode.log")
    roles = {"server": sn}
    env_key = "benchkey"
    for i, k in enumerate(("a", "b")):
        other = "b" if k == "a" else "a"
        # frames between the edges must go through the supernode
        sh(nsx(k, "ip route add prohibit %s/32" % UNDER[other]))
        roles["client " + k.upper()] = start(k, ["edge", "-d", "n2n0", "-a", "10.202.0.%d" % (i + 2), "-c", "bench",
                                                 "-k", env_key, "-l", "%s:7654" % UNDER["s"],
                                                 "-m", "02:00:00:00:02:%02x" % (i + 2), "-M", str(MTU)],
                                             "edge-%s.log" % k)
    target = "10.202.0.3"
    wait_for("n2n path", lambda: pings("a", target), timeout=60)

    def down():
        for p in roles.values():
            stop(p)
        for k, other in (("a", "b"), ("b", "a")):
            sh(nsx(k, "ip route del prohibit %s/32" % UNDER[other]), check=False)
    return target, 5201, roles, down


def path_orblat(build, tls, large=True):
    d = tempfile.mkdtemp(prefix="orblat-", dir=tmpdir)
    invite = sh([os.path.join(build, "bench/tap/tap_seed"), d, "10.200.0.0/24", str(MTU)]).strip()
    with open(d + "/config.json", "w") as f:
        json.dump({"dataDir": "data",
                   "web": {"addr": UNDER["s"] + ":8080", "tlsAddr": UNDER["s"] + ":8443"},
                   "tls": {"cert": "data/cert.pem", "key": "data/key.pem", "selfSigned": True, "hosts": [UNDER["s"]]},
                   "logLevel": "warn"}, f)
    sh([os.path.join(build, "src/orblat-server"), "-config", d + "/config.json", "-set-password", "bench password 1"])
    srv = start("s", [os.path.join(build, "src/orblat-server"), "-config", d + "/config.json"], "orblat-server.log")
    wait_for("orblat-server", lambda: ":8443" in sh(nsx("s", "ss -ltn"), check=False))
    url = "https://%s:8443" % UNDER["s"] if tls else "http://%s:8080" % UNDER["s"]
    roles = {"server": srv}
    for k in ("a", "b"):
        argv = [os.path.join(build, "tools/node/orblat"), "-server", url, "-invite", invite, "-state",
                "%s/state-%s" % (d, k), "-name", "bench-" + k, "-tap", "orb0", "-log", "warn"]
        if not large:
            argv.append("-large-frames=false")
        if tls:
            argv += ["-ca", d + "/data/cert.pem"]
        roles["client " + k.upper()] = start(k, argv, "orblat-%s-%s.log" % (k, "https" if tls else "http"))
        wait_for("orblat client " + k, lambda: overlay_addr(k, "orb0"))
    target = overlay_addr("b", "orb0")
    wait_for("orblat path", lambda: pings("a", target))
    return target, 5201, roles, lambda: [stop(p) for p in roles.values()]


# ---- measuring ----

iperf_server = None


def restart_iperf_server():
    """(Re)starts iperf3 -s on B: after a client that timed out, the old one
    stays busy with the dead test and refuses every later one."""
    global iperf_server
    if iperf_server is not None:
        stop(iperf_server)
    iperf_server = start("b", ["iperf3", "-s"], "iperf3-server.log")
    wait_for("iperf3 server", lambda: ":5201" in sh(nsx("b", "ss -ltn"), check=False))


def run_iperf(target, port, test, seconds):
    argv = ["iperf3", "-c", target, "-p", str(port), "-t", str(seconds), "-J"]
    if test == "tcp4":
        argv += ["-P", "4"]
    if test.startswith("udp"):
        argv += ["-u", "-b", UDP_RATE[test], "-l", str(UDP_LEN[test])]
    r = subprocess.run(["ip", "netns", "exec", NS["a"]] + argv, capture_output=True, text=True,
                       timeout=seconds + 30)
    j = json.loads(r.stdout)
    if "error" in j:
        raise RuntimeError("iperf3: " + j["error"])
    end = j["end"]
    if test.startswith("tcp"):
        s = end["sum_received"]
        return {"bytes": s["bytes"], "seconds": s["seconds"], "bps": s["bits_per_second"]}
    s = end["sum"]
    delivered = s["packets"] - s["lost_packets"]
    secs = s["seconds"]
    return {"bytes": delivered * UDP_LEN[test], "seconds": secs, "bps": delivered * UDP_LEN[test] * 8 / secs,
            "pps": delivered / secs, "loss": s["lost_percent"]}


def attach(tool, name, test, roles):
    """Starts a profiler on every role's process for the length of one test."""
    out = []
    for r, p in roles.items():
        base = os.path.join(tmpdir, "%s-%s-%s" % (name, test, r.replace(" ", "-")))
        if tool == "strace":
            argv = ["strace", "-c", "-f", "-o", base + ".strace", "-p", str(p.pid)]
        else:
            argv = ["perf", "record", "-g", "-o", base + ".perf.data", "-p", str(p.pid)]
        q = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(q)
        out.append(q)
    time.sleep(0.5)
    return out


def detach(profilers):
    for q in profilers:
        if q.poll() is None:
            os.kill(q.pid, signal.SIGINT)
        try:
            q.wait(20)
        except subprocess.TimeoutExpired:
            stop(q)
        if q in started:
            started.remove(q)


def measure(name, setup, seconds, results, profile=None):
    log("== " + name)
    target, port, roles, down = setup()
    try:
        for test in TESTS:
            if name == "socat" and test.startswith("udp"):
                continue
            profilers = attach(profile, name, test, roles) if profile else []
            before = {r: cpu_seconds(p.pid) for r, p in roles.items()}
            try:
                res = run_iperf(target, port, test, seconds)
            except Exception as e:
                log("  %s failed: %s" % (test, e))
                restart_iperf_server()
                continue
            finally:
                detach(profilers)
            gb = res["bytes"] / 1e9
            res["cpu"] = {r: (cpu_seconds(p.pid) - before[r]) / gb if gb > 0 else 0 for r, p in roles.items()}
            results[(name, test)] = res
            log("  %-8s %7.3f Gbit/s %s" % (test, res["bps"] / 1e9,
                                              " ".join("%s %.2f" % (r, v) for r, v in res["cpu"].items())))
    finally:
        down()


def print_table(results, load_before, load_after):
    print("\nload average before: %s, after: %s" % (load_before, load_after))
    print("\n| path | test | Gbit/s | delivered pkt/s | loss | CPU-s/GB server | client A | client B |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for (name, test), r in results.items():
        cpu = r["cpu"]
        fmt = lambda k: "%.2f" % cpu[k] if k in cpu else "—"
        pps = "%.0f" % r["pps"] if "pps" in r else ""
        loss = "%.1f %%" % r["loss"] if "loss" in r else ""
        print("| %s | %s | %.3f | %s | %s | %s | %s | %s |" % (name, test, r["bps"] / 1e9, pps, loss, fmt("server"),
                                                            fmt("client A"), fmt("client B")))
    # the targets, as ratios within this run
    def ratio(a, b, key="bps"):
        ra, rb = results.get(a), results.get(b)
        if not ra or not rb or not rb.get(key):
            return None
        return ra[key] / rb[key]
    lines = []
    for scheme in ("orblat-http", "orblat-https"):
        for base, want in (("openvpn-gcm", 3), ("n2n", 8)):
            x = ratio((scheme, "tcp1"), (base, "tcp1"))
            if x is not None:
                lines.append("%s TCP / %s TCP: %.2fx (target %dx)" % (scheme, base, x, want))
        x = ratio((scheme, "udp64"), ("openvpn-gcm", "udp64"), "pps")
        if x is not None:
            lines.append("%s UDP 64 B pkt/s / openvpn-gcm: %.2fx (target 2x)" % (scheme, x))
    if lines:
        print()
        for l in lines:
            print(l)


def main():
    global tmpdir
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--paths", default=",".join(ALL_PATHS))
    ap.add_argument("--keep", action="store_true", help="keep the logs' folder")
    ap.add_argument("--tests", default=",".join(TESTS))
    ap.add_argument("--profile", choices=["strace", "perf"],
                    help="attach strace -c -f or perf record -g to every process of a path during each test "
                         "(figures are then not comparable; the output stays in the logs' folder)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: namespaces, TAP devices and iperf3 in them")
    paths = [p for p in args.paths.split(",") if p]
    for p in paths:
        if p not in ALL_PATHS:
            sys.exit("unknown path %s; known: %s" % (p, ", ".join(ALL_PATHS)))
    build = os.path.abspath(args.build)
    TESTS[:] = [t for t in args.tests.split(",") if t]
    if args.profile:
        args.keep = True
    ensure_packages()
    signal.signal(signal.SIGTERM, on_signal)
    tmpdir = tempfile.mkdtemp(prefix="tapbench-")
    results = {}
    load_before = open("/proc/loadavg").read().split()[:3]
    try:
        make_network()
        restart_iperf_server()
        setups = {
            "underlay": path_underlay,
            "socat": path_socat,
            "openvpn-gcm": lambda: path_openvpn("AES-256-GCM"),
            "openvpn-none": lambda: path_openvpn("none"),
            "n2n": path_n2n,
            "orblat-http": lambda: path_orblat(build, False),
            "orblat-https": lambda: path_orblat(build, True),
            "orblat-http-1f": lambda: path_orblat(build, False, False),
            "orblat-https-1f": lambda: path_orblat(build, True, False),
        }
        for p in paths:
            try:
                measure(p, setups[p], args.seconds, results, args.profile)
            except RuntimeError as e:
                log("  %s: %s (logs in %s)" % (p, e, tmpdir))
                args.keep = True
    except KeyboardInterrupt:
        log("interrupted")
    finally:
        cleanup()
    load_after = open("/proc/loadavg").read().split()[:3]
    print_table(results, " ".join(load_before), " ".join(load_after))
    if args.keep:
        log("logs: " + tmpdir)
    else:
        shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
