#!/usr/bin/env python3
"""Writes bench/RESULTS.md from one run of scripts/bench.

    report.py RUN_DIR OUTPUT [--quick]

RUN_DIR holds what scripts/bench collected: hot_paths.json and hot_paths_O2.json
(Google Benchmark), hot_paths_before.json (the baseline commit's, same run), one
key=value file per recording (cpu-720.txt, peer-720.txt, c5-1080p30-lib.txt, ...), and
meta.txt (date, cores, processor, durations). The older CopyWindow baselines are read
from bench/baseline/.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [("1280x720", 1280, 720, "720p"), ("1920x1080", 1920, 1080, "1080p"), ("3840x2160", 3840, 2160, "2160p")]
FORMATS = ["RGBA", "RGB24"]
FLIPS = ["None", "Mirror", "Vertical", "Rotate180"]


def load_benchmarks(path):
    """name -> real time in ms; the median when repeated, else the single run."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    single, median = {}, {}
    counters = ("sendimg_ms", "memcpy_ms", "sendimg_p99_ms", "sendimg_max_ms", "memcpy_p99_ms", "memcpy_max_ms",
                "yuv_memcpy_ms")
    for b in data["benchmarks"]:
        parts = [p for p in b["run_name"].split("/")
                 if p != "real_time" and not p.startswith("iterations:") and not p.startswith("min_time:")]
        name = "/".join(parts)
        ms = b["real_time"] * scale[b["time_unit"]]
        values = {name: ms}
        values.update({f"{name}#{c}": b[c] for c in counters if c in b})
        if b.get("aggregate_name") == "median":
            median.update(values)
        elif b.get("run_type", "iteration") == "iteration":
            for k, v in values.items():
                single.setdefault(k, v)
    single.update(median)
    return single


def spread(path):
    """Median and largest coefficient of variation over the repetitions, in percent."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        cvs = sorted(b["real_time"] * 100 for b in json.load(f)["benchmarks"] if b.get("aggregate_name") == "cv")
    return (cvs[len(cvs) // 2], cvs[-1]) if cvs else None


def load_keys(path):
    values = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    values[k] = v
    return values


def num(d, key):
    try:
        return float(d[key])
    except (KeyError, ValueError):
        return None


def ms(v):
    if v is None:
        return "n/a"
    return f"{v:.3f} ms" if v < 10 else f"{v:.1f} ms"


def ratio(a, b, digits=2):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.{digits}f}"


def mib(v):
    return "n/a" if v is None else f"{v / 2**20:.0f} MiB"


def per_second(d):
    """CPU seconds per recorded second of a recording's key=value file."""
    cpu, rec = num(d, "cpu_s"), num(d, "recorded_s")
    return cpu / rec if cpu is not None and rec else None


def secs(v):
    return "n/a" if v is None else f"{v:.3f} s/s"


def gbps(nbytes, t_ms):
    return "n/a" if t_ms is None or t_ms == 0 else f"{nbytes / (t_ms * 1e-3) / 1e9:.1f} GB/s"


def main():
    run, output = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    meta = load_keys(os.path.join(run, "meta.txt"))
    hot = load_benchmarks(os.path.join(run, "hot_paths.json"))
    hot_o2 = load_benchmarks(os.path.join(run, "hot_paths_O2.json"))
    before = load_benchmarks(os.path.join(HERE, "baseline", "hot_paths_before.json"))
    base_hot = load_benchmarks(os.path.join(run, "hot_paths_before.json"))
    before_o2 = load_benchmarks(os.path.join(HERE, "baseline", "hot_paths_before_O2.json"))
    rec = {name[:-4]: load_keys(os.path.join(run, name)) for name in os.listdir(run) if name.endswith(".txt")}

    out = []
    w = out.append
    label = " (quick run: shortened durations, smoke figures only)" if quick else ""
    w(f"# Benchmark results{label}\n")
    w(f"- Date: {meta.get('date', '?')}")
    w(f"- Cores (nproc): {meta.get('nproc', '?')}; processor: {meta.get('cpu', '?')}; load average "
      f"{meta.get('loadavg_start', '?')} at the start, {meta.get('loadavg_end', '?')} at the end")
    w(f"- Produced by `scripts/bench{' --quick' if quick else ''}` in one run; build type Release (-O3) unless a row says otherwise.")
    w(f"- Durations: {meta.get('durations', '?')}")
    if quick:
        w("- **Quick run**: every duration is shortened; the figures only show that the run works. "
          "Memory growth is measured between the quick run's two sample points, not minute 1 and minute 5.")
    cv = spread(os.path.join(run, "hot_paths.json"))
    w(f"- Noise: load average {meta.get('loadavg_start', '?')} at the start (other work shared the machine)"
      + (f"; the micro-benchmarks' spread over their repetitions (coefficient of variation) is {cv[0]:.1f} % "
         f"in the median, {cv[1]:.1f} % at most" if cv else "")
      + ". Between whole runs a single window-copy figure moved by up to half, so a ratio that close to 1 is "
      "no measurable difference.")
    w("- Content: a textured page (gradients, flat panels, fine \"text\", mild noise) scrolling up 4 rows per "
      "frame; the same frames go to the library and to the ffmpeg command line. Recordings are RGBA, 30 fps, "
      "NoAudio, MP4, unless a row says otherwise.")
    w("")

    # ---- summary: each hot path against its peer in the same run ----
    w("## Summary\n")
    w("| Figure | Sorvane | Peer in the same run | Ratio (Sorvane / peer) |")
    w("|---|---|---|---|")
    for size, _, _, _ in SIZES:
        for fmt in FORMATS:
            s, m = hot.get(f"SendImg/{size}/{fmt}#sendimg_ms"), hot.get(f"SendImg/{size}/{fmt}#memcpy_ms")
            w(f"| `SendImg` per image, {size} {fmt} | {ms(s)} | `memcpy` of the same bytes: {ms(m)} | {ratio(s, m)} |")
    for size, _, _, _ in SIZES:
        for fmt in FORMATS:
            s_, m = hot.get(f"SendImgDuringSampling/{size}/{fmt}#sendimg_ms"), hot.get(f"SendImgDuringSampling/{size}/{fmt}#memcpy_ms")
            sp, mp = (hot.get(f"SendImgDuringSampling/{size}/{fmt}#sendimg_p99_ms"),
                      hot.get(f"SendImgDuringSampling/{size}/{fmt}#memcpy_p99_ms"))
            sx, mx = (hot.get(f"SendImgDuringSampling/{size}/{fmt}#sendimg_max_ms"),
                      hot.get(f"SendImgDuringSampling/{size}/{fmt}#memcpy_max_ms"))
            w(f"| `SendImg` while the sampler converts at 30 fps, {size} {fmt}: mean / p99 / max | {ms(s_)} / {ms(sp)} / {ms(sx)} | "
              f"`memcpy` right after each call: {ms(m)} / {ms(mp)} / {ms(mx)} | {ratio(s_, m)} / {ratio(sp, mp)} / {ratio(sx, mx)} |")
    for size, _, _, _ in SIZES:
        for fmt in FORMATS:
            worst = max(FLIPS, key=lambda fl: hot.get(f"SamplerFrame/{size}/{fmt}/{fl}") or 0)
            f, fw = hot.get(f"SamplerFrame/{size}/{fmt}/None"), hot.get(f"SamplerFrame/{size}/{fmt}/{worst}")
            k = hot.get(f"ImageCopyOnly/{size}/{fmt}")
            fb = base_hot.get(f"SamplerFrame/{size}/{fmt}/None")
            w(f"| sampler per-frame work, {size} {fmt}: FlipNone; slowest flag ({worst}) | {ms(f)}; {ms(fw)} | "
              f"`memcpy` of the image {ms(k)}; before ({meta.get('baseline_commit', 'baseline')}) {ms(fb)} | "
              f"{ratio(f, k)}; {ratio(fw, k)} × `memcpy` ({ratio(fb, f, 1)}× faster than before) |")
    for size, _, _, _ in SIZES:
        q, m = hot.get(f"QueueHandOver/{size}"), hot.get(f"QueueHandOver/{size}#yuv_memcpy_ms")
        w(f"| video queue hand-over per frame (in and out), {size} | {ms(q)} | one `memcpy` of the YUV bytes, cache-warm: {ms(m)} | {ratio(q, m)} |")
    lib_cps = {}
    for size, _, _, tag in SIZES[:2]:
        c, p = rec.get(f"cpu-{tag}", {}), rec.get(f"peer-{tag}", {})
        lc = per_second(c)
        pc = per_second(p)
        lib_cps[tag] = (lc, pc)
        w(f"| CPU seconds per recorded second, {tag}30 NoAudio | {secs(lc)} | `ffmpeg` command line, raw RGBA on "
          f"a pipe, same H.264 settings: {secs(pc)} | **{ratio(lc, pc)}** (library overhead) |")
    pace = rec.get("pacing", {})
    fw, fe = num(pace, "frames"), num(pace, "expected_frames")
    w(f"| frame pacing over {meta.get('pacing_s', '?')} s at 30 fps: frames written | {pace.get('frames', 'n/a')} | "
      f"elapsed × fps: {fe:.1f} | {ratio(fw, fe, 3)} |" if fe else "| frame pacing | n/a | n/a | n/a |")
    w(f"| frame pacing: callback interval p50 / p99 | {ms(num(pace, 'interval_p50_ms'))} / {ms(num(pace, 'interval_p99_ms'))} | "
      f"ideal 33.333 ms | {ratio(num(pace, 'interval_p50_ms'), 1000 / 30, 3)} / {ratio(num(pace, 'interval_p99_ms'), 1000 / 30, 3)} |")
    w(f"| frame pacing: jitter, abs(interval − 33.3 ms) p50 / p99 | {ms(num(pace, 'deviation_p50_ms'))} / "
      f"{ms(num(pace, 'deviation_p99_ms'))} | 0 | — |")
    mic = rec.get("mic", {})
    if num(mic, "init_ok") == 1 and num(mic, "audio_end_s") is not None:
        diff = num(mic, "audio_end_s") - num(mic, "video_end_s")
        w(f"| sound against video at the end of a {meta.get('mic_s', '?')} s `MicOnly` recording: audio − video duration | "
          f"{diff * 1000:+.0f} ms (audio {num(mic, 'audio_end_s'):.3f} s, video {num(mic, 'video_end_s'):.3f} s) | 0 | — |")
    else:
        w("| sound against video at the end of a `MicOnly` recording | not available in this run (Init with the "
          "microphone failed) | 0 | — |")
    mem = rec.get("memory", {})
    peak = max([v for v in (num(mem, "hwm"), num(mem, "rss_late"), num(mem, "rss_early")) if v is not None], default=None)
    bound = num(mem, "queue_bound")
    base = num(mem, "rss_before_init")
    early, late = num(mem, "rss_early"), num(mem, "rss_late")
    growth = late - early if early is not None and late is not None else None
    w(f"| peak resident memory, 1080p30 (VmHWM) | {mib(peak)} ({mib(peak - base if peak and base else None)} above "
      f"the process before `Init`) | queue bound, 30 frames of YUV 4:2:0: {mib(bound)} | {ratio(peak, bound)} |")
    w(f"| resident memory growth, 1080p30, {meta.get('memory_window', 'minute 1 to minute 5')} (VmRSS) | "
      f"{'n/a' if growth is None else f'{growth / 2**20:+.1f} MiB'} | queue bound {mib(bound)} | {ratio(growth, bound, 3)} |")
    se, sf = rec.get("stop-empty", {}), rec.get("stop-full", {})
    w(f"| time from `Stop` to `IsDone`, empty video queue | {ms(num(se, 'stop_to_done_s') * 1000 if num(se, 'stop_to_done_s') else None)} | none | — |")
    w(f"| time from `Stop` to `IsDone`, full video queue | {ms(num(sf, 'stop_to_done_s') * 1000 if num(sf, 'stop_to_done_s') else None)} | none | — |")
    per_frame = {}
    for size, wd, ht, tag in SIZES:
        c = rec.get(f"cpu-{tag}", {})
        per_frame[tag] = num(c, "cpu_s") / num(c, "frames") * 1000 if num(c, "cpu_s") and num(c, "frames") else None
    base_px = 1280 * 720
    for size, wd, ht, tag in SIZES:
        px = wd * ht / base_px
        w(f"| scaling: CPU per frame, {tag} | {ms(per_frame[tag])} | pixel count × {px:.2f} of 720p | "
          f"× {ratio(per_frame[tag], per_frame['720p'])} of 720p, {ratio(per_frame[tag] / px if per_frame[tag] else None, per_frame['720p'])} per pixel |")
    w("")
    w("The private sound server's sine source stamps and delivers its sound about 2 s late, so the `MicOnly` "
      "row measures that source's latency rather than the library; the tests check the timing on a source that "
      "keeps real time (within 0.3 s).\n")
    cps = lib_cps.get("1080p", (None, None))
    w(f"**Overhead over the ffmpeg command line**: the library spends {ratio(*lib_cps.get('720p', (None, None)))}× the "
      f"command line's CPU per recorded second at 720p30 and {ratio(*cps)}× at 1080p30.\n")

    # ---- targets, each against its bound ----
    w("## Targets\n")
    w("| Target | Worst case in this run | Bound | Met |")
    w("|---|---|---|---|")
    def worst(pairs):
        vals = [(a / b, label) for a, b, label in pairs if a is not None and b]
        return max(vals) if vals else (None, "n/a")
    def row(text, value, bound):
        v, label = value
        w(f"| {text} | {'n/a' if v is None else f'{v:.2f} ({label})'} | ≤ {bound} | "
          f"{'n/a' if v is None else ('yes' if v <= bound else '**no**')} |")
    matrix = [(n, tag) for n in (5, 2) for tag in ("720p30", "1080p30", "1080p60", "2160p30")]
    row("CPU per recorded second / `ffmpeg` CLI",
        worst([(per_second(rec.get(f"c{n}-{t}-lib", {})), per_second(rec.get(f"c{n}-{t}-peer", {})), f"{n} cores {t}")
               for n, t in matrix]), 0.85)
    row("CPU per recorded second / encoder alone on ready YUV",
        worst([(per_second(rec.get(f"c{n}-{t}-lib", {})), per_second(rec.get(f"c{n}-{t}-x264", {})), f"{n} cores {t}")
               for n, t in matrix]), 1.10)
    row("sampler work per frame / `memcpy` of the image",
        worst([(hot.get(f"SamplerFrame/{z}/{f}/{fl}"), hot.get(f"ImageCopyOnly/{z}/{f}"), f"{z} {f} {fl}")
               for z, _, _, _ in SIZES for f in FORMATS for fl in FLIPS]), 1.5)
    row("`SendImg` / `memcpy` of the image (between samples)",
        worst([(hot.get(f"SendImg/{z}/{f}#sendimg_ms"), hot.get(f"SendImg/{z}/{f}#memcpy_ms"), f"{z} {f}")
               for z, _, _, _ in SIZES for f in FORMATS]), 1.2)
    row("`SendImg` / `memcpy` of the image, mean while the sampler converts at 30 fps",
        worst([(hot.get(f"SendImgDuringSampling/{z}/{f}#sendimg_ms"), hot.get(f"SendImgDuringSampling/{z}/{f}#memcpy_ms"),
                f"{z} {f}") for z, _, _, _ in SIZES for f in FORMATS]), 1.2)
    for n, t in ((5, "2160p30"), (2, "1080p60")):
        d = rec.get(f"c{n}-{t}-lib", {})
        fr, ex = num(d, "frames"), num(d, "expected_frames")
        dur = num(d, "duration_s")
        if fr is None or not ex:
            met = "n/a"
        elif fr >= ex - 2:
            met = "yes"
        else:
            met = "**no**: the rest were dropped; the file keeps its length (" + ("n/a" if dur is None else f"{dur:.2f} s") + ")"
        w(f"| every frame written, {n} cores {t} | {'n/a' if fr is None else f'{fr:.0f} of {ex:.0f} slots'} | all | {met} |")
    w("")

    # ---- cores matrix ----
    w("## CPU per recorded second on 5 and on 2 cores\n")
    w("Each row: four processes one after the other on the same processors (`taskset`): the library recording "
      "in real time (after, and the baseline commit's library under the same host), the `ffmpeg` command line "
      "on the same frames as raw RGBA on a pipe with the same H.264 settings, and the encoder alone "
      "(libavcodec, same settings) on the same frames converted to YUV 4:2:0 beforehand, at once and paced "
      "at the frame rate as a recording hands them over (x264 spends more per frame when frames come one at "
      "a time). CPU s per recorded s "
      "= CPU seconds / (frames written / fps); frames written / slots shows where the encoder could not keep "
      "up (the library then drops slots and keeps the timeline: duration = file's length).\n")
    w("| cores | size | library after | library before | `ffmpeg` CLI | encoder alone | encoder alone, paced | after / CLI | before / CLI | "
      "after / encoder alone | after / encoder alone, paced | after: frames / slots, duration | before: frames / slots |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for n in (5, 2):
        for tag in ("720p30", "1080p30", "1080p60", "2160p30"):
            a, b = rec.get(f"c{n}-{tag}-lib", {}), rec.get(f"c{n}-{tag}-before", {})
            p, x = rec.get(f"c{n}-{tag}-peer", {}), rec.get(f"c{n}-{tag}-x264", {})
            xp = rec.get(f"c{n}-{tag}-x264paced", {})
            if not a:
                continue
            la, lb, lp, lx, lxp = per_second(a), per_second(b), per_second(p), per_second(x), per_second(xp)
            def slots(d):
                e = num(d, "expected_frames")
                return f"{d.get('frames', 'n/a')} / {e:.0f}" if e else "n/a"
            dur = num(a, "duration_s")
            w(f"| {n} | {tag} | {secs(la)} | {secs(lb)} | {secs(lp)} | {secs(lx)} | {secs(lxp)} | **{ratio(la, lp)}** | {ratio(lb, lp)} | "
              f"**{ratio(la, lx)}** | {ratio(la, lxp)} | {slots(a)}, {'n/a' if dur is None else f'{dur:.2f} s'} | {slots(b)} |")
    w("")

    # ---- details ----
    w("## Recordings in detail\n")
    w("| Run | frames | elapsed × fps | CPU s | recorded s | wall / elapsed s | notes |")
    w("|---|---|---|---|---|---|---|")
    for key in ["cpu-720p", "peer-720p", "cpu-1080p", "peer-1080p", "cpu-2160p", "peer-2160p", "pacing", "memory",
                "stop-empty", "stop-full", "mic"]:
        d = rec.get(key)
        if not d:
            continue
        notes = []
        if key.startswith("peer"):
            wall = d.get("wall_s", "n/a")
            if num(d, "maxrss_kb"):
                notes.append(f"peak RSS of ffmpeg {num(d, 'maxrss_kb') / 1024:.0f} MiB")
        else:
            wall = d.get("elapsed_s", "n/a")
            if num(d, "init_s") is not None:
                notes.append(f"Init {num(d, 'init_s') * 1000:.0f} ms")
            if num(d, "stop_to_done_s") is not None:
                notes.append(f"Stop→IsDone {num(d, 'stop_to_done_s') * 1000:.0f} ms")
            if "packets_after_stop" in d:
                notes.append(f"{d['packets_after_stop']} packets written after Stop")
        def f3(k):
            v = num(d, k)
            return "n/a" if v is None else f"{v:.3f}"
        exp = num(d, "expected_frames")
        if exp and num(d, "frames") is not None and num(d, "frames") < exp - 2:
            notes.append("fewer frames than elapsed × fps: the encoder fell behind real time and the sampler dropped slots"
                         + (f" (file lasts {num(d, 'duration_s'):.2f} s)" if num(d, "duration_s") else ""))
        w(f"| {key} | {d.get('frames', 'n/a')} | {'—' if exp is None else f'{exp:.1f}'} | {f3('cpu_s')} | {f3('recorded_s')} | "
          f"{'n/a' if num({'x': wall}, 'x') is None else f'{float(wall):.2f}'} | {'; '.join(notes)} |")
    w("")
    pe, pf = num(se, "packets_after_stop"), num(sf, "packets_after_stop")
    w("How the full queue was made: the host's timestamp callback sleeps 200 ms per video packet until just "
      "before `Stop`, so the mux thread takes about five frames a second while the sampler makes 30; after "
      f"{meta.get('stop_full_s', '?')} s the 30-frame queue is full and the sampler waits on it. The callback "
      "returns at once from `Stop` on, so the figure is the library's own drain: encoding the queued frames "
      "and flushing the encoder. "
      + (f"Packets written after `Stop`: {pe:.0f} with the empty queue (frames held inside the encoder), "
         f"{pf:.0f} with the full one." if pe is not None and pf is not None else ""))
    w("")
    if num(mem, "rss_before_init"):
        w(f"Memory run: VmRSS {mib(base)} before `Init` (the host's pictures and the libraries), {mib(early)} at the "
          f"first sample point, {mib(late)} at the last; VmHWM {mib(num(mem, 'hwm'))}. Most of the resident memory is "
          "the H.264 encoder's (frame threads and look-ahead); compare the ffmpeg command line's peak RSS in the "
          "table above.\n")

    # ---- sampler work in detail ----
    w("## Sampler per-frame work, every flag\n")
    w("Sources are a little larger than the window, so there is a crop: 1366×768 → 1280×720, 2000×1125 → "
      "1920×1080, 3900×2200 → 3840×2160. Frame work after = the conversion of the window straight from the "
      "host's image under its lock, orientation included (one pass with AVX2, the orientation applied while "
      "reading; libyuv where the processor has no AVX2); before = the locked image copy + `CopyWindow` + "
      "swscale. Conversion alone = the same without lock or orientation; libyuv R,G,B = libyuv's `RAWToI420`, "
      "which the one-pass routine replaced (it goes through an R,G,B,A row on x86); swscale = the conversion "
      "before that.\n")
    w("| Window | Flag | frame work after | before | speed-up | after / image `memcpy` | conversion alone | libyuv R,G,B | swscale | image `memcpy` |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for size, wd, ht, _ in SIZES:
        for fmt in FORMATS:
            c, k = hot.get(f"ConvertOnly/{size}/{fmt}"), hot.get(f"ImageCopyOnly/{size}/{fmt}")
            sw = hot.get(f"SwscaleOnly/{size}/{fmt}")
            lr = hot.get(f"LibyuvRgb24Only/{size}/{fmt}")
            for flip in FLIPS:
                f = hot.get(f"SamplerFrame/{size}/{fmt}/{flip}")
                fb = base_hot.get(f"SamplerFrame/{size}/{fmt}/{flip}")
                w(f"| {size} {fmt} | {flip} | {ms(f)} | {ms(fb)} | {ratio(fb, f, 1)}× | {ratio(f, k)} | {ms(c)} | {ms(lr)} | {ms(sw)} | {ms(k)} |")
    w("")

    # ---- CopyWindow before / after its vectorisation ----
    w("## Window copy: before and after its vectorisation\n")
    w("`CopyWindow` is no longer on the recording path (the sampler converts straight from the host's image); it "
      "stays as the byte-exact orientation reference the conversion test holds the libyuv path to. Mirrored rows "
      "of 4-byte pixels are reversed as 32-bit words in fixed blocks of 16; 3-byte pixels 16 at a time with byte "
      "shuffles (SSSE3, chosen at run time) or 8 at a time through three 64-bit words. bench_hot_paths compares "
      "each result with a pixel-by-pixel copy before it times it.\n")
    w(f"\"Before\" is bench/baseline/ (the per-pixel `memcpy` loop, measured on {meta.get('baseline_date', '?')}); "
      "\"after\" is this run. Release is -O3, RelWithDebInfo (the project's default build type) is -O2.\n")
    w("| Window | Flag | build | before | after | speed-up | after / window `memcpy` |")
    w("|---|---|---|---|---|---|---|")
    for size, wd, ht, _ in SIZES:
        for fmt in FORMATS:
            for flip in FLIPS:
                for build, b, a in (("Release", before, hot), ("RelWithDebInfo", before_o2, hot_o2)):
                    cb, ca = b.get(f"CopyWindow/{size}/{fmt}/{flip}"), a.get(f"CopyWindow/{size}/{fmt}/{flip}")
                    m = a.get(f"WindowMemcpy/{size}/{fmt}")
                    nbytes = wd * ht * (4 if fmt == "RGBA" else 3)
                    w(f"| {size} {fmt} | {flip} | {build} | {ms(cb)} ({gbps(nbytes, cb)}) | {ms(ca)} ({gbps(nbytes, ca)}) | "
                      f"{ratio(cb, ca)}× | {ratio(ca, m)} |")
    w("")
    with open(output, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
