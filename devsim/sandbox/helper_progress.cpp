// devsim-helper's progress readers (the commands are listed in
// devsim_helper.cpp): the live bar of `devsim run`, and the log of every
// record for the tests.
#include "devsim/common/read_file.h"
#include "devsim/sandbox/devsim_helper.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace devsim_helper {

namespace {

// ---------------------------------------------------------------- progress

struct Record {
    char letter = 0;
    int value = 0;
    bool operator==(const Record &) const = default;
};

// path is resolved inside root: the appliance's /tmp is another user's
// ground, and a link there must not lead the host's reader out of it.
bool ReadRecord(const std::string &root, const std::string &path, Record &rec, struct timespec &mtime)
{
    int fd = devsim::OpenFileInRoot(root, path);
    if (fd < 0)
        return false;
    // The updater writes the record under an exclusive lock; a shared lock
    // here means we never see half a record.
    if (flock(fd, LOCK_SH) != 0) {
        close(fd);
        return false;
    }
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    struct stat st {};
    fstat(fd, &st);
    flock(fd, LOCK_UN);
    close(fd);
    mtime = st.st_mtim;
    if (n < 3 || buf[1] != ':')
        return false;
    rec.letter = buf[0];
    rec.value = atoi(buf + 2);
    return true;
}

const char *PhaseWords(char letter)
{
    switch (letter) {
    case 'A':
        return "checking the package";
    case 'P':
        return "programming the flash";
    case 'C':
        return "staging the new system";
    case 'R':
    case 'S':
        return "update completed";
    default:
        return "working";
    }
}

void ShowRecord(const Record &r, bool tty, bool final)
{
    if (r.value < 0) {
        fprintf(stderr, "%s[%c:%d] update failed while %s (status %d)%s\n", tty ? "\r" : "", r.letter, r.value,
                PhaseWords(r.letter), -r.value, tty ? "\033[K" : "");
        return;
    }
    // Overall position: analysis, flash, staging; a finished run is full.
    int overall;
    switch (r.letter) {
    case 'A':
        overall = r.value / 10;
        break;
    case 'P':
        overall = 10 + r.value * 60 / 100;
        break;
    case 'C':
        overall = 70 + r.value * 30 / 100;
        break;
    case 'R':
    case 'S':
        overall = 100;
        break;
    default:
        overall = 0;
    }
    const int width = 40;
    int filled = overall * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    fprintf(stderr, "%s[%s] %3d%%  %c:%-4d %s%s%s", tty ? "\r" : "", bar.c_str(), overall, r.letter, r.value,
            PhaseWords(r.letter), tty ? "\033[K" : "", tty && !final ? "" : "\n");
    fflush(stderr);
}

int64_t NowMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// progress FILE [--root DIR] [--plain] [--pace MS] [--log OUT]
// Every record the updater writes is caught through inotify on the file's
// directory (polling alone misses most of a fast flash update). With a pace,
// each distinct record stays on screen at least that long, so a short update
// can be watched; after the stop request the records already caught are
// still shown, for at most four seconds.
int CmdProgress(int argc, char **argv)
{
    if (argc < 1)
        return Usage();
    const std::string path = argv[0];
    std::string root = "/";
    bool plain = false;
    int64_t pace = 0;
    FILE *log = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--plain") == 0) {
            plain = true;
        } else if (strcmp(argv[i], "--pace") == 0 && i + 1 < argc) {
            pace = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc && !log) {
            log = fopen(argv[++i], "we");
            if (!log) {
                fprintf(stderr, "devsim-helper: %s: %s\n", argv[i], strerror(errno));
                return 1;
            }
        } else {
            return Usage();
        }
    }
    const bool tty = isatty(2) && !plain;
    CatchStop();
    std::string dir = (root == "/" ? "" : root) + path.substr(0, path.rfind('/'));
    std::string base = path.substr(path.rfind('/') + 1);
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino >= 0)
        inotify_add_watch(ino, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);

    Record last{}, cur{}, queuedLast{};
    std::vector<Record> queue;
    struct timespec startTime {
    }, mt{};
    bool haveStart = ReadRecord(root, path, cur, startTime);
    bool changed = false, shown = false, queuedAny = false;
    int64_t lastShown = 0, stopAt = 0;
    auto capture = [&]() {
        if (!ReadRecord(root, path, cur, mt))
            return;
        // a record left by an earlier run is not this run's progress
        if (!changed && (!haveStart || mt.tv_sec != startTime.tv_sec || mt.tv_nsec != startTime.tv_nsec))
            changed = true;
        if (changed && (!queuedAny || !(cur == queuedLast))) {
            if (log) {
                struct timespec now {};
                clock_gettime(CLOCK_REALTIME, &now);
                fprintf(log, "%lld %c:%d\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                        cur.letter, cur.value);
                // Each record is out as it is seen: a watcher killed with the
                // appliance at a power cut has said what it saw up to then.
                fflush(log);
            }
            queue.push_back(cur);
            queuedLast = cur;
            queuedAny = true;
        }
    };
    for (;;) {
        if (gStop && !stopAt)
            stopAt = NowMs();
        struct pollfd p = {ino, POLLIN, 0};
        bool event = ino >= 0 && poll(&p, 1, pace > 0 ? 10 : 100) > 0;
        if (event) {
            alignas(struct inotify_event) char buf[4096];
            ssize_t n;
            bool ours = false;
            while ((n = read(ino, buf, sizeof buf)) > 0)
                for (char *q = buf; q < buf + n;) {
                    auto *ev = reinterpret_cast<struct inotify_event *>(q);
                    if (ev->len && base == ev->name)
                        ours = true;
                    q += sizeof(struct inotify_event) + ev->len;
                }
            if (ours)
                capture();
        } else {
            if (ino < 0 && !gStop) {
                struct timespec ts = {0, 100 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
            capture();
        }
        // show: the newest record at once, or one after another at the pace
        while (!queue.empty() && (pace <= 0 || NowMs() - lastShown >= pace)) {
            Record r = pace > 0 ? queue.front() : queue.back();
            if (pace > 0)
                queue.erase(queue.begin());
            else
                queue.clear();
            // without a terminal, one line per phase or per 20 points
            bool line = tty || !shown || r.letter != last.letter || r.value < 0 || r.value / 20 != last.value / 20;
            if (line)
                ShowRecord(r, tty, false);
            last = r;
            shown = true;
            lastShown = NowMs();
            if (pace > 0)
                break;
        }
        if (stopAt && (queue.empty() || NowMs() - stopAt > 4000))
            break;
    }
    if (!queue.empty()) {
        ShowRecord(queue.back(), tty, false);
        shown = true;
    }
    if (shown && tty)
        fputc('\n', stderr);
    if (ino >= 0)
        close(ino);
    if (log)
        fclose(log);
    return 0;
}

// ---------------------------------------------------------------- progress-log

// progress-log FILE OUT
// The updater writes each record by opening the file anew, writing it and
// closing it. A permission watch on the file (fanotify) holds every open
// until it is answered, and events arrive in order: when the close of one
// write is read, the next write cannot have begun, so the file holds exactly
// that record. Each record is stamped with the time its open was let through,
// which is when the updater went on to write it. The cost for the updater is
// one round trip to this helper per record.
int CmdProgressLog(int argc, char **argv)
{
    if (argc != 2)
        return Usage();
    const char *path = argv[0];
    // The updater keeps a regular file of its own user with one name; made
    // here, it exists before the first record, so the watch can be on it.
    int made = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (made < 0) {
        fprintf(stderr, "devsim-helper: %s: %s\n", path, strerror(errno));
        return 1;
    }
    close(made);
    int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD, path) != 0) {
        fprintf(stderr, "devsim-helper: fanotify %s: %s\n", path, strerror(errno));
        return 1;
    }
    FILE *log = fopen(argv[1], "we");
    if (!log) {
        fprintf(stderr, "devsim-helper: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    CatchStop();
    std::vector<std::pair<pid_t, long long>> opened; // writer pid -> time its open was let through
    for (;;) {
        struct pollfd p = {fan, POLLIN, 0};
        poll(&p, 1, 100);
        // after the stop request, what is queued is still read
        bool any = false;
        alignas(struct fanotify_event_metadata) char buf[4096];
        ssize_t n;
        while ((n = read(fan, buf, sizeof buf)) > 0) {
            any = true;
            auto *ev = reinterpret_cast<struct fanotify_event_metadata *>(buf);
            for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
                if (ev->fd < 0)
                    continue;
                struct timespec now {};
                clock_gettime(CLOCK_REALTIME, &now);
                const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
                if (ev->mask & FAN_CLOSE_WRITE) {
                    char rec[64] = {};
                    long long at = ns;
                    for (auto &o : opened)
                        if (o.first == ev->pid)
                            at = o.second;
                    if (pread(ev->fd, rec, sizeof rec - 1, 0) >= 3 && rec[1] == ':')
                        fprintf(log, "%lld %c:%d\n", at, rec[0], atoi(rec + 2));
                }
                if (ev->mask & FAN_OPEN_PERM) {
                    bool known = false;
                    for (auto &o : opened)
                        if (o.first == ev->pid) {
                            o.second = ns;
                            known = true;
                        }
                    if (!known)
                        opened.emplace_back(ev->pid, ns);
                    struct fanotify_response answer = {ev->fd, FAN_ALLOW};
                    if (write(fan, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
                        fprintf(stderr, "devsim-helper: fanotify answer: %s\n", strerror(errno));
                }
                close(ev->fd);
            }
        }
        if (gStop && !any)
            break;
    }
    close(fan);
    return fclose(log) == 0 ? 0 : 1;
}

} // namespace devsim_helper
