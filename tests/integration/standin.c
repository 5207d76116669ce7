// Stands in for both ping and the tester when a test starts thousands of
// them: a static program starts far faster than a shell script. It reports
// what nicprobe handed it: its open descriptors (taken first thing) and its
// soft limit of open files.
//
// The tester (argv[0] ends in "speedtest") and the first ping (-c 4) wait
// until STANDIN_COUNT of them have arrived, so that all tasks of the run hold
// their pipes at the same time. Arrivals and ends are counted, one byte each,
// in the files "arrived" and "ended" of the directory STANDIN_DIR, which
// also holds the FIFO "barrier".
//
// The tester prints {"Code":1,"Message":"NIC REPORT"}; ping prints
// "NIC REPORT" on standard error. With STANDIN_HOLD (seconds) the tester
// holds its process and its pipe that long first, as a real one does for its
// duration.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* dir;

// Appends one byte to the file; returns its size afterwards.
static long Count(const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  struct stat st = {0};
  if (fd < 0 || write(fd, "x", 1) != 1 || fstat(fd, &st) != 0) st.st_size = -1;
  if (fd >= 0) close(fd);
  return st.st_size;
}

// Blocks until STANDIN_COUNT stand-ins have called it. The last to arrive
// marks the fact in a file, then opens and closes the FIFO "barrier": every
// waiter that had opened the FIFO by then sees it hang up; one that opens it
// later finds the mark. False when the others did not all come in a minute.
static int WaitForAll(long expected) {
  char fifo[4096], mark[4096];
  snprintf(fifo, sizeof fifo, "%s/barrier", dir);
  snprintf(mark, sizeof mark, "%s/all-arrived", dir);
  if (Count("arrived") >= expected) {
    close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    close(open(fifo, O_RDWR | O_CLOEXEC));
    return 1;
  }
  int fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct pollfd p = {fd, POLLIN, 0};
  int arrived = access(mark, F_OK) == 0 || (poll(&p, 1, 60000) == 1 && (p.revents & POLLHUP));
  close(fd);
  return arrived;
}

static void ListDescriptors(char* out, size_t size) {
  size_t len = (size_t)snprintf(out, size, "fds");
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return;
  for (struct dirent* e; (e = readdir(d)) != NULL && len < size;) {
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
      len += (size_t)snprintf(out + len, size - len, " %s", e->d_name);
  }
  closedir(d);
}

int main(int argc, char** argv) {
  char report[2048];
  ListDescriptors(report, sizeof report);
  dir = getenv("STANDIN_DIR");
  const char* expected = getenv("STANDIN_COUNT");
  if (dir == NULL || expected == NULL) return 99;

  int tester = strstr(argv[0], "speedtest") != NULL;
  const char* nic = "";
  const char* count = "";
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--bind_nic") == 0 || strcmp(argv[i], "-I") == 0) nic = argv[i + 1];
    if (strcmp(argv[i], "-c") == 0) count = argv[i + 1];
  }
  int all_at_once = 1;
  if (tester || strcmp(count, "4") == 0) all_at_once = WaitForAll(atol(expected));

  // nicprobe gives the limit back right after the start, which on a busy
  // machine can come after the program has begun: allow it some seconds.
  struct rlimit files;
  const char* want = getenv("STANDIN_NOFILE");
  for (int tries = 0; getrlimit(RLIMIT_NOFILE, &files) == 0 && want != NULL &&
                      files.rlim_cur != (rlim_t)atoll(want) && tries < 1000;
       ++tries)
    usleep(10000);
  const char* hold = getenv("STANDIN_HOLD");
  if (tester && hold != NULL) usleep((useconds_t)(atof(hold) * 1e6));
  size_t len = strlen(report);
  snprintf(report + len, sizeof report - len, " nofile %llu%s", (unsigned long long)files.rlim_cur,
           all_at_once ? "" : " (the others never came)");

  if (tester)
    printf("{\"Code\":1,\"Message\":\"%s %s\"}", nic, report);
  else
    fprintf(stderr, "%s %s\n", nic, report);
  fflush(NULL);
  Count("ended");
  return 0;
}
