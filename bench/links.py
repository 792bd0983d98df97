"""The real OrrelinSrv and OrrelinCli in two network namespaces of their own, joined by a shaped
link, as scripts/links runs them (that script checks that it may, and builds the programs): what
the stream does on each link, both programs' resident memory over a run, then what each program
says and does when the link is cut. Prints the figures, which never fail, and the verdict: the
faults of a program that does not behave as it must on an outage. Exit status 1 on a fault.

Usage: links.py BUILD_DIR [--quick]
  --quick   the 8 Mbit/s link for 5 s, the client for 5 s, the 5 and 15 s outages only

Everything made here (namespaces, the link's processes, the virtual display, a temporary folder)
is removed on every way out, Ctrl-C included. When a command fails, the run ends naming it and
its line in this file, and shows the end of every log first.
"""
import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from programs import VirtualDisplay, waitfor

ALL_LINKS = [None, (50, 0), (8, 0), (2, 0), (50, 1), (8, 1), (2, 1)]  # Mbit/s, loss in per cent
SERVER_ADDRESS = "10.97.0.1"
CLIENT_ADDRESS = "10.97.0.2"
PORT = 27254
STOP_SECONDS = 3  # from SIGTERM to SIGKILL
T0 = time.monotonic()


def elapsedms():
    """Milliseconds since the start of the run."""
    return int((time.monotonic() - T0) * 1000)


def inns(ns, *command, **options):
    """Runs `command` in namespace `ns`, raising on failure; its standard output."""
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(["ip", "netns", "exec", ns, *command], check=True, text=True,
                          **options).stdout


def stop(process):
    """Ends a process of ours if it still runs: SIGTERM, then SIGKILL, and reaps it."""
    process.terminate()
    try:
        process.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stoppid(pid):
    """Ends process `pid`, which is not our child (a daemon): SIGTERM, then SIGKILL."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not waitfor(lambda: not os.path.exists(f"/proc/{pid}"), STOP_SECONDS):
        os.kill(pid, signal.SIGKILL)


def rsskb(process):
    """Resident memory of `process` in kB, or "-" once it has ended."""
    try:
        with open(f"/proc/{process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return line.split()[1]
    except OSError:
        pass
    return "-"


def running(process):
    return process.poll() is None


class Program:
    """A program in a namespace, in a folder of its own; each line it prints is kept with the time
    it came (ms since the start of the run), and in the log `folder`/output."""

    def __init__(self, ns, folder, command, stdin=subprocess.DEVNULL, env=None):
        self.folder = folder
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["ip", "netns", "exec", ns, *command], cwd=folder,
                                        stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, text=True,
                                        errors="replace")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        with open(os.path.join(self.folder, "output"), "a") as log:
            for line in self.process.stdout:
                with self.lock:
                    self.lines.append((elapsedms(), line.rstrip("\n")))
                log.write(f"{elapsedms()} {line}")
                log.flush()

    def since(self, at):
        """The lines printed from `at` ms on, each with its time in seconds after `at`."""
        with self.lock:
            return [f"  {(t - at) / 1000:+6.1f} s  {text}" for t, text in self.lines if t >= at]

    def output(self):
        """Everything printed, once the program has ended."""
        self.reader.join(5)
        with self.lock:
            return "\n".join(text for _, text in self.lines)


class Links:
    """The two hosts, the link between them, the programs on them, and the faults seen."""

    def __init__(self, build, quick):
        self.build = build
        self.tmp = tempfile.mkdtemp(prefix="orrelin-links.")
        self.ns = {side: f"orrelin-links-{os.getpid()}-{side}" for side in ("server", "client")}
        self.programs = []  # every program started, stopped in reverse order
        self.filter = None  # the link's filter
        self.timers = []
        self.display = None
        self.faults = 0
        self.quick = quick

    def fault(self, text):
        print(f"FAULT: {text}", flush=True)
        self.faults += 1

    def later(self, seconds, action):
        timer = threading.Timer(seconds, action)
        timer.daemon = True
        timer.start()
        self.timers.append(timer)

    # ---- Two hosts and the link between them ----------------------------------------------

    def makehosts(self):
        """Each namespace has one tap device, `link0`, on a switch of its own; the link's filter
        joins the two switches and shapes what passes between them, both ways."""
        addresses = {"server": SERVER_ADDRESS, "client": CLIENT_ADDRESS}
        for side, ns in self.ns.items():
            subprocess.run(["ip", "netns", "add", ns], check=True)
            with open(os.path.join(self.tmp, f"switch-{side}.log"), "w") as log:
                inns(ns, "vde_switch", "--daemon", "--hub", "--tap", "link0", "--sock",
                     os.path.join(self.tmp, f"switch-{side}"), "--pidfile",
                     os.path.join(self.tmp, f"switch-{side}.pid"), stdin=subprocess.DEVNULL,
                     stdout=log, stderr=subprocess.STDOUT)
            waitfor(lambda: subprocess.run(
                ["ip", "netns", "exec", ns, "ip", "link", "show", "link0"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 5)
            inns(ns, "ip", "link", "set", "lo", "up")
            inns(ns, "ip", "addr", "add", f"{addresses[side]}/24", "dev", "link0")
            inns(ns, "ip", "link", "set", "link0", "up")
        # Fixed neighbour entries: no address resolution crosses the link, so a cut link loses
        # only the stream's own packets.
        mac = {side: inns(ns, "cat", "/sys/class/net/link0/address").strip()
               for side, ns in self.ns.items()}
        inns(self.ns["server"], "ip", "neigh", "replace", CLIENT_ADDRESS, "lladdr", mac["client"],
             "dev", "link0", "nud", "permanent")
        inns(self.ns["client"], "ip", "neigh", "replace", SERVER_ADDRESS, "lladdr", mac["server"],
             "dev", "link0", "nud", "permanent")

    def nft(self, rules):
        inns(self.ns["client"], "nft", "-f", "-", input=rules)

    def setloss(self, percent):
        """The client's host counts what reaches it from the server (IP bytes, retransmissions
        included) and drops a share of the packets either way when the link is lossy."""
        drop = f"numgen random mod 100 < {percent} drop" if percent else ""
        self.nft(f"""table inet orrelin_links
delete table inet orrelin_links
table inet orrelin_links {{
    counter wire {{}}
    chain input {{
        type filter hook input priority 0; policy accept;
        tcp sport {PORT} counter name wire
        tcp sport {PORT} {drop}
    }}
    chain output {{
        type filter hook output priority 0; policy accept;
        tcp dport {PORT} {drop}
    }}
}}
""")

    def wirebytes(self):
        listing = inns(self.ns["client"], "nft", "list", "counter", "inet", "orrelin_links",
                       "wire")
        return int(re.search(r"packets \d+ bytes (\d+)", listing).group(1))

    def stoplink(self):
        if self.filter:
            try:
                os.killpg(self.filter.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            stop(self.filter)
            self.filter = None

    def setlink(self, mbit, percent):
        """The link at `mbit` Mbit/s with 20 ms delay each way, its queue holding 100 ms of that
        rate (a larger one only adds delay), and `percent` loss each way."""
        rate = mbit * 1000000 // 8
        self.stoplink()
        switches = f"{self.tmp}/switch-server:{self.tmp}/switch-client"
        # The filter reads commands on its standard input and ends when it closes.
        with open(os.path.join(self.tmp, "link.log"), "w") as log:
            self.filter = subprocess.Popen(
                ["wirefilter", "-v", switches, "-d", "20", "-b", str(rate), "-c",
                 str(rate // 10)], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.setloss(percent)
        time.sleep(1)  # the filter plugs into both switches

    def cutlink(self, seconds):
        """Drops every packet of the client's host, both ways, from now on for `seconds`, while
        the run goes on. Sets cut_at and back_at (ms since the start of the run)."""
        self.cut_at = elapsedms()
        self.back_at = self.cut_at + seconds * 1000
        self.nft("""table inet orrelin_outage {
    chain input { type filter hook input priority -10; policy drop; }
    chain output { type filter hook output priority -10; policy drop; }
}
""")
        self.later(seconds, lambda: subprocess.run(
            ["ip", "netns", "exec", self.ns["client"], "nft", "delete", "table", "inet",
             "orrelin_outage"], stderr=subprocess.DEVNULL))

    # ---- The programs ---------------------------------------------------------------------

    def start(self, side, folder, command, **options):
        program = Program(self.ns[side], os.path.join(self.tmp, folder), command, **options)
        self.programs.append(program)
        return program

    def startserver(self):
        for folder in ("server", "client", "probe", "runtime"):
            os.makedirs(os.path.join(self.tmp, folder))
        os.chmod(os.path.join(self.tmp, "runtime"), 0o700)
        self.display = VirtualDisplay()
        os.environ.update(XDG_RUNTIME_DIR=os.path.join(self.tmp, "runtime"),
                          OPENCV_LOG_LEVEL="ERROR", DISPLAY=self.display.name)
        # The default settings, written out; the client's name the server's host.
        with open(os.path.join(self.tmp, "server", "OrrelinSrv.txt"), "w") as f:
            f.write("\n".join(map(str, [0, 640, 480, 3, 4, 1, 95, 0, 0, PORT])) + "\n")
        with open(os.path.join(self.tmp, "client", "OrrelinCli.txt"), "w") as f:
            f.write("\n".join(map(str, [640, 480, 0, SERVER_ADDRESS, PORT])) + "\n")
        # The source: the stamped clip through a pipe, the newest frame kept, as a live camera
        # delivers.
        with open(os.path.join(self.tmp, "clip.log"), "w") as log:
            clip = subprocess.Popen([self.tool("stampedclip")], stdout=subprocess.PIPE,
                                    stderr=log)
        self.programs.append(clip)
        source = ("fdsrc fd=0 ! rawvideoparse width=640 height=480 format=bgr framerate=25/1 !"
                  " appsink drop=true max-buffers=1 sync=false")
        self.server = self.start("server", "server", [
            "env", f"ORRELIN_SOURCE={source}", os.path.join(self.build, "server", "OrrelinSrv")],
            stdin=clip.stdout)
        clip.stdout.close()
        self.setlink(8, 0)
        waitfor(lambda: inns(self.ns["server"], "ss", "-Hltn", f"sport = :{PORT}").strip(), 10)

    def tool(self, name):
        return os.path.join(self.build, "tests", "links", name)

    def probe(self, side, address, warmup, seconds):
        """The measuring client (tests/links/linkprobe.cpp), started."""
        return self.start(side, "probe", [self.tool("linkprobe"), address, str(PORT), str(warmup),
                                          str(seconds)])

    def client(self):
        return self.start("client", "client", [os.path.join(self.build, "client", "OrrelinCli")])

    def printedsince(self, at):
        """What both programs printed since `at`, with times after it."""
        for name, program in (("OrrelinSrv", self.server), ("OrrelinCli", self.cli)):
            print(f" {name}:")
            for line in program.since(at):
                print(line)
        sys.stdout.flush()

    def serverruns(self):
        if not running(self.server.process):
            self.fault("OrrelinSrv ended")

    # ---- The stream on each link, then the real client and the outages ------------------

    def measure(self, links, warmup, seconds):
        print(f"\nEach link: {warmup} s warm-up, then {seconds} s counted. Lag: how long before "
              "the client held\na picture the source made it (median, 90th percentile, largest).")
        row = "{:<14} {:>7} {:>8} {:>9} {:>11} {:>14} {:>14} {:>10}"
        print(row.format("link", "msgs/s", "kB/s", "wire_kB/s", "keyframes/s", "keyframe_bytes%",
                         "lag_ms", "server_kB"), flush=True)
        for link in links:
            if link is None:
                # The measuring client beside the server: what the source and the programs take
                # alone.
                name = "loopback"
                probe = self.probe("server", "127.0.0.1", warmup, seconds)
            else:
                name = f"{link[0]} Mbit/s {link[1]}%"
                self.setlink(*link)
                probe = self.probe("client", SERVER_ADDRESS, warmup, seconds)
            time.sleep(warmup)
            before = self.wirebytes()
            time.sleep(seconds)
            after = self.wirebytes()
            if probe.process.wait() != 0:
                self.fault(f"the measuring client failed on {name}:")
                print(probe.output())
                continue
            f = figures(probe.output())
            wire = "-" if link is None else f"{(after - before) / seconds / 1000:.1f}"
            print(row.format(name, f["messages_per_s"], f["kB_per_s"], wire,
                             f["keyframes_per_s"], f"{float(f['keyframe_byte_share']) * 100:.1f}",
                             f"{f['lag_median_ms']}/{f['lag_p90_ms']}/{f['lag_max_ms']}",
                             rsskb(self.server.process)), flush=True)
            if f.get("unreadable", "0") != "0":
                print(f"  ({f['unreadable']} pictures without a readable stamp)")

    def memory(self, memory_seconds):
        self.setlink(8, 0)
        print(f"\nOrrelinCli on the 8 Mbit/s link for {memory_seconds} s, resident memory in kB:")
        self.cli = self.client()
        step = min(memory_seconds, 10)
        print(f"{'second':>8} {'OrrelinSrv':>10} {'OrrelinCli':>10}", flush=True)
        for at in range(step, memory_seconds + 1, step):
            time.sleep(step)
            print(f"{at:>8} {rsskb(self.server.process):>10} {rsskb(self.cli.process):>10}",
                  flush=True)
        if not running(self.cli.process):
            self.fault("OrrelinCli ended before the link was cut")

    def shortcut(self):
        """The link cut for 5 s: the stream must come back by itself."""
        print("\nLink cut for 5 s:", flush=True)
        self.cutlink(5)
        time.sleep(5)
        before = self.wirebytes()
        resumed = None
        if waitfor(lambda: self.wirebytes() > before, 20):
            resumed = elapsedms()
        time.sleep(3)
        if resumed is not None:
            print(f" data from the server came again {(resumed - self.back_at) / 1000:.1f} s "
                  f"after the link came back ({(self.wirebytes() - before) // 1000} kB in the 3 s "
                  "after)")
        else:
            self.fault("no data from the server within 10 s of the link coming back")
        self.printedsince(self.cut_at)
        self.serverruns()
        if not running(self.cli.process):
            self.fault("OrrelinCli ended")

    def cutuntilended(self, seconds):
        """Cuts the link for `seconds`, long enough for the server to give the client up: waits
        for both programs' ends (60 s after the link came back at most), prints what they said,
        and has the server serve the next client once the link is back."""
        self.cutlink(seconds)
        ended_at = None
        session_ended = False
        deadline = time.monotonic() + seconds + 60
        while time.monotonic() < deadline:
            if ended_at is None and not running(self.cli.process):
                ended_at = elapsedms()
            session_ended = session_ended or any(
                "Error while communicating with the client." in line
                for line in self.server.since(self.cut_at))
            if ended_at is not None and session_ended:
                break
            time.sleep(0.1)
        self.printedsince(self.cut_at)
        status = self.cli.process.poll()
        if status is not None and ended_at is None:  # it ended just now
            ended_at = elapsedms()
        if status is None:
            self.fault("OrrelinCli still running 60 s after the link came back")
        else:
            print(f" OrrelinCli ended with status {status}, "
                  f"{(ended_at - self.cut_at) / 1000:.1f} s after the cut")
            if status != 1:
                self.fault(f"OrrelinCli ended with status {status}, not 1")
            if not self.cli.since(self.cut_at):
                self.fault("OrrelinCli ended silently")
        if not session_ended:
            self.fault("OrrelinSrv did not end the session")

        next_at = elapsedms()
        if next_at < self.back_at:
            time.sleep((self.back_at - next_at) // 1000 + 1)
        probe = self.probe("client", SERVER_ADDRESS, 1, 3)
        served = f"Accepted connection from host {CLIENT_ADDRESS}"
        if probe.process.wait() == 0 and any(served in line for line in self.server.since(next_at)):
            print(f" the next client was served: {figures(probe.output())['messages_per_s']} "
                  "messages a second")
        else:
            self.fault("OrrelinSrv did not serve the next client")
            print(probe.output())
        self.serverruns()

    def longcut(self):
        """A link that stays away longer than the client's keepalive probes last."""
        print("\nLink cut for 60 s, a new OrrelinCli streaming for 8 s before:", flush=True)
        self.cli = self.client()
        time.sleep(8)
        self.cutuntilended(60)

    # ---- The way out --------------------------------------------------------------------

    def reportfailure(self, error):
        """What failed and where, and the end of every log, before cleanup removes them."""
        here = [frame for frame in traceback.extract_tb(error.__traceback__)
                if frame.filename == __file__ and frame.name != "inns"]
        what = shlex.join(error.cmd) if isinstance(error, subprocess.CalledProcessError) \
            else f"{type(error).__name__}: {error}"
        print(f"scripts/links failed at line {here[-1].lineno}: {what} (bench/links.py)",
              file=sys.stderr)
        logs = [os.path.join(self.tmp, name) for name in sorted(os.listdir(self.tmp))
                if name.endswith(".log")]
        logs += [os.path.join(self.tmp, name, "output") for name in ("server", "client", "probe")]
        for log in logs:
            if os.path.isfile(log) and os.path.getsize(log):
                print(f"-- the end of {os.path.relpath(log, self.tmp)}:", file=sys.stderr)
                with open(log, errors="replace") as f:
                    print("".join(f.readlines()[-15:]), end="", file=sys.stderr)

    def cleanup(self):
        # A second Ctrl-C would leave namespaces behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for timer in self.timers:
            timer.cancel()
        for program in reversed(self.programs):
            stop(program.process if isinstance(program, Program) else program)
        self.stoplink()
        for side in self.ns:
            try:
                with open(os.path.join(self.tmp, f"switch-{side}.pid")) as f:
                    stoppid(int(f.read()))
            except (OSError, ValueError):
                pass
        for ns in self.ns.values():
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        if self.display:
            self.display.close()
        subprocess.run(["rm", "-rf", self.tmp])


def figures(output):
    """The measuring client's figures, name=value, as texts."""
    return dict(re.findall(r"([A-Za-z_0-9]+)=([0-9.]+)", output))


def stopped(signum, frame):
    raise SystemExit(130)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    links, warmup, seconds, memory_seconds = ALL_LINKS, 5, 30, 180
    if args.quick:
        links, warmup, seconds, memory_seconds = [(8, 0)], 2, 5, 5
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    run = Links(os.path.abspath(args.build), args.quick)
    # The whole run is bounded: past this many seconds it ends itself (and cleans up).
    limit = len(links) * (warmup + seconds + 10) + memory_seconds + 180 + (0 if args.quick else 200)

    def overtime():
        print(f"scripts/links: over {limit} s, stopping.", file=sys.stderr)
        os.kill(os.getpid(), signal.SIGTERM)
    run.later(limit, overtime)
    try:
        run.makehosts()
        run.startserver()
        run.measure(links, warmup, seconds)
        run.memory(memory_seconds)
        run.shortcut()
        print("\nLink cut for 15 s:", flush=True)
        run.cutuntilended(15)
        if not args.quick:
            run.longcut()
    except (subprocess.CalledProcessError, OSError, RuntimeError) as error:
        run.reportfailure(error)
        return 1
    finally:
        run.cleanup()
    if run.faults:
        print(f"\nlinks: {run.faults} faults")
        return 1
    print("\nlinks: no fault")
    return 0


if __name__ == "__main__":
    sys.exit(main())
