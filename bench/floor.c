// The least a nicprobe run can cost: for every name the same children that
// nicprobe starts (the tester once, ping 4 then 30 times), one thread per
// measurement, each child's output read to end of file and the child reaped.
// Nothing is parsed or printed. Usage: floor NAMES SPEED TIME PING_TARGET
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
static char speed[64], duration[64], *target;

// Starts argv with stdin from /dev/null; split gives stderr a pipe of its
// own, as the ping task needs. Reads everything, then reaps.
static void Run(char* const argv[], int split) {
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (split && pipe2(err, O_CLOEXEC) != 0)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, split ? err[1] : out[1], 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (split) close(err[1]);
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[4096];
  for (int streams = split ? 2 : 1; streams > 0;) {
    if (poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++)
      if (p[i].fd >= 0 && p[i].revents && read(p[i].fd, buf, sizeof buf) <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        streams--;
      }
  }
  while (pid > 0 && waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

static void* SpeedTask(void* nic) {
  char* argv[] = {"/tmp/speedtest", "tx", "--quiet", "--json", "--stat", "-1",
                  "--bind_nic",     nic,  speed,     duration, NULL};
  Run(argv, 0);
  return NULL;
}

static void* PingTask(void* nic) {
  char* probe[] = {"ping", target, "-I", nic, "-c", "4", NULL};
  char* measure[] = {"ping", target, "-I", nic, "-c", "30", NULL};
  Run(probe, 1);
  Run(measure, 1);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  snprintf(speed, sizeof speed, "%sMb", argv[2]);
  snprintf(duration, sizeof duration, "%ss", argv[3]);
  target = argv[4];
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 << 10);
  pthread_t* threads = calloc(strlen(argv[1]) + 2, 2 * sizeof(pthread_t));
  size_t started = 0;
  for (char* nic = strtok(argv[1], ","); nic != NULL; nic = strtok(NULL, ",")) {
    if (pthread_create(&threads[started++], &attr, SpeedTask, nic) != 0) return 1;
    if (pthread_create(&threads[started++], &attr, PingTask, nic) != 0) return 1;
  }
  while (started > 0) pthread_join(threads[--started], NULL);
  return 0;
}
