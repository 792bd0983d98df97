"""The RTSP figures: bytes a frame and PSNR of this system's stream, of the hub's H.264 and of x264
encoding the clip directly, on the still, noisy and moving clips; the processor time a frame of
the RTSP output with 0, 1 and 3 clients, in JPEG encodes of the same picture, alone and in the
real hub between OrrelinSrv and the clients; the lag from a frame's slot to a client's decoded
picture (rtspsrc latency=0), median and 90 %.

    python3 bench/rtsp.py BUILD_DIR     (scripts/bench rtsp builds what it needs and runs this)

Every figure comes from this run: the RTSP output runs in the test harness rtspfeeder, which
feeds it a stamped clip at 25 frames a second as the hub's upstream thread feeds it pictures,
and in OrrelinHub itself, fed by OrrelinSrv streaming the run command's room with its snow and
ball (the clip of bench/programs.py).
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402  (the run command's clip, as the whole-program figures use it)

FRAMES = 100
CPU_SECONDS = 5
LAG_FRAMES = 125
HUB_QUALITY = 80  # the hub's JPEG quality for its own pictures
TICKS = os.sysconf("SC_CLK_TCK")


def freeport():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fields(text):
    """The NAME=VALUE fields of the last line of `text`, as floats."""
    return {name: float(value) for name, value in
            (field.split("=") for field in text.strip().splitlines()[-1].split()
             if "=" in field)}


def run(command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                          timeout=120, **options).stdout


class Feeder:
    """rtspfeeder serving one clip on a port of its own, until close()."""

    def __init__(self, build, scene):
        self.port = freeport()
        self.url = f"rtsp://127.0.0.1:{self.port}/live"
        self.process = subprocess.Popen(
            [f"{build}/tests/hub/rtsp/rtspfeeder", "serve", "--scene", scene, "--port",
             str(self.port)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("RTSP at"):
            raise SystemExit(f"rtspfeeder did not start: {line}")

    def cpuseconds(self):
        """utime + stime of the harness so far, from /proc."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            values = stat.read().rsplit(")", 1)[1].split()
        return (int(values[11]) + int(values[12])) / TICKS

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(20)


def depayload(url, path, frames, protocol="tcp"):
    """Records `frames` access units of H.264 from `url` into `path`, as sent. rtspsrc may
    report the server's end of the connection while it shuts down: the exit status is not
    asked, the frames decoded from the file are counted instead."""
    subprocess.run(["gst-launch-1.0", "-q", "rtspsrc", f"location={url}",
                    f"protocols={protocol}", "latency=0", "!", "rtph264depay", "!",
                    "video/x-h264,stream-format=byte-stream,alignment=au", "!", "identity",
                    f"eos-after={frames + 1}", "!", "filesink", f"location={path}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def decodefile(path, raw):
    run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr24",
         "-y", raw])


def psnr(build, scene, raw):
    return fields(run([f"{build}/tests/hub/rtsp/rtspfeeder", "compare", "--scene", scene, raw])
                  .splitlines()[0])


def encodings(build, folder):
    """Bytes a frame and PSNR of the three encodings of each clip."""
    print(f"Bytes a frame and PSNR (dB, mean / lowest) over {FRAMES} frames of 640x480, 25 "
          "frames a second, a keyframe every second in each:")
    print("| clip | this stream | hub's H.264 (RTSP) | x264 directly | hub H.264 / this stream |")
    print("|---|---|---|---|---|")
    for scene in ("still", "noisy", "moving"):
        own = fields(run([f"{build}/bench/orrelin_rtspfigures", "stream", scene, str(FRAMES)]))
        feeder = Feeder(build, scene)
        try:
            h264, raw = f"{folder}/{scene}-hub.h264", f"{folder}/{scene}-hub.raw"
            depayload(feeder.url, h264, FRAMES)
        finally:
            feeder.close()
        decodefile(h264, raw)
        hub = psnr(build, scene, raw)
        if hub["frames"] < FRAMES:
            raise SystemExit(f"{hub['frames']:.0f} frames of the {scene} clip came over RTSP")
        hub["bytes_per_frame"] = os.path.getsize(h264) / hub["frames"]
        source, direct = f"{folder}/{scene}.raw", f"{folder}/{scene}-x264.h264"
        run([f"{build}/tests/hub/rtsp/rtspfeeder", "clip", "--scene", scene, "--frames",
             str(FRAMES), source])
        run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s",
             "640x480", "-r", "25", "-i", source, "-c:v", "libx264", "-g", "25", "-pix_fmt",
             "yuv420p", "-f", "h264", "-y", direct])
        decodefile(direct, f"{folder}/{scene}-x264.raw")
        x264 = psnr(build, scene, f"{folder}/{scene}-x264.raw")
        x264["bytes_per_frame"] = os.path.getsize(direct) / FRAMES

        def cell(figures):
            return (f"{figures['bytes_per_frame']:.0f} B, {figures['psnr_mean']:.1f} / "
                    f"{figures['psnr_min']:.1f}")

        print(f"| {scene} | {cell(own)} | {cell(hub)} | {cell(x264)} | "
              f"{hub['bytes_per_frame'] / own['bytes_per_frame']:.2f} |")
    print("(this stream: the server's defaults, quality 95, threshold 3; hub: x264 veryfast "
          "zerolatency, constant quality 20; x264 directly: ffmpeg's libx264 defaults, medium, "
          "CRF 23, -g 25)")


def players(url, count):
    """`count` RTSP clients that take the stream and throw it away."""
    return [subprocess.Popen(["gst-launch-1.0", "-q", "rtspsrc", f"location={url}",
                              "protocols=tcp", "latency=0", "!", "rtph264depay", "!",
                              "fakesink"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(count)]


def stop(processes):
    for process in processes:
        process.send_signal(signal.SIGINT)
        process.wait(20)


def cpu(build):
    """The harness's processor time a frame with 0, 1 and 3 clients, in JPEG encodes."""
    jpeg = fields(run([f"{build}/bench/orrelin_rtspfigures", "jpeg", str(HUB_QUALITY)]))
    perframe = {}
    feeder = Feeder(build, "moving")
    try:
        for clients in (0, 1, 3):
            playing = players(feeder.url, clients)
            time.sleep(1.5)  # the media is made and the clients are playing
            before, start = feeder.cpuseconds(), time.monotonic()
            time.sleep(CPU_SECONDS)
            used, elapsed = feeder.cpuseconds() - before, time.monotonic() - start
            stop(playing)
            perframe[clients] = used * 1000 / (elapsed * 25)
            time.sleep(1)  # the last client's media is ended
    finally:
        feeder.close()
    print(f"\nProcessor time a frame of the RTSP output (the harness, moving clip, "
          f"{CPU_SECONDS} s each), against one JPEG encode of its picture at quality "
          f"{HUB_QUALITY} ({jpeg['jpeg_cpu_ms']:.2f} ms):")
    print("| RTSP clients | ms a frame | JPEG encodes | against 1 client |")
    print("|---|---|---|---|")
    for clients, ms in perframe.items():
        print(f"| {clients} | {ms:.2f} | {ms / jpeg['jpeg_cpu_ms']:.1f} | "
              f"{ms / perframe[1]:.2f} |")


def hubcpu(build, folder):
    """OrrelinHub's processor time a message from OrrelinSrv with 0, 1 and 3 RTSP clients, in
    JPEG encodes of the clip's picture."""
    clip = programs.writeclip(f"{build}/bench/orrelin_framecost", folder, "ball", "640x480")
    jpeg = fields(run([f"{build}/bench/orrelin_rtspfigures", "jpeg", str(HUB_QUALITY)]))
    serverport, rtspport = freeport(), freeport()
    os.makedirs(f"{folder}/server", exist_ok=True)
    with open(f"{folder}/server/OrrelinSrv.txt", "w") as settings:
        # camera, size, threshold, divisor, period, quality, method, timeout, port
        settings.write(f"0\n640\n480\n3\n4\n1\n95\n0\n0\n{serverport}\n")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    server = subprocess.Popen([f"{build}/server/OrrelinSrv"], cwd=f"{folder}/server",
                              env=dict(env, ORRELIN_SOURCE=clip, ORRELIN_BIND="127.0.0.1",
                                       QT_QPA_PLATFORM="offscreen"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hub = subprocess.Popen([f"{build}/hub/OrrelinHub", "--listen", "127.0.0.1:0", "--upstream",
                            f"127.0.0.1:{serverport}", "--rtsp-port", str(rtspport)],
                           stdout=subprocess.PIPE, text=True)
    perframe = {}
    try:
        line = hub.stdout.readline()
        statsurl = line.split()[1] + "stats.json"

        def messages():
            stats = json.loads(run(["curl", "-s", statsurl]))
            return stats["messages"]["keyframes"] + stats["messages"]["deltas"]

        def hubseconds():
            with open(f"/proc/{hub.pid}/stat") as stat:
                values = stat.read().rsplit(")", 1)[1].split()
            return (int(values[11]) + int(values[12])) / TICKS

        if not programs.waitfor(lambda: messages() >= 25, 30):
            raise SystemExit(f"no stream from OrrelinSrv on {clip}")
        for clients in (0, 1, 3):
            playing = players(f"rtsp://127.0.0.1:{rtspport}/live", clients)
            time.sleep(1.5)
            before, count = hubseconds(), messages()
            time.sleep(CPU_SECONDS)
            used, count = hubseconds() - before, messages() - count
            stop(playing)
            perframe[clients] = (used * 1000 / count, count / CPU_SECONDS)
            time.sleep(1)
    finally:
        for process in (hub, server):
            process.send_signal(signal.SIGTERM)
            process.wait(20)
    print(f"\nOrrelinHub's processor time a message (OrrelinSrv streaming the run command's room, "
          f"snow and ball at 640x480; {CPU_SECONDS} s each), in JPEG encodes of its picture at "
          f"quality {HUB_QUALITY} ({jpeg['jpeg_cpu_ms']:.2f} ms):")
    print("| RTSP clients | messages a second | ms a message | JPEG encodes | against 1 client |")
    print("|---|---|---|---|---|")
    for clients, (ms, rate) in perframe.items():
        print(f"| {clients} | {rate:.1f} | {ms:.2f} | {ms / jpeg['jpeg_cpu_ms']:.1f} | "
              f"{ms / perframe[1][0]:.2f} |")


def lag(build):
    """Lag to an rtspsrc latency=0 client over TCP and over UDP."""
    print(f"\nLag from a frame's slot to the client's decoded picture ({LAG_FRAMES} frames, "
          "gst-launch rtspsrc latency=0 ! rtph264depay ! avdec_h264):")
    print("| transport | median | 90 % |")
    print("|---|---|---|")
    feeder = Feeder(build, "moving")
    try:
        for protocol in ("tcp", "udp"):
            player = subprocess.Popen(
                ["gst-launch-1.0", "-q", "rtspsrc", f"location={feeder.url}",
                 f"protocols={protocol}", "latency=0", "!", "rtph264depay", "!", "avdec_h264",
                 "!", "videoconvert", "!", "video/x-raw,format=BGR", "!", "identity",
                 f"eos-after={LAG_FRAMES + 1}", "!", "fdsink", "fd=1"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            figures = fields(run([f"{build}/tests/hub/rtsp/rtspfeeder", "lag"],
                                 stdin=player.stdout))
            player.wait(20)
            print(f"| {protocol} | {figures['lag_median_ms']:.0f} ms | "
                  f"{figures['lag_p90_ms']:.0f} ms |")
    finally:
        feeder.close()


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="rtsp-figures-") as folder:
        encodings(build, folder)
        cpu(build)
        hubcpu(build, folder)
    lag(build)


if __name__ == "__main__":
    main()
