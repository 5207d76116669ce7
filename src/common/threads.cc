/*
 * Starts a thread that can't be joined: the attribute object carries detached state and stack size
 * into pthread_create, whose error code is returned.
 */
#include "common/threads.h"

#include <pthread.h>

int StartDetachedThread(void* (*body)(void*), void* arg, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return error;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return error;
}
