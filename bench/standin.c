// The stand-ins bench/scale runs instead of the tester and ping: one static
// program, as cheap to start as a program can be, so that the bench shows
// what the tool itself adds. Called as .../speedtest it sleeps
// STANDIN_SECONDS, then prints the tester's JSON; as ping it prints a
// summary at once. Neither sends anything anywhere.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (strstr(argv[0], "speedtest") != NULL) {
    const char* seconds = getenv("STANDIN_SECONDS");
    usleep((useconds_t)(atof(seconds != NULL ? seconds : "1") * 1e6));
    printf("{\"Code\":0,\"Message\":\"run normally\",\"SendNicBitps\":95500000}\n");
    return 0;
  }
  const char* count = argc > 5 ? argv[5] : "1";
  printf("PING %s (198.19.255.1) from 198.18.0.2 %s: 56(84) bytes of data.\n", argc > 1 ? argv[1] : "",
         argc > 3 ? argv[3] : "");
  printf("--- %s ping statistics ---\n", argc > 1 ? argv[1] : "");
  printf("%s packets transmitted, %s received, 0%% packet loss, time 3004ms\n", count, count);
  printf("rtt min/avg/max/mdev = 0.040/0.050/0.060/0.010 ms\n");
  return 0;
}
