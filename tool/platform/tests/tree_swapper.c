/* The other user in the tree removal tests: a Linux program, run beside the
 * test natively and beside the test program under wine, that does to a
 * tree what a hostile user of a shared folder can do to it, and maps a wine
 * drive or share to a scratch folder.
 *
 *   tree_swapper swap <link> <folder> <outside> <seconds> <stop-file>
 *       Keeps <link> a link to <outside> and exchanges it with the folder
 *       <folder> of a tree (renameat2 RENAME_EXCHANGE), over and over, until
 *       <stop-file> appears or the seconds pass. Writes <link>.ready once it
 *       runs and <link>.done when it ends.
 *   tree_swapper link <target> <link>        a symbolic link
 *   tree_swapper move <from> <to>            <from> renamed, a link as itself; none
 *                                            there is no failure
 *   tree_swapper map <name> <target>         $WINEPREFIX/dosdevices/<name> made a
 *                                            link to <target> ("r:", "unc/host/share")
 *   tree_swapper unmap <name> <target>       that link removed, when it still points there
 *   tree_swapper clean <folder>              <folder> removed with all in it, links
 *                                            removed and never followed
 *
 * Under wine a Windows program can neither wait for a Linux program nor learn
 * its exit status, so "--done <file>" before the command has the status
 * written to <file> once the command is done. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static int exchange(const char* a, const char* b)
{
    return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

static int removeOne(const char* path, const struct stat* info, int kind, struct FTW* where)
{
    (void)info;
    (void)where;
    if (kind == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

static void clean(const char* path) { nftw(path, removeOne, 16, FTW_DEPTH | FTW_PHYS); }

static void touch(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Writes value to the file done, which a waiting test sees whole or not at
   all. */
static void report_done(const char* done, long value)
{
    char partial[PATH_MAX + 16];
    snprintf(partial, sizeof partial, "%s.partial", done);
    FILE* out = fopen(partial, "w");
    if (out) {
        fprintf(out, "%ld\n", value);
        fclose(out);
        rename(partial, done);
    }
}

static int swap(const char* link, const char* folder, const char* outside, double seconds, const char* stop)
{
    char ready[PATH_MAX], done[PATH_MAX];
    snprintf(ready, sizeof ready, "%s.ready", link);
    snprintf(done, sizeof done, "%s.done", link);
    const double end = now() + seconds;
    long exchanges = 0;
    touch(ready);
    while (now() < end && access(stop, F_OK) != 0) {
        struct stat info;
        /* After an exchange the tree's folder may sit here, its link removed
         * from the tree: this side keeps a link. */
        if (lstat(link, &info) != 0 || !S_ISLNK(info.st_mode)) {
            clean(link);
            if (symlink(outside, link) != 0)
                continue;
        }
        for (int i = 0; i < 2; ++i)
            if (exchange(link, folder) == 0)
                ++exchanges;
    }
    report_done(done, exchanges);
    return 0;
}

static int dosdevice(const char* name, char* out, size_t size)
{
    const char* prefix = getenv("WINEPREFIX");
    if (!prefix)
        return -1;
    return snprintf(out, size, "%s/dosdevices/%s", prefix, name) < (int)size ? 0 : -1;
}

static int run(int argc, char** argv);

int main(int argc, char** argv)
{
    if (argc > 3 && strcmp(argv[1], "--done") == 0) {
        const char* done = argv[2];
        argv[2] = argv[0];
        int status = run(argc - 2, argv + 2);
        report_done(done, status);
        return status;
    }
    return run(argc, argv);
}

static int run(int argc, char** argv)
{
    if (argc == 7 && strcmp(argv[1], "swap") == 0)
        return swap(argv[2], argv[3], argv[4], atof(argv[5]), argv[6]);
    if (argc == 4 && strcmp(argv[1], "link") == 0)
        return symlink(argv[2], argv[3]) == 0 ? 0 : 1;
    if (argc == 4 && strcmp(argv[1], "move") == 0)
        return rename(argv[2], argv[3]) == 0 || errno == ENOENT ? 0 : 1;
    if (argc == 4 && strcmp(argv[1], "map") == 0) {
        char device[PATH_MAX];
        if (dosdevice(argv[2], device, sizeof device) != 0)
            return 1;
        /* A share's folders above its link ("unc/host") first. */
        for (char* slash = strchr(device + strlen(device) - strlen(argv[2]), '/'); slash;
             slash = strchr(slash + 1, '/')) {
            *slash = '\0';
            mkdir(device, 0755);
            *slash = '/';
        }
        if (symlink(argv[3], device) == 0)
            return 0;
        /* One whose folder is gone was left by a run that never ended. */
        struct stat info;
        if (errno != EEXIST || stat(device, &info) == 0 || unlink(device) != 0)
            return 1;
        return symlink(argv[3], device) == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "unmap") == 0) {
        char device[PATH_MAX], target[PATH_MAX];
        if (dosdevice(argv[2], device, sizeof device) != 0)
            return 1;
        ssize_t length = readlink(device, target, sizeof target - 1);
        if (length < 0)
            return 1;
        target[length] = '\0';
        if (strcmp(target, argv[3]) != 0 || unlink(device) != 0)
            return 1;
        /* The folders above a share's link ("unc/host") go once empty. */
        for (const char* part = strchr(argv[2], '/'); part; part = strchr(part + 1, '/')) {
            *strrchr(device, '/') = '\0';
            rmdir(device);
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "clean") == 0) {
        clean(argv[2]);
        return 0;
    }
    fprintf(stderr, "usage: see the comment at the top of tree_swapper.c\n");
    return 2;
}
