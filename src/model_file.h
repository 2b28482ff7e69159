// The structure of a whisper.cpp model file (the legacy ggml format), checked
// before the engine reads it, and the reader the engine then loads it through.
#ifndef MURMURO_MODEL_FILE_H
#define MURMURO_MODEL_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <whisper.h>

namespace murmuro {

// Copies n bytes at offset of the source into out; false when it cannot.
using model_read_fn = bool (*)(void *source, uint64_t offset, void *out, std::size_t n);

// Null when the size bytes that read gives form a model whisper.cpp loads and
// runs: the header within the ranges the engine handles and consistent with
// itself, the mel filters and the vocabulary inside the file, and a tensor
// table holding exactly the tensors the header implies, each once, with the
// engine's names, types and shapes, ending where the file ends. Otherwise the
// first fault found, as a text. Reads the headers only: tensor data is
// skipped, so a model of any size costs a few hundred small reads.
const char *model_file_fault(model_read_fn read, void *source, uint64_t size);

// Opens path for reading without waiting on it: a FIFO without a writer, a
// directory or a device is refused at once (null), as is anything but a
// regular file. *size is the file's size.
std::FILE *model_file_open(const char *path, uint64_t *size);

// A loader for whisper_init_with_params_no_state that reads file from its
// start. Past the end of the file it fills with zeros rather than leaving the
// engine's fields uninitialised. The caller closes the file; the loader's close
// does nothing.
whisper_model_loader model_file_loader(std::FILE *file);

// model_read_fn over a FILE * (the source), for model_file_fault.
bool model_file_read(void *file, uint64_t offset, void *out, std::size_t n);

}  // namespace murmuro

#endif
