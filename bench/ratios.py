"""Prints the benchmark figures of one run as tables of ratios (absolute times are noise)."""
import json
import sys

SIZES = ["640x480", "1920x1080"]
SCENES = ["unchanged", "1pct", "noise"]


def load(path):
    """Each benchmark's figures: its median over repetitions when it was repeated, else its run."""
    with open(path) as f:
        run = json.load(f)
    figures = {b["name"]: b for b in run["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
    for b in run["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            figures[b["run_name"]] = b
    return figures


def us(bench, clock="real_time"):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench["time_unit"]]
    return bench[clock] * scale


def table(title, header, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def scans(b):
    kernels = [n.split("/")[1] for n in b if n.startswith("scan/") and n.endswith("640x480/unchanged")]
    rows = []
    for size in SIZES:
        memcmp = us(b[f"scan/memcmp/{size}"])
        for scene in SCENES:
            plain = us(b[f"scan/plain/{size}/{scene}"])
            for kernel in kernels[1:]:
                t = us(b[f"scan/{kernel}/{size}/{scene}"])
                rows.append([size, scene, kernel, f"{t:.0f}", f"{plain / t:.1f}x",
                             f"{t / memcmp:.2f}x"])
    table("Change scan (us per frame; plain / kernel; kernel / memcmp of equal blocks)",
          ["size", "scene", "kernel", "us", "faster than plain", "vs memcmp"], rows)
    print(f"\nfastest kernel here: {kernels[-1]}")


def encodedelta(b):
    rows = []
    for size in SIZES:
        for scene in SCENES:
            jpeg = us(b[f"encodedelta/imencode/{size}/{scene}"])
            for method in ("method0", "method1"):
                e = b[f"encodedelta/{method}/{size}/{scene}"]
                rows.append([size, scene, method, f"{us(e):.0f}", f"{us(e) / jpeg:.3f}",
                             f"{e['message_bytes']:.0f}"])
    table("encodedelta (us per frame; share of one cv::imencode of the frame)",
          ["size", "scene", "method", "us", "/ imencode", "message bytes"], rows)


def client(b):
    rows = []
    for k in (100, 1000, 10000, 100000):
        t = us(b[f"client/apply/{k}"])
        rows.append([f"apply {k} records", f"{t:.1f}", f"{t * 1000 / k:.1f} ns a record"])
    for size in SIZES:
        k = us(b[f"client/keyframe/{size}"])
        d = us(b[f"client/imdecode/{size}"])
        rows.append([f"keyframe receive+decode {size}", f"{k:.0f}", f"{k / d:.2f}x imdecode"])
    table("Client work per message (us)", ["work", "us", "ratio"], rows)


def codec(b):
    pairs = [
        ("encode: codec / imencode", "jpeg/encode/codec", "jpeg/encode/imencode"),
        ("server keyframe: straight behind the header / imencode + copy",
         "jpeg/keyframe/after", "jpeg/keyframe/before"),
        ("decode: codec into the picture / imdecode", "jpeg/decodeinto/after",
         "jpeg/decode/imdecode"),
        ("client keyframe: straight into the picture / imdecode + copy",
         "jpeg/decodeinto/after", "jpeg/decodeinto/before"),
        # The source's own thread makes the frames: the reading thread's CPU shows the copy.
        ("capture, CPU of the reading thread: straight into the picture / read + copy",
         "capture/after", "capture/before"),
    ]
    rows = []
    for size in SIZES:
        for what, after, before in pairs:
            if f"{after}/{size}" not in b or f"{before}/{size}" not in b:
                continue  # a run filtered to other sizes
            clock = "cpu_time" if after.startswith("capture/") else "real_time"
            a, o = us(b[f"{after}/{size}"], clock), us(b[f"{before}/{size}"], clock)
            rows.append([size, what, f"{o:.0f}", f"{a:.0f}", f"{a / o:.3f}",
                         f"{100 * (a / o - 1):+.0f} %"])
    table("JPEG keyframes and captures, before and after (us per frame; noisy room scene)",
          ["size", "what", "before", "after", "after / before", "change"], rows)


def path(b):
    rows = []
    for size in SIZES:
        jpeg = us(b[f"path/encode+decode/{size}"])
        kinds = [f"delta/{size}/{s}" for s in SCENES] + [f"keyframe/{size}",
                                                         f"paced-delta/{size}/1pct"]
        for kind in kinds:
            for nodelay in (0, 1):
                name = f"path/{kind}/nodelay:{nodelay}"
                match = [n for n in b if n.startswith(name)]
                t = us(b[match[0]])
                rows.append([kind, "off" if nodelay else "on", f"{t:.0f}", f"{t / jpeg:.3f}"])
    table("One frame, build to applied over loopback (us; share of JPEG encode + decode)",
          ["frame", "Nagle", "us", "/ encode+decode"], rows)


def wire(b):
    rows = []
    for name, bench in b.items():
        if name.startswith("wire/"):
            s, j = bench["stream_bytes_per_frame"], bench["jpeg_bytes_per_frame"]
            rows.append([name.split("/")[2], f"{s:.0f}", f"{j:.0f}", f"{s / j:.3f}"])
    table("Bytes on the wire, 640x480, 50 frames, keyframe every 25 (bytes per frame)",
          ["scene", "this stream", "JPEG keyframes only", "ratio"], rows)


def motion(b):
    rows = []
    for size in SIZES:
        jpeg = us(b[f"motion/imencode/{size}"])
        for scene in ("still", "noise", "moving", "keyframe"):
            m = b[f"motion/{scene}/{size}"]
            rows.append([size, scene, f"{m.get('records', 0):.0f}", f"{us(m):.1f}",
                         f"{us(m) / jpeg:.4f}"])
    table("The hub's motion detector per message (us; share of one cv::imencode of the frame)",
          ["size", "message", "records", "us", "/ imencode"], rows)


# Each table and the benchmarks it is made of: a run filtered to some of them prints those tables.
TABLES = [(scans, ("scan/",)), (encodedelta, ("encodedelta/",)), (client, ("client/",)),
          (codec, ("jpeg/", "capture/")), (path, ("path/",)), (wire, ("wire/",)),
          (motion, ("motion/",))]


def main():
    b = load(sys.argv[1])
    for print_table, prefixes in TABLES:
        if any(n.startswith(prefixes) for n in b):
            print_table(b)


if __name__ == "__main__":
    main()
