/* Preloaded into the updater by rss_probe: at the updater's own exit it
 * appends the process's peak resident set (VmHWM) to the file named by
 * RSS_PROBE_OUT. Child processes (forks and the programs they run) are not
 * counted: the variable is removed from the environment at start, and only
 * the process that saw it reports. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pid_t probe_pid;
static char probe_out[512];

__attribute__((constructor)) static void probe_start(void)
{
    const char *out = getenv("RSS_PROBE_OUT");
    if (out == NULL)
        return;
    snprintf(probe_out, sizeof probe_out, "%s", out);
    probe_pid = getpid();
    unsetenv("RSS_PROBE_OUT");
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void probe_end(void)
{
    if (probe_pid == 0 || getpid() != probe_pid)
        return;
    FILE *status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return;
    char line[256];
    char hwm[256] = "?";
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "VmHWM:", 6) == 0)
            snprintf(hwm, sizeof hwm, "%s", line + 6);
    fclose(status);
    FILE *out = fopen(probe_out, "ae");
    if (out == NULL)
        return;
    fprintf(out, "%s", hwm + strspn(hwm, " \t"));
    fclose(out);
}
