// The structure of a whisper.cpp model file (the legacy ggml format), checked
// before the engine reads it, and the reader the engine then loads it through.
#ifndef MURMURO_MODEL_FILE_H
#define MURMURO_MODEL_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <whisper.h>

namespace murmuro {

// Room for a fault's text: the longest quotes a tensor name of 64 bytes with
// every byte escaped, twice.
constexpr std::size_t MODEL_FAULT_SIZE = 640;

// Copies n bytes at offset of the source into out; false when it cannot.
using model_read_fn = bool (*)(void *source, uint64_t offset, void *out, std::size_t n);

// What the check approved, for the engine to load from. Every byte the engine
// parses (header, mel filters, vocabulary, tensor headers) is kept here as the
// check read it, so a file rewritten after the check cannot show the engine a
// structure nobody checked; only tensor data is read from the file again.
struct model_layout {
    struct span {
        uint64_t at;    // offset in the file
        uint64_t size;
        bool data;      // tensor data, read from the file; else served from kept
    };
    std::vector<span> spans;  // the file, front to back, without gaps
    std::vector<unsigned char> kept;  // the bytes of the kept spans, in order
};

// True when the size bytes that read gives form a model whisper.cpp loads and
// runs: the header within the ranges the engine handles and consistent with
// itself, the mel filters and the vocabulary inside the file, and a tensor
// table holding exactly the tensors the header implies, each once, with the
// engine's names, types and shapes, ending where the file ends. layout then
// holds what the engine is to read. Otherwise false, with the first fault
// found in fault, in words that say what to fix. Tensor data is skipped, so a
// model of any size costs a few hundred small reads. Throws std::bad_alloc.
bool model_file_check(model_read_fn read, void *source, uint64_t size, model_layout &layout,
                      char (&fault)[MODEL_FAULT_SIZE]);

// text's n bytes as they can be logged on one line and read for what they
// are: control characters (C0, DEL and C1), bytes that are not well-formed
// UTF-8, the backslash and the quote become \xNN, one for each byte; every
// other character is kept as it is. out has room for 4 * n + 1 bytes; the
// result is NUL-terminated and its length returned.
std::size_t escape_text(const char *text, std::size_t n, char *out);

// Opens path for reading without waiting on it: a FIFO without a writer, a
// directory or a device is refused at once, as is anything but a regular
// file. *size is the file's size. Null on failure, with the reason in fault.
std::FILE *model_file_open(const char *path, uint64_t *size, char (&fault)[MODEL_FAULT_SIZE]);

// model_read_fn over a FILE * (the source), for model_file_check.
bool model_file_read(void *file, uint64_t offset, void *out, std::size_t n);

// The state of a load through model_file_loader: where the engine has read
// to, and whether the file still held the tensor data the check saw.
struct model_feed {
    std::FILE *file;
    const model_layout *layout;
    std::size_t span = 0;      // the span the next byte comes from
    uint64_t in_span = 0;      // bytes of it already served
    std::size_t kept = 0;      // the next kept byte
    bool past_end = false;     // the engine asked for more than the layout holds
    bool lost = false;         // tensor data could no longer be read
    uint64_t lost_at = 0;      // the first such byte

    model_feed(std::FILE *f, const model_layout &l) : file(f), layout(&l) {}
};

// A loader for whisper_init_with_params_no_state over feed. Past the layout's
// end, and where tensor data can no longer be read, it gives zeros rather than
// leaving the engine's fields uninitialised; the caller tests feed.lost after
// the load. Its close does nothing: the caller closes the file.
whisper_model_loader model_file_loader(model_feed &feed);

}  // namespace murmuro

#endif
