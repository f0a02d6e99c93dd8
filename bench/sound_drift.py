#!/usr/bin/env python3
"""Pieces of bench/sound_drift.

  sound_drift.py feed FIFO SPEED SECONDS   writes a microphone's sound into the pipe source:
      signed 16-bit stereo at 44100 Hz, SPEED times real time, silence with a 20 ms click
      at the start of every second of the device's own clock
  sound_drift.py measure FILE SPEED        prints audio - video at every click and at the end

A device whose clock runs SPEED times fast captures click k at real time k / SPEED. In a
recording kept to the recording's clock click k lies at k / SPEED on the file's time
line (plus a constant latency); sample counting would put it at k. The drift at click k
is its position less where real time puts it, both counted from the first click;
audio - video at the end is the difference of the two tracks' lengths.
"""
import array, json, math, os, subprocess, sys, time

RATE = 44100


def feed(fifo, speed, seconds):
    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    click = [int(26000 * math.sin(2 * math.pi * 2000 * i / RATE)) for i in range(RATE // 50)]
    start, written = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * RATE * speed)
        if due > written:
            frames = array.array('h', bytes(4 * (due - written)))
            for n in range(written, due):
                phase = n % RATE
                if phase < len(click):
                    frames[2 * (n - written)] = frames[2 * (n - written) + 1] = click[phase]
            try:
                os.write(fd, frames.tobytes())
            except BlockingIOError:
                pass  # the server is not reading: dropped, as a device would
            written = due
        time.sleep(0.01)


def stream_end(path, kind):
    out = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', kind, '-show_entries',
                          'packet=pts_time,duration_time', '-of', 'csv=p=0', path],
                         capture_output=True, text=True, check=True).stdout.split()
    first, end = None, 0.0
    for line in out:
        pts, dur = (float(v) if v not in ('', 'N/A') else 0.0 for v in (line.split(',') + ['0'])[:2])
        first = pts if first is None else min(first, pts)
        end = max(end, pts + dur)
    return end - (first or 0.0)


def measure(path, speed):
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:a', '-ac', '1', '-ar', str(RATE),
                          '-f', 's16le', '-'], capture_output=True, check=True).stdout
    sound = array.array('h')
    sound.frombytes(raw)
    # Click onsets: the first loud sample after at least half a second of quiet.
    onsets, quiet_until = [], 0
    threshold = 6000
    for i in range(0, len(sound), 8):
        if abs(sound[i]) > threshold:
            if i >= quiet_until:
                onsets.append(i / RATE)
            quiet_until = i + RATE // 2
    # Click k is the k-th onset: one a second of the device's clock, none lost when the
    # sound is kept whole (a cut or a fill would show as a jump of the drift).
    drifts = [(t - onsets[0]) - k / speed for k, t in enumerate(onsets)]
    video, audio = stream_end(path, 'v'), stream_end(path, 'a')
    worst = max(drifts, key=abs) if drifts else float('nan')
    print(json.dumps({'clicks': len(onsets), 'worst_drift_ms': round(worst * 1000, 1),
                      'last_drift_ms': round(drifts[-1] * 1000, 1) if drifts else None,
                      'audio_s': round(audio, 3), 'video_s': round(video, 3),
                      'audio_minus_video_ms': round((audio - video) * 1000, 1)}))


if __name__ == '__main__':
    if sys.argv[1] == 'feed':
        feed(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif sys.argv[1] == 'measure':
        measure(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit('usage: sound_drift.py feed FIFO SPEED SECONDS | measure FILE SPEED')
