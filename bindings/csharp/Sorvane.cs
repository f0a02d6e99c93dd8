// Sorvane for C# hosts (.NET, Mono, Unity): the functions of sorvane.h through
// P/Invoke, a Recorder that checks arguments before the library sees them, and a
// Recording that finishes its file when disposed, or in the background (FinishAsync,
// DisposeAsync) without holding the calling thread.
//
// The library is found by its plain name "sorvane": sorvane.dll beside the program on
// Windows (in Unity, Assets/Plugins/x86_64/sorvane.dll), libsorvane.so on the loader's
// path on Linux (LD_LIBRARY_PATH, or the system's library folders).
//
// Licensed under the GNU General Public License, version 2 or later, like the library.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Sorvane
{
    /// <summary>How the last recording ended: SORVANE_STATUS_* of sorvane.h.</summary>
    public enum RecordingStatus
    {
        Complete = 0,
        None = 1,            // no recording yet, or the last Init failed
        Running = 2,         // prepared or recording, nothing failed so far
        NothingRecorded = 3, // stopped before the first image
        SourceLost = 4,      // whole, but a sound source was gone at the end (silence)
        OutputFailed = 5,    // writing the output failed
        DiskFull = 6,
        OutputLost = 7,      // the network peer or the pipe's reader went away
        Failed = 8,          // the library failed (threads, memory, an encoder)
        Paused = 9,          // recording, paused, nothing failed so far
    }

    /// <summary>A sound source's figures: SorvaneSourceStats of sorvane.h.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct SourceStats
    {
        public long Present;           // 1 when the source takes part in the recording
        public long SilenceFilledMs;   // silence put in for it
        public long FirstSoundDelayMs; // its first sound after the picture started; -1 before it
    }

    /// <summary>An output's figures: SorvaneOutputStats of sorvane.h.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct OutputStats
    {
        public long Present;
        public long BytesWritten;
        public long FramesWritten;
        public long BitRate;      // bits per second over the last 5 s
        public long Status;       // a RecordingStatus value
        public long Lost;
        public long Reconnects;
        public long Reconnecting;
        public long FreeBytes;    // -1 for a network output
    }

    /// <summary>The numbers behind the recording: SorvaneStats of sorvane.h, field for
    /// field (all 64-bit, no padding). Sources: microphone, system sound, the host's
    /// sound; Outputs: Init's output first.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct RecordingStats
    {
        public long Size;
        public long ImagesReceived;
        public long FramesEncoded;
        public long FramesDroppedEncoder;
        public long FramesDroppedOutput;
        public long BytesWritten;
        public long BitRate;
        public long EncoderQueueMs;
        public long Reconnects;
        public long Reconnecting;
        public long FreeBytes;
        public long Status;
        public long OutputCount;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)]
        public SourceStats[] Sources;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)]
        public OutputStats[] Outputs;
    }

    /// <summary>The C functions exactly as sorvane.h declares them. Text goes as
    /// NUL-terminated bytes (see <see cref="NativeText"/>); bool as one byte.</summary>
    public static class Native
    {
        public const string Library = "sorvane";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TimeStampCallback(int frameIndex, long milliseconds);

        /// <summary>line: NUL-terminated UTF-8, valid during the call only.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogCallback(IntPtr line);

        // Not public, for the same reason as SetTimeStampCallback: Recorder.SetLogCallback.
        [DllImport(Library, EntryPoint = "SetLogCallback", CallingConvention = CallingConvention.Cdecl)]
        internal static extern void SetLogCallback(LogCallback callback);

        [DllImport(Library, EntryPoint = "GetRecordingStatus", CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetRecordingStatus();

        [DllImport(Library, EntryPoint = "Init", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Init(byte[] outputPath, int width, int height, int bytesPerPixel, int flag, int fps,
                                       byte[] micName, [MarshalAs(UnmanagedType.I1)] bool speaker);

        [DllImport(Library, EntryPoint = "SendImg", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SendImg(byte[] image);

        [DllImport(Library, EntryPoint = "SendImg", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SendImg(IntPtr image);

        [DllImport(Library, EntryPoint = "SendImgWithTimeCode", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SendImgWithTimeCode(byte[] image, byte[] timecode);

        [DllImport(Library, EntryPoint = "SendImgWithTimeCode", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SendImgWithTimeCode(IntPtr image, byte[] timecode);

        // Not public: the library keeps only the function pointer, so the delegate behind
        // it must stay alive while it is set. Recorder.SetTimeStampCallback sees to that.
        [DllImport(Library, EntryPoint = "SetTimeStampCallback", CallingConvention = CallingConvention.Cdecl)]
        internal static extern void SetTimeStampCallback(TimeStampCallback callback);

        [DllImport(Library, EntryPoint = "Stop", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Stop();

        [DllImport(Library, EntryPoint = "IsDone", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool IsDone();

        [DllImport(Library, EntryPoint = "GetMicrophoneList", CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetMicrophoneList(byte[] buffer, ref int length);

        [DllImport(Library, EntryPoint = "Pause", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Pause();

        [DllImport(Library, EntryPoint = "Resume", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Resume();

        [DllImport(Library, EntryPoint = "SetSeparateAudioTracks", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetSeparateAudioTracks([MarshalAs(UnmanagedType.I1)] bool enabled);

        [DllImport(Library, EntryPoint = "AddOutput", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool AddOutput(byte[] path);

        [DllImport(Library, EntryPoint = "SetSplit", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetSplit(int seconds, long bytes);

        [DllImport(Library, EntryPoint = "SendAudio", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SendAudio(float[] samples, int frames, int channels, int sampleRate);

        [DllImport(Library, EntryPoint = "SetReplayBuffer", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SetReplayBuffer(int seconds, int maxMegabytes);

        [DllImport(Library, EntryPoint = "SaveReplay", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SaveReplay(byte[] path);
        /// <summary>stats.Size must be set (Marshal.SizeOf(typeof(RecordingStats))).</summary>
        [DllImport(Library, EntryPoint = "GetRecordingStats", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetRecordingStats(ref RecordingStats stats);
    }

    /// <summary>The bytes the library reads for text: UTF-8, NUL-terminated, on every
    /// system (a microphone name in UTF-8 reaches every listed name, on Windows too).</summary>
    public static class NativeText
    {
        public static byte[] Utf8(string text, string what)
        {
            if (text == null) throw new ArgumentNullException(what);
            CheckNoNul(text, what);
            return Terminated(new UTF8Encoding(false, true).GetBytes(text));
        }

        public static byte[] MicrophoneName(string name)
        {
            return Utf8(name, "micName");
        }

        // A NUL would end the text early: the library would record to, or open, another name.
        static void CheckNoNul(string text, string what)
        {
            if (text.IndexOf('\0') >= 0) throw new ArgumentException(what + " must not contain a NUL character", what);
        }

        static byte[] Terminated(byte[] bytes)
        {
            var result = new byte[bytes.Length + 1];
            Buffer.BlockCopy(bytes, 0, result, 0, bytes.Length);
            return result;
        }
    }

    /// <summary>The library's one recording per process, driven with checked arguments.
    /// Call Init, then SendImg at any rate, Stop, then WaitDone (or poll IsDone) before
    /// the next Init. Init and the image calls from one thread at a time.</summary>
    public static class Recorder
    {
        static readonly object Sync = new object();

        // The library outlives an application domain (Unity reloads its domain on every
        // script change): a callback left set would call into an unloaded domain, which
        // ends the process. Whatever this domain set is cleared as it goes; the library's
        // SetLogCallback returns only once no call of the old one runs.
        static Recorder()
        {
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => ClearCallbacks();
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => ClearCallbacks();
        }

        // True while the library holds a callback of this domain.
        static bool timeStampSet, logSet;

        /// <summary>Turns both callbacks off, if this domain set them: Recording.Dispose,
        /// the domain's unload and the process's exit do so.</summary>
        public static void ClearCallbacks()
        {
            lock (Sync)
            {
                if (timeStampSet) SetTimeStampCallback(null);
                if (logSet) SetLogCallback(null);
            }
        }
        // The picture size of the last Init that succeeded; 0 while there was none.
        static int preparedWidth, preparedHeight, preparedBytesPerPixel;

        /// <summary>Prepares a recording into outputPath (file name or URL; the container
        /// follows the name). Images are width x height, bytesPerPixel 3 (RGB) or 4 (RGBA),
        /// first row on top; flag 0 none, 1 mirror, 2 upside down, 3 rotated by 180
        /// degrees; micName "" or a name from Microphones(); speaker also records the
        /// system sound. False when the library refused (it printed why).</summary>
        public static bool Init(string outputPath, int width, int height, int bytesPerPixel = 4, int flag = 0,
                                int fps = 30, string micName = "", bool speaker = false)
        {
            byte[] path = NativeText.Utf8(outputPath, "outputPath");
            byte[] mic = NativeText.MicrophoneName(micName ?? "");
            bool ok = Native.Init(path, width, height, bytesPerPixel, flag, fps, mic, speaker);
            if (ok)
            {
                lock (Sync)
                {
                    preparedWidth = width;
                    preparedHeight = height;
                    preparedBytesPerPixel = bytesPerPixel;
                }
            }
            return ok;
        }

        /// <summary>Hands over the newest picture (copied; the first starts the recording).</summary>
        public static void SendImg(byte[] image)
        {
            CheckImage(image);
            Native.SendImg(image);
        }

        /// <summary>As SendImg(byte[]) for a picture in unmanaged memory, which must hold
        /// width x height x bytesPerPixel bytes (the library cannot check).</summary>
        public static void SendImg(IntPtr image)
        {
            CheckPointer(image);
            Native.SendImg(image);
        }

        /// <summary>As SendImg; the call that starts the recording stores timeCode
        /// ("HH:MM:SS:FF") in the container's metadata.</summary>
        public static void SendImgWithTimeCode(byte[] image, string timeCode)
        {
            CheckImage(image);
            Native.SendImgWithTimeCode(image, NativeText.Utf8(timeCode, "timeCode"));
        }

        public static void SendImgWithTimeCode(IntPtr image, string timeCode)
        {
            CheckPointer(image);
            Native.SendImgWithTimeCode(image, NativeText.Utf8(timeCode, "timeCode"));
        }

        /// <summary>Hands over the host's own sound: interleaved samples, `channels` per
        /// frame, at sampleRate Hz (copied; returns at once). True when the library took
        /// them; false when it refused them and said why once (see SendAudio in
        /// sorvane.h). A call before Init (an empty array will do) makes the next
        /// recording mix the host's sound with the microphone or the system sound.</summary>
        public static bool SendAudio(float[] samples, int channels, int sampleRate)
        {
            if (samples == null) throw new ArgumentNullException("samples");
            if (channels < 1) throw new ArgumentException("channels must be at least 1, not " + channels, "channels");
            if (samples.Length % channels != 0)
                throw new ArgumentException("samples holds " + samples.Length + " values, not a whole number of frames of " +
                                            channels, "samples");
            return Native.SendAudio(samples, samples.Length / channels, channels, sampleRate);
        }

        /// <summary>Pauses the recording: nothing enters the file until Resume, which
        /// continues it without a gap. Any thread; without a recording under way it does
        /// nothing and the library says so once.</summary>
        public static void Pause()
        {
            Native.Pause();
        }

        /// <summary>Continues a paused recording where it stood.</summary>
        public static void Resume()
        {
            Native.Resume();
        }

        /// <summary>From the next Init on: the mix as the first audio track, then one
        /// track per sound source alone ("Microphone", "System sound", "Application").
        /// Off by default.</summary>
        public static void SetSeparateAudioTracks(bool enabled)
        {
            Native.SetSeparateAudioTracks(enabled);
        }

        /// <summary>Adds an output to the next Init (up to 4 in all, Init's own
        /// included), written from the same encode, each in its own container with its
        /// own failure. False when refused; the library says why.</summary>
        public static bool AddOutput(string path)
        {
            return Native.AddOutput(NativeText.Utf8(path, "path"));
        }

        /// <summary>From the next Init on: a local recording continues into
        /// name-001.ext, name-002.ext, ... every <paramref name="seconds"/> of picture
        /// or <paramref name="bytes"/> bytes (at least 1 MiB); 0 and 0 turn it off.</summary>
        public static void SetSplit(int seconds, long bytes)
        {
            Native.SetSplit(seconds, bytes);
        }

        /// <summary>From the next Init on: keep the last `seconds` (0 turns it off) of the
        /// recording in memory, at most maxMegabytes, for SaveReplay; "replay:" as Init's
        /// path records into the buffer only. False for values out of range.</summary>
        public static bool SetReplayBuffer(int seconds, int maxMegabytes)
        {
            return Native.SetReplayBuffer(seconds, maxMegabytes);
        }

        /// <summary>Writes what the replay buffer holds into a new file (container from the
        /// name); returns once it is complete. False, after a message, when it could not.</summary>
        public static bool SaveReplay(string path)
        {
            return Native.SaveReplay(NativeText.Utf8(path, "path"));
        }

        /// <summary>Asks the recording to finish; returns at once. Any thread.</summary>
        public static void Stop()
        {
            Native.Stop();
        }

        /// <summary>True once the last recording has been completely written and released.</summary>
        public static bool IsDone()
        {
            return Native.IsDone();
        }

        /// <summary>Polls IsDone until it is true or timeout has passed; returns it.</summary>
        public static bool WaitDone(TimeSpan timeout)
        {
            DateTime deadline = DateTime.UtcNow + timeout;
            while (!Native.IsDone())
            {
                if (DateTime.UtcNow >= deadline) return false;
                Thread.Sleep(20);
            }
            return true;
        }

        // The one delegate the library is ever handed: a static field keeps it alive for
        // the process's life, since the library's thread may be inside it while it is
        // replaced. It calls the host's current callback. Static, as IL2CPP requires.
        static readonly Native.TimeStampCallback Forwarder = Forward;
        static Native.TimeStampCallback hostCallback;
        static int exceptionReported;

        /// <summary>Calls callback(frameIndex, milliseconds) on the library's thread for
        /// every encoded video frame; null turns it off. Keep it short. An exception it
        /// throws is caught (the first is printed to standard error), not passed into the
        /// library's thread.</summary>
        public static void SetTimeStampCallback(Native.TimeStampCallback callback)
        {
            lock (Sync)
            {
                Volatile.Write(ref hostCallback, callback);
                Native.SetTimeStampCallback(callback == null ? null : Forwarder);
                timeStampSet = callback != null;
            }
        }

        [MonoPInvokeCallback(typeof(Native.TimeStampCallback))]
        static void Forward(int frameIndex, long milliseconds)
        {
            Native.TimeStampCallback callback = Volatile.Read(ref hostCallback);
            if (callback == null) return;
            try
            {
                callback(frameIndex, milliseconds);
            }
            catch (Exception e)
            {
                if (Interlocked.Exchange(ref exceptionReported, 1) == 0)
                    Console.Error.WriteLine("Sorvane: the time stamp callback threw (further ones are not shown): " + e);
            }
        }

        /// <summary>How the last recording ended; after IsDone final until the next Init.
        /// While one runs: Running, or its failure as soon as it happened (the recording
        /// then only waits for Stop).</summary>
        public static RecordingStatus Status
        {
            get { return (RecordingStatus)Native.GetRecordingStatus(); }
        }

        /// <summary>The numbers behind the current recording, or the last one's final
        /// figures until the next Init. Any thread, at any time.</summary>
        public static RecordingStats Stats
        {
            get
            {
                var stats = new RecordingStats
                {
                    Size = Marshal.SizeOf(typeof(RecordingStats)),
                    Sources = new SourceStats[3],
                    Outputs = new OutputStats[4],
                };
                if (!Native.GetRecordingStats(ref stats))
                    throw new InvalidOperationException("the library refused GetRecordingStats");
                return stats;
            }
        }

        static readonly Native.LogCallback LogForwarder = ForwardLog;
        static Action<string> hostLog;
        static int logExceptionReported;

        /// <summary>Calls callback(line) with each message of the library and of FFmpeg
        /// (without its line feed), from any of the library's threads, possibly several at
        /// once; null gives them back to standard output, and once it returned the old
        /// callback is not running any more. Keep it short and thread-safe. An exception it
        /// throws is caught (the first is printed to standard error). Recording.Dispose and
        /// the unload of the application domain turn it off.</summary>
        public static void SetLogCallback(Action<string> callback)
        {
            lock (Sync)
            {
                Volatile.Write(ref hostLog, callback);
                Native.SetLogCallback(callback == null ? null : LogForwarder);
                logSet = callback != null;
            }
        }

        [MonoPInvokeCallback(typeof(Native.LogCallback))]
        static void ForwardLog(IntPtr line)
        {
            Action<string> callback = Volatile.Read(ref hostLog);
            if (callback == null || line == IntPtr.Zero) return;
            try
            {
                int length = 0;
                while (Marshal.ReadByte(line, length) != 0) length++;
                var bytes = new byte[length];
                Marshal.Copy(line, bytes, 0, length);
                callback(Encoding.UTF8.GetString(bytes));
            }
            catch (Exception e)
            {
                if (Interlocked.Exchange(ref logExceptionReported, 1) == 0)
                    Console.Error.WriteLine("Sorvane: the log callback threw (further ones are not shown): " + e);
            }
        }

        // Room for the list when the library cannot be asked for its size.
        const int FallbackListBytes = 64 * 1024;
        // GetMicrophoneList's answer when the buffer is too small for the text.
        const int TooSmall = -2;

        /// <summary>The microphone list as the library writes it: a JSON array such as
        /// [{"microphone_name":"..."}]. Throws InvalidOperationException when the sound
        /// system cannot be asked.</summary>
        public static string MicrophoneListJson()
        {
            // Asked with no buffer, a library that can tell returns the bytes it needs;
            // one that cannot refuses (-1), and a buffer of ample size is used.
            int length = 0;
            int size = Native.GetMicrophoneList(null, ref length) >= 0 && length > 0 ? length : FallbackListBytes;
            for (int attempt = 0; attempt < 3; attempt++)
            {
                var buffer = new byte[size];
                length = buffer.Length;
                int count = Native.GetMicrophoneList(buffer, ref length);
                // -2: the text did not fit (the list grew since it was measured); length is its size.
                if (count == TooSmall && length > buffer.Length)
                {
                    size = length;
                    continue;
                }
                if (count < 0) throw new InvalidOperationException("the sound system could not be asked for its microphones");
                if (length >= 0 && length <= buffer.Length) return Encoding.UTF8.GetString(buffer, 0, length);
                size = length;
            }
            throw new InvalidOperationException("the microphone list kept growing while it was read");
        }

        /// <summary>The names of the microphones the library offers (pass one to Init as
        /// micName). Throws InvalidOperationException when the sound system cannot be asked.</summary>
        public static string[] Microphones()
        {
            return MicrophoneList.Names(MicrophoneListJson());
        }

        static void CheckImage(byte[] image)
        {
            if (image == null) throw new ArgumentNullException("image");
            int width, height, bytesPerPixel;
            Prepared(out width, out height, out bytesPerPixel);
            long expected = (long)width * height * bytesPerPixel;
            if (image.LongLength != expected)
                throw new ArgumentException("image has " + image.LongLength + " bytes; this recording takes " + width +
                                            " x " + height + " x " + bytesPerPixel, "image");
        }

        static void CheckPointer(IntPtr image)
        {
            if (image == IntPtr.Zero) throw new ArgumentNullException("image");
            int width, height, bytesPerPixel;
            Prepared(out width, out height, out bytesPerPixel);
        }

        static void Prepared(out int width, out int height, out int bytesPerPixel)
        {
            lock (Sync)
            {
                width = preparedWidth;
                height = preparedHeight;
                bytesPerPixel = preparedBytesPerPixel;
            }
            if (width == 0) throw new InvalidOperationException("no recording prepared: call Recorder.Init first");
        }
    }

    /// <summary>One recording: prepared by the constructor, fed with Send, and finished
    /// by Dispose, which stops it and waits (up to FinishTimeout) until the library has
    /// written and closed the file; DisposeAsync and FinishAsync return at once and wait
    /// in the background (a game's main thread or an editor need not freeze meanwhile).
    /// <code>
    /// using (var recording = new Recording("out.mp4", 1280, 720, 4))
    ///     while (running) recording.Send(pixels);
    ///
    /// await recording.DisposeAsync();      // or recording.FinishAsync(timeout).ContinueWith(...)
    /// </code>
    /// Send from one thread at a time; Finish, FinishAsync and the Dispose methods from any.</summary>
#if NETFRAMEWORK
    // .NET Framework has no IAsyncDisposable (without Microsoft.Bcl.AsyncInterfaces);
    // FinishAsync is there all the same.
    public sealed class Recording : IDisposable
#else
    public sealed class Recording : IDisposable, IAsyncDisposable
#endif
    {
        public static readonly TimeSpan DefaultFinishTimeout = TimeSpan.FromSeconds(30);

        public string OutputPath { get; private set; }
        public int Width { get; private set; }
        public int Height { get; private set; }
        public int BytesPerPixel { get; private set; }

        /// <summary>How long Dispose waits for the file to be finished.</summary>
        public TimeSpan FinishTimeout { get; set; }

        /// <summary>True once Finish, FinishAsync or a Dispose saw the library done with
        /// the recording.</summary>
        public bool Finished
        {
            get { return Volatile.Read(ref finished); }
        }

        /// <summary>How the recording went (see Recorder.Status); after Finish, whether the
        /// file was written to its end: Complete, or SourceLost with silence in it.</summary>
        public RecordingStatus Status
        {
            get { return Recorder.Status; }
        }

        /// <summary>True when the output failed (a full disk, a lost receiver, ...).</summary>
        public bool Failed
        {
            get { return Status >= RecordingStatus.OutputFailed; }
        }

        // Set by whichever finish saw IsDone: the caller's thread or FinishAsync's waiter.
        bool finished;
        // Set under gate, with the one Stop; read without it by Send.
        volatile bool stopped;
        readonly object gate = new object();
        // The pending FinishAsync's wait, under gate: a second call joins it.
        Task<bool> finishing;

        /// <summary>Prepares the recording (see Recorder.Init); throws
        /// InvalidOperationException when the library refuses it (it printed why).</summary>
        public Recording(string outputPath, int width, int height, int bytesPerPixel = 4, int flag = 0, int fps = 30,
                         string micName = "", bool speaker = false)
        {
            if (!Recorder.Init(outputPath, width, height, bytesPerPixel, flag, fps, micName, speaker))
                throw new InvalidOperationException("the library refused to record to '" + outputPath +
                                                    "' (its message says why)");
            OutputPath = outputPath;
            Width = width;
            Height = height;
            BytesPerPixel = bytesPerPixel;
            FinishTimeout = DefaultFinishTimeout;
        }

        public void Send(byte[] image)
        {
            CheckRunning();
            Recorder.SendImg(image);
        }

        public void Send(byte[] image, string timeCode)
        {
            CheckRunning();
            Recorder.SendImgWithTimeCode(image, timeCode);
        }

        public void Send(IntPtr image)
        {
            CheckRunning();
            Recorder.SendImg(image);
        }

        /// <summary>Stops the recording (once) and waits up to timeout for the file to be
        /// finished; true when it is.</summary>
        public bool Finish(TimeSpan timeout)
        {
            StopOnce();
            if (Recorder.WaitDone(timeout)) Volatile.Write(ref finished, true);
            return Finished;
        }

        /// <summary>Stops the recording (once) and returns at once. The task completes on
        /// a thread of its own with true once the library has written and closed the file,
        /// or with false when timeout passed first (the file may still be finished later:
        /// call it again to wait again). While one wait runs, a second call returns it.
        /// Awaited in Unity, the code after it runs on the main thread again.</summary>
        public Task<bool> FinishAsync(TimeSpan timeout)
        {
            lock (gate)
            {
                if (Finished) return Task.FromResult(true);
                if (finishing != null && !finishing.IsCompleted) return finishing;
                StopOnce();
                // Continuations run elsewhere: never on the waiter, whose end they could hold.
                var done = new TaskCompletionSource<bool>(TaskCreationOptions.RunContinuationsAsynchronously);
                // The library has no wait of its own: the waiter polls IsDone (every 20 ms),
                // on a background thread, so the process may end without it.
                var waiter = new Thread(() =>
                {
                    try
                    {
                        bool whole = Recorder.WaitDone(timeout);
                        if (whole) Volatile.Write(ref finished, true);
                        done.SetResult(whole);
                    }
                    catch (Exception e)
                    {
                        done.SetException(e);
                    }
                });
                waiter.IsBackground = true;
                waiter.Name = "Sorvane finish";
                waiter.Start();
                finishing = done.Task;
                return finishing;
            }
        }

        /// <summary>Finishes the recording, waiting at most FinishTimeout (see Finished),
        /// and turns off the time stamp and log callbacks: the object that set them may go
        /// with this recording (in Unity, with its domain).</summary>
        public void Dispose()
        {
            if (!Finished) Finish(FinishTimeout);
            Recorder.ClearCallbacks();
        }

#if !NETFRAMEWORK
        /// <summary>Dispose without blocking: returns at once; completes once the file is
        /// finished (or FinishTimeout passed, see Finished) and the callbacks are off.</summary>
        public ValueTask DisposeAsync()
        {
            return new ValueTask(FinishAsync(FinishTimeout).ContinueWith(finish =>
            {
                Recorder.ClearCallbacks();
                finish.GetAwaiter().GetResult();  // the waiter's exception, if any, as it was
            }, CancellationToken.None, TaskContinuationOptions.None, TaskScheduler.Default));
        }
#endif

        void StopOnce()
        {
            lock (gate)
            {
                if (stopped) return;
                stopped = true;
                Recorder.Stop();
            }
        }

        void CheckRunning()
        {
            if (stopped) throw new ObjectDisposedException("Recording", "the recording was stopped");
        }
    }

    // Marks a static method the native side calls; IL2CPP (Unity) compiles such methods
    // for calls from native code. It goes by the attribute's name.
    [AttributeUsage(AttributeTargets.Method)]
    sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type)
        {
            Type = type;
        }

        public Type Type { get; private set; }
    }
}
