// A watcher that device tests place inside an appliance, where the volumes
// are mounted (the host does not see them):
//   inotify_probe watch DIR OUT          one line per name created in, moved
//                                        into or removed from DIR
//   inotify_probe plant DIR TARGET OUT   the moment a name is removed from DIR,
//                                        a symbolic link to TARGET takes its
//                                        place (once per name)
// OUT gets "ready" once the watch is in place, then one line per event.
// Runs until it is killed.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const bool plant = argc == 5 && std::strcmp(argv[1], "plant") == 0;
    if (!plant && !(argc == 4 && std::strcmp(argv[1], "watch") == 0)) {
        std::fprintf(stderr, "usage: inotify_probe watch DIR OUT | plant DIR TARGET OUT\n");
        return 2;
    }
    const std::string dir = argv[2];
    const int out = open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int ino = inotify_init1(IN_CLOEXEC);
    if (out < 0 || ino < 0 || inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
        std::perror("inotify_probe");
        return 1;
    }
    auto say = [out](const std::string &line) { return write(out, (line + "\n").data(), line.size() + 1); };
    say("ready");
    std::set<std::string> planted;
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = read(ino, buf, sizeof buf)) > 0;) {
        for (char *p = buf; p < buf + n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(struct inotify_event) + ev->len;
            const std::string name = ev->len ? ev->name : "";
            if (plant) {
                if ((ev->mask & IN_DELETE) && !(ev->mask & IN_ISDIR) && planted.insert(name).second &&
                    symlink(argv[3], (dir + "/" + name).c_str()) == 0)
                    say("planted " + name);
                continue;
            }
            say(std::string(ev->mask & IN_CREATE ? "CREATE " : ev->mask & IN_MOVED_TO ? "MOVED_TO " : "DELETE ") +
                name);
        }
    }
    return 0;
}
