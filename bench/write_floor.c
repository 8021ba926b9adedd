/* write_floor: the least disk work an update of many small files can do. It writes
 * DIRECTORIES x FILES files of SIZE bytes under ROOT, each first under a temporary name,
 * flushed with fsync and renamed into place, which is what putting a new file in place
 * safely takes. With --sync-directory it also flushes the directory after each rename,
 * so that the cost of that flush can be told apart from the rest.
 *
 * usage: write_floor [--sync-directory] ROOT DIRECTORIES FILES SIZE
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* name) {
    fprintf(stderr, "write_floor: %s %s: %s\n", what, name, strerror(errno));
    return 1;
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

int main(int argc, char** argv) {
    int sync_directory = 0;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--sync-directory") == 0) {
        sync_directory = 1;
        first = 2;
    }
    if (argc - first != 4) {
        fprintf(stderr, "usage: write_floor [--sync-directory] ROOT DIRECTORIES FILES SIZE\n");
        return 2;
    }
    const char* root = argv[first];
    const long directories = strtol(argv[first + 1], NULL, 10);
    const long files = strtol(argv[first + 2], NULL, 10);
    const long size = strtol(argv[first + 3], NULL, 10);
    if (directories <= 0 || files <= 0 || size < 0) {
        fprintf(stderr, "write_floor: counts must be positive\n");
        return 2;
    }

    char* content = malloc((size_t)size + 1);
    if (content == NULL) return fail("cannot allocate", "the content");
    for (long i = 0; i < size; ++i) content[i] = (char)('a' + i % 26);

    char directory[4096];
    char temporary[4224];
    char name[4200];
    long number = 0;
    for (long d = 0; d < directories; ++d) {
        snprintf(directory, sizeof directory, "%s/d%02ld", root, d);
        if (mkdir(directory, 0755) != 0 && errno != EEXIST) return fail("cannot create", directory);
        const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY);
        if (directory_fd < 0) return fail("cannot open", directory);
        for (long f = 0; f < files; ++f, ++number) {
            snprintf(name, sizeof name, "%s/f%04ld.bin", directory, number);
            snprintf(temporary, sizeof temporary, "%sup", name);
            const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) return fail("cannot create", temporary);
            if (write_all(fd, content, (size_t)size) != 0) return fail("cannot write", temporary);
            if (fsync(fd) != 0) return fail("cannot flush", temporary);
            if (close(fd) != 0) return fail("cannot close", temporary);
            if (rename(temporary, name) != 0) return fail("cannot rename", temporary);
            if (sync_directory && fsync(directory_fd) != 0) return fail("cannot flush", directory);
        }
        close(directory_fd);
    }
    free(content);
    return 0;
}
