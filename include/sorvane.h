/* Sorvane: records what a host application shows.
 *
 * Calling order: Init, then SendImg/SendImgWithTimeCode at any rate (the first
 * image starts the recording), Stop, then poll IsDone until it returns 1.
 * SetTimeStampCallback, SetLogCallback, GetRecordingStatus, GetRecordingStats and
 * GetMicrophoneList may be called at any time. Progress and errors are printed to
 * standard output (to standard error while the output is standard output itself), or
 * handed to SetLogCallback's callback; GetRecordingStatus tells after IsDone whether the
 * recording is complete.
 */
#ifndef SORVANE_H
#define SORVANE_H

#include <stdint.h>
#include "sorvane_version.h" /* SORVANE_VERSION_MAJOR, _MINOR, _PATCH, _STRING */
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(SORVANE_BUILDING)
#    define SORVANE_API __declspec(dllexport)
#  else
#    define SORVANE_API __declspec(dllimport)
#  endif
#else
#  define SORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the library's mux thread for every encoded video packet:
 * frameIndex is the 0-based frame number, milliseconds its time in the video. */
typedef void (*TimeStampCallback)(int32_t frameIndex, int64_t milliseconds);

/* Prepares a recording into outputPath (file or URL; the container follows the name).
 * Images are width x height pixels, bytesPerPixel 3 (RGB24) or 4 (RGBA), first row on top.
 * flag: 0 none, 1 mirror, 2 vertical flip, 3 rotate 180. micName: a name from
 * GetMicrophoneList, or "" for no microphone. speaker: also record the system sound.
 * Text is UTF-8; on Windows micName may also be in the ANSI code page (a listed name
 * in UTF-8 is taken first). */
SORVANE_API bool Init(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                      int32_t flag, int32_t fps, const char* micName, bool speaker);

/* Hands over the newest picture; the first call after Init starts the recording. */
SORVANE_API void SendImg(const unsigned char* image);

/* As SendImg; the call that starts the recording stores timecode (e.g. "01:00:00:00")
 * in the container's metadata. */
SORVANE_API void SendImgWithTimeCode(const unsigned char* image, const char* timecode);

/* Replaces the per-frame callback; null turns the calls off. */
SORVANE_API void SetTimeStampCallback(TimeStampCallback callback);

/* Asks the recording to finish; returns at once. */
SORVANE_API void Stop(void);

/* 1 while no recording is prepared or running: before any Init, after an Init that
 * returned false, and once the last recording has been completely written and released
 * (a Stop with nothing prepared leaves it 1). 0 from an Init that returned true until
 * the end of that recording. */
SORVANE_API bool IsDone(void);

/* Pauses the recording; Resume continues it. While paused nothing enters the file (no
 * picture, no sound, no timestamp callback): images sent meanwhile only replace the
 * latest one, and the sound sources keep running, their sound dropped. The file has no
 * gap: the first frame after Resume follows the last one before Pause by one frame
 * interval, and the sound continues the same way. Stop while paused finishes the file.
 * Safe from any thread, like Stop; without a recording under way (before the first
 * image, after Stop), or a second Pause in a row, they do nothing and say so once. */
SORVANE_API void Pause(void);
SORVANE_API void Resume(void);

/* From the next Init on (default off): the file carries the mix of the sound sources
 * as its first audio track, titled "Mix" (what players play), and after it one track
 * per source with that source alone, titled by it ("Microphone", "System sound",
 * "Application" for SendAudio's), so
 * that an editor can rebalance them. A recording without sound keeps its one track.
 * A container that cannot hold several audio tracks (FLV, for one) makes that Init
 * fail with a message. Any thread. */
SORVANE_API void SetSeparateAudioTracks(bool enabled);

/* Adds an output to the next recording: a file or URL as for Init's outputPath (the
 * container follows the name), written from the same encode, each output in its own
 * container with its own connection, reconnect and failure. Up to 4 outputs in all,
 * Init's own included: a fourth AddOutput is refused with a message. The list belongs
 * to the next Init whose arguments pass its checks, which takes it whether it then
 * succeeds or fails: each recording adds its outputs anew. That Init fails when an
 * added output cannot be opened, names a directory, or writes where another output
 * does (the same file under another spelling, standard output under another name).
 * While recording, an output that fails or is lost for good (a network output after
 * its reconnect gave up) is left and the others go on: a message names it ("Output
 * ended: <name> (output N); the other outputs go on", N counting Init's as 1), and
 * GetRecordingStatus reports that failure while the recording continues and after it
 * ends, since what was asked for was not all written. The recording ends through the
 * failure path only when no output is left. Returns false (after a message) for a
 * null or empty path, a name no container is known for, a path added twice, or a
 * full list. Any thread. */
SORVANE_API bool AddOutput(const char* path);

/* From the next Init on (default off; 0 and 0 turn it off again): a local recording
 * continues into numbered files, name-001.ext, name-002.ext, ... from Init's
 * "name.ext" (every part is numbered, the first too; a name without extension gets
 * the number at its end). A new file starts once the current one holds `seconds` of
 * picture, or at the first frame after it passed `bytes` (at least 1 MiB), whichever
 * comes first. Each file starts with a keyframe (forced at the cut), its timestamps
 * start at 0, and it holds the sound from the same moment: every frame and every
 * block of sound is in exactly one file. Each file is readable while written (as a
 * single recording is) and whole once closed; a message names each file as it closes
 * ("Split file closed: <name>"). The setting applies to every output that is a local
 * file (AddOutput's too); network outputs, pipes and containers that write several
 * files themselves (playlists, image sequences) are written whole, with a message at
 * Init. Negative figures or a size under 1 MiB are refused with a message and leave
 * the setting as it was. Any thread. */
SORVANE_API void SetSplit(int32_t seconds, int64_t bytes);

/* The replay buffer, from the next Init on (seconds 0 turns it off, the default): the
 * recording keeps its last `seconds` (1 to 3600) of encoded picture and sound in
 * memory, at most maxMegabytes (1 to 16384) of it, dropping whole key intervals from
 * the front, so that SaveReplay can write them at any moment. While it is on, a
 * keyframe is forced every 4 s (2 s into an HLS output): where a replay can start.
 * False, after a message, for values out of range; the setting stays as it was. Any
 * thread.
 * Init's outputPath "replay:" makes the buffer the recording's only output: no file is
 * written until a save (refused while the buffer is off). */
SORVANE_API bool SetReplayBuffer(int32_t seconds, int32_t maxMegabytes);

/* Writes what the replay buffer holds into a new file at path (the container follows
 * the name, as for Init; a local file only), from the last keyframe at or before the
 * newest picture minus the buffer's seconds: between those seconds and 4 s more,
 * timestamps from 0, the sound cut to the picture. Returns once the file is complete;
 * the recording goes on undisturbed meanwhile. Possible from Init until the recording's
 * end (also between Stop and IsDone). False, after a message ("SaveReplay: ..."), when
 * no recording with a buffer runs, the buffer holds no picture yet, or the file cannot
 * be written (nothing is left under the name; the buffer is kept). Any thread. */
SORVANE_API bool SaveReplay(const char* path);

/* Hands over the host's own sound: `frames` frames of interleaved 32-bit float samples
 * (nominally -1 to 1), `channels` per frame (1 or 2; 3 to 8 are taken in FFmpeg's
 * default layout for that count and downmixed to stereo; mono is heard at its level on
 * both channels), at sampleRate Hz (8000 to 192000; rate and channels may change from
 * one call to the next). The samples are copied and the call returns at once; it never
 * waits for the recording. Any thread.
 *
 * Which recordings take it: the host's sound is part of a recording when SendAudio was
 * called at least once before its Init (frames 0 with a valid channels and sampleRate
 * is enough; a call after Stop counts for the next Init). Without a microphone or the
 * system sound it is then the recording's only source (sending nothing gives a silent
 * track); with them it is mixed in, each source at a fixed 1/N of its level. A host
 * that never calls SendAudio before Init gets the recording exactly as without it, and
 * that recording refuses its sound.
 *
 * Timing: the sound is placed by when it arrives, like a device's: what is sent
 * together with an image is heard with that image (within one frame), a host that
 * sends a little too much or too little per second is held in step with the picture,
 * and a pause in sending is silence. Each block is the sound from its arrival on (heard
 * over its own length; the next block's arrival takes the rest at once): send with each
 * image the sound up to the next one, or blocks of up to about 100 ms. A host that keeps
 * sending far more than real time is cut back, and the oldest of more than 2 s waiting
 * to be recorded is dropped. Sound sent before the
 * first image (but in the same step as it) or while paused is not recorded.
 *
 * Returns true when the samples were taken (with frames 0: the format was valid, and
 * without a recording the host's sound is declared for the next Init), false when they
 * were refused: null samples with frames > 0, negative frames,
 * channels or sampleRate out of range, a sample that is NaN or infinite (the whole
 * block is refused), no recording prepared or the recording stopped (the call still
 * declares the host's sound for the next Init), or a recording prepared without the
 * host's sound. Each refusal says why once per recording ("SendAudio: ..."). */
SORVANE_API bool SendAudio(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate);

/* Receives each message of the library, and FFmpeg's (its encoders' included), as one
 * line of UTF-8 text without its line feed; the pointer is valid during the call only.
 * Called from any of the library's threads, possibly from several at once: the
 * callback must be thread-safe and return quickly. It is never called while the library
 * holds a lock of its own, so it may call the library (Stop, Init, SetLogCallback).
 * Lines that contain a URL show it without user, password and query string. */
typedef void (*LogCallback)(const char* line);

/* Replaces the message callback; null gives the messages back to standard output (or
 * standard error, see above) and FFmpeg's to standard error. When it returns, the old
 * callback is not running on any thread and will not be called again (a callback that
 * replaces itself is only not waited for), so its data may be freed. The first callback set
 * routes FFmpeg's log (av_log_set_callback) through the library for the rest of the
 * process; FFmpeg's log level still applies to its lines. */
SORVANE_API void SetLogCallback(LogCallback callback);

/* GetRecordingStatus: how the last recording ended. */
#define SORVANE_STATUS_COMPLETE 0         /* whole, every source to the end */
#define SORVANE_STATUS_NONE 1             /* no recording yet, or the last Init failed */
#define SORVANE_STATUS_RUNNING 2          /* prepared or recording, nothing failed so far */
#define SORVANE_STATUS_NOTHING_RECORDED 3 /* Stop came before the first image; no file is left */
#define SORVANE_STATUS_SOURCE_LOST 4      /* whole, but a sound source was gone at the end: silence */
#define SORVANE_STATUS_OUTPUT_FAILED 5    /* writing the output failed (header, packet or trailer) */
#define SORVANE_STATUS_DISK_FULL 6        /* the disk or quota was full */
#define SORVANE_STATUS_OUTPUT_LOST 7      /* the network peer or the pipe's reader went away */
#define SORVANE_STATUS_FAILED 8           /* the library failed (threads, memory, an encoder) */
#define SORVANE_STATUS_PAUSED 9           /* recording, paused, nothing failed so far */

/* One of SORVANE_STATUS_*. After IsDone it is final until the next Init. While a
 * recording runs it is RUNNING (PAUSED between Pause and Resume), or a failure (5 to 8)
 * as soon as one happens: the
 * recording then writes nothing more and waits for Stop (with outputs added by
 * AddOutput: the first failure of any output, while the outputs left go on). SOURCE_LOST is weaker than
 * a failure: the file is whole, with silence where the source was gone. */
SORVANE_API int32_t GetRecordingStatus(void);

/* GetRecordingStats: the numbers behind the current recording, or the last one.
 * Every field is 64-bit, so the layout is the same for every compiler and language
 * (no padding). The struct may grow at its end (after outputs[]: the per-source and
 * per-output structs keep their size); `size` tells which fields a caller knows. Counts are since the last Init; they stay the recording's final figures
 * after IsDone, until the next Init. */

/* A sound source's figures; sources[0] is the microphone, sources[1] the system
 * sound, sources[2] the host's sound (SendAudio). */
typedef struct SorvaneSourceStats {
    int64_t present;           /* 1 when the source takes part in the recording (from its first image) */
    int64_t silenceFilledMs;   /* silence put in for it: before its first sound, in its gaps, while it
                                  was lost or idle, and to the end */
    int64_t firstSoundDelayMs; /* when its first sound began, after the picture started; -1 before it */
} SorvaneSourceStats;

/* An output's figures; outputs[0] is Init's output. */
typedef struct SorvaneOutputStats {
    int64_t present;       /* 1 when the output is part of the recording */
    int64_t bytesWritten;  /* bytes that reached it, every connection's together (for a file:
                              its size, index and header included) */
    int64_t framesWritten; /* video frames it took */
    int64_t bitRate;       /* bits per second it took over the last 5 s (0 while it is lost) */
    int64_t status;        /* SORVANE_STATUS_*: RUNNING while it takes packets, OUTPUT_LOST
                              while it is lost or once it was given up, a failure (5 to 8),
                              COMPLETE or NOTHING_RECORDED at the end; NONE when absent */
    int64_t lost;          /* 1 while it is being connected again, once it was given up, or
                              when its peer or pipe reader went away (OUTPUT_LOST) */
    int64_t reconnects;    /* times it was opened again after a loss */
    int64_t reconnecting;  /* 1 while it is lost and being opened again */
    int64_t freeBytes;     /* room left on a local file's disk (checked once a second); -1 for
                              a network output, pipe: or when it cannot be told */
} SorvaneOutputStats;

#define SORVANE_STATS_SOURCES 3
#define SORVANE_STATS_OUTPUTS 4

typedef struct SorvaneStats {
    int64_t size;                 /* set by the caller: sizeof(SorvaneStats) */
    int64_t imagesReceived;       /* images SendImg/SendImgWithTimeCode took since Init */
    int64_t framesEncoded;        /* video frames the encoder gave out */
    int64_t framesDroppedEncoder; /* frames dropped because the encoder was behind (the queue
                                     of one second stayed full for 200 ms) */
    int64_t framesDroppedOutput;  /* encoded frames no output wrote: each was lost, failed or
                                     awaited a keyframe after a reconnect (per output: its
                                     outputs[i].framesWritten against framesEncoded) */
    int64_t bytesWritten;         /* outputs[0].bytesWritten */
    int64_t bitRate;              /* outputs[0].bitRate: bits per second over the last 5 s */
    int64_t encoderQueueMs;       /* frames waiting to be encoded, in the queue or held back by
                                     the encoder, in ms of video */
    int64_t reconnects;           /* outputs[0].reconnects */
    int64_t reconnecting;         /* outputs[0].reconnecting */
    int64_t freeBytes;            /* outputs[0].freeBytes */
    int64_t status;               /* what GetRecordingStatus returns now */
    int64_t outputCount;          /* outputs in use (the present ones) */
    SorvaneSourceStats sources[SORVANE_STATS_SOURCES];
    SorvaneOutputStats outputs[SORVANE_STATS_OUTPUTS];
} SorvaneStats;

/* Fills *stats. The caller sets stats->size to sizeof(SorvaneStats); with a smaller
 * size (an older header) only the whole fields within it are written and the rest of
 * the caller's memory is left untouched; with a larger one, only this library's. On
 * return size holds the bytes written. False, with a message once per recording, for
 * a null pointer or a size below the first six fields (48 bytes). Any thread, at any
 * time; it takes no lock a recording thread holds. */
SORVANE_API bool GetRecordingStats(SorvaneStats* stats);

/* Lists the microphones as a JSON text (not NUL-terminated), e.g.
 * [{"microphone_name":"Built-in Audio"}] and a line feed; "null" and a line feed when
 * there are none. On entry *length is the capacity of buffer in bytes (0 or less:
 * none); on return it holds the text's byte count. Returns:
 *   the number of microphones (0 or more) once the text is in buffer;
 *   -2 when the text does not fit: buffer is left untouched and *length holds the
 *      size needed (call again with that much; the list may have grown meanwhile);
 *   -1 when the microphones cannot be listed (or length is null): buffer and
 *      *length are left untouched.
 * With a null buffer it only asks: *length receives the size needed and the result
 * is the number of microphones (or -1). Nothing is ever written past the capacity. */
SORVANE_API int32_t GetMicrophoneList(char* buffer, int32_t* length);

#ifdef __cplusplus
}
#endif

#endif
