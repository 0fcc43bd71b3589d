// Tells what it started with: its open descriptors (as "fd <n> <target>"
// lines) and its umask, into the file its first argument names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Read before anything here opens a descriptor.
    char listing[8192];
    int used = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd == own)
                continue;
            char link[64], target[512];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t length = ::readlink(link, target, sizeof target - 1);
            target[length > 0 ? length : 0] = '\0';
            used += std::snprintf(listing + used, sizeof listing - size_t(used), "fd %d %s\n", fd,
                                  target);
        }
        ::closedir(dir);
    }
    const mode_t mask = ::umask(0);
    // Whole or not at all: written beside, then renamed.
    char partial[4096];
    std::snprintf(partial, sizeof partial, "%s.part", argv[1]);
    FILE *out = std::fopen(partial, "we");
    if (!out)
        return 1;
    std::fprintf(out, "%sumask %03o\n", listing, unsigned(mask));
    return std::fclose(out) == 0 && std::rename(partial, argv[1]) == 0 ? 0 : 1;
}
