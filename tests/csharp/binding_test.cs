// The C# binding against the Linux library under Mono: argument checks, a recording
// through Recording with the time stamp callback under constant garbage collection,
// and the microphone list. tests/csharp/run compiles it, runs it and reads back what
// it recorded.
//
//   binding_test.exe parse              the list reader on a table of texts
//   binding_test.exe record DIR         refusals, then DIR/<name>.mp4; prints what it saw
//   binding_test.exe microphones        the list as names and as the library's text
//   binding_test.exe finish DIR         the finish in the background, against a peer that
//                                       stops reading at Stop; writes DIR/finish.ts
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Sorvane;

static class BindingTest
{
    public const int Width = 640, Height = 480, Fps = 30, Frames = 90;
    // The recording's name: outside ASCII, so that the path must reach the library as UTF-8.
    public const string FileName = "aufnahme-\u00e4-\u65e5\u672c.mp4";

    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAIL: " + what);
    }

    static void Throws<T>(Action action, string what, string message = null) where T : Exception
    {
        try
        {
            action();
        }
        catch (T e)
        {
            Check(message == null || e.Message.StartsWith(message, StringComparison.Ordinal),
                  what + ": message '" + e.Message + "', expected '" + message + "'");
            return;
        }
        catch (Exception e)
        {
            Check(false, what + ": threw " + e.GetType().Name + " (" + e.Message + "), expected " + typeof(T).Name);
            return;
        }
        Check(false, what + ": did not throw " + typeof(T).Name);
    }

    static int Main(string[] args)
    {
        switch (args.Length > 0 ? args[0] : "")
        {
            case "parse": Parse(); break;
            case "record": Record(args[1]); break;
            case "microphones": Microphones(); break;
            case "domain": Domain(args[1]); break;
            case "finish": FinishInTheBackground(args[1]); break;
            default:
                Console.Error.WriteLine("usage: binding_test.exe parse | record DIR | microphones | domain DIR | finish DIR");
                return 2;
        }
        if (failures > 0) Console.Error.WriteLine(failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }

    // In a domain of its own, as Unity runs the scripts it reloads: both callbacks set,
    // then the domain unloaded. The library's next message and frame must not call into it.
    static void SetCallbacksInThisDomain()
    {
        Recorder.SetLogCallback(line => { });
        Recorder.SetTimeStampCallback((frame, ms) => { });
    }

    static void Domain(string dir)
    {
        AppDomain scripts = AppDomain.CreateDomain("scripts", null, AppDomain.CurrentDomain.SetupInformation);
        scripts.DoCallBack(SetCallbacksInThisDomain);
        AppDomain.Unload(scripts);
        GC.Collect();
        GC.WaitForPendingFinalizers();
        // A refused Init logs; a short recording logs and calls the time stamp callback.
        Check(!Native.Init(NativeText.Utf8(Path.Combine(dir, "x.mkv"), "path"), Width, Height, 4, 0, 0,
                           NativeText.MicrophoneName(""), false), "Init with fps 0 is refused");
        var image = new byte[Width * Height * 4];
        using (var recording = new Recording(Path.Combine(dir, "after-unload.mkv"), Width, Height))
        {
            for (int i = 0; i < 20; i++)
            {
                recording.Send(image);
                Thread.Sleep(10);
            }
            Check(recording.Finish(TimeSpan.FromSeconds(30)), "the recording after the unload finished");
        }
        // Dispose turns off what this domain set, too.
        var lines = 0;
        using (var recording = new Recording(Path.Combine(dir, "disposed.mkv"), Width, Height))
        {
            Recorder.SetLogCallback(line => Interlocked.Increment(ref lines));
            recording.Send(image);
        }
        int before = Volatile.Read(ref lines);
        Check(before > 0, "the log callback was called while recording");
        Native.Init(NativeText.Utf8(Path.Combine(dir, "y.mkv"), "path"), Width, Height, 4, 0, 0,
                    NativeText.MicrophoneName(""), false);
        Check(Volatile.Read(ref lines) == before, "Dispose left the log callback set");
        Console.WriteLine("domain unloaded, library still safe");
    }

    static void Parse()
    {
        var good = new Dictionary<string, string[]>
        {
            { "[]\n", new string[0] },
            { "[{\"microphone_name\":\"Built-in Audio Analog Stereo\"}]\n", new[] { "Built-in Audio Analog Stereo" } },
            { " [ {\"microphone_name\" : \"a\"} , {\"microphone_name\":\"b\"} ] ", new[] { "a", "b" } },
            // Escapes as jsoncpp writes them, UTF-8 text already decoded, a surrogate pair.
            { "[{\"microphone_name\":\"q\\\"uote\\\\back\\/\\u0001\\t\"}]", new[] { "q\"uote\\back/\u0001\t" } },
            { "[{\"microphone_name\":\"Mikro-\u00e4 \\ud83c\\udfa4\"}]", new[] { "Mikro-\u00e4 \ud83c\udfa4" } },
            // Other members of an entry, of any kind, are passed over.
            { "[{\"id\":3,\"microphone_name\":\"m\",\"types\":[\"audio\",{\"x\":null}],\"on\":true}]", new[] { "m" } },
        };
        foreach (var c in good)
        {
            try
            {
                string[] names = MicrophoneList.Names(c.Key);
                Check(names.SequenceEqual(c.Value), "parse " + c.Key + ": got [" + string.Join("|", names) + "]");
            }
            catch (Exception e)
            {
                Check(false, "parse " + c.Key + ": threw " + e.Message);
            }
        }
        string[] bad = { "", "{}", "[", "[{\"microphone_name\":\"a\"}", "[{\"microphone_name\":3}]", "[{\"other\":\"a\"}]",
                         "[{\"microphone_name\":\"a\"}] x", "[{\"microphone_name\":\"a\\q\"}]", "[{\"microphone_name\":\"a" };
        foreach (string text in bad)
            Throws<FormatException>(() => MicrophoneList.Names(text), "parse " + text, "microphone list: ");
        Throws<ArgumentNullException>(() => MicrophoneList.Names(null), "parse null");
        Console.WriteLine("parse: " + (good.Count + bad.Length + 1) + " cases");
    }

    // Four quadrants of known colours, RGB24, first row on top.
    public static readonly byte[][] Quadrants =
    {
        new byte[] { 220, 30, 30 }, new byte[] { 30, 200, 60 },
        new byte[] { 40, 60, 220 }, new byte[] { 230, 230, 230 },
    };

    static byte[] Picture()
    {
        var image = new byte[Width * Height * 3];
        for (int y = 0; y < Height; y++)
            for (int x = 0; x < Width; x++)
            {
                byte[] colour = Quadrants[(y < Height / 2 ? 0 : 2) + (x < Width / 2 ? 0 : 1)];
                Buffer.BlockCopy(colour, 0, image, (y * Width + x) * 3, 3);
            }
        return image;
    }

    static void Record(string dir)
    {
        // Refusals: none of these may reach the library or leave a file.
        Throws<InvalidOperationException>(() => Recorder.Microphones(), "microphones without a sound server",
                                          "the sound system could not be asked for its microphones");
        Throws<InvalidOperationException>(() => Recorder.SendImg(new byte[Width * Height * 3]), "image before any Init",
                                          "no recording prepared: call Recorder.Init first");
        Throws<ArgumentException>(() => new Recording(dir + "/cut\0.mp4", Width, Height, 3),
                                  "a NUL in the path", "outputPath must not contain a NUL character");
        Throws<ArgumentNullException>(() => new Recording(null, Width, Height, 3), "a null path");
        Throws<InvalidOperationException>(() => new Recording(Path.Combine(dir, "clip.nosuchformat"), Width, Height, 3),
                                          "a container the library does not know", "the library refused to record");
        Check(!File.Exists(Path.Combine(dir, "clip.nosuchformat")), "the refused recording left its file");
        Check(Directory.GetFiles(dir).Length == 0, "a refusal left a file: " + string.Join(", ", Directory.GetFiles(dir)));

        // The callback is a lambda only the binding references, and the collector runs
        // after every frame while the library's thread calls it: every frame must still
        // reach it. It throws once, at frame 10; the process must carry on.
        var stamps = new List<long[]>();
        Recorder.SetTimeStampCallback((index, ms) =>
        {
            lock (stamps) stamps.Add(new long[] { index, ms });
            if (index == 10) throw new InvalidOperationException("thrown by the host's callback");
        });
        // The library's lines and x264's, decoded from UTF-8.
        var lines = new List<string>();
        Recorder.SetLogCallback(line => { lock (lines) lines.Add(line); });
        byte[] picture = Picture();
        string path = Path.Combine(dir, FileName);
        Throws<ArgumentNullException>(() => Recorder.SendAudio(null, 2, 48000), "null samples");
        Throws<ArgumentException>(() => Recorder.SendAudio(new float[3], 2, 48000), "half a frame",
                                  "samples holds 3 values, not a whole number of frames of 2");
        Check(!Recorder.SendAudio(new float[20], 2, 4000), "a rate out of range was taken");
        // The host's sound: declared before Init, then a 440 Hz tone at 0.5 with every
        // picture, and a pause in the middle that leaves nothing of itself.
        Check(Recorder.SendAudio(new float[0], 2, 48000), "the declaration before Init was refused");
        // The replay buffer's exports reach the library: values out of range and a save
        // without a recording are refused; off is taken.
        Check(!Recorder.SetReplayBuffer(-1, 10), "a negative replay length was taken");
        Check(!Recorder.SaveReplay(Path.Combine(dir, "replay.mkv")), "a save without a recording passed");
        Check(Recorder.SetReplayBuffer(0, 0), "turning the replay buffer off was refused");
        // And its own track beside the mix (read back by the runner).
        Recorder.SetSeparateAudioTracks(true);
        int sent = 0, refused = 0;
        Recording recording;
        using (recording = new Recording(path, Width, Height, 3, 0, Fps))
        {
            Check(recording.Status == RecordingStatus.Running, "status while recording: " + recording.Status);
            Throws<ArgumentException>(() => recording.Send(new byte[Width * Height * 4]), "an RGBA image for RGB",
                                      "image has 1228800 bytes; this recording takes 640 x 480 x 3");
            for (int n = 0; n < Frames; n++)
            {
                if (n == 40) Recorder.Pause();
                if (n == 50) Recorder.Resume();
                recording.Send(picture);
                int due = (n + 1) * 48000 / Fps;
                var block = new float[2 * (due - sent)];
                for (int i = sent; i < due; i++)
                    block[2 * (i - sent)] = block[2 * (i - sent) + 1] = (float)(0.5 * Math.Sin(2 * Math.PI * 440 * i / 48000.0));
                if (!Recorder.SendAudio(block, 2, 48000)) refused++;
                sent = due;
                GC.Collect();
                GC.WaitForPendingFinalizers();
                Thread.Sleep(1000 / Fps);  // a host's frame pacing
            }
        }
        // Dispose waited for the library to finish the file (an MP4 without its trailer
        // would not read back).
        Check(refused == 0, refused + " blocks of the host's sound were refused");
        Check(recording.Finished, "Dispose returned before the recording was finished");
        Check(Recorder.IsDone(), "IsDone is false after Dispose");
        Check(recording.Status == RecordingStatus.Complete && !recording.Failed, "status after Dispose: " + recording.Status);
        Recorder.SetSeparateAudioTracks(false);
        Recorder.SetLogCallback(null);
        lock (lines)
        {
            Check(lines.Contains("All done!"), "the log callback missed \"All done!\": " + string.Join(" | ", lines));
            Check(lines.Any(l => l.StartsWith("[libx264 @ ", StringComparison.Ordinal)), "no x264 line in the log callback");
        }
        Throws<ObjectDisposedException>(() => recording.Send(picture), "an image after Dispose");
        Recorder.SetTimeStampCallback(null);

        long[][] seen;
        lock (stamps) seen = stamps.ToArray();
        for (int i = 0; i < seen.Length; i++)
            Check(seen[i][0] == i && seen[i][1] == i * 1000L / Fps,
                  "callback " + i + " was (" + seen[i][0] + ", " + seen[i][1] + ")");
        Console.WriteLine("callbacks " + seen.Length);
        // The library's figures, the same layout as sorvane.h's, for the runner to hold
        // against the file.
        RecordingStats stats = Recorder.Stats;
        Check(Marshal.SizeOf(typeof(RecordingStats)) == 464, "RecordingStats is " + Marshal.SizeOf(typeof(RecordingStats)) + " bytes, not 464");
        Check(stats.Size == 464, "GetRecordingStats filled " + stats.Size + " bytes");
        Check(stats.ImagesReceived == Frames, stats.ImagesReceived + " images received of " + Frames);
        Check(stats.FramesEncoded == seen.Length, stats.FramesEncoded + " frames encoded, " + seen.Length + " callbacks");
        Check(stats.OutputCount == 1 && stats.Outputs[0].Present == 1 && stats.Outputs[1].Present == 0,
              "outputs: " + stats.OutputCount);
        Check(stats.Status == (long)RecordingStatus.Complete, "stats status " + stats.Status);
        Check(stats.Sources[2].Present == 1 && stats.Sources[0].Present == 0, "the host's sound is the only source");
        Check(stats.Sources[2].FirstSoundDelayMs >= 0, "the host's sound has no first sound");
        Console.WriteLine("stats " + stats.FramesEncoded + " " + stats.BytesWritten);
        // The library this process loaded, for the runner to compare with the build's.
        foreach (string line in File.ReadAllLines("/proc/self/maps"))
            if (line.Contains("libsorvane"))
            {
                Console.WriteLine("library " + line.Substring(line.IndexOf('/')));
                break;
            }
        Console.WriteLine("file " + path);
    }

    // A TCP receiver whose reading the test holds and releases: while held, the library's
    // writes wait in a small socket buffer, and the recording cannot end.
    sealed class HeldPeer
    {
        readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        readonly ManualResetEventSlim reading = new ManualResetEventSlim(true);
        readonly MemoryStream received = new MemoryStream();
        readonly Thread thread;
        public Exception Failure;

        public HeldPeer()
        {
            // The accepted socket inherits it: a few KiB in flight, not megabytes.
            listener.Server.ReceiveBufferSize = 4096;
            listener.Start();
            thread = new Thread(Receive);
            thread.Start();
        }

        public string Url
        {
            get { return "tcp://127.0.0.1:" + ((IPEndPoint)listener.LocalEndpoint).Port + "?send_buffer_size=4096"; }
        }

        public void Hold() { reading.Reset(); }
        public void Release() { reading.Set(); }

        void Receive()
        {
            try
            {
                using (TcpClient client = listener.AcceptTcpClient())
                {
                    NetworkStream stream = client.GetStream();
                    var buffer = new byte[4096];
                    while (true)
                    {
                        reading.Wait();
                        int n = stream.Read(buffer, 0, buffer.Length);
                        if (n <= 0) break;
                        lock (received) received.Write(buffer, 0, n);
                    }
                }
            }
            catch (Exception e)
            {
                Failure = e;
            }
            finally
            {
                listener.Stop();
            }
        }

        /// <summary>Everything received, once the library closed the connection.</summary>
        public byte[] Ended(TimeSpan timeout)
        {
            if (!thread.Join(timeout)) return null;
            lock (received) return received.ToArray();
        }
    }

    static void FinishInTheBackground(string dir)
    {
        var peer = new HeldPeer();
        int encoded = 0;
        Recorder.SetTimeStampCallback((index, ms) => Interlocked.Increment(ref encoded));
        int lines = 0;
        Recorder.SetLogCallback(line => Interlocked.Increment(ref lines));
        // Noise: every frame is hundreds of KiB of H.264, far more than the held peer's
        // buffers take.
        var random = new Random(7);
        var noise = new byte[Width * Height * 3];
        var recording = new Recording(peer.Url, Width, Height, 3, 0, Fps);
        for (int n = 0; n < 60; n++)
        {
            if (n == 45) peer.Hold();
            random.NextBytes(noise);
            recording.Send(noise);
            Thread.Sleep(1000 / Fps);  // a host's frame pacing
        }

        // With the peer held the end waits for it; each call returns without it.
        Task<bool> expired = recording.FinishAsync(TimeSpan.Zero);
        Check(expired.Wait(TimeSpan.FromSeconds(10)) && !expired.Result, "a finish with no time to wait reported the file finished");
        var watch = Stopwatch.StartNew();
        Task<bool> finishing = recording.FinishAsync(TimeSpan.FromSeconds(30));
        Task<bool> joined = recording.FinishAsync(TimeSpan.FromSeconds(30));
        Task disposing = recording.DisposeAsync().AsTask();
        long returnedMs = watch.ElapsedMilliseconds;
        Check(!finishing.IsCompleted && !disposing.IsCompleted, "the finish completed while the peer was held");
        Check(ReferenceEquals(finishing, joined), "a second FinishAsync started a wait of its own");
        Check(!Recorder.IsDone() && !recording.Finished, "the recording ended while the peer was held");
        Throws<ObjectDisposedException>(() => recording.Send(noise), "an image after FinishAsync");
        Console.WriteLine("returned in " + returnedMs + " ms, the recording still finishing");

        peer.Release();
        Check(finishing.Wait(TimeSpan.FromSeconds(30)) && finishing.Result, "FinishAsync did not complete with true");
        Check(disposing.Wait(TimeSpan.FromSeconds(30)) && disposing.Status == TaskStatus.RanToCompletion,
              "DisposeAsync did not complete: " + disposing.Status);
        Check(recording.Finished && Recorder.IsDone(), "the tasks completed before the recording was finished");
        Check(recording.Status == RecordingStatus.Complete, "status after DisposeAsync: " + recording.Status);
        Check(recording.FinishAsync(TimeSpan.Zero).Result, "FinishAsync after the end is not true at once");

        // DisposeAsync turned the callbacks off, as Dispose does: a refused Init logs.
        int before = Volatile.Read(ref lines);
        Check(before > 0, "the log callback was never called");
        Check(!Native.Init(NativeText.Utf8(Path.Combine(dir, "y.mkv"), "path"), Width, Height, 4, 0, 0,
                           NativeText.MicrophoneName(""), false), "Init with fps 0 is refused");
        Check(Volatile.Read(ref lines) == before, "DisposeAsync left the log callback set");

        byte[] stream = peer.Ended(TimeSpan.FromSeconds(10));
        Check(stream != null && peer.Failure == null, "the peer did not see the end: " + peer.Failure);
        string path = Path.Combine(dir, "finish.ts");
        File.WriteAllBytes(path, stream ?? new byte[0]);
        Console.WriteLine("callbacks " + Volatile.Read(ref encoded));
        Console.WriteLine("file " + path);
    }

    static void Microphones()
    {
        string json = Recorder.MicrophoneListJson();
        Console.WriteLine("json " + json.TrimEnd('\n'));
        foreach (string name in Recorder.Microphones()) Console.WriteLine("name " + name);
    }
}
