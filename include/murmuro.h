/*
 * murmuro: speech to text over whisper.cpp, behind a plain C interface.
 *
 * A host loads one whisper.cpp model with murmuro_load, then transcribes mono
 * 16000 Hz audio (a WAV file or a buffer of float samples) on the CPU. Every
 * transcription answers with a JSON text that the library allocates and the host
 * releases with murmuro_free_string:
 *
 *   success  {"language":"english","text_full":" Hello world.",
 *             "segments":[{"t0_ms":0,"t1_ms":150,"text":" Hello world."}]}
 *   failure  {"error":"<message>"}
 *
 * The texts are compact UTF-8 JSON. "t0_ms" and "t1_ms" are whisper.cpp's segment
 * times unconverted: units of 10 milliseconds (150 means 1.5 s), counted from the
 * first sample. "text_full" joins the segment texts with nothing between them and
 * drops trailing line feeds and spaces; each segment's "text" is as whisper.cpp
 * gave it. Where whisper.cpp's text is not well-formed UTF-8 (a character split
 * across tokens), each ill-formed byte sequence is written as U+FFFD.
 *
 * Threads: any function may be called from any thread. One process-wide lock
 * serialises loading, unloading and the transcription proper, so transcriptions
 * run one at a time; argument checks and WAV reading happen before the lock. The
 * library starts no thread of its own; during a transcription whisper.cpp uses
 * MURMURO_THREADS worker threads (default: the processors the process may use,
 * at most 16; a value below 1 means 1, and above 512, the most ggml's CPU
 * backend addresses, 512). On Linux those are the processors of its CPU affinity
 * mask, lowered to the CPU quota of its cgroups (v1 or v2), so a host in a
 * container gets one thread per processor of the container's CPU set or CPU
 * limit (rounded up); they are counted afresh at every transcription. On
 * Windows the default is the processor count GetSystemInfo reports, which does
 * not follow the process's affinity mask or a job's CPU limits. Those
 * threads exist only while a transcription runs, so a process may fork() between
 * calls and transcribe in the child. Where the host cannot start them all (a
 * process or address-space limit), the transcription runs on the ones that
 * started; under an address-space limit those can leave too little memory for
 * the run itself, which then answers an error document (see Errors below). A
 * thread that waits for the others spins for about half a millisecond, then
 * sleeps. On Linux 6.12 and later the workers, and the calling
 * thread while it computes with them, ask for the kernel's shortest time slice
 * (policy and nice value kept; only threads of the default policy); the calling
 * thread gets its own scheduling back before the call returns.
 *
 * Errors: the message of the last failure in the process, from any thread, is
 * kept in one text readable with murmuro_last_error. A transcription call that
 * fails writes its message there and also returns it as {"error":...}. The only
 * time a transcription call returns NULL is when memory runs out while the JSON
 * text is built, or when an error message quoting the caller's path or language
 * is not valid UTF-8; the message is then in murmuro_last_error.
 *
 * Memory that runs out inside whisper.cpp or ggml (a model whose buffers do not
 * fit, an address-space limit) ends the call, not the process: a load answers
 * -1 ("failed to load whisper model: <path>", no model left loaded) and the
 * engine logs on stderr what it could not allocate and its size, e.g.
 *   ggml_gallocr_reserve_n_impl: failed to allocate CPU buffer of size 36962304000
 * A transcription answers "whisper_full failed with code <n>", n being the
 * stage that could not get its memory (-6 the encoder, -8 and -9 the decoder,
 * -3 language detection, -7 the decoders' cache), or "whisper_full raised an
 * exception: std::bad_alloc"; the model stays loaded and transcribes again once
 * the memory is there.
 */
#ifndef MURMURO_H
#define MURMURO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MURMURO_BUILDING) && defined(_WIN32)
#define MURMURO_API __declspec(dllexport)
#elif defined(MURMURO_BUILDING)
#define MURMURO_API __attribute__((visibility("default")))
#else
#define MURMURO_API
#endif

/*
 * Loads the whisper.cpp model file at model_path for CPU recognition (no GPU,
 * no flash attention), replacing the model loaded before.
 *
 * Returns 0 on success and sets the last-error text to "no error".
 * Returns -1 on failure:
 *   "model_path is NULL or empty"        the loaded model, if any, stays loaded;
 *                                        returns without waiting for the lock.
 *   "failed to load whisper model: <path>"  the file could not be loaded; the
 *                                        previous model was released first, so
 *                                        no model is loaded afterwards.
 * Before whisper.cpp reads the file, the library refuses a path that is not a
 * regular file (a FIFO, a directory, a device: opened without waiting on it,
 * and checked without holding up other calls; the -1 itself, which releases
 * the loaded model, comes once the lock is free, behind a running
 * transcription) and a damaged model file: one cut short or with bytes after
 * its last tensor, with header fields outside what whisper.cpp handles or
 * inconsistent with each other or the file's size, or a tensor table
 * that is not exactly the tensors the header implies, each once, with
 * whisper.cpp's names, types and shapes. whisper.cpp allocates nothing for such
 * files. Accepted: vocabulary size 51864 to 51866, audio context 1500, equal
 * audio and text widths divisible by their head counts, text context 16 to 448,
 * 80 or 128 mel bands, 1 to 85 audio layers and 1 to 54 text layers (the
 * most whisper.cpp's encoder and decoder graphs hold; whisper's largest models
 * have 32), weights f32, f16, bf16, q4_0, q4_1, q5_0, q5_1, q8_0 or
 * q2_K to q6_K, the width a multiple of the weight type's block (32 for q4_0 to
 * q8_0, 256 for the K types: a 384-wide model has no K-type form, as
 * whisper.cpp's own loader finds too).
 * Every -1 for a path writes one line to stderr, where whisper.cpp logs its
 * own load failures, in one write: the path whole, its control characters,
 * backslashes, quotes and bytes that are not UTF-8 written as \xNN (the last
 * error keeps the path as given), and what is wrong with the file, or that
 * whisper.cpp refused it (after its own messages), e.g.
 *   murmuro_load: /models/base.bin: cannot open: No such file or directory
 *   murmuro_load: /models/base.bin: file ends early at byte 1000000 of
 *     147964211, in the data of tensor 'decoder.token_embedding.weight'
 *   murmuro_load: /models/base.bin: tensor 'encoder.conv1.weight' has shape
 *     [3, 80, 384], expected [3, 128, 384]
 * A file replaced or rewritten while it loads is safe: whisper.cpp reads the
 * file's structure (header, mel filters, vocabulary, tensor headers) from the
 * copy the check approved, and only tensor data from the file again. The load
 * then gives the checked model with whatever weights the file held, or -1 (the
 * file shrank under it; logged as above).
 * Waits for a running transcription, load or unload to finish.
 */
MURMURO_API int32_t murmuro_load(const char *model_path);

/*
 * Transcribes a WAV file: RIFF/WAVE, mono, 16000 Hz, 16-bit PCM or 32-bit float.
 * The file is read whole, decoded and its samples scanned (as for
 * murmuro_transcribe_pcm) on the calling thread before the lock is taken.
 * language is a whisper.cpp language code or full name ("en", "english"),
 * matched exactly; NULL, "", "auto" or "AUTO" ask for automatic detection.
 * A non-zero translate asks whisper.cpp to translate into English.
 *
 * Returns a new JSON text that the caller releases with murmuro_free_string, or
 * NULL (see Errors above). Failures, in the order they are checked:
 *   "wav_path is NULL or empty"
 *   "no model loaded — call murmuro_load first"   (the file is not touched)
 *   "cannot open file: <path>", "cannot stat file: <path>",
 *   "out of memory reading wav", "short read on wav file",
 *   "not a RIFF/WAVE file", "no data chunk in wav", "truncated wav data chunk",
 *   "expected mono wav, got <n> channels (convert with ffmpeg first)",
 *   "expected 16000 Hz wav, got <n> Hz (resample with ffmpeg first)",
 *   "unsupported wav format (fmt=<tag> bits=<n>); need PCM16 mono 16 kHz",
 *   "out of memory", "empty wav data"
 *                      (these quote at most 511 bytes; a long path is cut)
 *   "unknown language code: <language> (use \"auto\" or e.g. \"en\",\"zh\")"
 *   "wav data holds NaN or infinite samples",
 *   "wav data holds samples of magnitude above 1e16"
 *   "whisper_full failed with code <n>"
 *   "whisper_full raised an exception: <what>"
 * A successful call leaves the last-error text as it was.
 */
MURMURO_API char *murmuro_transcribe_file(const char *wav_path, const char *language, int32_t translate);

/*
 * Transcribes n_samples mono 16000 Hz float samples (nominally -1..1) from pcm,
 * which the library only reads during the call. language and translate as for
 * murmuro_transcribe_file.
 *
 * The samples are scanned before the lock is taken and, when unfit, refused in
 * place of the run, after every other check (the language's included). NaN and
 * infinity are unfit, and so are finite values of magnitude above 1e16:
 * whisper.cpp squares each 25 ms frame's spectrum in single precision, which
 * overflows to infinity
 * from a magnitude of about 9.2e16 for a constant signal (for recorded speech
 * from a peak of 2e17 to 3e17, for a lone click from 1.8e19). Such input kept
 * the engine busy for seconds to minutes under the lock, then answered a blank
 * transcript with negative times as a success. Other values outside -1..1 reach
 * whisper.cpp unchanged.
 *
 * Returns a new JSON text that the caller releases with murmuro_free_string, or
 * NULL (see Errors above). Failures, in the order they are checked:
 *   "pcm is NULL or n_samples <= 0"
 *   "no model loaded — call murmuro_load first"
 *   "unknown language code: <language> (use \"auto\" or e.g. \"en\",\"zh\")"
 *   "pcm holds NaN or infinite samples"
 *   "pcm holds samples of magnitude above 1e16"
 *   the whisper_full messages of murmuro_transcribe_file.
 * Input shorter than 100 ms succeeds with no segments when a language is given;
 * with automatic detection, 40 samples or fewer fail with code -3.
 */
MURMURO_API char *murmuro_transcribe_pcm(const float *pcm, int32_t n_samples, const char *language, int32_t translate);

/*
 * Releases a text returned by murmuro_transcribe_file or murmuro_transcribe_pcm.
 * NULL is accepted and ignored. Each text may be released once.
 */
MURMURO_API void murmuro_free_string(char *text);

/*
 * Releases the loaded model, if any, and sets the last-error text to "no error".
 * Waits for a running transcription or load to finish.
 */
MURMURO_API void murmuro_unload(void);

/*
 * The last-error text: "no error", or the message of the last failure of any
 * call on any thread. Always the same pointer, never NULL, owned by the library;
 * the text behind it changes in place with later calls (copy it if you need it
 * to stay). It is always NUL-terminated within 1024 bytes.
 */
MURMURO_API const char *murmuro_last_error(void);

/* The library's version text, "1.0.1". Always the same pointer; never freed. */
MURMURO_API const char *murmuro_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MURMURO_H */
