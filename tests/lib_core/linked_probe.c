/* A program linked against libKavrixIO at load time, as most users build
 * theirs: the library's load handler runs before main(). Each mode plays
 * one way a program uses the library; results go to standard output as
 * lines, and the exit status tells the rest.
 *
 *   signal           blocks SIGTERM in every thread and takes it through a
 *                    signalfd, the usual daemon pattern: "got 15"
 *   open             opens the first board at the top of main(): "opened N"
 *   daemon SERIAL    forks; the parent exits once the child is ready; the
 *                    child opens SERIAL, plugged in after the fork
 *   exit-in-callback ends the process with exit(7) from the hot-plug callback
 *   quiesce          switches the callback off while it runs: "quiet 1" when
 *                    that returned only after the callback had ended
 */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "KavrixIO.h"

static void say(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Returns once the library's monitor has registered its watch: boards
 * plugged in from then on are heard. */
static void await_monitor(void) {
  char serial[10];
  Kavrix_GetSerialNo(0, serial);
}

static int take_sigterm(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, NULL) != 0) return 2;
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return 2;
  say("ready");
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return 3;
  struct signalfd_siginfo info;
  if (read(fd, &info, sizeof info) != (ssize_t)sizeof info) return 4;
  printf("got %u\n", info.ssi_signo);
  return 0;
}

static int open_at_once(void) {
  const uint8_t index = Kavrix_OpenDevice();
  printf("opened %u\n", index);
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
#define KAVRIX_PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRIX_PROBE_ASAN 1
#endif
#endif

static int daemonise(const char* serial) {
  int ready[2];
  if (pipe(ready) != 0) return 2;
#ifdef KAVRIX_PROBE_ASAN
  /* AddressSanitizer's allocator (as GCC 12 ships it) takes no lock around
   * fork(): a fork while the library's monitor thread allocates leaves the
   * child's copy of an allocator lock held for good, and the child's own
   * monitor hangs on its first allocation. glibc's malloc has no such gap,
   * so only under the sanitizer does the parent let its monitor settle. */
  await_monitor();
#endif
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child > 0) {
    char byte;
    close(ready[1]);
    if (read(ready[0], &byte, 1) != 1) return 3;
    printf("child %d\n", (int)child);
    fflush(stdout);
    return 0; /* the parent's exit unloads the library in the parent */
  }
  close(ready[0]);
  setsid();
  Kavrix_SetUSBNotify(1, NULL); /* the child's first call starts its monitor */
  await_monitor();
  if (write(ready[1], "r", 1) != 1) _exit(3);
  close(ready[1]);
  for (int tries = 0; tries < 1000; ++tries) {
    const uint8_t index = Kavrix_OpenDeviceByNumber(serial);
    if (index != KAVRIX_NO_DEVICE) {
      uint16_t codes[8];
      printf("opened %u read %u\n", index, Kavrix_ADCRead(index, codes));
      fflush(stdout);
      Kavrix_CloseDevice(index);
      exit(0);
    }
    pause_ms(20);
  }
  say("never opened");
  exit(1);
}

/* Set after main()'s last call into the library: no call may overlap the
 * unload that exit() runs, and the callback's acquire says so to the
 * thread checker too. */
static atomic_int g_mainDone;

static void exit_from_callback(uint8_t index, uint32_t event) {
  (void)index;
  (void)event;
  if (!atomic_load_explicit(&g_mainDone, memory_order_acquire)) return;
  exit(7);
}

static int exit_in_callback(void) {
  Kavrix_SetUSBNotify(1, exit_from_callback);
  await_monitor();
  atomic_store_explicit(&g_mainDone, 1, memory_order_release);
  say("ready");
  pause_ms(20000);
  return 1;
}

static atomic_int g_inCallback;
static atomic_int g_callbackDone;

static void slow_callback(uint8_t index, uint32_t event) {
  (void)index;
  (void)event;
  atomic_store(&g_inCallback, 1);
  pause_ms(300);
  atomic_store(&g_callbackDone, 1);
  Kavrix_SetUSBNotify(1, NULL); /* from the callback itself: returns at once */
}

static int quiesce(void) {
  Kavrix_SetUSBNotify(1, slow_callback);
  await_monitor();
  say("ready");
  for (int i = 0; i < 2000 && !atomic_load(&g_inCallback); ++i) pause_ms(10);
  if (!atomic_load(&g_inCallback)) return 3;
  Kavrix_SetUSBNotify(1, NULL);
  printf("quiet %d\n", atomic_load(&g_callbackDone));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "signal") == 0) return take_sigterm();
  if (argc >= 2 && strcmp(argv[1], "open") == 0) return open_at_once();
  if (argc >= 3 && strcmp(argv[1], "daemon") == 0) return daemonise(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "exit-in-callback") == 0) return exit_in_callback();
  if (argc >= 2 && strcmp(argv[1], "quiesce") == 0) return quiesce();
  fprintf(stderr, "usage: %s signal|open|daemon SERIAL|exit-in-callback|quiesce\n", argv[0]);
  return 2;
}
