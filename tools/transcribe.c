/* Transcribes one WAV file and prints the library's JSON answer: the smallest
 * complete host of the C interface. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "murmuro.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s MODEL WAV [LANGUAGE [TRANSLATE]]\n", argv[0]);
        return 2;
    }
    if (murmuro_load(argv[1]) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], murmuro_last_error());
        return 1;
    }
    char *json = murmuro_transcribe_file(argv[2], argc > 3 ? argv[3] : NULL, argc > 4 ? atoi(argv[4]) : 0);
    int status = 0;
    if (json == NULL) {
        fprintf(stderr, "%s: %s\n", argv[0], murmuro_last_error());
        status = 1;
    } else {
        puts(json);
        status = strncmp(json, "{\"error\":", 9) == 0;
        murmuro_free_string(json);
    }
    murmuro_unload();
    return status;
}
